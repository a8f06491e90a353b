/*
 * Runs a real snmpd and keeps this process attached to it as its AgentX sub-agent for the length
 * of a test. The constructor starts the master, StartSubagent() opens the session, and Manager()
 * runs a client tool as a child. The master passes the tool's requests on to this process, so
 * Manager() has to serve the agent while it waits for the child.
 */
#include "agentbed.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "platform/hostroot.h"
#include "progrun.h"

namespace xrthost_test {

namespace {

// Drains the requests already waiting; the argument 0 makes a pass return at once when nothing is
// pending.
void Pump() {
  while (agent_check_and_process(0) > 0) {
  }
}

}  // namespace

AgentBed::AgentBed() {
  dir_ = root_.Path() + "/.snmp";
  for (const char* d : {"", "/state", "/subagent", "/mibs"}) ::mkdir((dir_ + d).c_str(), 0700);
  ::setenv("MIBS", "", 1);
  ::setenv("MIBDIRS", (dir_ + "/mibs").c_str(), 1);  // no MIB files: numeric OIDs only
  ::setenv("SNMP_PERSISTENT_DIR", (dir_ + "/state").c_str(), 1);
  // A long AgentX time-out: a loaded test machine runs the commands slowly.
  snmpd_ = std::make_unique<testbed::Snmpd>(testbed::MasterConfig(
      dir_, qvsrv::host::HostPath("/opt/wqsdv/sockets/agentx/bmc"), "-smux,hrSWRunTable,hrSWInstalledTable,hr_system", 30));
  if (!snmpd_->Start()) throw std::runtime_error("snmpd did not start; see " + dir_);
}

void AgentBed::StartSubagent() {
  ::setenv("SNMP_PERSISTENT_DIR", (dir_ + "/subagent").c_str(), 1);
  ::setenv("SNMPCONFPATH", (dir_ + "/subagent").c_str(), 1);
  // The sub-agent role and the socket have to be set before init_agent() reads them.
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                        qvsrv::host::HostPath("/opt/wqsdv/sockets/agentx/bmc").c_str());
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  snmp_enable_stderrlog();
  init_agent("wqsd");
  // In microseconds: 30 s, the same as the master's.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_TIMEOUT, 30000000);  // as the daemon: long
  init_snmp("wqsd");
  subagent_ = true;
}

std::string AgentBed::Manager(std::vector<std::string> argv) {
  // Inserted behind the tool's name, so the caller's OIDs follow the address; argv must not be
  // empty.
  argv.insert(argv.begin() + 1, {"-v2c", "-c", "public", "-On", "-m", "", "-t", "5", "-r", "0",
                                 "unix:" + dir_ + "/snmpd.sock"});
  argv[0] = "/usr/bin/" + argv[0];
  std::string out = dir_ + "/manager.out";
  ::unlink(out.c_str());
  pid_t pid = testbed::StartProgram(argv, {}, out, "/dev/null");
  if (pid <= 0) throw std::runtime_error("cannot run " + argv[0]);
  int status = 0;
  // A blocking wait would starve the tool of answers until its 5 s time-out.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (subagent_) Pump();
    ::poll(nullptr, 0, 1);
  }
  return testbed::ReadText(out);
}

AgentBed::~AgentBed() {
  // The session closes while the master still runs.
  if (subagent_) snmp_shutdown("wqsd");
  snmpd_.reset();
}

}  // namespace xrthost_test
