// The Redfish client over both roads to the one emulated Redfish service:
// HTTPS on loopback (network transport) and the BLOB store tunnel on the
// host channel (local transport).
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "channel/chif.h"
#include "crypto_fixture.h"
#include "security/chifsecurity.h"
#include "emublob.h"
#include "emukep.h"
#include "emuredfish.h"
#include "emusec.h"
#include "hostbed.h"
#include "platform/clock.h"
#include "base/qvsrvrc.h"
#include "redfish/redfishclient.h"

namespace {

using testbed::EmuHttpRequest;
using testbed::EmuHttpResponse;
using testbed::EmuRedfish;

// The emulated service accepts this login with no account configured for it in the fixture. The
// secure channel test has to add it to the controller's own accounts.
constexpr const char kUser[] = "Administrator";
constexpr const char kPassword[] = "emu-Passw0rd";

// Both roads end in the single `service` member, so a session opened over either one shows up in
// the same SessionCount() and Requests().
class Redfish : public ::testing::Test {
 protected:
  // The order matters: the blob store is built on the controller and handed the service, so both
  // exist before it. The controller starts once the store is attached, and the channel library is
  // initialized when there is a running controller to talk to.
  void SetUp() override {
    // Waits taken through the library's clock pass 20 times faster: one of 1000 ms costs about 50
    // ms of real time.
    qvsrv::clk::SetScaleForTesting(20);
    auto files = testbed::MakeEmuTlsFiles(root.Path());
    port = service.StartHttps(files.certFile, files.keyFile);
    kep = std::make_unique<testbed::EmuKep>(root.Path());
    store = std::make_unique<testbed::EmuBlobStore>(*kep, &service);
    kep->Start();
    ChifInitialize("test");
    ChifDisableSecurity();
  }
  // Undoes SetUp backwards: the library lets go of the channel while the controller still runs,
  // then the store goes before the controller it was built on.
  void TearDown() override {
    ChifTerminate();
    store.reset();
    kep.reset();
  }
  std::string Https() const { return "https://127.0.0.1:" + std::to_string(port); }
  // Built from pointer and length, so a zero byte in the body does not cut the text short.
  static std::string Body(const HttpResponse& r) { return std::string(r.body.Data(), r.body.Length()); }

  // Declared first and so destroyed last: the files the service and the controller were given stay
  // in place until both are gone.
  testbed::HostRoot root;
  EmuRedfish service;
  int port = 0;
  std::unique_ptr<testbed::EmuKep> kep;
  std::unique_ptr<testbed::EmuBlobStore> store;
};

// Log in with user name and password, read the service root, log out: the
// same state answers both roads. The host channel runs without security
// here, so the tunnel login carries empty texts, as the controller expects.
TEST_F(Redfish, LoginServiceRootLogoutOverBothRoads) {
  for (std::string server : {Https(), std::string("local:")}) {
    SCOPED_TRACE(server);
    bool local = server == "local:";
    // The service is shared by both passes; without this the second would still see the requests
    // of the first.
    service.ClearRequests();
    redfish::Client client(server.c_str());
    ASSERT_EQ(client.lastResult, 0);
    // Only the network road can be refused for a wrong password: the tunnel login sends empty
    // texts whatever the caller passes, so a wrong one would not be noticed there.
    if (!local) {
      EXPECT_EQ(client.Login(kUser, "wrong"), QVSRV_RC_AccessDenied);
      EXPECT_TRUE(client.sessionAuthToken.IsEmpty());
    }
    ASSERT_EQ(client.Login(kUser, kPassword), 0);
    EXPECT_EQ(service.Requests().back().body,
              local ? "{\"UserName\":\"\",\"Password\":\"\"}" : "{\"UserName\":\"Administrator\",\"Password\":\"emu-Passw0rd\"}");
    EXPECT_FALSE(client.sessionAuthToken.IsEmpty());
    // rfind with position 0 can match only at the start, so 0 means "begins with" the sessions
    // path; the session's own id follows and varies.
    EXPECT_EQ(std::string(client.sessionLocation.c_str()).rfind("/redfish/v1/SessionService/Sessions/", 0), 0u);
    EXPECT_EQ(service.SessionCount(), 1u);
    EXPECT_EQ(client.Login(kUser, kPassword), QVSRV_RC_NotSupported);  // already logged in

    // Hides the fixture's host root of the same name for the rest of the loop body.
    HttpResponse root;
    ASSERT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, root), 0);
    EXPECT_EQ(root.status, 200);
    EXPECT_NE(Body(root).find("\"PRODGEN\":\"Kep 7\""), std::string::npos);
    HttpResponse sessions;
    // This collection is refused without a token, as RedirectsBodiesAndStatusCodes checks, so
    // success here shows that the client sent the one from Login.
    ASSERT_EQ(client.Transaction("GET", "/redfish/v1/SessionService/Sessions/", nullptr, nullptr, 0, sessions), 0);

    ASSERT_EQ(client.Logout(), 0);
    EXPECT_TRUE(client.sessionAuthToken.IsEmpty());
    EXPECT_EQ(service.SessionCount(), 0u);

    auto seen = service.Requests();
    ASSERT_GE(seen.size(), 4u);
    // Counted from the end because the https pass has one refused login more at the front: the
    // DELETE is last, the sessions GET comes before it, and the service root GET is third from the
    // end.
    const EmuHttpRequest& get = seen[seen.size() - 3];
    EXPECT_EQ(get.road, local ? "tunnel" : "https");
    EXPECT_EQ(get.Header("OData-Version"), "4.0");
    EXPECT_EQ(get.Header("User-Agent"), "libqvsrv/3.6.0.0 (VMware)");
    EXPECT_FALSE(get.Header("X-Auth-Token").empty());
    EXPECT_EQ(seen.back().method, "DELETE");
    // The password travels only in the login body, never in a header.
    for (const auto& r : seen)
      for (const auto& h : r.headers) EXPECT_EQ(h.second.find(kPassword), std::string::npos) << h.first;
  }
}

// The local names match in any letter case but only as a whole: "LOCAL:" selects the tunnel, while
// "local:x" is taken as a network server. A port with a non-digit, as in "80a", and an empty name
// are refused.
TEST_F(Redfish, ServerNames) {
  struct Case {
    const char* name;
    int rc;
    bool local;
  } cases[] = {{"LOCAL:", 0, true}, {"chif:", 0, true}, {"local:x", 0, false}, {"http://h:8080", 0, false},
               {"https://h:80a/", QVSRV_RC_InvalidParameter, false}, {"", QVSRV_RC_InvalidParameter, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redfish::Client client;
    EXPECT_EQ(client.SetServerName(c.name), c.rc);
    // The cast of a null pointer is null, so a refused name, which may leave no transport at all,
    // also counts as not local.
    EXPECT_EQ(dynamic_cast<redfish::LocalTransport*>(client.pTransport) != nullptr, c.local);
    // A server name can be set once; a client that has one refuses another, even a valid one.
    if (c.rc == 0) {
      EXPECT_EQ(client.SetServerName("local:"), QVSRV_RC_NotSupported);
    }
  }
  redfish::Client none;
  HttpResponse r;
  EXPECT_EQ(none.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, r), QVSRV_RC_NotConnected);
  EXPECT_EQ(none.Logout(), QVSRV_RC_NotConnected);
}

TEST_F(Redfish, RedirectsBodiesAndStatusCodes) {
  int redirects = 0;
  // The route redirects to itself, so a client that followed without a limit would never return.
  // One request plus one followed redirect makes the count 2, and the second 308 comes back to the
  // caller as an HTTP error.
  service.AddRoute("", "/redfish/v1/loop", [&](EmuRedfish& s, const EmuHttpRequest&, EmuHttpResponse& a) {
    ++redirects;
    a.status = 308;
    a.SetHeader("Location", s.AbsoluteUrl("/redfish/v1/loop"));
    return true;
  });
  // Reports in response headers what arrived, so the test can check the request as the service saw
  // it after the client had changed it.
  service.AddRoute("POST", "/redfish/v1/echo", [](EmuRedfish&, const EmuHttpRequest& q, EmuHttpResponse& a) {
    a.Json(200, "{}");
    a.SetHeader("X-Got-Type", q.Header("Content-Type"));
    a.SetHeader("X-Got-Length", q.Header("Content-Length"));
    a.SetHeader("X-Got-Body", q.body == "a\r\nb" ? "crlf" : "other");
    return true;
  });
  redfish::Client client(Https().c_str());
  HttpResponse r;
  // The sessions collection without its '/' answers 308 with an absolute URL.
  EXPECT_EQ(client.Post("/redfish/v1/SessionService/Sessions",
                        "{\"UserName\":\"Administrator\",\"Password\":\"emu-Passw0rd\"}", r),
            0);
  // A session is created only if the redirected request is still a POST with its body; the status
  // the caller sees is that of the final answer, not the 308.
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(client.Transaction("GET", "/redfish/v1/loop", nullptr, nullptr, 0, r), QVSRV_RC_HttpErrorStatus);
  EXPECT_EQ(redirects, 2);  // followed once
  // Line ends in the body go out as CR LF: "a\nb" is 3 bytes, "a\r\nb" is 4, and Content-Length
  // must count the converted text.
  ASSERT_EQ(client.Post("/redfish/v1/echo", "a\nb", r), 0);
  EXPECT_STREQ(r.headers.Get("X-Got-Type").c_str(), "application/json");
  EXPECT_STREQ(r.headers.Get("X-Got-Length").c_str(), "4");
  EXPECT_STREQ(r.headers.Get("X-Got-Body").c_str(), "crlf");
  EXPECT_EQ(client.Transaction("GET", "/redfish/v1/none", nullptr, nullptr, 0, r), QVSRV_RC_HttpErrorStatus);
  EXPECT_EQ(r.status, 404);
  // The Post above did open a session, but only Login stores a token in the client, so this GET
  // goes out without one. The refusal has a result code of its own, unlike the 404 before it.
  EXPECT_EQ(client.Transaction("GET", "/redfish/v1/SessionService/Sessions/", nullptr, nullptr, 0, r),
            QVSRV_RC_AccessDenied);
  EXPECT_EQ(client.Transaction("GET", "/x", nullptr, "b", 0, r), QVSRV_RC_InvalidParameter);
  // The client's OData-Version replaces a caller's.
  HttpRequest q;
  q.method = "GET";
  q.uri = "/redfish/v1";
  q.headers.Add("OData-Version", "3.0");
  EXPECT_EQ(client.Transaction(q, r), 0);
  EXPECT_EQ(service.Requests().back().Header("OData-Version"), "4.0");
}

TEST_F(Redfish, SessionLocationsFromTheController) {
  service.Config().absoluteLocation = true;
  {
    redfish::Client client(Https().c_str());
    ASSERT_EQ(client.Login(kUser, kPassword), 0);
    // The service now sends Location as an absolute URL; the client keeps just the path, the form
    // in which it requests the DELETE.
    EXPECT_EQ(std::string(client.sessionLocation.c_str()).rfind("/redfish/v1/SessionService/Sessions/", 0), 0u);
  }  // destroyed: its own session is logged out
  EXPECT_EQ(service.SessionCount(), 0u);

  // A Location outside the service is not kept; the session cannot be
  // deleted by path, so Logout says so and still forgets the token.
  service.AddRoute("POST", "/redfish/v1/SessionService/Sessions/",
                   [](EmuRedfish& s, const EmuHttpRequest&, EmuHttpResponse& a) {
                     a.Json(201, "{}");
                     // The token belongs to a session that really exists on the service, so only
                     // the Location makes this login odd.
                     a.SetHeader("X-Auth-Token", s.OpenSession(kUser).token);
                     // Begins with the right prefix, yet the two ".." steps take away "v1" and
                     // "redfish" and leave /etc/passwd; a check of the prefix alone would let it
                     // through.
                     a.SetHeader("Location", "https://127.0.0.1/redfish/v1/../../etc/passwd");
                     return true;
                   });
  redfish::Client odd(Https().c_str());
  ASSERT_EQ(odd.Login(kUser, kPassword), 0);
  EXPECT_TRUE(odd.sessionLocation.IsEmpty());
  EXPECT_EQ(odd.Logout(), QVSRV_RC_NotSupported);
  EXPECT_TRUE(odd.sessionAuthToken.IsEmpty());
}

TEST_F(Redfish, LoginWithoutTokenAndFailedLogout) {
  // Captured by reference, so the route already installed changes its behaviour when the test
  // flips this.
  bool giveToken = false;
  service.AddRoute("POST", "/redfish/v1/SessionService/Sessions/",
                   [&](EmuRedfish& s, const EmuHttpRequest&, EmuHttpResponse& a) {
                     if (giveToken) return false;  // the built-in login
                     a.Json(201, "{}");
                     (void)s;
                     return true;
                   });
  service.AddRoute("DELETE", "/redfish/v1/SessionService/Sessions/*",
                   [](EmuRedfish&, const EmuHttpRequest&, EmuHttpResponse& a) {
                     a.Error(500, "Base.1.8.InternalError", "cannot delete");
                     return true;
                   });
  redfish::Client client(Https().c_str());
  // A 201 without X-Auth-Token is no login. The client stays logged out, which is why the next
  // Login is tried rather than refused as a second one.
  EXPECT_EQ(client.Login(kUser, kPassword), QVSRV_RC_InvalidData);
  EXPECT_TRUE(client.sessionAuthToken.IsEmpty());
  giveToken = true;
  ASSERT_EQ(client.Login(kUser, kPassword), 0);
  // The failed DELETE is reported, but the token is dropped all the same; if it were kept, the
  // Login below would return NotSupported.
  EXPECT_EQ(client.Logout(), QVSRV_RC_HttpErrorStatus);
  EXPECT_TRUE(client.sessionAuthToken.IsEmpty());
  EXPECT_EQ(client.Login(kUser, kPassword), 0);  // allowed again
  client.Reset();
  EXPECT_EQ(client.pTransport, nullptr);
  EXPECT_EQ(client.lastResult, -1);
}

TEST_F(Redfish, LentChannelAndSessionTokenCredentials) {
  // Declared outside the client's block so that it outlives the client; the caller keeps ownership
  // of a lent channel and it must still be open afterwards.
  CHIF::Channel channel(0);
  ASSERT_EQ(channel.status, 0);
  {
    redfish::Client client;
    EXPECT_EQ(client.UseLocalServer(nullptr), QVSRV_RC_InvalidParameter);
    ASSERT_EQ(client.UseLocalServer(&channel), 0);
    EXPECT_EQ(client.UseLocalServer(&channel), QVSRV_RC_NotSupported);
    HttpResponse r;
    ASSERT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, r), 0);
    EXPECT_EQ(service.Requests().back().road, "tunnel");
  }
  EXPECT_NE(channel.hChannel, nullptr) << "a lent channel stays open";

  std::string token;
  service.WithState([&](EmuRedfish& s) { token = s.OpenSession(kUser).token; });
  Credentials c = {};
  // Login receives just the pointer, so the type field has to say which kind of credentials the
  // structure holds.
  c.SessionToken.type = CHIF_CredentialType_SessionToken;
  c.SessionToken.cchToken = uint32_t(token.size());
  std::memcpy(c.SessionToken.szToken, token.data(), token.size());
  {
    redfish::Client client(Https().c_str());
    ASSERT_EQ(client.Login(&c), 0);
    // The session was opened elsewhere, so it is not the client's to end; the count of 1 after the
    // block confirms that the destructor left it alone.
    EXPECT_EQ(client.m_LogoutOnDestroy, 0);
    HttpResponse r;
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1/SessionService/Sessions/", nullptr, nullptr, 0, r), 0);
  }
  EXPECT_EQ(service.SessionCount(), 1u);
  // The length decides, not the text: szToken still holds the old token, and the login is refused
  // nonetheless.
  c.SessionToken.cchToken = 0;
  redfish::Client empty(Https().c_str());
  EXPECT_EQ(empty.Login(&c), QVSRV_RC_NotSupported);
}

TEST_F(Redfish, AdoptedTokenIsNotLoggedOutOnDestroy) {
  std::string token;
  service.WithState([&](EmuRedfish& s) { token = s.OpenSession(kUser).token; });
  {
    redfish::Client client(Https().c_str());
    EXPECT_EQ(client.UseAuthToken("", nullptr), QVSRV_RC_InvalidParameter);
    // A null location means "not known" and is accepted below; an empty one is an error.
    EXPECT_EQ(client.UseAuthToken(token.c_str(), ""), QVSRV_RC_InvalidParameter);
    ASSERT_EQ(client.UseAuthToken(token.c_str(), nullptr), 0);
    HttpResponse r;
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1/SessionService/Sessions/", nullptr, nullptr, 0, r), 0);
  }
  EXPECT_EQ(service.SessionCount(), 1u);
  // The last request is still the GET, so destroying the client sent nothing.
  EXPECT_NE(service.Requests().back().method, "DELETE");
}

// A client certificate signed by the CA the service trusts opens a session;
// its location's last segment is lower-cased.
TEST_F(Redfish, CertificateLogin) {
  const auto& m = cryptofix::Get();
  ASSERT_TRUE(m.ok);
  testbed::EmuRedfishConfig cfg;
  cfg.clientCaFile = m.Path("ca.pem");
  // The fixture's service was built without a client CA, so this test runs a second one with its
  // own port, sessions and request log.
  EmuRedfish certService(cfg);
  auto files = testbed::MakeEmuTlsFiles(root.Path());
  int certPort = certService.StartHttps(files.certFile, files.keyFile);
  redfish::Client client(("https://127.0.0.1:" + std::to_string(certPort)).c_str());
  // The credentials hold bare pointers into these strings, so both must stay alive and unchanged
  // until Login returns.
  std::string certFile = m.Path("client.pem"), keyFile = m.Path("client.key");
  Credentials c = {};
  c.Certificate.type = CHIF_CredentialType_Certificate;
  c.Certificate.pszCertificateFile = certFile.data();
  c.Certificate.pszKeyFile = keyFile.data();
  ASSERT_EQ(client.Login(&c), 0);
  EXPECT_FALSE(client.sessionAuthToken.IsEmpty());
  EXPECT_EQ(std::string(client.sessionLocation.c_str()).rfind("/redfish/v1/SessionService/Sessions/c", 0), 0u);
  ASSERT_EQ(certService.SessionCount(), 1u);
  EXPECT_EQ(certService.Requests()[0].clientCertSubject, "client");
  ASSERT_EQ(client.Logout(), 0);
  EXPECT_EQ(certService.SessionCount(), 0u);
}

// With channel security the host channel's session key is the session: no
// Redfish session is created, and Logout has nothing to delete.
TEST(RedfishSecureChannel, SessionKeyIsTheToken) {
  // Does not use the Redfish fixture, whose SetUp turns channel security off.
  const auto& m = cryptofix::Get();
  ASSERT_TRUE(m.ok);
  qvsrv::clk::SetScaleForTesting(20);
  testbed::HostRoot root;
  testbed::MakeEmuTlsFiles(root.Path());
  // The controller's channel certificate comes from the fixture CA.
  root.WriteFile("/etc/bmc-ca.pem", root.ReadFile("/etc/bmc-ca.pem") + cryptofix::ReadAll(m.Path("ca.pem")));
  testbed::EmuKepConfig cfg;
  // With security on, the login is checked by the controller and not by the Redfish service, so
  // the account goes into the controller's configuration.
  cfg.accounts.push_back({kUser, kPassword, 0xFF});
  testbed::EmuKep kep(root.Path(), cfg);
  testbed::EmuSecConfig sec;
  sec.certFile = m.Path("kep.pem");
  sec.keyFile = m.Path("kep.key");
  sec.clientCaFile = m.Path("ca.pem");
  // Installed before Start, so the controller has its security from the first channel on; the
  // returned object is kept for the login count at the end.
  auto security = testbed::InstallEmuSecurity(kep, sec);
  EmuRedfish service;
  testbed::EmuBlobStore store(kep, &service);
  kep.Start();
  ChifInitialize("test");
  ChifEnableSecurity();
  {
    // The block destroys the client before ChifTerminate, while its channel can still be closed,
    // and lets the DELETE check below cover the destructor too.
    redfish::Client client("local:");
    ASSERT_EQ(client.Login(kUser, kPassword), 0);
    EXPECT_FALSE(client.sessionAuthToken.IsEmpty());
    EXPECT_EQ(client.m_LogoutOnDestroy, 0);
    HttpResponse r;
    ASSERT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, r), 0);
    // The key still travels as X-Auth-Token like an ordinary token, though the service has no
    // session to match it.
    EXPECT_TRUE(service.Requests().back().HasHeader("X-Auth-Token"));
    EXPECT_EQ(service.SessionCount(), 0u);
    EXPECT_EQ(client.Logout(), QVSRV_RC_NotSupported);
    EXPECT_TRUE(client.sessionAuthToken.IsEmpty());
  }
  for (const auto& q : service.Requests()) EXPECT_NE(q.method, "DELETE");
  EXPECT_EQ(security->Stats().logins, 1);
  ChifTerminate();
}

TEST(RedfishPaths, SafeRequestPaths) {
  for (const char* ok : {"/redfish/v1", "/redfish/v1/SessionService/Sessions/12", "/redfish/v1/A%20B?x=1"})
    EXPECT_TRUE(redfish::IsSafeRequestPath(ok)) << ok;
  // "/redfish/v10" shows that the prefix must end at a segment boundary. A space would split the
  // request line, and CR LF would start a header of the path's making.
  for (const char* bad : {"", "/", "/etc/passwd", "/redfish/v1/../x", "/redfish/v1/./x", "/redfish/v1/a b",
                          "/redfish/v1/a\r\nX: y", "/redfish/v10", "redfish/v1/x", "/redfish/v1/a\\b"})
    EXPECT_FALSE(redfish::IsSafeRequestPath(bad)) << bad;
}

TEST(RedfishChif, ErrorTable) {
  // Each row is a channel error and the Redfish error it becomes. The mapping cannot be turned
  // back: 8, 11, 16, 32 and 110 all give -13, 22 and 34 give -2, and 84 and 5 give -7.
  const int table[][2] = {{0, 0},   {8, -13},  {11, -13}, {16, -13}, {32, -13}, {110, -13}, {13, -8},
                          {19, -5}, {22, -2},  {34, -2},  {71, -3},  {95, -4},  {84, -7},   {5, -7}};
  for (const auto& row : table) EXPECT_EQ(redfish::ChifErrorToRedfishError(row[0]), row[1]) << row[0];
}

TEST(RedfishLocal, ParseHttpResponse) {
  // CR LF, LF and a lone CR each end a line, and the body keeps its own line ends. Headers may run
  // to the end of the text, which leaves an empty body, but at least one is required. HTTP/1.0 and
  // a status below 100 are refused.
  struct Case {
    const char* text;
    int rc;
    int status;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"x\":1}", 0, 200, "{\"x\":1}"},
      {"HTTP/1.1 201 Created\nA: b\n\nbody\nmore", 0, 201, "body\nmore"},
      {"HTTP/1.1 204 No Content\rA: b", 0, 204, ""},
      {"HTTP/1.0 200 OK\r\nA: b\r\n\r\n", QVSRV_RC_InvalidDataFormat, 0, ""},
      {"HTTP/1.1 99 Low\r\nA: b\r\n\r\n", QVSRV_RC_InvalidDataFormat, 0, ""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", QVSRV_RC_InvalidDataFormat, 200, ""},
      {"HTTP/1.1 200 OK\r\n\r\nbody", QVSRV_RC_InvalidDataFormat, 200, ""},
      {"HTTP/1.1 2", QVSRV_RC_InvalidDataFormat, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Buffer b(c.text, std::strlen(c.text));
    HttpResponse r;
    EXPECT_EQ(redfish::LocalTransport::ParseHttpResponse(b, r), c.rc);
    EXPECT_EQ(r.result, c.rc);
    // The status is stored as soon as the status line is accepted, so a fault in the headers after
    // it gives an error together with status 200, while a bad status line leaves 0.
    EXPECT_EQ(r.status, c.status);
    if (c.rc == 0) {
      EXPECT_STREQ(r.body.c_str(), c.body);
    }
  }
}

}  // namespace
