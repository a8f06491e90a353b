// The emulated Redfish service: routes, its one state behind both roads, and
// the program's HTTPS listener with the test CA.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "emuaccounts.h"
#include "emublob.h"
#include "emuhealth.h"
#include "emukep.h"
#include "emuredfish.h"
#include "hostbed.h"
#include "progrun.h"

namespace {

using testbed::EmuHttpRequest;
using testbed::EmuHttpResponse;
using testbed::EmuRedfish;

// The road says which way a request came in, "tunnel" for the host channel or "https" for the
// network. It matters for blank logins, so tests of those name it.
EmuHttpRequest Req(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& road = "tunnel") {
  EmuHttpRequest r;
  r.method = method;
  r.target = r.path = path;
  r.body = body;
  r.road = road;
  return r;
}

TEST(EmuRedfish, RoutesAndBuiltins) {
  EmuRedfish s;
  // The trailing star matches by prefix. A handler that returns false declines the request, which
  // then ends as 404 just as if no route had matched.
  s.AddRoute("GET", "/zulwrite*", [](EmuRedfish&, const EmuHttpRequest& q, EmuHttpResponse& a) {
    if (q.path == "/zulwrite/pass") return false;
    a.Json(200, "{\"route\":1}");
    return true;
  });
  EXPECT_EQ(s.Handle(Req("GET", "/zulwrite/x")).body, "{\"route\":1}");
  EXPECT_EQ(s.Handle(Req("GET", "/zulwrite/pass")).status, 404);
  // A route belongs to its method, so a POST to the same path finds nothing. A built-in path
  // instead answers a method it does not support with 405.
  EXPECT_EQ(s.Handle(Req("POST", "/zulwrite/x")).status, 404);
  EXPECT_EQ(s.Handle(Req("DELETE", "/redfish/v1")).status, 405);
  auto q = Req("GET", "/redfish/v1");
  q.headers.emplace_back("OData-Version", "3.0");
  EXPECT_EQ(s.Handle(q).status, 412);
  EmuHttpResponse root = s.Handle(Req("GET", "/redfish/v1"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.Header("OData-Version"), "4.0");
  EXPECT_NE(root.body.find("\"PRODGEN\":\"Kep 7\""), std::string::npos);
  // Broken JSON is told apart from wrong credentials: 400 for the first, 401 for the second.
  EXPECT_EQ(s.Handle(Req("POST", "/redfish/v1/SessionService/Sessions/", "not json")).status, 400);
  EXPECT_EQ(s.Handle(Req("POST", "/redfish/v1/SessionService/Sessions/", "{\"UserName\":\"Administrator\","
                                                                          "\"Password\":\"x\"}")).status,
            401);
}

TEST(EmuRedfish, OneStateBehindBothRoads) {
  EmuRedfish s;
  EmuHttpResponse login = s.Handle(Req("POST", "/redfish/v1/SessionService/Sessions/",
                                       "{\"UserName\":\"Administrator\",\"Password\":\"emu-Passw0rd\"}", "https"));
  ASSERT_EQ(login.status, 201);
  std::string token = login.Header("X-Auth-Token");
  // Built with the default road "tunnel", while the login above came over "https".
  auto get = Req("GET", login.Header("Location"));
  get.headers.emplace_back("X-Auth-Token", token);
  EXPECT_EQ(s.Handle(get).status, 200);  // the session made on one road serves the other
  get.method = "DELETE";
  EXPECT_EQ(s.Handle(get).status, 204);
  EXPECT_EQ(s.SessionCount(), 0u);
  // The token died with its session, so the same request is now unauthorized.
  EXPECT_EQ(s.Handle(get).status, 401);
  // A blank login is trusted only on the host channel road.
  std::string blank = "{\"UserName\":\"\",\"Password\":\"\"}";
  EXPECT_EQ(s.Handle(Req("POST", "/redfish/v1/SessionService/Sessions/", blank, "https")).status, 401);
  EXPECT_EQ(s.Handle(Req("POST", "/redfish/v1/SessionService/Sessions/", blank, "tunnel")).status, 201);
}

// Every session slot taken: a login by user name and one by application
// token are both refused with 503 until a session ends.
TEST(EmuRedfish, LoginsBeyondTheSessionSlotsAreRefusedOnBothRoads) {
  // Two slots, filled below by one login of each kind, so both kinds are shown to draw on the same
  // limit.
  testbed::EmuRedfishConfig config;
  config.maxSessions = 2;
  EmuRedfish s(config);
  testbed::EmuAppAccounts accounts(s);
  accounts.Add("app-id", "app", std::string(32, 'a'));
  std::string user = "{\"UserName\":\"Administrator\",\"Password\":\"emu-Passw0rd\"}";
  std::string app = "{\"AppToken\":\"" + std::string(32, 'a') + "\",\"HostAppId\":\"app-id\"}";
  const std::string sessions = "/redfish/v1/SessionService/Sessions/";
  EmuHttpResponse first = s.Handle(Req("POST", sessions, user));
  ASSERT_EQ(first.status, 201);
  ASSERT_EQ(s.Handle(Req("POST", sessions, app)).status, 201);
  for (const std::string& body : {user, app}) {
    EmuHttpResponse full = s.Handle(Req("POST", sessions, body));
    EXPECT_EQ(full.status, 503) << body;
    EXPECT_NE(full.body.find("Base.1.8.SessionLimitExceeded"), std::string::npos) << full.body;
  }
  // The refused logins took no slot.
  EXPECT_EQ(s.SessionCount(), 2u);
  // A session is ended with its own token. That frees one slot, which the application login takes,
  // so the user login after it is refused again.
  auto end = Req("DELETE", first.Header("Location"));
  end.headers.emplace_back("X-Auth-Token", first.Header("X-Auth-Token"));
  ASSERT_EQ(s.Handle(end).status, 204);
  EXPECT_EQ(s.Handle(Req("POST", sessions, app)).status, 201);
  EXPECT_EQ(s.Handle(Req("POST", sessions, user)).status, 503);
}

// A long run keeps the latest requests only, in both records that see every
// health log write: the Redfish service's and the health log's.
TEST(EmuRedfish, RecordsKeepTheLatestRequests) {
  testbed::HostRoot root;
  EmuRedfish s;
  auto log = std::make_shared<testbed::EmuHealthLog>(root.Path());
  testbed::InstallEmuZulWrite(s, log, "UUID", "key");
  const size_t n = testbed::kEmuRecordLimit + 300;
  for (size_t i = 0; i < n; ++i) {
    // Request number i sits at byte 100 of an otherwise zero body. The same body goes to both
    // records, so one check of the oldest and newest entry serves for both.
    std::string body(1008, '\0');
    std::memcpy(&body[100], &i, sizeof i);
    log->Handle({body.begin(), body.end()});
    s.Handle(Req("GET", "/redfish/v1", body));
  }
  auto seen = s.Requests();
  ASSERT_EQ(seen.size(), testbed::kEmuRecordLimit);
  auto records = log->Requests();
  ASSERT_EQ(records.size(), testbed::kEmuRecordLimit);
  // With 300 more requests than the limit, the oldest one kept is number 300 and the newest is n -
  // 1.
  size_t first = n - testbed::kEmuRecordLimit, last = n - 1, got = 0;
  // The log's records are turned into strings so that the four pairs have one type, as the list
  // needs.
  for (auto [body, want] : {std::pair{seen.front().body, first}, {seen.back().body, last},
                            {std::string(records.front().begin(), records.front().end()), first},
                            {std::string(records.back().begin(), records.back().end()), last}}) {
    // Copied out rather than read through a size_t pointer, since offset 100 need not be aligned
    // for one.
    std::memcpy(&got, &body[100], sizeof got);
    EXPECT_EQ(got, want);
  }
  s.ClearRequests();
  EXPECT_TRUE(s.Requests().empty());
}

TEST(EmuRedfish, ConfigKeys) {
  testbed::EmuKepConfig c;
  std::string error;
  ASSERT_TRUE(testbed::ParseEmuKepConfig("redfish = off\nredfish_port = 8443\n", &c, &error)) << error;
  EXPECT_FALSE(c.redfish);
  EXPECT_EQ(c.redfishPort, 8443);
  // Beyond 65535, the highest port number.
  EXPECT_FALSE(testbed::ParseEmuKepConfig("redfish_port = 70000\n", &c, &error));
}

TEST(EmuRedfish, ProgramServesHttpsWithTheTestCa) {
  testbed::HostRoot root;
  std::string prog = testbed::BinaryDir() + "/testbed/emukep/emukep";
  std::string conf = testbed::SourceDir() + "/testbed/emukep/main-job.conf";
  pid_t pid = testbed::StartProgram({prog, "--root", root.Path(), "--config", conf});
  ASSERT_GT(pid, 0);
  struct stat st;
  // Waits up to 5 seconds for the first device node. The port file is read right after it without
  // another wait, so the program must have written that file before the node appears.
  for (int i = 0; i < 500 && ::stat(root("/vmfs/devices/char/vmkdriver/qvkep-d0ccb0").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int port = 0;
  // If the file is missing or empty, port stays 0 and the check below stops the test.
  std::ifstream(root("/.emuhost/redfish-port")) >> port;
  ASSERT_GT(port, 0);
  EXPECT_EQ(root.ReadFile("/etc/kep-ca.pem"), root.ReadFile("/etc/bmc-ca.pem"));
  httplib::SSLClient client("127.0.0.1", port);
  // The certificate is checked against the test CA alone, so a listener with another certificate
  // would give no response at all.
  client.set_ca_cert_path(root("/etc/kep-ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  auto r = client.Get("/redfish/v1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The default generation is 7, so a 5 here can only come from the configuration file.
  EXPECT_NE(r->body.find("\"PRODGEN\":\"Kep 5\""), std::string::npos) << "the configured generation";
  EXPECT_EQ(testbed::StopProgram(pid, 20000), 0) << "SIGTERM ends it";
}

}  // namespace
