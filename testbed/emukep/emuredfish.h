// Test bed: the emulated controller's Redfish service. One state (accounts,
// sessions, routes) answers both roads: the HTTPS listener on a loopback
// address (standing in for the virtual NIC) and the BLOB store's Redfish
// tunnel on the host channel (emublob.h). Not product code; it shares no
// protocol code with the server library.
//
// ---------------------------------------------------------------------------
// What a client can rely on
// ---------------------------------------------------------------------------
// Built-in resources:
//   GET    /redfish/v1                      service root, no session needed:
//            {"@odata.id":"/redfish/v1","RedfishVersion":"1.6.0",
//             "Oem":{"Zev":{"Moniker":{"PRODGEN":<prodgen>}}},
//             "SessionService":{"@odata.id":"/redfish/v1/SessionService"}}
//   POST   /redfish/v1/SessionService/Sessions/  {"UserName":..,"Password":..}
//            good credentials: 201, headers X-Auth-Token and Location
//            ("/redfish/v1/SessionService/Sessions/<id>", made absolute
//            "https://<host>:<port>..." when absoluteLocation is set), body
//            the session; bad or missing credentials: 401; a body that is
//            not JSON: 400; every session slot taken (config.maxSessions):
//            503 SessionLimitExceeded. On the tunnel road an empty UserName and
//            Password open a session while trustTunnelLogin is set (the
//            controller trusts a host channel that runs without security).
//   POST   /redfish/v1/SessionService/Sessions   (no trailing '/'): 308 with
//            an absolute Location of the collection with the '/'.
//   GET    /redfish/v1/SessionService/Sessions/  the members (session needed)
//   GET    /redfish/v1/SessionService/Sessions/<id>  (session needed)
//   DELETE /redfish/v1/SessionService/Sessions/<id>  logout (session needed):
//            204; an unknown id 404.
//   GET    /html/login_cert.html  (HTTPS with a client certificate verified
//            against config.clientCaFile): 200 with X-Auth-Token and Location
//            ".../Sessions/C<n>" of a session for the certificate's CN;
//            401 without a certificate. Session ids compare without case.
//   Anything else: 404 with a Redfish error body; a known path with another
//   method 405.
// Every request: an "OData-Version" other than "4.0" gets 412; a request
// for a resource that needs a session without a valid X-Auth-Token gets
// 401. Every answer carries "OData-Version: 4.0" and, for JSON bodies,
// "Content-Type: application/json; charset=utf-8". Requests are recorded
// (method, target, headers, body, road) for inspection, User-Agent included.
//
// Routes added with AddRoute() are tried before the built-in ones, in the
// order added; a route's handler runs under the service lock, so it may read
// and change the state (Sessions(), accounts) through the service it is
// given.
// ---------------------------------------------------------------------------
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testbed {

struct EmuHttpRequest {
  std::string method;  // upper case
  std::string target;  // as received: path and query
  std::string path;    // target up to '?'
  std::string query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string road;    // "https" or "tunnel"
  std::string clientCertSubject;  // https: CN of the verified client certificate

  // First value of a header (name without case), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct EmuHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType;  // "" = no Content-Type

  void SetHeader(const std::string& name, const std::string& value);
  std::string Header(const std::string& name) const;
  // A JSON body (Content-Type application/json).
  void Json(int status, const std::string& body);
  // A Redfish error body with one message.
  void Error(int status, const std::string& messageId, const std::string& message);
};

struct EmuRedfishSession {
  std::string id;
  std::string token;
  std::string user;
};

struct EmuRedfishConfig {
  // user name -> password of the accounts that may open sessions.
  std::map<std::string, std::string> accounts = {{"Administrator", "emu-Passw0rd"}};
  std::string prodgen = "Kep 7";
  bool absoluteLocation = false;  // session Location as an absolute URL
  bool trustTunnelLogin = true;   // empty credentials log in on the tunnel road
  std::string host = "127.0.0.1";  // HTTPS listener address
  std::string clientCaFile;        // set: the listener requires client certificates from this CA
  int port = 0;                    // 0: any free port
  // Sessions the controller holds at once (0: no bound); a login beyond
  // them gets 503 "Base.1.8.SessionLimitExceeded".
  size_t maxSessions = 16;
};

class EmuRedfish;
// A route: fills the response and returns true, or returns false to pass the
// request on to the next route.
using EmuRedfishRoute = std::function<bool(EmuRedfish& service, const EmuHttpRequest&, EmuHttpResponse&)>;

class EmuRedfish {
 public:
  explicit EmuRedfish(EmuRedfishConfig config = {});
  ~EmuRedfish();
  EmuRedfish(const EmuRedfish&) = delete;
  EmuRedfish& operator=(const EmuRedfish&) = delete;

  // method "" matches any method; a pattern ending in '*' matches the paths
  // that begin with what is before it, any other pattern the whole path.
  void AddRoute(const std::string& method, const std::string& pattern, EmuRedfishRoute route);

  // One request through the routes and the built-in resources (both roads
  // end here).
  EmuHttpResponse Handle(const EmuHttpRequest& request);

  // HTTPS on config.host: certificate and key files in PEM. Returns the port
  // (also Port()); throws std::runtime_error when it cannot listen.
  int StartHttps(const std::string& certFile, const std::string& keyFile);
  void StopHttps();
  int Port() const;
  const std::string& Host() const;

  // State, for routes (under the service lock) and tests.
  EmuRedfishConfig& Config() { return config_; }
  std::vector<EmuRedfishSession>& Sessions() { return sessions_; }
  // The session of the request's X-Auth-Token, or null.
  const EmuRedfishSession* SessionOf(const EmuHttpRequest& request) const;
  // Opens a session for a user and returns it.
  EmuRedfishSession& OpenSession(const std::string& user);
  // A login while every session slot is taken (config.maxSessions): answers
  // 503 "Base.1.8.SessionLimitExceeded" and returns true.
  bool RefuseLoginWhenFull(EmuHttpResponse& response) const;
  // Absolute URL of a path on the HTTPS listener.
  std::string AbsoluteUrl(const std::string& path) const;

  // Inspection (takes the lock): the latest kEmuRecordLimit requests.
  std::vector<EmuHttpRequest> Requests() const;
  void ClearRequests();
  size_t SessionCount() const;
  // Runs f under the service lock.
  void WithState(const std::function<void(EmuRedfish&)>& f);

  struct Https;

 private:
  bool Builtin(const EmuHttpRequest& request, EmuHttpResponse& response);

  mutable std::recursive_mutex mutex_;
  EmuRedfishConfig config_;
  std::vector<EmuRedfishSession> sessions_;
  struct Route {
    std::string method, pattern;
    EmuRedfishRoute route;
  };
  std::vector<Route> routes_;
  std::deque<EmuHttpRequest> requests_;
  uint64_t nextId_ = 1;
  std::unique_ptr<Https> https_;
};

// The test CA and the loopback service's certificate: writes the CA
// certificate to ROOT/etc/kep-ca.pem and ROOT/etc/bmc-ca.pem, and the server
// certificate (names IP 127.0.0.1 and DNS localhost, signed by the CA) and
// its key to ROOT/.emuhost/redfish-cert.pem and redfish-key.pem. Existing
// files are kept, so several users of one root share one CA.
struct EmuTlsFiles {
  std::string caFile, certFile, keyFile;
};
EmuTlsFiles MakeEmuTlsFiles(const std::string& root);

}  // namespace testbed
