// The iSCSI MIB as wqsdv serves it: the daemon against the emulated host
// and controller, Debian's snmpd as AgentX master, snmptrapd for the
// connection traps. The host's iSCSI listings change between refreshes by
// applying a changed description.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "daemonbed.h"
#include "hostdesc.h"

namespace {

using daemon_test::Answer;
using daemon_test::Count;
using daemon_test::DaemonBed;
using daemon_test::Eventually;
using daemon_test::Has;
using daemon_test::kReady;

constexpr int kWait = 60000;
constexpr const char* kUp = ".1.3.6.1.4.1.232.0.169001";
constexpr const char* kDown = ".1.3.6.1.4.1.232.0.169002";
constexpr const char* kRefresh = "iscsi: getiScsiConnections: start\n";
const std::string kMib = ".1.3.6.1.4.1.232.169.";
const std::string kConn = kMib + "2.12.1.1.";

// The daemon's debug lines of the iSCSI module go to its syslog.
void DebugSwitches(DaemonBed& bed) {
  bed.Root().WriteFile("/tmp/wqsdebug.text", "");
  bed.Root().WriteFile("/tmp/iscsi.text", "");
}

struct Host {
  testbed::HostDesc desc;
  Host() : desc(daemon_test::BedDesc()) {}
  rapidjson::Value& Session() { return desc.Doc()["iscsi"]["targets"][0]["sessions"][0]; }
  rapidjson::Value& Connections() { return Session()["connections"]; }
  void AddConnection(int cid, const char* local) {
    auto& a = desc.Doc().GetAllocator();
    rapidjson::Value c(rapidjson::kObjectType);
    c.AddMember("cid", cid, a);
    c.AddMember("local", rapidjson::Value(local, a), a);
    c.AddMember("remote", "192.168.10.20", a);
    c.AddMember("state", "logged_in", a);
    Connections().PushBack(c, a);
  }
  void DropConnection(int cid) {
    auto& list = Connections();
    for (auto it = list.Begin(); it != list.End(); ++it)
      if ((*it)["cid"].GetInt() == cid) {
        list.Erase(it);
        return;
      }
  }
  // A second target "...:lun1" like the first, its connection from 192.168.10.9.
  void AddSecondTarget() {
    auto& d = desc.Doc();
    auto& a = d.GetAllocator();
    rapidjson::Value second(d["iscsi"]["targets"][0], a);
    second["name"].SetString("iqn.2005-10.org.example.store:lun1", a);
    second["sessions"][0]["connections"][0]["local"].SetString("192.168.10.9", a);
    d["iscsi"]["targets"].PushBack(second, a);
  }
  void Apply(DaemonBed& bed) { bed.Apply(desc); }
};

// Walks the connection table until the daemon has refreshed at least
// `refreshes` more times, and returns the last walk.
std::string WalkAfterRefreshes(DaemonBed& bed, int refreshes) {
  int target = bed.CountLine(kRefresh) + refreshes;
  std::string walk;
  Eventually([&] {
    walk = bed.Manager({"snmpwalk", kMib + "2.12.1"});
    return bed.CountLine(kRefresh) >= target;
  }, kWait);
  return bed.Manager({"snmpwalk", kMib + "2.12.1"});
}

// Walks the connection table (a walk may start a refresh) until at least n
// traps of that OID came.
bool TrapsAfterWalks(DaemonBed& bed, const char* trap, int n) {
  return Eventually([&] {
    bed.Manager({"snmpwalk", kMib + "2.12.1"});
    return bed.CountTraps(trap) >= n;
  }, kWait);
}

TEST(WqsdvIscsi, WalkAndGetMatchTheDescriptionAndSetIsRefused) {
  DaemonBed bed;
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  std::string walk = bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.169"});
  for (const std::string line : {
           "1.1.0 = INTEGER: 1", "1.2.0 = INTEGER: 2", "1.3.0 = INTEGER: 2",
           // instance 1: the adapter
           "2.2.1.1.1.1 = Gauge32: 1", "2.2.1.1.2.1 = STRING: \"iSCSI Software Adapter\"",
           "2.2.1.1.5.1 = STRING: \"VMware\"", "2.2.1.1.10.1 = Counter32: 0", "2.2.1.1.11.1 = OID: .0.0",
           // portal 1.1
           "2.3.1.1.1.1.1 = Gauge32: 1", "2.3.1.1.2.1.1 = Gauge32: 1", "2.3.1.1.5.1.1 = INTEGER: 1",
           "2.3.1.1.6.1.1 = STRING: \"192.168.10.20\"", "2.3.1.1.13.1.1 = INTEGER: 2",
           // session 1.1.1
           "2.11.1.1.5.1.1.1 = STRING: \"vmhba64\"", "2.11.1.1.6.1.1.1 = STRING: \"iqn.2005-10.org.example.store:lun0\"",
           "2.11.1.1.7.1.1.1 = INTEGER: 17", "2.11.1.1.8.1.1.1 = STRING: \"00023d000001\"",
           "2.11.1.1.11.1.1.1 = INTEGER: 2", "2.11.1.1.12.1.1.1 = INTEGER: 1", "2.11.1.1.16.1.1.1 = INTEGER: 262144",
           "2.11.1.1.18.1.1.1 = OID: .0.0", "2.11.1.1.20.1.1.1 = INTEGER: 1",
           // connection 1.1.1.1
           "2.12.1.1.5.1.1.1.1 = INTEGER: 0", "2.12.1.1.6.1.1.1.1 = INTEGER: 2",
           "2.12.1.1.8.1.1.1.1 = STRING: \"192.168.10.5\"", "2.12.1.1.12.1.1.1.1 = STRING: \"192.168.10.20\"",
           "2.12.1.1.16.1.1.1.1 = INTEGER: 1", "2.12.1.1.18.1.1.1.1 = INTEGER: 2"})
    EXPECT_TRUE(Has(walk, kMib + line)) << line << "\n" << walk;
  EXPECT_EQ(Count(walk, kMib + "2.2.1.1.1."), 1u);
  EXPECT_EQ(Count(walk, kMib + "2.12.1.1.1."), 1u);
  // Column counts of the four tables.
  EXPECT_EQ(Count(walk, kMib + "2.2.1.1."), 12u);
  EXPECT_EQ(Count(walk, kMib + "2.3.1.1."), 13u);
  EXPECT_EQ(Count(walk, kMib + "2.11.1.1."), 21u);
  EXPECT_EQ(Count(walk, kMib + "2.12.1.1."), 20u);

  for (const std::string o : {"1.3.0", "2.2.1.1.2.1", "2.3.1.1.6.1.1", "2.11.1.1.8.1.1.1", "2.12.1.1.12.1.1.1.1"}) {
    std::string got = Answer(bed.Manager({"snmpget", kMib + o}));
    ASSERT_FALSE(got.empty()) << o;
    EXPECT_TRUE(Has(walk, got)) << got;
  }
  EXPECT_TRUE(Has(bed.Manager({"snmpget", kMib + "2.2.1.1.13.1"}), "No Such Object")) << "column past the table";
  EXPECT_TRUE(Has(bed.Manager({"snmpget", kMib + "1.4.0"}), "No Such Object"));

  // The portal and connection tables are read-only: a SET is refused and changes nothing.
  for (const std::string o : {"2.3.1.1.6.1.1", "2.12.1.1.8.1.1.1.1"}) {
    std::string set = bed.Manager({"snmpset", kMib + o, "s", "10.9.9.9"});
    EXPECT_TRUE(Has(set, "notWritable") || Has(set, "noAccess")) << set;
    EXPECT_EQ(Answer(bed.Manager({"snmpget", kMib + o})), Answer(bed.Manager({"snmpget", kMib + o})));
    EXPECT_FALSE(Has(bed.Manager({"snmpget", kMib + o}), "10.9.9.9"));
  }
}

TEST(WqsdvIscsi, ConnectionsComingAndGoingGiveOneTrapEach) {
  DaemonBed bed;
  DebugSwitches(bed);
  Host host;
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  // The connection at start is placed without a trap.
  std::string walk = WalkAfterRefreshes(bed, 1);
  EXPECT_EQ(Count(walk, kConn + "5."), 1u) << walk;
  EXPECT_EQ(bed.CountTraps(kUp) + bed.CountTraps(kDown), 0) << bed.Traps();

  host.AddConnection(1, "192.168.10.6");
  host.Apply(bed);
  ASSERT_TRUE(TrapsAfterWalks(bed, kUp, 1)) << bed.Traps();
  std::string traps = bed.Traps();
  EXPECT_TRUE(Has(traps, ".1.3.6.1.4.1.232.169.2.2.1.1.2 = STRING: \"iSCSI Software Adapter\"")) << traps;
  EXPECT_TRUE(Has(traps, ".1.3.6.1.4.1.232.11.2.11.1.0 = INTEGER: 4")) << traps;
  EXPECT_TRUE(Has(traps, ".1.3.6.1.2.1.1.5.0 = STRING:")) << traps;
  walk = bed.Manager({"snmpwalk", kMib + "2.12.1"});
  EXPECT_TRUE(Has(walk, kConn + "8.1.1.1.2 = STRING: \"192.168.10.6\"")) << walk;

  // The first connection goes: the second keeps its index (2). A third
  // listed second would take index 2 as well; it takes the free number 1.
  host.DropConnection(0);
  host.Apply(bed);
  ASSERT_TRUE(TrapsAfterWalks(bed, kDown, 1)) << bed.Traps();
  EXPECT_TRUE(Has(bed.Traps(), ".1.3.6.1.4.1.232.11.2.11.1.0 = INTEGER: 16"));
  host.AddConnection(2, "192.168.10.7");
  host.Apply(bed);
  ASSERT_TRUE(TrapsAfterWalks(bed, kUp, 2)) << bed.Traps();
  walk = WalkAfterRefreshes(bed, 3);
  EXPECT_TRUE(Has(walk, kConn + "8.1.1.1.2 = STRING: \"192.168.10.6\"")) << walk;
  EXPECT_TRUE(Has(walk, kConn + "8.1.1.1.1 = STRING: \"192.168.10.7\"")) << walk;
  EXPECT_EQ(bed.CountTraps(kUp), 2) << "no repeat for a new connection whose listed index was taken";
  EXPECT_EQ(bed.CountTraps(kDown), 1);

  // Every connection goes: one trap for each, the table empties.
  host.Connections().Clear();
  host.Apply(bed);
  ASSERT_TRUE(TrapsAfterWalks(bed, kDown, 3)) << bed.Traps();
  walk = WalkAfterRefreshes(bed, 2);
  EXPECT_EQ(Count(walk, kConn), 0u) << walk;
  EXPECT_EQ(bed.CountTraps(kDown), 3);
  // The host module's health byte 10 holds the last connection event (4: gone).
  std::string health = Answer(bed.Manager({"snmpget", ".1.3.6.1.4.1.232.11.2.10.7.0"}));
  std::istringstream bytes(health.substr(health.find("Hex-STRING:") + 11));
  std::string b;
  for (int i = 0; i <= 10; ++i) bytes >> b;
  EXPECT_EQ(b, "04") << health;

  // A first connection after none comes with its trap.
  host.AddConnection(3, "192.168.10.8");
  host.Apply(bed);
  ASSERT_TRUE(TrapsAfterWalks(bed, kUp, 3)) << bed.Traps();
}

TEST(WqsdvIscsi, ListingsThatFailKeepTheTablesAndSendNoTrap) {
  DaemonBed bed;
  DebugSwitches(bed);
  Host host;
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  std::string before = bed.Manager({"snmpwalk", kMib + "2"});
  ASSERT_EQ(Count(before, kConn + "5."), 1u) << before;

  auto& a = host.desc.Doc().GetAllocator();
  rapidjson::Value failing(rapidjson::kArrayType);
  for (const char* f : {"portals", "sessions", "connections"}) failing.PushBack(rapidjson::Value(f, a), a);
  host.desc.Doc()["iscsi"].AddMember("failing", failing, a);
  host.Apply(bed);
  WalkAfterRefreshes(bed, 2);
  std::string during = bed.Manager({"snmpwalk", kMib + "2"});
  EXPECT_TRUE(bed.HasLine("iScsiSession: Unable to popen localcli iscsi session list\n"));
  EXPECT_TRUE(bed.HasLine("iScsiConnection: Unable to popen localcli iscsi session connection list\n"));
  EXPECT_EQ(Answer(during), Answer(before));
  EXPECT_EQ(bed.CountTraps(kUp) + bed.CountTraps(kDown), 0) << bed.Traps();

  // Back: the same connection, still no trap.
  host.desc.Doc()["iscsi"].RemoveMember("failing");
  host.Apply(bed);
  WalkAfterRefreshes(bed, 2);
  EXPECT_EQ(Answer(bed.Manager({"snmpwalk", kMib + "2"})), Answer(before));
  EXPECT_EQ(bed.CountTraps(kUp) + bed.CountTraps(kDown), 0) << bed.Traps();
}

// vmhba6 is listed before vmhba64, whose name begins with it; two targets
// of vmhba64 see the same ISID. Rows belong to the adapter and session of
// exactly their names.
TEST(WqsdvIscsi, RowsBelongToTheirOwnAdapterAndSession) {
  DaemonBed bed;
  Host host;
  auto& d = host.desc.Doc();
  auto& a = d.GetAllocator();
  rapidjson::Value first(rapidjson::kObjectType);
  first.AddMember("name", "vmhba6", a).AddMember("description", "QLogic iSCSI Adapter", a).AddMember("vendor", "QLogic", a);
  auto& adapters = d["iscsi"]["adapters"];
  rapidjson::Value software(adapters[0], a);
  adapters.Clear();
  adapters.PushBack(first, a).PushBack(software, a);
  host.AddSecondTarget();
  host.Apply(bed);
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  std::string walk = bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.169.2"});
  for (const std::string line : {
           "2.2.1.1.2.1 = STRING: \"QLogic iSCSI Adapter\"", "2.2.1.1.2.2 = STRING: \"iSCSI Software Adapter\"",
           "2.3.1.1.1.2.1 = Gauge32: 2", "2.3.1.1.1.2.2 = Gauge32: 2",
           "2.11.1.1.6.2.1.1 = STRING: \"iqn.2005-10.org.example.store:lun0\"",
           "2.11.1.1.6.2.1.2 = STRING: \"iqn.2005-10.org.example.store:lun1\"",
           "2.12.1.1.8.2.1.1.1 = STRING: \"192.168.10.5\"", "2.12.1.1.8.2.1.2.2 = STRING: \"192.168.10.9\""})
    EXPECT_TRUE(Has(walk, kMib + line)) << line << "\n" << walk;
  EXPECT_EQ(Count(walk, kConn + "5."), 2u) << walk;
}

// The first of two targets goes: the second's session is renumbered 1, and
// its connection row, kept without a trap, goes under session 1 with it.
TEST(WqsdvIscsi, ConnectionFollowsItsRenumberedSession) {
  DaemonBed bed;
  DebugSwitches(bed);
  Host host;
  auto& d = host.desc.Doc();
  host.AddSecondTarget();
  host.Apply(bed);
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  std::string walk = WalkAfterRefreshes(bed, 1);
  ASSERT_TRUE(Has(walk, kConn + "8.1.1.2.2 = STRING: \"192.168.10.9\"")) << walk;

  d["iscsi"]["targets"].Erase(d["iscsi"]["targets"].Begin());
  host.Apply(bed);
  ASSERT_TRUE(TrapsAfterWalks(bed, kDown, 1)) << bed.Traps();
  walk = WalkAfterRefreshes(bed, 1);
  std::string sessions = bed.Manager({"snmpwalk", kMib + "2.11.1"});
  EXPECT_TRUE(Has(sessions, kMib + "2.11.1.1.6.1.1.1 = STRING: \"iqn.2005-10.org.example.store:lun1\"")) << sessions;
  EXPECT_TRUE(Has(walk, kConn + "8.1.1.1.2 = STRING: \"192.168.10.9\"")) << walk;
  EXPECT_EQ(Count(walk, kConn + "8."), 1u) << walk;
  EXPECT_EQ(Count(walk, kConn + "8.1.1.2."), 0u) << "no row under a session that is gone\n" << walk;
  EXPECT_EQ(Answer(bed.Manager({"snmpget", kConn + "8.1.1.1.2"})), kConn + "8.1.1.1.2 = STRING: \"192.168.10.9\"\n");
  EXPECT_EQ(bed.CountTraps(kDown), 1) << bed.Traps();
  EXPECT_EQ(bed.CountTraps(kUp), 0) << "the kept connection came nowhere\n" << bed.Traps();
}

TEST(WqsdvIscsi, NoAdapterLeavesTheTablesEmpty) {
  DaemonBed bed;
  Host host;
  host.desc.Doc()["iscsi"]["adapters"].Clear();
  host.desc.Doc()["iscsi"]["targets"].Clear();
  host.Apply(bed);
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  std::string walk = Answer(bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.169"}));
  EXPECT_EQ(walk, kMib + "1.1.0 = INTEGER: 1\n" + kMib + "1.2.0 = INTEGER: 2\n" + kMib + "1.3.0 = INTEGER: 2\n");
}

}  // namespace
