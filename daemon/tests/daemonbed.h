// Test bed for the daemon as a program: an emulated host root (the default
// host description, with an older or the newest controller), the emulated
// controller in this process, Debian's snmpd as AgentX master and snmptrapd
// (private configuration, state and UNIX sockets under the root, SMUX and
// the master's own conflicting modules off), a syslog receiver at the root's
// "/dev/log", and wqsdv started as a child.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emukep.h"
#include "hostbed.h"
#include "hostdesc.h"
#include "progrun.h"

namespace daemon_test {

struct BedOptions {
  bool newest = false;        // the controller's PCI ids name the newest generation
  bool snmp = true;           // start snmpd and snmptrapd
  int clockScale = 100;       // the daemon's WQSDV_CLOCK_SCALE
  testbed::EmuKepConfig kep;  // generation 6, no channel security by default
  std::function<void(testbed::HostDesc&)> change;  // the default description changed first
  BedOptions() {
    kep.generation = 6;
    kep.security = 0;
  }
};

class DaemonBed {
 public:
  explicit DaemonBed(BedOptions options = {});
  ~DaemonBed();

  testbed::HostRoot& Root() { return root_; }
  testbed::EmuKep& Kep() { return *kep_; }
  std::string AgentXPath() const;

  // Starts wqsdv; false when it could not be started.
  bool StartDaemon();
  // Exit status of the daemon, -1 when it did not end within realMs.
  int WaitExit(int realMs);
  void Signal(int sig);

  // Syslog lines of the daemon (message text after "wqsdv[pid]: ").
  std::vector<std::string> Log() const;
  bool HasLine(const std::string& text) const;
  int CountLine(const std::string& text) const;
  bool WaitLine(const std::string& text, int realMs) const;

  // A manager tool ("snmpget", "snmpwalk") against the master; its output.
  std::string Manager(std::vector<std::string> argv) const;
  // The same with its standard output, standard error and exit status apart.
  testbed::ProgramRun ManagerRun(std::vector<std::string> argv) const;
  std::string Traps() const;
  // What the daemon wrote on standard output and error.
  std::string Output() const;
  int CountTraps(const std::string& trapOid) const;

 private:
  void SyslogLoop();
  std::vector<std::string> ManagerArgs(std::vector<std::string> argv) const;

  testbed::HostRoot root_;
  std::unique_ptr<testbed::EmuKep> kep_;
  std::string dir_;
  pid_t snmpd_ = -1, trapd_ = -1, daemon_ = -1;
  int clockScale_ = 100;
  int daemonStatus_ = -1;
  int logFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread logThread_;
  mutable std::mutex logLock_;
  std::vector<std::string> log_;
};

// Waits until cond() holds or realMs pass.
template <class F>
bool Eventually(F cond, int realMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The objects of a manager's numeric walk output: lines that start with a name.
inline size_t WalkObjects(const std::string& walk) {
  size_t n = 0;
  for (size_t at = 0; at < walk.size();) {
    if (walk[at] == '.') ++n;
    size_t nl = walk.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

// The manager's answer lines of its output (the bed also collects the tool's warnings).
inline std::string Answer(const std::string& out) {
  std::string lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(".1.", 0) == 0) lines += l + "\n";
  return lines;
}

// How many times what stands in text.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace daemon_test
