/*
 * Sends Redfish requests either over a local CHIF channel or over HTTPS. Client chooses the
 * transport from the server name or a channel it is given, and holds the session token and
 * location that both transports read and write. Login passes the credentials to the transport,
 * which obtains a token, usually by sending a request back through Client::Transaction; that
 * method adds the token to later requests, follows one redirect and turns HTTP errors into result
 * codes. A server must be set before Login, and Logout must come before another Login. Logout and
 * the destructor end the session while the transport still exists.
 */
#include "redfish/redfishclient.h"

#include <cctype>
#include <cstring>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "redfish/blobstore.h"
#include "channel/chif.h"
#include "security/chifsecurity.h"
#include "base/debuglog.h"
#include "base/qvsrvrc.h"
#include "channel/smif.h"
#include "redfish/url.h"
#include "redfish/vnic.h"

namespace redfish {

namespace {

constexpr const char kSessionsPath[] = "/redfish/v1/SessionService/Sessions/";
constexpr const char kUserAgent[] = "libqvsrv/3.6.0.0 (VMware)";
// Capacity of the key buffer in UseChannelToken; accepted keys are 1 to 64 bytes long.
constexpr int kSessionKeyMax = 64;

// Overwrites the text only if the String owns it; memory that belongs to something else is left
// alone and merely let go.
void WipeString(String& s) {
  if (s.IsOwned()) SecureFillMemoryFF(const_cast<char*>(s.Data()), s.Length());
  s.Clear();
}

// The path of an absolute URL ("scheme://authority/path"): from the first
// '/' after the authority; other texts whole.
String PathOfLocation(const String& location) {
  const char* s = location.c_str();
  const char* slashes = std::strstr(s, "//");
  if (slashes == nullptr) return location;
  const char* path = std::strchr(slashes + 2, '/');
  return String(path ? path : "/");
}

bool IsTwoHundred(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Decides whether a path sent by the server may be requested in turn; used for session locations
// and redirects.
bool IsSafeRequestPath(const char* path) {
  if (path == nullptr) return false;
  // The prefix is compared with its closing slash, so "/redfish/v1/Systems" passes while
  // "/redfish/v10" does not.
  if (std::strcmp(path, "/redfish/v1") != 0 && std::strncmp(path, "/redfish/v1/", 12) != 0) return false;
  for (const char* p = path; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Blanks and control characters would break up the request line that this path is later
    // written into.
    if (c <= 0x20 || c >= 0x7F || c == '\\') return false;
  }
  for (const char* seg = path; (seg = std::strchr(seg, '/')) != nullptr;) {
    ++seg;
    // A segment ends at the next slash, query or fragment, so "/redfish/v1/..?x" is refused as
    // well as "/redfish/v1/../x". A longer name such as "..." is allowed.
    size_t n = std::strcspn(seg, "/?#");
    if ((n == 1 && seg[0] == '.') || (n == 2 && seg[0] == '.' && seg[1] == '.')) return false;
  }
  return true;
}

// Codes that are not listed become QVSRV_RC_ConnectFailed, so a non-zero channel status never
// turns into success.
int ChifErrorToRedfishError(int chifResult) {
  switch (chifResult) {
    case 0:
      return QVSRV_RC_Success;
    case 8:
    case 11:
    case 16:
    case 32:
    case 110:
      return QVSRV_RC_IoError;
    case 13:
      return QVSRV_RC_AccessDenied;
    case 19:
      return QVSRV_RC_DriverNotInstalled;
    case 22:
    case 34:
      return QVSRV_RC_InvalidParameter;
    case 71:
      return QVSRV_RC_InvalidDataFormat;
    case 95:
      return QVSRV_RC_NotSupported;
    default:
      return QVSRV_RC_ConnectFailed;
  }
}

// ---------------------------------------------------------------------------
// Transport

Transport::Transport(Client* client) : pClient(client) { std::memset(&credentials, 0, sizeof credentials); }

Transport::~Transport() { Credentials::Free(&credentials); }

// Only a fallback: LocalTransport and NetworkTransport do the real sending.
int Transport::SendRequest(HttpRequest&, HttpResponse&) { return QVSRV_RC_NotSupported; }

// The old credentials are freed before the new ones are processed, so the argument must not be
// this object's own member. Login accepts a user and password only in obscured form, so a plain
// pair has to be converted by ProcessCredentials.
int Transport::UseCredentials(const Credentials& in) {
  Credentials::Free(&credentials);
  QV_DBG_INFO("redfish::Transport::UseCredentials: Using type %d credentials\n", int(in.CredentialType));
  return ProcessCredentials(&in, &credentials);
}

// Token and location are stored independently. When the location is missing or refused the login
// still stands, but Logout then has nothing to delete and returns QVSRV_RC_NotSupported.
void Transport::ExtractSessionInfoFromLoginResponse(const HttpResponse& response) {
  if (response.result != 0) return;
  String token = response.headers.Get("X-Auth-Token");
  if (!token.IsEmpty()) pClient->sessionAuthToken = token;
  String location = response.headers.Get("Location");
  if (location.IsEmpty()) return;
  // Only the path is kept, so the later DELETE goes to the server already in use, whatever host
  // the answer named.
  String path = PathOfLocation(location);
  if (IsSafeRequestPath(path.c_str())) {
    pClient->sessionLocation = path;
  } else {
    QV_DBG_ERROR("redfish::Transport::Login: Session location refused: %s\n", location.c_str());
  }
}

// Turns the stored credentials into a session token on the client. No credentials means success
// without a token; a user and password are posted to the session service; an existing token is
// adopted as it is.
int Transport::Login() {
  switch (credentials.CredentialType) {
    case CHIF_CredentialType_None:
      QV_DBG_INFO("redfish::Transport::Login: Not using credentials\n");
      return QVSRV_RC_Success;
    case CHIF_CredentialType_ObscuredUserAndPassword: {
      char* user = nullptr;
      char* password = nullptr;
      // In this case both pointers stay null and the session request carries an empty name and
      // password.
      bool blank = pClient->m_SecurityDisabled && BlankCredentialsWithoutSecurity();
      if (!blank) {
        user = DecodeObscuredText(credentials.UserAndPassword.pszUserName);
        password = DecodeObscuredText(credentials.UserAndPassword.pszPassword);
        if (user == nullptr || password == nullptr) {
          // One of the two may have been decoded before the other failed, so each is wiped on its
          // own.
          if (user) WipeAndFree(user);
          if (password) WipeAndFree(password);
          QV_DBG_ERROR("redfish::Transport::Login: Invalid credential encoding\n");
          return QVSRV_RC_AccessDenied;
        }
      }
      QV_DBG_INFO("redfish::Transport::Login: Creating session\n");
      rapidjson::StringBuffer json;
      {
        // The writer escapes quotes and control characters, so a password containing them still
        // gives valid JSON.
        rapidjson::Writer<rapidjson::StringBuffer> w(json);
        w.StartObject();
        w.Key("UserName");
        w.String(user ? user : "");
        w.Key("Password");
        w.String(password ? password : "");
        w.EndObject();
      }
      // The decoded text is needed only until the JSON holds a copy, so it is wiped before
      // anything is sent.
      if (user) WipeAndFree(user);
      if (password) WipeAndFree(password);
      // Built here instead of through the overload that takes a raw body, because that one makes
      // its own copy of the body, out of reach of the wipe below.
      HttpRequest request;
      request.method = "POST";
      request.uri = kSessionsPath;
      request.headers = pClient->extraHeaders;
      request.headers.Set("Content-Type", "application/json", true);
      request.headers.Set("Content-Length", String::FromFormat("%lu", (unsigned long)json.GetSize()).c_str(), true);
      request.body.Assign(json.GetString(), json.GetSize());
      SecureFillMemoryFF(const_cast<char*>(json.GetString()), json.GetSize());
      HttpResponse response;
      int rc = pClient->Transaction(request, response);
      // Runs whatever the result was, so the password does not outlive a failed login either.
      WipeString(request.body);
      if (rc == 0) ExtractSessionInfoFromLoginResponse(response);
      if (rc == 0 && pClient->sessionAuthToken.IsEmpty()) {
        // A session that cannot be used is no login.
        QV_DBG_ERROR("redfish::Transport::Login: No X-Auth-Token in the answer\n");
        rc = QVSRV_RC_InvalidData;
      }
      if (rc != 0) QV_DBG_ERROR("redfish::Transport::Login: Login failed with error : %d\n", rc);
      return rc;
    }
    case CHIF_CredentialType_PublicKey:
      // Certificates are handled in NetworkTransport::Login before it falls back to this method,
      // so getting here means that the transport cannot use them.
      QV_DBG_ERROR("redfish::Transport::Login: Unexpected certificate credentials\n");
      return QVSRV_RC_NotSupported;
    case CHIF_CredentialType_SessionToken: {
      size_t n = credentials.SessionToken.cchToken;
      // The length must be non-zero and less than the array size, which also keeps the Assign
      // below inside the array.
      if (n != 0 && n < sizeof credentials.SessionToken.szToken && credentials.SessionToken.szToken[0] != 0) {
        QV_DBG_INFO("redfish::Transport::Login: Using existing session\n");
        pClient->sessionAuthToken.Assign(credentials.SessionToken.szToken, n);
        // This session was opened elsewhere, so destroying the client must not end it.
        pClient->m_LogoutOnDestroy = 0;
        return QVSRV_RC_Success;
      }
      QV_DBG_ERROR("redfish::Transport::Login: Invalid session token\n");
      return QVSRV_RC_NotSupported;
    }
    default:
      QV_DBG_ERROR("redfish::Transport::Login: Invalid credential type (%d)\n", int(credentials.CredentialType));
      return QVSRV_RC_NotSupported;
  }
}

// Without a token there is no session to end, which is a success. The DELETE goes through
// Client::Transaction, which supplies the token header.
int Transport::Logout() {
  if (pClient->sessionAuthToken.IsEmpty()) return QVSRV_RC_Success;
  if (pClient->sessionLocation.IsEmpty()) return QVSRV_RC_NotSupported;
  HttpResponse response;
  String location(pClient->sessionLocation);
  int rc = pClient->Transaction("DELETE", location.c_str(), nullptr, nullptr, 0, response);
  QV_DBG_INFO("Transport Logout() end ERRORCODE -(%d) \n", -rc);
  return rc;
}

// ---------------------------------------------------------------------------
// LocalTransport

LocalTransport::LocalTransport(Client* client, CHIF::Channel* channel)
    : Transport(client), pChannel(channel ? channel : &channel_) {}

// Closes only the transport's own channel; one passed in by the caller stays open. ChifTerminate
// balances the ChifInitialize that Client calls just before creating this object.
LocalTransport::~LocalTransport() {
  channel_.Close();
  ChifTerminate();
}

int LocalTransport::UseCredentials(const Credentials& in) {
  // Credentials that the CHIF layer already has are left in place; the transport still takes its
  // own copy for Login.
  if (!ChifHasCredentials()) {
    int rc = ChifUseCredentials(&in);
    if (rc != 0) return ChifErrorToRedfishError(rc);
  }
  return Transport::UseCredentials(in);
}

// Sends a real command and judges by the status the channel holds afterwards, so it costs a round
// trip and notices a channel that is open but no longer answers.
bool LocalTransport::IsConnected() {
  SMIF::CMD::GetWendleInfo probe;
  probe.Execute(pChannel, 0);
  return pChannel->hChannel != nullptr && pChannel->status == 0;
}

// Closes whatever the channel held, opens a new handle and counts it as connected only once the
// probe has succeeded.
bool LocalTransport::CreateChannel() {
  QV_DBG_START("CreateChannel");
  int rc = pChannel->Close();
  if (rc == 0) {
    rc = ChifCreateSpecial(&pChannel->hChannel, 0);
    pChannel->status = rc;
    // The channel may close only a handle that was really created here.
    pChannel->closeTheHandle = rc == 0;
    // Other methods take a null handle to mean that there is no channel, so a failed creation must
    // not leave a stale value behind.
    if (rc != 0) pChannel->hChannel = nullptr;
  }
  return pChannel->hChannel != nullptr && pChannel->status == 0 && IsConnected();
}

// Adopts the session key that the channel offers, if the client has no token yet.
void LocalTransport::UseChannelToken() {
  if (tokenTried_ || !pClient->sessionAuthToken.IsEmpty() || pChannel->hChannel == nullptr) return;
  // Set before the attempt, so a channel without a key is asked once and not again on every
  // request; Logout clears it.
  tokenTried_ = true;
  uint8_t key[kSessionKeyMax];
  int length = sizeof key;
  // length goes in as the capacity and comes back as the size of the key, so it is checked before
  // it is used.
  if (ChifGetSessionKey(pChannel->hChannel, key, &length) == 0 && length > 0 && length <= kSessionKeyMax) {
    pClient->sessionAuthToken.Assign(reinterpret_cast<const char*>(key), size_t(length));
    pClient->m_LogoutOnDestroy = 0;
    QV_DBG_INFO("redfish::LocalTransport: Using SMIF session token\n");
  }
  // Reached whether or not a key was found, so no copy stays on the stack.
  SecureZeroMemory(key, sizeof key);
}

// A token from the channel takes precedence: when there is one, no session is created from the
// credentials. A channel that is open but fails the probe is reported as an error, not reopened.
int LocalTransport::Login() {
  bool connected = pChannel->hChannel != nullptr ? IsConnected() : CreateChannel();
  if (!connected) return ChifErrorToRedfishError(pChannel->status);
  UseChannelToken();
  if (!pClient->sessionAuthToken.IsEmpty()) return QVSRV_RC_Success;
  return Transport::Login();
}

int LocalTransport::Logout() {
  if (pChannel->hChannel == nullptr) return QVSRV_RC_Success;
  // The DELETE travels over the channel, so it has to come before the close.
  int rc = Transport::Logout();
  if (pChannel == &channel_) channel_.Close();
  tokenTried_ = false;
  return rc;
}

// Lays out the raw message as request line, headers, empty line and body. The body is added as
// bytes by length, so zero bytes in it survive.
void LocalTransport::CreateHttpRequest(const HttpRequest& request, Buffer& text) {
  String line = HttpRequestLine(request);
  request.headers.Serialize(line);
  line.Append("\r\n");
  text.Assign(line.Data(), line.Length());
  size_t old = text.size;
  text.Resize(old + request.body.Length());
  if (request.body.Length()) std::memcpy(text.data + old, request.body.Data(), request.body.Length());
}

namespace {

// One line of the answer from pos: ends at CR, LF or CR LF, or at the end.
String ExtractLineFromResponse(const Buffer& b, size_t& pos) {
  size_t start = pos;
  while (pos < b.size && b.data[pos] != '\r' && b.data[pos] != '\n') ++pos;
  String line;
  line.Assign(reinterpret_cast<const char*>(b.data) + start, pos - start);
  // CR LF is taken as one line end: on "a\r\nb" from 0 the line is "a" and pos becomes 3.
  if (pos < b.size && b.data[pos] == '\r') ++pos;
  // The pos == start test lets an empty line ended by a lone LF be consumed even right after
  // another LF; without it the blank line between headers and body would stay in the data. It also
  // avoids looking before the buffer when pos is 0.
  if (pos < b.size && b.data[pos] == '\n' && (pos == start || b.data[pos - 1] != '\n')) ++pos;
  return line;
}

// At most n bytes from pos, as many as are left.
String ExtractStringFromResponse(const Buffer& b, size_t& pos, size_t n) {
  // With 5 bytes left and n = 9 it takes 5; at or past the end it takes none.
  size_t take = pos < b.size ? (b.size - pos < n ? b.size - pos : n) : 0;
  String s;
  s.Assign(reinterpret_cast<const char*>(b.data) + pos, take);
  pos += take;
  return s;
}

}  // namespace

int LocalTransport::ParseHttpResponse(const Buffer& answer, HttpResponse& response) {
  response.Reset();
  // Preset to the error, so that each early return below reports it; only the last line changes it
  // to success.
  response.result = QVSRV_RC_InvalidDataFormat;
  size_t pos = 0;
  if (ExtractStringFromResponse(answer, pos, 9) != String("HTTP/1.1 ")) {
    QV_DBG_ERROR("redfish::LocalTransport::ParseHttpResponse: Doesn't begin with HTTP/1.1\n");
    return response.result;
  }
  // Three digits and the blank: "200 OK" gives "200 " here and leaves "OK" for the status text.
  // With no text, "200\r\n" gives "200\r", and the LF left over ends an empty line.
  String code = ExtractStringFromResponse(answer, pos, 4);
  long status = std::strtol(code.c_str(), nullptr, 10);
  if (status < 100 || status > 999) {
    QV_DBG_ERROR("redfish::LocalTransport::ParseHttpResponse: Invalid status code\n");
    return response.result;
  }
  response.status = int32_t(status);
  String text = ExtractLineFromResponse(answer, pos);
  size_t b = 0;
  while (b < text.Length() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  response.statusText.Assign(text.c_str() + b, text.Length() - b);
  response.statusText.TrimRight();
  bool any = false;
  while (pos < answer.size) {
    String line = ExtractLineFromResponse(answer, pos);
    // The blank line separates the headers from the body.
    if (line.IsEmpty()) break;
    const char* colon = std::strchr(line.c_str(), ':');
    if (colon == nullptr) {
      QV_DBG_ERROR("redfish::LocalTransport::ParseHttpResponse: Header line has no colon\n");
      return response.result;
    }
    String name;
    name.Assign(line.c_str(), size_t(colon - line.c_str()));
    response.headers.Add(name.c_str(), colon + 1);
    any = true;
  }
  // A status line without a single header is treated as a malformed answer.
  if (!any) {
    QV_DBG_ERROR("redfish::LocalTransport::ParseHttpResponse: No headers found\n");
    return response.result;
  }
  // The whole rest of the answer is the body; its length comes from the buffer, not from
  // Content-Length.
  if (pos < answer.size) response.body.Assign(reinterpret_cast<const char*>(answer.data) + pos, answer.size - pos);
  return response.result = QVSRV_RC_Success;
}

// Opens the channel on demand, so a request also works without an earlier Login.
int LocalTransport::SendRequest(HttpRequest& request, HttpResponse& response) {
  if (pChannel->hChannel == nullptr && !CreateChannel())
    return response.result = ChifErrorToRedfishError(pChannel->status);
  UseChannelToken();
  request.headers.Set("Host", "127.0.0.1", true);
  request.headers.Set("Accept", "*/*", true);
  request.headers.Set("Accept-Encoding", "identity", false);
  request.headers.Set("Connection", "Keep-Alive", true);
  request.headers.Set("User-Agent", kUserAgent, true);
  // Needed although Client::Transaction sets the same header: UseChannelToken may have obtained
  // the token only a moment ago.
  if (!pClient->sessionAuthToken.IsEmpty()) request.headers.Set("X-Auth-Token", pClient->sessionAuthToken.c_str(), true);
  Buffer text, answer;
  CreateHttpRequest(request, text);
  uint32_t rc = Kep::BLOB::Redfish(pChannel, reinterpret_cast<const char*>(text.data), text.size, &answer);
  // The raw request can hold the session token or, during a login, the password.
  SecureZeroMemory(text.data, text.size);
  // A parsed answer sets the result itself. A channel failure is translated from the channel's
  // status, and other errors become a general failure.
  if (rc == 0) ParseHttpResponse(answer, response);
  else if (rc == Kep::BLOB::kChannelFailure) response.result = ChifErrorToRedfishError(pChannel->status);
  else response.result = QVSRV_RC_GeneralFailure;
  return response.result;
}

// ---------------------------------------------------------------------------
// NetworkTransport

NetworkTransport::NetworkTransport(Client* client, const URL& url) : Transport(client), http_(new qvsrv::HttpClient) {
  // A constructor cannot return the error, so a refused address is only logged at this point.
  if (http_->Connect(url) != 0) QV_DBG_ERROR("redfish::NetworkTransport: Invalid server: %s\n", url.host.c_str());
}

NetworkTransport::~NetworkTransport() { delete http_; }

// Reports how the last HTTP operation ended, without contacting the server; SendRequest records
// each outcome for this purpose.
bool NetworkTransport::IsConnected() { return http_->LastResult() == 0; }

// Certificate login has no session body to post: it requests a login page while the client
// certificate is in use and takes the token from the answer's headers. Other credential types go
// to the common Login.
int NetworkTransport::Login() {
  if (credentials.CredentialType != CHIF_CredentialType_PublicKey) return Transport::Login();
  QV_DBG_INFO("redfish::Transport::Login: Creating session\n");
  // The HTTP client borrows the certificate's key context.
  int rc = http_->UseCredentials(credentials);
  HttpResponse response;
  if (rc == 0) {
    rc = pClient->Transaction("GET", "/html/login_cert.html", nullptr, nullptr, 0, response);
    if (rc == 0) ExtractSessionInfoFromLoginResponse(response);
  }
  Credentials none;
  std::memset(&none, 0, sizeof none);
  none.CredentialType = CHIF_CredentialType_None;
  // Done after failure as well as success, so later requests rely on the token and the HTTP client
  // no longer refers to the borrowed key context.
  http_->UseCredentials(none);
  String& loc = pClient->sessionLocation;
  if (!loc.IsEmpty()) {
    size_t end = loc.Length();
    size_t last = loc.FindLastOf("/", end - 1, 1);
    // A trailing slash is skipped to find the last real segment: ".../Sessions/AB12/" becomes
    // ".../Sessions/ab12/". A location whose only slash is the first character is left as it is.
    if (last == end - 1 && end > 1) last = loc.FindLastOf("/", end - 2, 1);
    if (last != String::NotFound && last != 0) {
      // The text is changed in place, so the String must first hold its own copy; otherwise
      // whatever shares the text would change too.
      loc.MakeOwned();
      ToLowerInPlace(const_cast<char*>(loc.c_str()) + last);
    }
  }
  if (rc != 0) QV_DBG_ERROR("redfish::Transport::Login: Login failed\n");
  return rc;
}

int NetworkTransport::SendRequest(HttpRequest& request, HttpResponse& response) {
  if (!pClient->sessionAuthToken.IsEmpty()) request.headers.Set("X-Auth-Token", pClient->sessionAuthToken.c_str(), true);
  int rc = http_->SendRequest(request);
  if (rc == 0) rc = http_->ReceiveResponse(response);
  http_->SetLastResult(rc);
  return response.result = rc;
}

// ---------------------------------------------------------------------------
// Client

Client::Client(const char* serverName) {
  // A refused name leaves pTransport null, and later calls then return QVSRV_RC_NotConnected.
  if (serverName != nullptr) SetServerName(serverName);
}

Client::~Client() {
  // The logout request needs the transport, so it comes before the delete.
  if (m_LogoutOnDestroy && pTransport != nullptr) Logout();
  delete pTransport;
}

// Works once per client: a second call is refused until Reset has removed the transport.
int Client::SetServerName(const char* name) {
  if (pTransport != nullptr) return Result(QVSRV_RC_NotSupported);
  if (name == nullptr || *name == 0) return Result(QVSRV_RC_InvalidParameter);
  URL url;
  if (strcasecmp(name, "local:") == 0 || strcasecmp(name, "chif:") == 0) {
    ChifInitialize("redfish");
    pTransport = new LocalTransport(this, nullptr);
    return Result(QVSRV_RC_Success);
  }
  if (strcasecmp(name, "vnic:") == 0) {
    // Address and port from one search, so that both name the same service.
    String address;
    uint32_t port = 443;
    if (VNIC::GetServiceAddress(address, port) != 0 || address.IsEmpty()) return Result(QVSRV_RC_InvalidServerName);
    m_VnicServer = 1;
    url.scheme = "https";
    url.host = address;
    // 443, the https default, is stored as 0; another port, such as 8443, is kept as it is.
    url.port = port == 443 ? 0 : port;
  } else {
    if (!URL::Parse(url, name)) {
      QV_DBG_ERROR("redfish::Client::SetServerName: Invalid server name: %s\n", name);
      return Result(QVSRV_RC_InvalidParameter);
    }
    // HTTPS is used whatever scheme the name had, and a user or password inside it is discarded:
    // credentials come in only through Login.
    url.scheme = "https";
    url.user.Clear();
    url.password.Clear();
  }
  pTransport = new NetworkTransport(this, url);
  return Result(QVSRV_RC_Success);
}

// The channel is borrowed, so it has to outlive this client or its next Reset.
int Client::UseLocalServer(CHIF::Channel* channel) {
  if (pTransport != nullptr) return Result(QVSRV_RC_NotSupported);
  if (channel == nullptr) return Result(QVSRV_RC_InvalidParameter);
  ChifInitialize("redfish");
  pTransport = new LocalTransport(this, channel);
  QV_DBG_INFO("redfish::Client::UseLocalServer: Using existing channel\n");
  return Result(QVSRV_RC_Success);
}

int Client::Login(const Credentials* credentials) {
  if (pTransport == nullptr) return Result(QVSRV_RC_NotConnected);
  // An existing token, from an earlier login or from UseAuthToken, must be given up with Logout
  // first.
  if (!sessionAuthToken.IsEmpty()) return Result(QVSRV_RC_NotSupported);
  if (credentials == nullptr) return Result(QVSRV_RC_InvalidParameter);
  int rc = pTransport->UseCredentials(*credentials);
  if (rc == 0) rc = pTransport->Login();
  if (rc == 0) {
    QV_DBG_INFO(sessionAuthToken.IsEmpty() ? "redfish::Client::Login: No AuthToken generated\n"
                                           : "redfish::Client::Login: AuthToken = (hidden)\n");
    if (!sessionLocation.IsEmpty()) QV_DBG_INFO("redfish::Client::Login: Location  = %s\n", sessionLocation.c_str());
  }
  return Result(rc);
}

int Client::Login(const char* userName, const char* password) {
  if (pTransport == nullptr) return Result(QVSRV_RC_NotConnected);
  if (!sessionAuthToken.IsEmpty()) return Result(QVSRV_RC_NotSupported);
  // Stored on the client because Transport::Login reads it to decide whether blank credentials may
  // be sent.
  m_SecurityDisabled = ChifIsSecurityDisabled() ? 1 : 0;
  QV_DBG_INFO("redfish::Client::Login: UserName = %s\n", userName ? userName : "");
  QV_DBG_INFO("redfish::Client::Login: Password = (hidden)\n");
  // With security on, the name must not be empty, but an empty password is passed on; only a null
  // one is refused. With security off, both may be missing and become empty strings.
  if (!m_SecurityDisabled && (userName == nullptr || *userName == 0 || password == nullptr))
    return Result(QVSRV_RC_InvalidParameter);
  Credentials c;
  std::memset(&c, 0, sizeof c);
  c.UserAndPassword.type = CHIF_CredentialType_UserAndPassword;
  c.UserAndPassword.pszUserName = const_cast<char*>(userName ? userName : "");
  c.UserAndPassword.pszPassword = const_cast<char*>(password ? password : "");
  return Login(&c);
}

int Client::Logout() {
  if (pTransport == nullptr) return Result(QVSRV_RC_NotConnected);
  QV_DBG_INFO("redfish::Client::Logout: Ending session\n");
  int rc = pTransport->Logout();
  // Token and location are dropped even if the server refused the DELETE, so the client can log in
  // again.
  WipeString(sessionAuthToken);
  sessionLocation.Clear();
  return Result(rc);
}

// Takes over a session made elsewhere without contacting the server. Without a location, a later
// Logout cannot delete the session and returns QVSRV_RC_NotSupported.
int Client::UseAuthToken(const char* token, const char* location) {
  if (pTransport == nullptr) return Result(QVSRV_RC_NotConnected);
  if (!sessionAuthToken.IsEmpty()) return Result(QVSRV_RC_NotSupported);
  if (token == nullptr || *token == 0 || (location != nullptr && *location == 0))
    return Result(QVSRV_RC_InvalidParameter);
  sessionAuthToken = token;
  sessionLocation = location ? location : "";
  m_LogoutOnDestroy = 0;
  return Result(QVSRV_RC_Success);
}

int Client::Transaction(const char* method, const char* uri, const HttpHeaderList* headers, const void* body,
                        size_t length, HttpResponse& response) {
  if (pTransport == nullptr) return Result(QVSRV_RC_NotConnected);
  // Body and length must agree: a null body needs length 0, and a non-null body a length above 0.
  if (method == nullptr || *method == 0 || uri == nullptr || *uri == 0 || (body == nullptr) != (length == 0))
    return Result(QVSRV_RC_InvalidParameter);
  HttpRequest request;
  request.method = method;
  request.uri = uri;
  request.headers = extraHeaders;
  if (headers) request.headers.Merge(*headers);
  if (body != nullptr) {
    request.body.Assign(static_cast<const char*>(body), length);
    const char* b = request.body.Data();
    bool lf = std::memchr(b, '\n', length) != nullptr, cr = std::memchr(b, '\r', length) != nullptr;
    // Line ends are converted only if the caller declared neither type nor encoding and the body
    // has LF but no CR at all. "{\n}" grows from 3 to 4 bytes.
    if (!request.headers.Has("Content-Type") && !request.headers.Has("Content-Encoding") && lf && !cr) {
      String crlf;
      for (size_t i = 0; i < length; ++i) {
        if (b[i] == '\n') crlf.Append("\r\n");
        else crlf.Append(&b[i], 1);
      }
      request.body = crlf;
    }
    request.headers.Set("Content-Type", "application/json", false);
    // Computed from the stored body, because the conversion above may have made it longer than the
    // length passed in.
    request.headers.Set("Content-Length", String::FromFormat("%lu", (unsigned long)request.body.Length()).c_str(), true);
  }
  return Transaction(request, response);
}

// Every request passes through here, logins and logouts included. response.result keeps the
// transport's outcome while the return value also covers the HTTP status, so a 404 leaves the
// first at 0 and returns an error.
int Client::Transaction(HttpRequest& request, HttpResponse& response) {
  if (pTransport == nullptr) return Result(QVSRV_RC_NotConnected);
  QV_DBG_INFO("redfish::Client::Transaction: %s %s\n", request.method.c_str(), request.uri.c_str());
  if (!sessionAuthToken.IsEmpty()) request.headers.Set("X-Auth-Token", sessionAuthToken.c_str(), true);
  request.headers.Set("OData-Version", "4.0", true);
  int rc = pTransport->SendRequest(request, response);
  response.result = rc;
  if (rc == 0 && response.status == 308) {
    String location = response.headers.Get("Location");
    // Only an absolute Location is followed, once, and only by its path, so the request and its
    // token stay with the same server. A refused redirect keeps status 308 and ends as an HTTP
    // error below.
    if (std::strstr(location.c_str(), "//") != nullptr) {
      String path = PathOfLocation(location);
      if (IsSafeRequestPath(path.c_str())) {
        QV_DBG_INFO("redfish::Client::Transaction: Redirect to %s\n", path.c_str());
        request.uri = path;
        rc = pTransport->SendRequest(request, response);
        response.result = rc;
      } else {
        QV_DBG_ERROR("redfish::Client::Transaction: Redirect refused: %s\n", location.c_str());
      }
    }
  }
  if (rc == 0 && !IsTwoHundred(response.status))
    rc = response.status == 401 ? QVSRV_RC_AccessDenied : QVSRV_RC_HttpErrorStatus;
  return Result(rc);
}

int Client::Post(const char* uri, const char* body, HttpResponse& response) {
  return Transaction("POST", uri, nullptr, body, body ? std::strlen(body) : 0, response);
}

// Brings the client back to its initial state, so that SetServerName works again. Unlike the
// destructor, it logs out whatever m_LogoutOnDestroy says.
void Client::Reset() {
  if (pTransport != nullptr) Logout();
  delete pTransport;
  pTransport = nullptr;
  extraHeaders.Clear();
  // Has to follow Logout, which stores its own result here.
  lastResult = -1;
  m_SecurityDisabled = 0;
  m_LogoutOnDestroy = 1;
  m_VnicServer = 0;
}

}  // namespace redfish
