// wqsdv as a program against the emulated host and controller, with
// Debian's snmpd as AgentX master and snmptrapd behind it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemonbed.h"

namespace {

using daemon_test::BedOptions;
using daemon_test::DaemonBed;
using daemon_test::Eventually;
using daemon_test::kReady;

constexpr int kWait = 30000;
constexpr const char* kColdStart = ".1.3.6.1.6.3.1.1.5.1";

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(Wqsdv, RegistersSendsColdStartServesAndStopsOnSigterm) {
  DaemonBed bed;
  // The master's own coldStart comes first.
  ASSERT_TRUE(Eventually([&] { return bed.CountTraps(kColdStart) >= 1; }, kWait));
  int before = bed.CountTraps(kColdStart);
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  EXPECT_TRUE(bed.HasLine("WQSD: checking for kep7 returned false"));
  EXPECT_TRUE(bed.HasLine("vyr11 wqsd ver 801.99.9.9.87-1: Supported Vyr11 server detected."));
  EXPECT_TRUE(bed.HasLine("wqsd ver 801.99.9.9.87-1 is running...\n"));
  EXPECT_TRUE(bed.HasLine("NET-SNMP version 5.9.3 WQS AgentX subagent connected\n"));
  EXPECT_TRUE(Eventually([&] { return bed.CountTraps(kColdStart) == before + 1; }, kWait)) << bed.Traps();
  EXPECT_EQ(bed.Root().ReadFile("/opt/wqsdv/tmp/kepstatus"), "Kep6\r\n");

  // Each request turns the main loop once; the sixth pass rewrites the entity file.
  std::string walk = bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.11.2.2"});
  EXPECT_NE(walk.find(".1.3.6.1.4.1.232.11.2.2."), std::string::npos) << walk;
  for (int i = 0; i < 10 && !Exists(bed.Root()("/etc/config/ent_mib/wqs.xml")); ++i)
    bed.Manager({"snmpget", "1.3.6.1.4.1.232.11.2.2.1.0"});
  EXPECT_TRUE(Exists(bed.Root()("/etc/config/ent_mib/wqs.xml")));
  EXPECT_EQ(bed.Root().ReadFile("/etc/config/ent_mib/wqs.xml"),
            "<vmw_ent_mib version=\"1.0\">\n<logical>\n<Descr>BMC SNMP Management Agent</Descr>\n"
            "<Type>1.3.6.1.2.1</Type>\n<Community>public</Community>\n<TAddress>192.168.20.40</TAddress>\n"
            "<TDomain>1.3.6.1.2.1.100.1.1</TDomain>\n<ContextEngineID>None</ContextEngineID>\n"
            "<ContextName>None</ContextName>\n</logical>\n</vmw_ent_mib>\n");

  bed.Signal(SIGTERM);
  EXPECT_EQ(bed.WaitExit(kWait), 0);
  EXPECT_TRUE(bed.WaitLine("wqsd ver 801.99.9.9.87-1: wqsd has shutdown.", kWait));
  EXPECT_TRUE(bed.HasLine("wqsd: SignalHandler: Received signal 15."));
}

TEST(Wqsdv, RestartAndShutdownFlags) {
  struct Case {
    bool restart, shutdown;
    int status;
    bool shutdownLeft;  // the shutdown flag is still there afterwards
  } cases[] = {
      {true, false, 1, false},
      {true, true, 1, true},  // the restart wins and only its flag is taken
      {false, true, 0, false},
  };
  DaemonBed bed;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.restart) + std::to_string(c.shutdown));
    if (c.restart) bed.Root().WriteFile("/opt/wqsdv/tmp/wqsdrestart.text", "");
    if (c.shutdown) bed.Root().WriteFile("/opt/wqsdv/tmp/shutdown_wqs", "");
    ASSERT_TRUE(bed.StartDaemon());
    if (!c.restart) {
      ASSERT_TRUE(bed.WaitLine(kReady, kWait));
      bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.11.2.2"});  // passes of the library
    }
    EXPECT_EQ(bed.WaitExit(kWait), c.status);
    EXPECT_FALSE(Exists(bed.Root()("/opt/wqsdv/tmp/wqsdrestart.text")));
    EXPECT_EQ(Exists(bed.Root()("/opt/wqsdv/tmp/shutdown_wqs")), c.shutdownLeft);
    ::unlink(bed.Root()("/opt/wqsdv/tmp/shutdown_wqs").c_str());
  }
  EXPECT_TRUE(Eventually([&] {
    return bed.CountLine("  Detected change in Periodic Trap Logging Interval. Restarting wqsd ....\n") == 2;
  }, kWait));
  EXPECT_TRUE(bed.WaitLine("Detected wqs shutdown request. . .\n", kWait));
}

// The flags are looked at about once a second of the main loop (the real
// clock here): one written while requests come is still seen within about a
// second after they stop, not at the next AgentX ping (15 s).
TEST(Wqsdv, FlagWrittenAmidRequestsIsSeenWithinAboutASecond) {
  struct Case {
    const char* flag;
    const char* line;
    int status;
  } cases[] = {
      {"/opt/wqsdv/tmp/wqsdrestart.text", "  Detected change in Periodic Trap Logging Interval. Restarting wqsd ....\n", 1},
      {"/opt/wqsdv/tmp/shutdown_wqs", "Detected wqs shutdown request. . .\n", 0},
  };
  BedOptions realClock;
  realClock.clockScale = 1;
  DaemonBed bed(realClock);
  int started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    ASSERT_TRUE(bed.StartDaemon());
    ++started;
    ASSERT_TRUE(Eventually([&] { return bed.CountLine(kReady) == started; }, kWait)) << bed.Output();
    // Passes back to back: the flags were looked at just now.
    for (int i = 0; i < 3; ++i) bed.Manager({"snmpget", "1.3.6.1.4.1.232.11.2.2.1.0"});
    bed.Root().WriteFile(c.flag, "");
    bed.Manager({"snmpget", "1.3.6.1.4.1.232.11.2.2.1.0"});
    EXPECT_TRUE(bed.WaitLine(c.line, 4000)) << "not seen within about a second";
    EXPECT_EQ(bed.WaitExit(kWait), c.status);
    EXPECT_FALSE(Exists(bed.Root()(c.flag)));
  }
}

// A quiet loop looks at the flags on its own passes only (the AgentX ping,
// every 15 s, and the alarm after it), not once a second: with the reverse
// proxy's running flag and no listener, each look logs a failed connect.
TEST(Wqsdv, QuietLoopDoesNotWakeForTheFlags) {
  BedOptions realClock;
  realClock.clockScale = 1;
  DaemonBed bed(realClock);
  bed.Root().WriteFile("/opt/wqsdv/tmp/rvlrevrunning.text", "");
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait)) << bed.Output();
  bed.Manager({"snmpget", "1.3.6.1.4.1.232.11.2.2.1.0"});
  const char* failed = "rvld_rev_connect: Client Connect FAILED!\n";
  ::sleep(2);  // the looks that follow the request
  int before = bed.CountLine(failed);
  ::sleep(8);
  EXPECT_LE(bed.CountLine(failed) - before, 3);
  bed.Signal(SIGTERM);
  EXPECT_EQ(bed.WaitExit(kWait), 0);
}

TEST(Wqsdv, UnsupportedServerAndMissingDriverExitZeroBeforeSnmp) {
  BedOptions older;
  older.snmp = false;
  older.kep.generation = 5;
  DaemonBed bed(older);
  ASSERT_TRUE(bed.StartDaemon());
  EXPECT_EQ(bed.WaitExit(kWait), 0);
  ASSERT_TRUE(bed.WaitLine("Vyr11 wqsd ver 801.99.9.9.87-1: Server not supported.", kWait));
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(bed.HasLine("Checking if system is supported, sleeping for 10 seconds before Retry " +
                            std::to_string(n) + " ..."));
  int daemonStatus = 0;  // the daemon's own packets; the detection asks too
  for (auto& r : bed.Kep().Requests()) daemonStatus += r.sequence == 0xDEAD && r.command == 2;
  EXPECT_EQ(daemonStatus, 1);  // the cached "Kep5" answers the retries
  EXPECT_FALSE(bed.HasLine("wqsd ver 801.99.9.9.87-1 is running...\n"));

  BedOptions noDriver;
  noDriver.snmp = false;
  noDriver.kep.driverNode = false;
  DaemonBed bed2(noDriver);
  ASSERT_TRUE(bed2.StartDaemon());
  EXPECT_EQ(bed2.WaitExit(kWait), 0);
  EXPECT_TRUE(bed2.WaitLine("wqsd: ERROR: Missing kep driver.\n", kWait));
}

TEST(Wqsdv, NewestControllerNeedsNoDriverNode) {
  BedOptions newest;
  newest.newest = true;
  newest.kep.driverNode = false;
  newest.kep.generation = 7;
  DaemonBed bed(newest);
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  EXPECT_TRUE(bed.HasLine("WQSD: checking for kep7 returned true"));
  EXPECT_EQ(bed.Kep().CountCommand(2), 0);
  bed.Signal(SIGINT);
  EXPECT_EQ(bed.WaitExit(kWait), 0) << bed.Output();
}

}  // namespace

namespace {

// The names a numeric walk answered.
std::vector<std::string> Names(const std::string& walk) {
  std::vector<std::string> names;
  for (const auto& [name, value] : daemon_test::ByOid(walk)) names.push_back(name);
  return names;
}

}  // namespace

// Each registration reaches the master once, at start and again after the
// master restarts (groups whose scalars sit beside a table of the same
// subtree included), and everything answers again as soon as the sub-agent
// is back.
TEST(Wqsdv, EveryRegistrationOnceAtStartAndAfterTheMasterRestarts) {
  DaemonBed bed;
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  const char* connected = "NET-SNMP version 5.9.3 WQS AgentX subagent connected\n";
  const std::vector<std::string> subtrees = {"1.3.6.1.2.1.2", "1.3.6.1.4.1.232.18.2.2", "1.3.6.1.4.1.232.18.1",
                                             "1.3.6.1.4.1.232.11.2.2"};
  std::map<std::string, std::vector<std::string>> before;
  for (const auto& t : subtrees) {
    before[t] = Names(bed.Manager({"snmpwalk", t}));
    EXPECT_FALSE(before[t].empty()) << t;
  }
  auto refused = [&] {
    int n = 0;
    for (const auto& l : bed.Log()) n += l.find("registering pdu failed") != std::string::npos;
    return n;
  };
  EXPECT_EQ(refused(), 0);
  EXPECT_EQ(daemon_test::Count(bed.SnmpdLog(), "duplicate registration"), 0u) << bed.SnmpdLog();

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    bed.RestartSnmpd();
    // Reconnected at once when the master is back by then, else at the next
    // reconnect alarm (every 15 s).
    ASSERT_TRUE(Eventually([&] { return bed.CountLine(connected) == restart + 1; }, 40000));
    for (const auto& t : subtrees)
      EXPECT_TRUE(Eventually([&] { return Names(bed.Manager({"snmpwalk", t})) == before[t]; }, 3000)) << t;
    EXPECT_EQ(refused(), 0);
    EXPECT_EQ(daemon_test::Count(bed.SnmpdLog(), "duplicate registration"), 0u) << bed.SnmpdLog();
  }
}
