// The library's HTTP/1.1 client: one request and one response at a time over
// a lazily opened socket that stays open only while the server answers
// "Connection: Keep-Alive".
#pragma once
#include "security/credentials.h"
#include "redfish/httpmsg.h"
#include "redfish/netsocket.h"
#include "redfish/url.h"

namespace qvsrv {

// Reads one response (status line, headers, body) from the socket. A body
// shorter than its Content-Length, an unterminated chunked body or a
// malformed chunk is an error. keepAlive (may be null) tells whether the
// server asked to keep the connection.
int ReadHttpResponse(NetSocket& socket, HttpResponse& response, bool* keepAlive);

class HttpClient {
 public:
  class ImplBase {
   public:
    virtual ~ImplBase() = default;
    virtual int UseCredentials(const Credentials& credentials) = 0;
    virtual int Connect(const URL& url) = 0;
    virtual int Close() = 0;
    virtual int SetHeader(const char* name, const char* value) = 0;
    virtual int SendRequest(const HttpRequest& request) = 0;
    virtual int ReceiveResponse(HttpResponse& response) = 0;
  };

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  int UseCredentials(const Credentials& credentials) { return last_ = impl_->UseCredentials(credentials); }
  int Connect(const URL& url) { return last_ = impl_->Connect(url); }
  int Close() { return last_ = impl_->Close(); }
  int SetHeader(const char* name, const char* value) { return last_ = impl_->SetHeader(name, value); }
  int SendRequest(const HttpRequest& request) { return last_ = impl_->SendRequest(request); }
  int ReceiveResponse(HttpResponse& response) { return last_ = impl_->ReceiveResponse(response); }
  int LastResult() const { return last_; }
  void SetLastResult(int rc) { last_ = rc; }

 private:
  ImplBase* impl_;
  int last_ = 0;
};

class HttpClientImplCommon : public HttpClient::ImplBase {
 public:
  HttpClientImplCommon();
  ~HttpClientImplCommon() override;
  int UseCredentials(const Credentials& credentials) override;
  int SetHeader(const char* name, const char* value) override;

 protected:
  bool usable_ = false;
  bool secure_ = false;
  uint32_t port_ = 0;
  String host_;
  Credentials credentials_;
  HttpHeaderList extraHeaders_;
};

class HttpClientImpl : public HttpClientImplCommon {
 public:
  HttpClientImpl();
  ~HttpClientImpl() override;
  int Connect(const URL& url) override;
  int Close() override;
  int SendRequest(const HttpRequest& request) override;
  int ReceiveResponse(HttpResponse& response) override;

 private:
  int Fail(int rc, const char* message);

  NetSocket* socket_;
  bool targetSet_ = false;
  bool responsePending_ = false;
};

}  // namespace qvsrv
