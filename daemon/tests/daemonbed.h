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
#include <map>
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
#include "snmpmaster.h"

namespace daemon_test {

// The daemon's syslog line once every module has started.
constexpr const char* kReady = "---- wqsd done with initialize...\n";

// The default host description as a bed lays it out: with an older
// controller unless newest (before BedOptions::change).
testbed::HostDesc BedDesc(bool newest = false);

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
  // Lays a changed description out under the root; throws when it cannot.
  void Apply(const testbed::HostDesc& desc);
  // How many times the emulated host ran exactly this command line.
  int CountCommand(const std::string& command);

  // Stops snmpd and starts it afresh (a master restart: every sub-agent
  // session ends); throws when it does not come back.
  void RestartSnmpd();
  // What snmpd logged so far.
  std::string SnmpdLog() const;

  // Starts wqsdv; false when it could not be started.
  bool StartDaemon();
  // Exit status of the daemon, -1 when it did not end within realMs.
  int WaitExit(int realMs);
  void Signal(int sig);
  pid_t DaemonPid() const { return daemon_; }
  // A signal to snmpd (SIGSTOP: a master that reads nothing more).
  void SignalMaster(int sig);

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
  std::unique_ptr<testbed::Snmpd> snmpd_;
  pid_t trapd_ = -1, daemon_ = -1;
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

inline bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The answer lines of a manager's output, value by OID.
inline std::map<std::string, std::string> ByOid(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find(" = ");
    if (line.rfind(".1.", 0) == 0 && eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return m;
}

// How many of the OIDs start with prefix.
inline size_t Count(const std::map<std::string, std::string>& byOid, const std::string& prefix) {
  size_t n = 0;
  for (const auto& [k, v] : byOid) n += k.rfind(prefix, 0) == 0;
  return n;
}

// A GET of every instance of a walk, 40 a request: the answers by OID.
std::map<std::string, std::string> GetEach(const DaemonBed& bed, const std::map<std::string, std::string>& walk);

// The lines of snmptrapd's log (one trap a line, varbinds TAB separated)
// that carry this trap.
inline std::vector<std::string> TrapLines(const std::string& log, const std::string& trapOid) {
  std::vector<std::string> out;
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    std::string line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.find("OID: " + trapOid + "\t") != std::string::npos) out.push_back(line);
    at = nl == std::string::npos ? log.size() : nl + 1;
  }
  return out;
}

}  // namespace daemon_test
