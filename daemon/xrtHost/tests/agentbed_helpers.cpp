#include "agentbed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "hostroot.h"

namespace xrthost_test {

namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

bool WaitFor(const std::string& path, int ms) {
  struct stat st;
  for (int i = 0; i < ms / 10; ++i) {
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Pump() {
  while (agent_check_and_process(0) > 0) {
  }
}

}  // namespace

AgentBed::AgentBed() {
  dir_ = root_.Path() + "/.snmp";
  ::mkdir(dir_.c_str(), 0700);
  ::mkdir((dir_ + "/state").c_str(), 0700);
  ::mkdir((dir_ + "/trapstate").c_str(), 0700);
  ::mkdir((dir_ + "/subagent").c_str(), 0700);
  std::string agentx = qvsrv::host::HostPath("/opt/wqsdv/sockets/agentx/bmc");
  WriteText(dir_ + "/snmpd.conf",
            "master agentx\n"
            "agentXSocket " + agentx + "\n"
            "agentaddress unix:" + dir_ + "/snmpd.sock\n"
            "com2secunix local default public\n"
            "group g v2c local\n"
            "view all included .1\n"
            "access g \"\" any noauth exact all all none\n"
            "trap2sink unix:" + dir_ + "/trapd.sock public\n");
  WriteText(dir_ + "/snmptrapd.conf", "disableAuthorization yes\n");
  ::setenv("SNMP_PERSISTENT_DIR", (dir_ + "/trapstate").c_str(), 1);
  ::setenv("MIBS", "", 1);
  ::mkdir((dir_ + "/mibs").c_str(), 0700);  // no MIB files: numeric OIDs only
  ::setenv("MIBDIRS", (dir_ + "/mibs").c_str(), 1);
  StartDaemon({"/usr/sbin/snmptrapd", "-f", "-Lf", dir_ + "/trapd.log", "-C", "-c", dir_ + "/snmptrapd.conf", "-On",
               "unix:" + dir_ + "/trapd.sock"},
              &trapd_);
  // The master opens its trap sink once, at start: the receiver must listen first.
  if (!WaitFor(dir_ + "/trapd.sock", 10000)) throw std::runtime_error("snmptrapd did not start; see " + dir_);
  ::setenv("SNMP_PERSISTENT_DIR", (dir_ + "/state").c_str(), 1);
  StartDaemon({"/usr/sbin/snmpd", "-f", "-Lf", dir_ + "/snmpd.log", "-C", "-c", dir_ + "/snmpd.conf", "-I",
               "-hrSWRunTable,hrSWInstalledTable,hr_system"},
              &snmpd_);
  master_ = "unix:" + dir_ + "/snmpd.sock";
  if (!WaitFor(agentx, 10000)) throw std::runtime_error("snmpd did not start; see " + dir_);
}

void AgentBed::StartDaemon(const std::vector<std::string>& argv, pid_t* pid) {
  *pid = ::fork();
  if (*pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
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
  init_snmp("wqsd");
  subagent_ = true;
}

std::string AgentBed::StartPeer() {
  WriteText(dir_ + "/peer.conf",
            "agentaddress unix:" + dir_ + "/peer.sock\n"
            "com2secunix local default public\n"
            "group g v2c local\n"
            "view all included .1\n"
            "access g \"\" any noauth exact all none none\n");
  ::mkdir((dir_ + "/peerstate").c_str(), 0700);
  ::setenv("SNMP_PERSISTENT_DIR", (dir_ + "/peerstate").c_str(), 1);
  StartDaemon({"/usr/sbin/snmpd", "-f", "-Lf", dir_ + "/peer.log", "-C", "-c", dir_ + "/peer.conf"}, &peer_);
  if (!WaitFor(dir_ + "/peer.sock", 5000)) throw std::runtime_error("the peer snmpd did not start; see " + dir_);
  return "unix:" + dir_ + "/peer.sock";
}

std::string AgentBed::ManagerAt(std::vector<std::string> argv, const std::string& agent) {
  argv.insert(argv.begin() + 1, {"-v2c", "-c", "public", "-On", "-m", "", "-t", "5", "-r", "0", agent});
  argv[0] = "/usr/bin/" + argv[0];
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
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
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

void AgentBed::Serve(int realMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (std::chrono::steady_clock::now() < end) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string AgentBed::Traps() const {
  std::ifstream in(dir_ + "/trapd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

AgentBed::~AgentBed() {
  if (subagent_) snmp_shutdown("wqsd");
  for (pid_t p : {snmpd_, trapd_, peer_}) {
    if (p <= 0) continue;
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
}

}  // namespace xrthost_test
