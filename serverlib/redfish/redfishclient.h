// redfish::Client: the library's Redfish session object, with its two
// transports: the BLOB store tunnel on the host channel (LocalTransport) and
// HTTPS through the library's HTTP client (NetworkTransport).
#pragma once
#include <cstddef>
#include <cstdint>

#include "channel/chifchannel.h"
#include "security/credentials.h"
#include "redfish/httpclient.h"
#include "redfish/httpmsg.h"
#include "base/qvbuffer.h"
#include "base/qvstring.h"

namespace redfish {

class Client;

class Transport {
 public:
  explicit Transport(Client* client);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  virtual int UseCredentials(const Credentials& credentials);
  virtual int Login();
  virtual int Logout();
  virtual bool IsConnected() { return false; }
  virtual int SendRequest(HttpRequest& request, HttpResponse& response);

 protected:
  // A user-name login sends empty texts while host channel security is off
  // (only the host channel transport: the controller trusts that channel).
  virtual bool BlankCredentialsWithoutSecurity() const { return false; }
  void ExtractSessionInfoFromLoginResponse(const HttpResponse& response);

  Client* pClient;
  Credentials credentials;
};

class LocalTransport : public Transport {
 public:
  // channel: a lent channel (never closed here), or null for an own channel
  // created at first use.
  LocalTransport(Client* client, CHIF::Channel* channel);
  ~LocalTransport() override;

  int UseCredentials(const Credentials& credentials) override;
  int Login() override;
  int Logout() override;
  bool IsConnected() override;
  int SendRequest(HttpRequest& request, HttpResponse& response) override;

  // The request text sent through the tunnel.
  static void CreateHttpRequest(const HttpRequest& request, Buffer& text);
  // Parses the tunnel's answer text; the result (0 or -3) is also stored in
  // response.result.
  static int ParseHttpResponse(const Buffer& answer, HttpResponse& response);

 protected:
  bool BlankCredentialsWithoutSecurity() const override { return true; }

 private:
  bool CreateChannel();
  void UseChannelToken();

  CHIF::Channel channel_;
  CHIF::Channel* pChannel;
  bool tokenTried_ = false;
};

class NetworkTransport : public Transport {
 public:
  NetworkTransport(Client* client, const URL& url);
  ~NetworkTransport() override;

  int Login() override;
  bool IsConnected() override;
  int SendRequest(HttpRequest& request, HttpResponse& response) override;
  qvsrv::HttpClient& Http() { return *http_; }

 private:
  qvsrv::HttpClient* http_;
};

class Client {
 public:
  explicit Client(const char* serverName = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "chif:" or "local:" (host channel), "vnic:" (the virtual NIC's service)
  // or a URL (always HTTPS).
  int SetServerName(const char* name);
  int UseLocalServer(CHIF::Channel* channel);
  int Login(const Credentials* credentials);
  int Login(const char* userName, const char* password);
  // Application-token logins (defined with the token login code).
  int Login(const String& hostAppId, const String& hostAppName, const String& salt);
  int Login(const String& hostAppId, const String& salt);
  int Login(const char* text);
  // The computed application token: SP 800-108 feedback mode, HMAC-SHA-384,
  // over the stored token's 16 bytes (32 hex characters); 32 lower-case hex
  // characters out.
  static int KeyBasedKeyDeriveAppToken(const char* token, size_t tokenLength, const char* label, size_t labelLength,
                                       const char* context, size_t contextLength, String& out);
  static int KeyBasedKeyDeriveGeneric(const unsigned char* key, size_t keyLen, const unsigned char* salt,
                                      size_t saltLen, const unsigned char* info, size_t infoLen,
                                      const unsigned char* seed, size_t seedLen, unsigned char* out, size_t outLen,
                                      const char* digest, const char* mode, const char* mac);
  int Logout();
  int UseAuthToken(const char* token, const char* location);
  int Transaction(const char* method, const char* uri, const HttpHeaderList* headers, const void* body,
                  size_t length, HttpResponse& response);
  int Transaction(HttpRequest& request, HttpResponse& response);
  int Post(const char* uri, const char* body, HttpResponse& response);
  void Reset();

  int32_t lastResult = -1;
  String sessionAuthToken;
  String sessionLocation;
  uint8_t m_SecurityDisabled = 0;
  uint8_t m_LogoutOnDestroy = 1;
  uint8_t m_VnicServer = 0;
  HttpHeaderList extraHeaders;
  Transport* pTransport = nullptr;

 private:
  int Result(int rc) { return lastResult = rc; }
};

// CHIF result to library code.
int ChifErrorToRedfishError(int chifResult);
// True for a path that may go on a request line as it is: it begins with
// "/redfish/v1/" (or is "/redfish/v1"), holds no control character, blank or
// backslash and no "." or ".." segment. Paths taken from a controller's
// answer (Location headers) are checked with it; Ids are encoded with
// URL::Encode before they are joined to a path.
bool IsSafeRequestPath(const char* path);

}  // namespace redfish
