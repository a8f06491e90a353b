// The private snmpd of the test beds against Debian's snmpget: up when its
// start returns (a master, its sub-agent, a restart), and a start that
// cannot succeed reported as soon as snmpd ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "progrun.h"
#include "snmpmaster.h"

namespace {

// vacmGroupName of v2c security name "local".
const char* kGroupOfLocal = "1.3.6.1.6.3.16.1.2.1.3.2.5.108.111.99.97.108";

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/snmpmaster-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string Get(const testbed::Snmpd& snmpd, const std::string& oid) {
  return testbed::RunProgram({"/usr/bin/snmpget", "-v2c", "-c", "public", "-On", "-m", "", "-t", "10", "-r", "0",
                              snmpd.Address(), oid},
                             "", {"MIBS=", "SNMP_PERSISTENT_DIR=" + snmpd.File("-state")})
      .out;
}

testbed::SnmpdConfig Master(const std::string& dir, bool udp) {
  testbed::SnmpdConfig c = testbed::MasterConfig(dir, dir + "/agentx", "agentx,vacm_conf,vacm_vars");  // no system group
  c.udp = udp;
  return c;
}

}  // namespace

TEST(Snmpd, MasterAndSubagentAnswerOnceStartedAndAfterARestart) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "UNIX socket");
    Dir dir;
    testbed::Snmpd master(Master(dir.path, udp));
    ASSERT_TRUE(master.Start()) << master.Log();
    EXPECT_EQ(master.Port() != 0, udp);
    // Answered at once, without waiting further: the group of the community's security name.
    EXPECT_NE(Get(master, kGroupOfLocal).find("\"g\""), std::string::npos) << master.Log();

    testbed::SnmpdConfig s = testbed::SubagentConfig(dir.path, "sub", dir.path + "/agentx", "system_mib");
    s.extra = "sysdescr bed-subagent\n";
    testbed::Snmpd sub(s);
    ASSERT_TRUE(sub.Start()) << sub.Log();
    EXPECT_TRUE(sub.Address().empty());
    EXPECT_NE(sub.Log().find("AgentX subagent connected"), std::string::npos) << sub.Log();
    EXPECT_NE(Get(master, "1.3.6.1.2.1.1.1.0").find("\"bed-subagent\""), std::string::npos);

    // The log is the new instance's alone, and it answers when Restart returns.
    ASSERT_TRUE(master.Restart()) << master.Log();
    std::string log = master.Log();
    EXPECT_EQ(log.find("NET-SNMP version"), log.rfind("NET-SNMP version")) << log;
    EXPECT_NE(Get(master, kGroupOfLocal).find("\"g\""), std::string::npos) << master.Log();
    EXPECT_EQ(sub.Stop(), 0);
    EXPECT_EQ(master.Stop(), 0);
    EXPECT_EQ(master.Stop(), -1) << "stopped once";
  }
}

// A second instance on the first one's port ends at once: Start says so
// without waiting out its time, and nothing is left running.
TEST(Snmpd, AStartThatCannotSucceedIsReportedWhenSnmpdEnds) {
  Dir dir;
  testbed::Snmpd first(Master(dir.path, true));
  ASSERT_TRUE(first.Start()) << first.Log();
  testbed::SnmpdConfig c = Master(dir.path + "/second", false);
  c.listen = first.Address();
  testbed::Snmpd second(c);
  EXPECT_FALSE(second.Start(60000));
  EXPECT_EQ(second.Pid(), -1) << "it ended; the wait did not run out";
  EXPECT_EQ(second.Port(), first.Port());
}
