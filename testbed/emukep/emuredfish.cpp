/*
 * Emulates a controller's Redfish service and makes the test certificates for its HTTPS server.
 * Handle() is the common entry: it records a request, checks its OData version, tries the added
 * routes in order, then Builtin() for the service root and sessions, and last answers 404.
 * StartHttps() turns httplib requests into EmuHttpRequest and passes them to Handle(); requests
 * from another road carry a different road name. Sessions, routes and records are shared under one
 * recursive mutex, so code run inside Handle() may call methods that lock it again. Stopping the
 * server has to happen without that mutex, because its handlers need it.
 */
#include "emuredfish.h"

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "emukep.h"

namespace testbed {

namespace {

// An array, not a pointer: Builtin() uses sizeof minus the final NUL as the prefix length. The
// trailing slash matters too, since the path without it is redirected here.
constexpr const char kSessions[] = "/redfish/v1/SessionService/Sessions/";

// Returns the text quoted and escaped, ready to paste into JSON. Passing the size keeps an
// embedded NUL from cutting the string short.
std::string JsonString(const std::string& s) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.String(s.c_str(), rapidjson::SizeType(s.size()));
  return b.GetString();
}

// Two digits for each byte, so 16 bytes give a 32-character token.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> r(bytes);
  RAND_bytes(r.data(), int(r.size()));
  std::string out;
  char h[3];
  for (unsigned char c : r) {
    std::snprintf(h, sizeof h, "%02x", c);
    out += h;
  }
  return out;
}

// Leaves the token out of the body; the logins send it in the X-Auth-Token header.
std::string SessionJson(const EmuRedfishSession& s) {
  return "{\"@odata.id\":" + JsonString(kSessions + s.id) + ",\"Id\":" + JsonString(s.id) +
         ",\"UserName\":" + JsonString(s.user) + "}";
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

std::string EmuHttpRequest::Header(const std::string& name) const {
  // Gives the first match, ignoring case. A missing header and an empty one both give an empty
  // string; HasHeader() tells them apart.
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

bool EmuHttpRequest::HasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

void EmuHttpResponse::SetHeader(const std::string& name, const std::string& value) {
  for (auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
      // Replaces the value but keeps the name as first spelled, so a name set through here does
      // not appear twice.
      h.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

std::string EmuHttpResponse::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

// Sets status, body and type together and leaves headers already set in place.
void EmuHttpResponse::Json(int s, const std::string& b) {
  status = s;
  body = b;
  contentType = "application/json; charset=utf-8";
}

// The top-level code is the same for each error; messageId, in the extended info, is what tells
// them apart.
void EmuHttpResponse::Error(int s, const std::string& messageId, const std::string& message) {
  Json(s, "{\"error\":{\"code\":\"Base.1.8.GeneralError\",\"message\":" + JsonString(message) +
              ",\"@Message.ExtendedInfo\":[{\"MessageId\":" + JsonString(messageId) + "}]}}");
}

// ---------------------------------------------------------------------------
// Service

struct EmuRedfish::Https {
  // The thread runs a loop on this server through a plain pointer, so it must be stopped and
  // joined before the server is destroyed.
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
};

EmuRedfish::EmuRedfish(EmuRedfishConfig config) : config_(std::move(config)) {}

EmuRedfish::~EmuRedfish() { StopHttps(); }

// Order of adding matters: Handle() offers a request to earlier routes first, and to the built-in
// resources only after the routes.
void EmuRedfish::AddRoute(const std::string& method, const std::string& pattern, EmuRedfishRoute route) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  routes_.push_back({method, pattern, std::move(route)});
}

// Takes no lock; Handle() holds it for its callers. The pointer leads into the session list, so it
// must not be kept once the list may change.
const EmuRedfishSession* EmuRedfish::SessionOf(const EmuHttpRequest& request) const {
  std::string token = request.Header("X-Auth-Token");
  // Without this test a request lacking the header would be compared with the stored tokens as an
  // empty string.
  if (token.empty()) return nullptr;
  for (const auto& s : sessions_)
    if (s.token == token) return &s;
  return nullptr;
}

// Ids come from a counter that does not go back when a session is deleted. The reference leads
// into the stored session, so a caller can still adjust it.
EmuRedfishSession& EmuRedfish::OpenSession(const std::string& user) {
  EmuRedfishSession s;
  s.id = std::to_string(nextId_++);
  s.token = RandomHex(16);
  s.user = user;
  sessions_.push_back(s);
  return sessions_.back();
}

// Uses the real listening port, which matters when the system picked it, and 443 while no HTTPS
// server runs.
std::string EmuRedfish::AbsoluteUrl(const std::string& path) const {
  return "https://" + config_.host + ":" + std::to_string(https_ ? https_->port : 443) + path;
}

// A limit of 0 means no limit. With a limit of 2, the third login gets 503 while both sessions are
// open. True means the response is already filled in.
bool EmuRedfish::RefuseLoginWhenFull(EmuHttpResponse& response) const {
  if (config_.maxSessions == 0 || sessions_.size() < config_.maxSessions) return false;
  response.Error(503, "Base.1.8.SessionLimitExceeded", "Every session slot is taken");
  return true;
}

EmuHttpResponse EmuRedfish::Handle(const EmuHttpRequest& request) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Recorded before the checks, so Requests() also shows those that were refused.
  RecordLatest(requests_, request);
  EmuHttpResponse response;
  std::string odata = request.Header("OData-Version");
  // A missing header is accepted, but one present with an empty value is refused, which is why
  // HasHeader() is asked as well.
  if (request.HasHeader("OData-Version") && odata != "4.0") {
    response.Error(412, "Base.1.8.PreconditionFailed", "Unsupported OData-Version " + odata);
  } else {
    bool done = false;
    for (const auto& r : routes_) {
      // An empty method in a route matches each method.
      if (!r.method.empty() && r.method != request.method) continue;
      bool match = !r.pattern.empty() && r.pattern.back() == '*'
                       ? request.path.compare(0, r.pattern.size() - 1, r.pattern, 0, r.pattern.size() - 1) == 0
                       : request.path == r.pattern;
      if (match && r.route(*this, request, response)) {
        done = true;
        break;
      }
      // A route that declined may have written to the response already; the next one has to start
      // from a fresh one.
      response = EmuHttpResponse();
    }
    if (!done && !Builtin(request, response))
      response.Error(404, "Base.1.8.ResourceMissingAtURI", "No resource at " + request.path);
  }
  // Set last, so error answers and those of routes carry it too.
  response.SetHeader("OData-Version", "4.0");
  return response;
}

// True means the request was answered, errors included; false leaves the 404 to Handle().
bool EmuRedfish::Builtin(const EmuHttpRequest& request, EmuHttpResponse& response) {
  const std::string& p = request.path;
  const std::string& m = request.method;
  if (p == "/redfish/v1" || p == "/redfish/v1/") {
    if (m != "GET") return response.Error(405, "Base.1.8.OperationNotAllowed", "GET only"), true;
    response.Json(200, "{\"@odata.id\":\"/redfish/v1\",\"RedfishVersion\":\"1.6.0\",\"Oem\":{\"Zev\":{\"Moniker\":"
                       "{\"PRODGEN\":" + JsonString(config_.prodgen) +
                       "}}},\"SessionService\":{\"@odata.id\":\"/redfish/v1/SessionService\"}}");
    return true;
  }
  if (p == "/redfish/v1/SessionService/Sessions") {
    // Status 308 makes the client repeat the same method and body, so a login posted without the
    // final slash still arrives as a POST.
    response.status = 308;
    response.SetHeader("Location", AbsoluteUrl(kSessions));
    return true;
  }
  // Has to come before the prefix branch below, which demands a session that a client logging in
  // does not have yet.
  if (p == kSessions && m == "POST") {
    // Comes before the parsing, so a full service answers 503 whatever the body holds.
    if (RefuseLoginWhenFull(response)) return true;
    rapidjson::Document d;
    d.Parse(request.body.c_str(), request.body.size());
    if (d.HasParseError() || !d.IsObject()) {
      response.Error(400, "Base.1.8.MalformedJSON", "The request body is not JSON");
      return true;
    }
    auto user = d.FindMember("UserName");
    auto password = d.FindMember("Password");
    bool ok = user != d.MemberEnd() && password != d.MemberEnd() && user->value.IsString() &&
              password->value.IsString();
    // A login over the tunnel road with both fields empty, accepted only when trustTunnelLogin is
    // set. Its Location stays a path, whatever absoluteLocation says.
    if (ok && request.road == "tunnel" && config_.trustTunnelLogin && *user->value.GetString() == 0 &&
        *password->value.GetString() == 0) {
      EmuRedfishSession& s = OpenSession("");
      response.Json(201, SessionJson(s));
      response.SetHeader("X-Auth-Token", s.token);
      response.SetHeader("Location", kSessions + s.id);
      return true;
    }
    // When a field is missing or not a string, account becomes end(), and the test below stops
    // there before reading the password. An unknown user and a wrong password get the same answer.
    auto account = ok ? config_.accounts.find(user->value.GetString()) : config_.accounts.end();
    if (account == config_.accounts.end() || account->second != password->value.GetString()) {
      response.Error(401, "Base.1.8.NoValidSession", "Invalid user name or password");
      return true;
    }
    EmuRedfishSession& s = OpenSession(account->first);
    response.Json(201, SessionJson(s));
    response.SetHeader("X-Auth-Token", s.token);
    std::string location = kSessions + s.id;
    response.SetHeader("Location", config_.absoluteLocation ? AbsoluteUrl(location) : location);
    return true;
  }
  if (p == "/html/login_cert.html" && m == "GET") {
    if (request.clientCertSubject.empty()) {
      response.Error(401, "Base.1.8.NoValidSession", "A client certificate is needed");
      return true;
    }
    EmuRedfishSession& s = OpenSession(request.clientCertSubject);
    // Changed in the stored session and before the JSON and Location are built, so they all show
    // the same id: number 5 becomes "C5".
    s.id = "C" + s.id;
    response.Json(200, SessionJson(s));
    response.SetHeader("X-Auth-Token", s.token);
    response.SetHeader("Location", kSessions + s.id);
    return true;
  }
  // The collection and its members from here on; both need a live session's token.
  if (p.compare(0, sizeof kSessions - 1, kSessions) == 0) {
    const EmuRedfishSession* me = SessionOf(request);
    if (me == nullptr) {
      response.Error(401, "Base.1.8.NoValidSession", "A session is needed");
      return true;
    }
    std::string id = p.substr(sizeof kSessions - 1);
    // Nothing after the prefix means the collection itself.
    if (id.empty()) {
      if (m != "GET") return response.Error(405, "Base.1.8.OperationNotAllowed", "GET or POST only"), true;
      std::string members;
      for (const auto& s : sessions_)
        members += (members.empty() ? "" : ",") + std::string("{\"@odata.id\":") + JsonString(kSessions + s.id) + "}";
      response.Json(200, "{\"@odata.id\":\"/redfish/v1/SessionService/Sessions/\",\"Members\":[" + members +
                             "],\"Members@odata.count\":" + std::to_string(sessions_.size()) + "}");
      return true;
    }
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      // Ids compare without regard to case, so "c5" finds "C5".
      if (strcasecmp(it->id.c_str(), id.c_str()) != 0) continue;
      if (m == "GET") response.Json(200, SessionJson(*it));
      else if (m == "DELETE") {
        // The iterator is invalid after this; the return below leaves the loop before it could be
        // advanced.
        sessions_.erase(it);
        response.status = 204;
      } else {
        response.Error(405, "Base.1.8.OperationNotAllowed", "GET or DELETE only");
      }
      return true;
    }
    response.Error(404, "Base.1.8.ResourceMissingAtURI", "No session " + id);
    return true;
  }
  return false;
}

// Returns the port in use and throws when the certificate pair or the address cannot be used. In
// either case the previous server is already gone.
int EmuRedfish::StartHttps(const std::string& certFile, const std::string& keyFile) {
  // An earlier server may still hold the configured port.
  StopHttps();
  auto https = std::make_unique<Https>();
  https->server = std::make_unique<httplib::SSLServer>(
      certFile.c_str(), keyFile.c_str(), config_.clientCaFile.empty() ? nullptr : config_.clientCaFile.c_str());
  if (!https->server->is_valid()) throw std::runtime_error("emuredfish: cannot use " + certFile);
  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    EmuHttpRequest r;
    r.method = in.method;
    r.target = in.target;
    size_t q = r.target.find('?');
    // Without a '?' q is npos and the whole target is the path. "/a?x=1" gives path "/a" and query
    // "x=1".
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& h : in.headers) r.headers.emplace_back(h.first, h.second);
    r.body = in.body;
    r.road = "https";
    if (in.ssl != nullptr) {
      // This call hands over a reference, so X509_free() below is needed; it accepts null when the
      // client sent no certificate. The common name found here is what the certificate login uses
      // as user.
      X509* peer = SSL_get1_peer_certificate(in.ssl);
      char cn[256] = {};
      if (peer && X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn) > 0)
        r.clientCertSubject = cn;
      X509_free(peer);
    }
    EmuHttpResponse a = Handle(r);
    out.status = a.status;
    for (const auto& h : a.headers) out.set_header(h.first.c_str(), h.second);
    if (strcasecmp(in.get_header_value("Connection").c_str(), "close") != 0) out.set_header("Connection", "Keep-Alive");
    // An answer with neither body nor type, such as a bare redirect, skips this.
    if (!a.body.empty() || !a.contentType.empty()) out.set_content(a.body, a.contentType.c_str());
  };
  httplib::SSLServer& s = *https->server;
  // httplib closes a connection after this many requests; the high count lets a client stay on one
  // connection through a long test.
  s.set_keep_alive_max_count(100000);
  // One handler for all five methods: choosing by method is left to Handle(), which can then
  // answer 405 itself.
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  // A configured port is used as it is or fails with -1; otherwise the system picks a free one.
  int port = config_.port > 0 ? (s.bind_to_port(config_.host.c_str(), config_.port) ? config_.port : -1)
                              : s.bind_to_any_port(config_.host.c_str());
  if (port <= 0) throw std::runtime_error("emuredfish: cannot listen on " + config_.host);
  https->port = port;
  // Captures the server, not the Https object, whose owning pointer is moved below; the server
  // itself stays at its address.
  https->thread = std::thread([server = https->server.get()] { server->listen_after_bind(); });
  // The server's stop() does nothing before its loop runs: wait for it.
  for (int i = 0; i < 5000 && !https->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  https_ = std::move(https);
  return port;
}

// Does nothing when no server runs, so the destructor and StartHttps() can call it freely. The
// server is taken out under the lock but joined without it: a request in progress waits for mutex_
// in Handle(), and the join would wait for that request.
void EmuRedfish::StopHttps() {
  std::unique_ptr<Https> https;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    https = std::move(https_);
  }
  if (!https) return;
  https->server->stop();
  if (https->thread.joinable()) https->thread.join();
}

// Gives 0 while no server runs.
int EmuRedfish::Port() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return https_ ? https_->port : 0;
}

const std::string& EmuRedfish::Host() const { return config_.host; }

// A copy, so a test can look through it while requests keep coming.
std::vector<EmuHttpRequest> EmuRedfish::Requests() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

void EmuRedfish::ClearRequests() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  requests_.clear();
}

size_t EmuRedfish::SessionCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return sessions_.size();
}

// Holds requests off while f runs, so several changes appear as one. The mutex is recursive, so f
// may call the locking methods, but it must not stop the server or wait for a request: a handler
// blocked on the mutex would never finish.
void EmuRedfish::WithState(const std::function<void(EmuRedfish&)>& f) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  f(*this);
}

// ---------------------------------------------------------------------------
// Test CA and server certificate

namespace {

// Writes the certificate when there is one, else the key, which is stored without encryption.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  // A new key file gets mode 0600 and a new certificate 0644. The mask belongs to the whole
  // process, so it is put back right after the file is created.
  mode_t old = ::umask(key ? 077 : 022);
  FILE* f = std::fopen(path.c_str(), "w");
  ::umask(old);
  if (f == nullptr) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose() comes first so that it runs even after a failed write; its own failure counts too, as
  // buffered data may not have reached the disk.
  return (std::fclose(f) == 0) && ok;
}

// Without an issuer the certificate is self-signed. The caller owns the result, which is null on
// failure.
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* x = X509_new();
  if (x == nullptr) return nullptr;
  // The field counts from 0, so 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starts an hour in the past, so a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext() stores a copy, so the extension is freed in either case.
    if (e) X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  if (X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) <= 0) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

}  // namespace

// Reuses the files only when all four exist; otherwise it makes the whole set anew. The CA key is
// never written to disk, so a missing server certificate could not be signed by the old CA. The
// root directory must exist already, as only its two subdirectories are created.
EmuTlsFiles MakeEmuTlsFiles(const std::string& root) {
  EmuTlsFiles f;
  f.caFile = root + "/etc/kep-ca.pem";
  f.certFile = root + "/.emuhost/redfish-cert.pem";
  f.keyFile = root + "/.emuhost/redfish-key.pem";
  std::string bmcCa = root + "/etc/bmc-ca.pem";
  struct stat st;
  if (::stat(f.caFile.c_str(), &st) == 0 && ::stat(f.certFile.c_str(), &st) == 0 &&
      ::stat(f.keyFile.c_str(), &st) == 0 && ::stat(bmcCa.c_str(), &st) == 0)
    return f;
  ::mkdir((root + "/etc").c_str(), 0755);
  ::mkdir((root + "/.emuhost").c_str(), 0755);
  // The results of mkdir are not looked at: an existing directory is fine, and a real failure
  // shows when WritePem() cannot open its file.
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // Each step needs the one before, so a failure leaves cert null and ends in the exception below.
  // The serials 1 and 2 differ because both certificates carry the same issuer.
  X509* ca = caKey ? MakeCert(caKey, "emulated controller test CA", nullptr, nullptr, 1, true) : nullptr;
  X509* cert = ca && key ? MakeCert(key, "localhost", ca, caKey, 2, false) : nullptr;
  bool ok = cert != nullptr && WritePem(f.caFile, ca, nullptr) && WritePem(bmcCa, ca, nullptr) &&
            WritePem(f.certFile, cert, nullptr) && WritePem(f.keyFile, nullptr, key);
  // Frees before the throw, so neither outcome leaks; these functions accept null.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  if (!ok) throw std::runtime_error("emuredfish: cannot write the test certificates under " + root);
  return f;
}

}  // namespace testbed
