// The host MIB as wqsdv serves it: the daemon against the emulated host and
// controller, Debian's snmpd as AgentX master, snmptrapd for the heartbeat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemonbed.h"
#include "hostdesc.h"

namespace {

using daemon_test::Answer;
using daemon_test::Count;
using daemon_test::DaemonBed;
using daemon_test::Eventually;
using daemon_test::kReady;

constexpr int kWait = 30000;
constexpr const char* kHeartbeat = ".1.3.6.1.4.1.232.0.11003";
const std::string kHost = ".1.3.6.1.4.1.232.11.";

// The sysUpTime (hundredths of a second) of each received trap of one kind,
// in arrival order: when the agent sent it, whatever the receiver's delays.
std::vector<long> TrapTicks(const std::string& traps, const std::string& trapOid) {
  std::vector<long> ticks;
  const std::string key = "OID: " + trapOid + "\t";
  for (size_t at = traps.find(key); at != std::string::npos; at = traps.find(key, at + 1)) {
    size_t line = traps.rfind('\n', at);
    size_t stamp = traps.find("Timeticks: (", line == std::string::npos ? 0 : line);
    if (stamp == std::string::npos || stamp > at) continue;
    ticks.push_back(std::stol(traps.substr(stamp + 12)));
  }
  return ticks;
}

TEST(WqsdvHost, WalkListsTheHostAndGetAgrees) {
  DaemonBed bed;
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;

  std::string walk = bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.11"});
  const auto& os = desc.Section("os");
  EXPECT_NE(walk.find(kHost + "2.2.1.0 = STRING: \"" + testbed::DescStr(os, "product") + "\""), std::string::npos)
      << walk;
  EXPECT_NE(walk.find(kHost + "2.2.13.0 = STRING: \"VMkernel " + testbed::DescStr(os, "hostname")), std::string::npos);
  EXPECT_NE(walk.find(kHost + "2.13.1.0 = INTEGER: " +
                      std::to_string(testbed::DescU64(desc.Section("memory"), "physical_kb") / 1024)),
            std::string::npos);
  // One row per file system, per world with a cartel, per listed package.
  size_t worlds = 0;
  for (const auto& w : testbed::DescArray(desc.Section("processes"), "list").GetArray())
    worlds += testbed::DescInt(w, "cid") != 0;
  EXPECT_EQ(Count(walk, kHost + "2.4.1.1.1."), testbed::DescArray(desc.Section("filesystems"), "list").Size());
  EXPECT_EQ(Count(walk, kHost + "2.6.1.1.1."), worlds);
  size_t kept = 0;
  for (const auto& c : testbed::DescArray(desc.Section("software"), "components").GetArray()) {
    std::string name = testbed::DescStr(c, "name");
    kept += name.find("ESXi") == std::string::npos && name.find("VMware-") == std::string::npos &&
            name.find("Broadcom-lsi-msg") == std::string::npos;
  }
  EXPECT_EQ(Count(walk, kHost + "2.7.2.1.1."), kept);
  std::string hr = bed.Manager({"snmpwalk", "1.3.6.1.2.1.25"});
  EXPECT_EQ(Count(hr, ".1.3.6.1.2.1.25.4.2.1.1."), worlds);
  EXPECT_EQ(Count(hr, ".1.3.6.1.2.1.25.6.3.1.1."),
            testbed::DescArray(desc.Section("software"), "components").Size());
  EXPECT_NE(hr.find(".1.3.6.1.2.1.25.1.1.0 = Timeticks: (" +
                    std::to_string(testbed::DescInt(os, "uptime_seconds") * 100) + ")"),
            std::string::npos);

  // snmpget of single objects gives the walk's lines.
  for (const std::string o : {"1.2.0", "2.2.2.0", "2.2.3.0", "2.4.1.1.2.0", "2.4.1.1.3.1", "2.6.1.1.2.1",
                              "2.7.2.1.4.1", "2.7.3.0", "2.13.2.0"}) {
    std::string got = Answer(bed.Manager({"snmpget", kHost + o}));
    ASSERT_FALSE(got.empty()) << o;
    EXPECT_NE(walk.find(got), std::string::npos) << got;
  }
  EXPECT_NE(bed.Manager({"snmpget", kHost + "2.6.2.0"}).find("No Such Instance"), std::string::npos);
}

TEST(WqsdvHost, HeartbeatAtTheNvramInterval) {
  DaemonBed bed;
  // "JTHVM8" = 60 s; the daemon's clock runs 100 times fast: a trap every 600 ms.
  bed.Kep().SetNvram("JTHVM8", {60, 0, 0, 0});
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  EXPECT_TRUE(bed.HasLine("xrtHost: Periodic Heartbeat/Test Trap is enabled with interval of [60] seconds.\n"));
  ASSERT_TRUE(Eventually([&] { return bed.CountTraps(kHeartbeat) >= 1; }, kWait)) << bed.Traps();
  // Timed from a trap seen as it arrives: the one sent during start-up may
  // have waited in the log while the remaining modules started.
  int first = bed.CountTraps(kHeartbeat);
  ASSERT_TRUE(Eventually([&] { return bed.CountTraps(kHeartbeat) > first; }, kWait));
  first = bed.CountTraps(kHeartbeat);
  ASSERT_TRUE(Eventually([&] { return bed.CountTraps(kHeartbeat) >= first + 4; }, kWait));
  // Never faster than the interval, by the traps' own send times (the
  // receiver may take any time to show one).
  std::string traps = bed.Traps();
  std::vector<long> ticks = TrapTicks(traps, kHeartbeat);
  ASSERT_GE(ticks.size(), size_t(first + 4)) << traps;
  EXPECT_GE(ticks[size_t(first + 3)] - ticks[size_t(first - 1)], 4 * 60 * 8 / 10) << traps;
  EXPECT_NE(traps.find(".1.3.6.1.4.1.232.11.2.8.1.0 = STRING: \"Generic Trap Data\""), std::string::npos);
  EXPECT_NE(traps.find(".1.3.6.1.4.1.232.11.2.11.1.0 = INTEGER: 0"), std::string::npos);
}

TEST(WqsdvHost, NoHeartbeatWhenTheIntervalIsMissing) {
  DaemonBed bed;
  bed.Kep().EraseNvram("JTHVM8");
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.11.2.2"});
  EXPECT_EQ(bed.CountTraps(kHeartbeat), 0);
  EXPECT_EQ(bed.Kep().Nvram()["JTHVM8"], (std::vector<uint8_t>{0, 0, 0, 0}));  // created as off
}

}  // namespace
