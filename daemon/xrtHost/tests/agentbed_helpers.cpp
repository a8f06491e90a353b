#include "agentbed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "platform/hostroot.h"

namespace xrthost_test {

namespace {

pid_t Spawn(const std::vector<std::string>& argv, int out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void Pump() {
  while (agent_check_and_process(0) > 0) {
  }
}

}  // namespace

AgentBed::AgentBed() {
  dir_ = root_.Path() + "/.snmp";
  for (const char* d : {"", "/state", "/subagent", "/mibs"}) ::mkdir((dir_ + d).c_str(), 0700);
  std::string agentx = qvsrv::host::HostPath("/opt/wqsdv/sockets/agentx/bmc");
  std::ofstream(dir_ + "/snmpd.conf") << "master agentx\n"
                                         "agentXSocket " + agentx + "\n"
                                         "agentXTimeout 30\n"  // a loaded test machine runs the commands slowly
                                         "agentaddress unix:" + dir_ + "/snmpd.sock\n"
                                         "com2secunix local default public\n"
                                         "group g v2c local\n"
                                         "view all included .1\n"
                                         "access g \"\" any noauth exact all all none\n";
  ::setenv("MIBS", "", 1);
  ::setenv("MIBDIRS", (dir_ + "/mibs").c_str(), 1);  // no MIB files: numeric OIDs only
  ::setenv("SNMP_PERSISTENT_DIR", (dir_ + "/state").c_str(), 1);
  snmpd_ = Spawn({"/usr/sbin/snmpd", "-f", "-Lf", dir_ + "/snmpd.log", "-C", "-c", dir_ + "/snmpd.conf", "-I",
                  "-smux,hrSWRunTable,hrSWInstalledTable,hr_system"},
                 -1);
  struct stat st;
  for (int i = 0; i < 1000 && ::stat(agentx.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::stat(agentx.c_str(), &st) != 0) throw std::runtime_error("snmpd did not start; see " + dir_);
}

void AgentBed::StartSubagent() {
  ::setenv("SNMP_PERSISTENT_DIR", (dir_ + "/subagent").c_str(), 1);
  ::setenv("SNMPCONFPATH", (dir_ + "/subagent").c_str(), 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                        qvsrv::host::HostPath("/opt/wqsdv/sockets/agentx/bmc").c_str());
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  snmp_enable_stderrlog();
  init_agent("wqsd");
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_TIMEOUT, 30000000);  // as the daemon: long
  init_snmp("wqsd");
  subagent_ = true;
}

std::string AgentBed::Manager(std::vector<std::string> argv) {
  argv.insert(argv.begin() + 1, {"-v2c", "-c", "public", "-On", "-m", "", "-t", "5", "-r", "0",
                                 "unix:" + dir_ + "/snmpd.sock"});
  argv[0] = "/usr/bin/" + argv[0];
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = Spawn(argv, out[1]);
  ::close(out[1]);
  std::string text;
  char buf[65536];
  for (;;) {
    if (subagent_) Pump();
    struct pollfd p = {out[0], POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

AgentBed::~AgentBed() {
  if (subagent_) snmp_shutdown("wqsd");
  if (snmpd_ > 0) {
    ::kill(snmpd_, SIGTERM);
    ::waitpid(snmpd_, nullptr, 0);
  }
}

}  // namespace xrthost_test
