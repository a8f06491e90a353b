/*
 * Writes an snmpd configuration and runs the daemon on it as a background child. The constructor
 * settles the listening address and writes the file, so Address and Port are valid before Start.
 * Start launches the process through StartProgram and polls until it is ready, has ended or time
 * runs out; Stop ends and reaps it. pid_ carries the state between them: it is positive from a
 * launch until the process has been reaped.
 */
#include "snmpmaster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "progrun.h"

namespace testbed {

uint16_t FreeLoopbackUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port is left 0, which asks the kernel to choose one; getsockname then reads it back. Any
  // failure returns 0.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

SnmpdConfig MasterConfig(const std::string& dir, const std::string& agentx, const std::string& modules,
                         int agentxTimeout) {
  SnmpdConfig c;
  c.dir = dir;
  c.role = SnmpdConfig::Role::kMaster;
  c.agentx = agentx;
  c.agentxTimeout = agentxTimeout;
  c.modules = modules;
  return c;
}

SnmpdConfig SubagentConfig(const std::string& dir, const std::string& name, const std::string& agentx,
                           const std::string& modules) {
  SnmpdConfig c = MasterConfig(dir, agentx, modules);
  c.name = name;
  c.role = SnmpdConfig::Role::kSubagent;
  return c;
}

Snmpd::Snmpd(SnmpdConfig config) : config_(std::move(config)) {
  using Role = SnmpdConfig::Role;
  // A reference, not a copy: the address chosen below has to land in config_, where Address reads
  // it.
  SnmpdConfig& c = config_;
  if (c.listen.empty() && c.role != Role::kSubagent) {
    if (c.udp) {
      port_ = FreeLoopbackUdpPort();
      c.listen = "udp:127.0.0.1:" + std::to_string(port_);
    } else {
      c.listen = "unix:" + File(".sock");
    }
  } else if (c.listen.rfind("udp:", 0) == 0) {
    port_ = uint16_t(std::stoi(c.listen.substr(c.listen.rfind(':') + 1)));
  }
  std::string conf;
  if (c.role == Role::kMaster) conf += "master agentx\n";
  if (!c.agentx.empty()) conf += "agentXSocket " + c.agentx + "\n";
  if (c.agentxTimeout > 0) conf += "agentXTimeout " + std::to_string(c.agentxTimeout) + "\n";
  if (!c.listen.empty()) conf += "agentaddress " + c.listen + "\n";
  // Access is a chain in which each line names the one before: community public maps to local,
  // local belongs to group g, and g gets the view all. A UNIX socket has no source address to
  // match and so needs com2secunix.
  if (c.community && c.role != Role::kSubagent) {
    conf += c.listen.rfind("unix:", 0) == 0 ? "com2secunix local default public\n" : "com2sec local 127.0.0.1 public\n";
    conf += "group g v2c local\nview all included .1\n";
    conf += std::string("access g \"\" any noauth exact all ") + (c.readOnly ? "none" : "all") + " none\n";
  }
  if (!c.trapSink.empty()) conf += "trap2sink " + c.trapSink + " public\n";
  conf += c.extra;
  ::mkdir(c.dir.c_str(), 0700);
  ::mkdir(File("-state").c_str(), 0700);
  std::ofstream(File(".conf"), std::ios::trunc) << conf;
}

Snmpd::~Snmpd() { Stop(); }

bool Snmpd::Start(int waitMs) {
  if (pid_ > 0) return false;
  std::vector<std::string> argv = config_.wrapper;
  // With -f snmpd stays in the foreground, so pid_ remains the process to signal and wait for.
  // When a wrapper is set, pid_ is the wrapper's process, and its first word must be a path, as
  // posix_spawn does not search PATH.
  argv.insert(argv.end(), {"/usr/sbin/snmpd", "-f", "-Lf", File(".log"), "-C", "-c", File(".conf")});
  if (config_.role == SnmpdConfig::Role::kSubagent) argv.push_back("-X");
  if (!config_.modules.empty()) argv.insert(argv.end(), {"-I", config_.modules});
  // Three layers: these private defaults, the caller's env over them, and StartProgram lays the
  // result over the inherited environment.
  std::vector<std::string> env = MergeSettings(
      {"SNMP_PERSISTENT_DIR=" + File("-state"), "SNMPCONFPATH=" + config_.dir, "MIBS=", "MIBDIRS=" + config_.dir},
      config_.env);
  bool master = config_.role == SnmpdConfig::Role::kMaster;
  // The wait below takes the socket's existence as a sign of readiness, so an old one would pass
  // too early.
  if (master) ::unlink(config_.agentx.c_str());  // a socket left by an instance that was killed
  // snmpd starts its log afresh; removed first, no line of an earlier run is taken for this one's.
  ::unlink(File(".log").c_str());
  pid_ = StartProgram(argv, env, File(".out"));
  if (pid_ <= 0 || waitMs == 0) return pid_ > 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    struct stat st;
    if ((!master || ::stat(config_.agentx.c_str(), &st) == 0) &&
        Log().find("NET-SNMP version") != std::string::npos)
      return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been reaped and its number may be reused, so Stop and Signal must no
      // longer use it.
      pid_ = -1;
      return false;
    }
    // On a timeout the process is left running and pid_ stays set; a further Start returns false
    // until Stop has been called.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Snmpd::Stop(int graceMs) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGCONT);
  int status = StopProgram(pid_, graceMs);
  pid_ = -1;
  return status;
}

bool Snmpd::Restart(int waitMs) {
  Stop();
  return Start(waitMs);
}

void Snmpd::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string Snmpd::Log() const { return ReadText(File(".log")); }

}  // namespace testbed
