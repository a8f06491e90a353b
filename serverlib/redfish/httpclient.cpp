/*
 * Sends HTTP/1.1 requests and reads the replies over one socket. Connect only records the target;
 * SendRequest builds and checks the headers, opens the socket if needed and writes the request,
 * and ReceiveResponse then reads status line, headers and body in that order. responsePending_
 * enforces the strict alternation of sending and receiving. The connection is dropped after a
 * failed write or read, or when the server does not ask to keep it, and the next request opens a
 * new one.
 */
#include "redfish/httpclient.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "security/crypto.h"
#include "base/debuglog.h"
#include "base/qvbuffer.h"
#include "base/qvsrvrc.h"

namespace qvsrv {

namespace {

constexpr const char kUserAgent[] = "libqvsrv/3.6.0.0 (VMware)";
// Body bytes are read in pieces of this size, so a large announced length
// costs memory only as the data arrives.
constexpr size_t kBodyPiece = 0x10000;
// The body length is a 32-bit count.
constexpr size_t kMaxBody = 0xFFFFFFFE;

// Also removes the line ending and trailing NULs, so a blank line becomes empty. The header and
// chunk readers rely on that to see where a section ends.
void TrimRight(String& line) {
  size_t n = line.Length();
  while (n > 0 && (line[n - 1] == 0 || std::isspace(static_cast<unsigned char>(line[n - 1])))) --n;
  line.SetLength(n);
}

String Trimmed(const char* text, size_t len) {
  size_t b = 0;
  while (b < len && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (len > b && (text[len - 1] == 0 || std::isspace(static_cast<unsigned char>(text[len - 1])))) --len;
  String out;
  out.Assign(text + b, len - b);
  return out;
}

// True when the last coding of a Transfer-Encoding value is "chunked".
bool IsChunked(const String& value) {
  // Only the text after the last comma counts: "gzip, chunked" is chunked, "chunked, gzip" is not.
  const char* v = value.c_str();
  const char* comma = std::strrchr(v, ',');
  String last = Trimmed(comma ? comma + 1 : v, std::strlen(comma ? comma + 1 : v));
  return strcasecmp(last.c_str(), "chunked") == 0;
}

// Appends exactly n bytes from the socket to the body.
int ReadBodyBytes(NetSocket& socket, String& body, size_t n) {
  // The body never exceeds kMaxBody, so the subtraction cannot wrap. ParseCount turns an oversized
  // count into kMaxBody + 1, which is refused here even for an empty body.
  if (n > kMaxBody - body.Length()) return QVSRV_RC_InvalidSize;
  while (n > 0) {
    size_t piece = n < kBodyPiece ? n : kBodyPiece;
    size_t old = body.Length();
    try {
      body.Resize(old + piece);
    } catch (const std::bad_alloc&) {
      // Back to the bytes really received, so the body never shows a piece that was not read.
      body.SetLength(old);
      return QVSRV_RC_InvalidSize;
    }
    size_t got = 0;
    int rc = socket.Read(const_cast<char*>(body.Data()) + old, piece, &got);
    // A read may bring less than the piece. The length is set before rc is checked, so bytes that
    // came with an error stay in the body, and the loop asks for the rest.
    body.SetLength(old + got);
    if (rc != 0) return rc;
    n -= got;
  }
  return QVSRV_RC_Success;
}

// Number from a whole text of digits in the given base; false otherwise.
bool ParseCount(const String& text, int base, size_t* out) {
  const char* p = text.c_str();
  // strtoull would accept leading spaces and a sign, and "-1" would turn into a huge count, so the
  // first character must be a digit.
  if (*p == 0 || !(base == 16 ? std::isxdigit(static_cast<unsigned char>(*p)) : std::isdigit(static_cast<unsigned char>(*p))))
    return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, base);
  if (errno == ERANGE) return false;
  *out = v > kMaxBody ? kMaxBody + 1 : size_t(v);
  // A chunk size may be followed by an extension, so base 16 allows trailing text: "1a;x=y" gives
  // 26. A Content-Length must be digits to its end.
  return base == 16 || *end == 0;
}

int ReadStatus(NetSocket& socket, HttpResponse& response) {
  String line;
  int rc = socket.ReadLine(line);
  if (rc != 0) {
    QV_DBG_ERROR("HttpClient::ReceiveResponseStatus: Socket.ReadLine failed\n");
    return rc;
  }
  if (line.Length() < 9 || (std::strncmp(line.c_str(), "HTTP/1.1 ", 9) != 0 &&
                            std::strncmp(line.c_str(), "HTTP/1.0 ", 9) != 0)) {
    QV_DBG_ERROR("HttpClient::ReceiveResponseStatus: Response doesn't begin with HTTP/1.1\n");
    return QVSRV_RC_InvalidDataFormat;
  }
  // Four characters are taken, not three, so that "2000" is read as 2000 and rejected instead of
  // passing as 200. The fifth byte stays 0 to end the text.
  char code[5] = {};
  std::memcpy(code, line.c_str() + 9, line.Length() - 9 < 4 ? line.Length() - 9 : 4);
  long status = std::strtol(code, nullptr, 10);
  if (status < 100 || status > 999) {
    QV_DBG_ERROR("HttpClient::ReceiveResponseStatus: Invalid status code\n");
    return QVSRV_RC_InvalidDataFormat;
  }
  response.status = int32_t(status);
  // The reason text starts at 13: 9 characters of version, 3 of code and a space. It may be
  // missing, and then stays empty.
  if (line.Length() > 13) response.statusText = Trimmed(line.c_str() + 13, line.Length() - 13);
  // A status outside 2xx is logged but is no error here; the headers and body are still read and
  // the caller judges the status.
  if (status < 200 || status > 299)
    QV_DBG_ERROR("HttpClient::ReceiveResponseStatus: %d %s\n", response.status, response.statusText.c_str());
  return QVSRV_RC_Success;
}

int ReadHeaders(NetSocket& socket, HttpResponse& response) {
  for (;;) {
    String line;
    int rc = socket.ReadLine(line);
    if (rc != 0) {
      QV_DBG_ERROR("HttpClient::ReceiveResponseHeaders: Socket read failed\n");
      return rc;
    }
    TrimRight(line);
    if (line.IsEmpty()) break;
    const char* colon = std::strchr(line.c_str(), ':');
    // A line without a colon, or with nothing before it, is refused.
    if (colon == nullptr || colon == line.c_str()) {
      QV_DBG_ERROR("HttpClient::ReceiveResponseHeaders: Invalid header: %s\n", line.c_str());
      return QVSRV_RC_InvalidDataFormat;
    }
    String name;
    name.Assign(line.c_str(), size_t(colon - line.c_str()));
    // Add keeps repeated headers as separate entries, and Get later returns the first. It also
    // skips the space after the colon.
    response.headers.Add(name.c_str(), colon + 1);
  }
  QV_DBG_INFO("HttpClient::ReceiveResponseHeaders: Received %d headers\n", int(response.headers.Count()));
  return QVSRV_RC_Success;
}

// For "5", "hello", "0" and an empty line, each ended by CR LF, the first pass reads size 5, the
// five bytes and the rest of their line; the second reads size 0 and the empty line that ends the
// body.
int ReadChunkedBody(NetSocket& socket, HttpResponse& response) {
  for (;;) {
    String line;
    int rc = socket.ReadLine(line);
    if (rc != 0) return rc;
    TrimRight(line);
    size_t size = 0;
    if (!ParseCount(line, 16, &size)) {
      QV_DBG_ERROR("HttpClient::ReceiveResponseBody: Invalid chunk size: %s\n", line.c_str());
      return QVSRV_RC_InvalidDataFormat;
    }
    if (size > 0) {
      rc = ReadBodyBytes(socket, response.body, size);
      if (rc != 0) return rc;
    }
    // After data this reads the CR LF that closes the chunk, so it must come out empty. After the
    // zero chunk it is the first trailer line or the final empty line.
    rc = socket.ReadLine(line);
    if (rc != 0) return rc;
    TrimRight(line);
    if (size == 0) {
      // The trailer section ends at its empty line; its fields are not used.
      while (!line.IsEmpty()) {
        rc = socket.ReadLine(line);
        if (rc != 0) return rc;
        TrimRight(line);
      }
      return QVSRV_RC_Success;
    }
    if (!line.IsEmpty()) {
      QV_DBG_ERROR("HttpClient::ReceiveResponseBody: Chunk not followed by CR LF\n");
      return QVSRV_RC_InvalidDataFormat;
    }
  }
}

int ReadBody(NetSocket& socket, HttpResponse& response) {
  int rc = QVSRV_RC_Success;
  // Chunked coding takes precedence over Content-Length. With neither header n stays 0 and the
  // body is empty; nothing is read until the connection closes.
  if (IsChunked(response.headers.Get("Transfer-Encoding"))) {
    rc = ReadChunkedBody(socket, response);
  } else {
    String length = response.headers.Get("Content-Length");
    size_t n = 0;
    if (!length.IsEmpty() && !ParseCount(length, 10, &n)) {
      QV_DBG_ERROR("HttpClient::ReceiveResponseBody: Invalid Content-Length: %s\n", length.c_str());
      return QVSRV_RC_InvalidDataFormat;
    }
    if (n > 0) rc = ReadBodyBytes(socket, response.body, n);
  }
  if (rc != 0) {
    QV_DBG_ERROR("HttpClient::ReceiveResponseBody: Socket read failed\n");
    return rc;
  }
  QV_DBG_INFO("HttpClient::ReceiveResponseBody: Received %lu bytes\n", (unsigned long)response.body.Length());
  return rc;
}

// A request line or header text that would end the line early.
bool HasLineBreak(const String& s) {
  for (size_t i = 0; i < s.Length(); ++i)
    if (s[i] == '\r' || s[i] == '\n' || s[i] == 0) return true;
  return false;
}

// Checks methods, URIs and header names, where a space or control character would break the line
// apart. The unsigned cast lets bytes from 0x80 up pass.
bool IsValidTarget(const String& s) {
  if (s.IsEmpty()) return false;
  for (size_t i = 0; i < s.Length(); ++i)
    if (static_cast<unsigned char>(s[i]) <= 0x20 || s[i] == 0x7F) return false;
  return true;
}

}  // namespace

int ReadHttpResponse(NetSocket& socket, HttpResponse& response, bool* keepAlive) {
  if (keepAlive) *keepAlive = false;
  int rc = ReadStatus(socket, response);
  if (rc == 0) rc = ReadHeaders(socket, response);
  if (rc == 0) rc = ReadBody(socket, response);
  // Only the exact value, in any case, keeps the connection. A missing header or a list such as
  // "Keep-Alive, Upgrade" means close, and so does any read error.
  if (rc == 0 && keepAlive) *keepAlive = response.headers.Get("Connection").CompareNoCase("Keep-Alive") == 0;
  return rc;
}

HttpClient::HttpClient() : impl_(new HttpClientImpl) {}
HttpClient::~HttpClient() { delete impl_; }

HttpClientImplCommon::HttpClientImplCommon() {
  // Credentials::Free runs on this record even when no credentials were ever set, so it must start
  // zeroed.
  std::memset(&credentials_, 0, sizeof credentials_);
  usable_ = crypto::Initialize() == 0;
}

HttpClientImplCommon::~HttpClientImplCommon() { Credentials::Free(&credentials_); }

int HttpClientImplCommon::UseCredentials(const Credentials& credentials) {
  // The old credentials are released first, so they are gone even when processing the new ones
  // fails.
  Credentials::Free(&credentials_);
  return ProcessCredentials(&credentials, &credentials_);
}

int HttpClientImplCommon::SetHeader(const char* name, const char* value) {
  if (name == nullptr || *name == 0) return QVSRV_RC_InvalidParameter;
  // Kept for all later requests of this client; a header of the same name in a request takes its
  // place.
  extraHeaders_.Set(name, value, true);
  return QVSRV_RC_Success;
}

HttpClientImpl::HttpClientImpl() : socket_(new NetSocket) {}

HttpClientImpl::~HttpClientImpl() {
  // Closes an open connection before the socket object is deleted.
  Close();
  delete socket_;
}

// No network traffic happens here, so success says nothing about whether the server can be
// reached.
int HttpClientImpl::Connect(const URL& url) {
  DebugScope scope("Connect");
  if (!usable_) return QVSRV_RC_NotSupported;
  if (url.host.IsEmpty()) return QVSRV_RC_InvalidServerName;
  // A user in the URL replaces credentials set earlier. The record only borrows the URL's strings
  // for the duration of the call.
  if (!url.user.IsEmpty()) {
    Credentials c;
    std::memset(&c, 0, sizeof c);
    c.UserAndPassword.type = CHIF_CredentialType_UserAndPassword;
    c.UserAndPassword.pszUserName = const_cast<char*>(url.user.c_str());
    c.UserAndPassword.pszPassword = const_cast<char*>(url.password.c_str());
    int rc = UseCredentials(c);
    if (rc != 0) return rc;
  }
  bool secure;
  // An empty scheme means https. An unknown one is refused before the current target and
  // connection are changed.
  if (url.scheme.IsEmpty() || url.scheme.CompareNoCase("https") == 0) secure = true;
  else if (url.scheme.CompareNoCase("http") == 0) secure = false;
  else return QVSRV_RC_InvalidDataFormat;
  // SendRequest reuses any open socket without comparing hosts, so one still connected to the
  // former target has to go.
  if (socket_->IsOpen()) socket_->Close();
  port_ = url.port != 0 ? url.port : (secure ? 443 : 80);
  host_ = url.host;
  secure_ = secure;
  targetSet_ = true;
  return QVSRV_RC_Success;
}

// The target is kept, so the next SendRequest can connect again.
int HttpClientImpl::Close() {
  if (socket_->IsOpen()) {
    socket_->Close();
    QV_DBG_INFO("HttpClient::Close: Connection closed\n");
  }
  return QVSRV_RC_Success;
}

// A request written only in part leaves the stream out of step, so the connection cannot be used
// again.
int HttpClientImpl::Fail(int rc, const char* message) {
  QV_DBG_ERROR("%s", message);
  Close();
  return rc;
}

int HttpClientImpl::SendRequest(const HttpRequest& request) {
  DebugScope scope("SendRequest");
  if (!usable_) return QVSRV_RC_NotSupported;
  if (!targetSet_) return QVSRV_RC_NotConnected;
  // The unread reply would otherwise be taken for the answer to this request.
  if (responsePending_) return QVSRV_RC_InvalidOperation;
  if (!IsValidTarget(request.method) || !IsValidTarget(request.uri)) {
    QV_DBG_ERROR("HttpClient::SendRequest: Invalid request line\n");
    return QVSRV_RC_InvalidParameter;
  }

  // Headers are layered: defaults, then credentials, then SetHeader values, then the request's
  // own. A later layer replaces an earlier value, so a caller's Content-Type wins, except for the
  // names that always append, such as Connection.
  HttpHeaderList headers;
  headers.Set("Host", host_.c_str(), true);
  headers.Set("Accept", "*/*", true);
  // Bodies are passed on as received, with no decompression, so the server is asked not to
  // compress.
  headers.Set("Accept-Encoding", "identity", true);
  headers.Set("Connection", "Keep-Alive", true);
  headers.Set("User-Agent", kUserAgent, true);
  if (!request.body.IsEmpty()) {
    headers.Set("Content-Type", "application/octet-string", true);
    headers.Set("Content-Length", String::FromFormat("%lu", (unsigned long)request.body.Length()).c_str(), true);
  }
  const int type = credentials_.CredentialType;
  // The text is decoded only to build the header, and each plain copy is wiped before it is freed.
  if (type == CHIF_CredentialType_ObscuredUserAndPassword) {
    char* user = DecodeObscuredText(credentials_.UserAndPassword.pszUserName);
    char* password = DecodeObscuredText(credentials_.UserAndPassword.pszPassword);
    bool ok = user != nullptr && password != nullptr;
    if (ok) {
      size_t ulen = std::strlen(user), plen = std::strlen(password);
      // Room for the colon and the final NUL: user "ab" and password "xyz" need 7 bytes, of which
      // the 6 before the NUL are encoded.
      char* joined = static_cast<char*>(AllocMem(ulen + plen + 2));
      std::memcpy(joined, user, ulen);
      joined[ulen] = ':';
      std::memcpy(joined + ulen + 1, password, plen + 1);
      char* encoded = Base64Encode(joined, ulen + plen + 1, "Basic ");
      if (encoded) headers.Set("Authorization", encoded, true);
      if (encoded) WipeAndFree(encoded);
      WipeAndFree(joined);
    }
    if (user) WipeAndFree(user);
    if (password) WipeAndFree(password);
    if (!ok) return Fail(QVSRV_RC_AccessDenied, "HttpClient::SendRequest: Invalid credential encoding\n");
  } else if (type == CHIF_CredentialType_SessionToken) {
    String token;
    size_t n = credentials_.SessionToken.cchToken;
    // A length that does not fit the array is taken as 0, so Assign cannot read past its end.
    token.Assign(credentials_.SessionToken.szToken, n < sizeof credentials_.SessionToken.szToken ? n : 0);
    headers.Set("X-Auth-Token", token.c_str(), true);
  }
  headers.Merge(extraHeaders_);
  headers.Merge(request.headers);
  // Runs on the merged list, so it covers headers from every layer. Nothing has been written yet,
  // so an open connection can stay open.
  for (size_t i = 0; i < headers.Count(); ++i) {
    if (!IsValidTarget(headers[i].first) || HasLineBreak(headers[i].second)) {
      QV_DBG_ERROR("HttpClient::SendRequest: Invalid header: %s\n", headers[i].first.c_str());
      return QVSRV_RC_InvalidParameter;
    }
  }
  // Secrets travel only over TLS (port 443 always uses it).
  if (!secure_ && port_ != 443) {
    for (const char* name : {"Authorization", "X-Auth-Token", "X-Auth-AppToken"}) {
      if (headers.Has(name)) {
        QV_DBG_ERROR("HttpClient::SendRequest: %s refused on a connection without TLS\n", name);
        return QVSRV_RC_AccessDenied;
      }
    }
  }

  if (!socket_->IsOpen()) {
    QV_DBG_INFO("HttpClient::SendRequest: Connecting to %s:%d\n", host_.c_str(), int(port_));
    // The credentials go to the socket only for public-key login over TLS; the other kinds travel
    // as headers.
    const Credentials* cert =
        secure_ && type == CHIF_CredentialType_PublicKey ? &credentials_ : nullptr;
    int rc = socket_->Connect(host_.c_str(), int(port_), secure_, cert);
    if (rc != 0) return rc;
  }

  String text = HttpRequestLine(request);
  int rc = socket_->WriteString(text.c_str());
  if (rc != 0) return Fail(rc, "HttpClient::SendRequest: Socket write failed (req)\n");
  String serialized;
  headers.Serialize(serialized);
  // The empty line that ends the header section.
  serialized.Append("\r\n");
  rc = socket_->Write(serialized.Data(), serialized.Length());
  if (rc != 0) return Fail(rc, "HttpClient::SendRequest: Socket write failed (headers)\n");
  if (!request.body.IsEmpty()) {
    rc = socket_->Write(request.body.Data(), request.body.Length());
    if (rc != 0) return Fail(rc, "HttpClient::SendRequest: Socket write failed (body)\n");
  }
  rc = socket_->Flush();
  if (rc != 0) return Fail(rc, "HttpClient::SendRequest: Socket flush failed\n");
  // Set only once the whole request is out, which is what permits one ReceiveResponse.
  responsePending_ = true;
  return QVSRV_RC_Success;
}

int HttpClientImpl::ReceiveResponse(HttpResponse& response) {
  DebugScope scope("ReceiveResponse");
  response.Reset();
  if (!usable_) return QVSRV_RC_NotSupported;
  if (!responsePending_) return QVSRV_RC_InvalidOperation;
  // Cleared before reading, so a failed reply does not block the next request.
  responsePending_ = false;
  if (!socket_->IsOpen()) return QVSRV_RC_NotConnected;
  bool keepAlive = false;
  int rc = ReadHttpResponse(*socket_, response, &keepAlive);
  // After an error, unread bytes may remain on the connection and would be taken for the start of
  // the next reply.
  if (rc != 0 || !keepAlive) Close();
  return rc;
}

}  // namespace qvsrv
