/*
 * Builds the bed in dependency order: the laid-out host description, the syslog socket with its
 * reader thread, the emulated controller and then, if SNMP is wanted, snmptrapd before the snmpd
 * that sends traps to it. Construction leaves the daemon out; StartDaemon launches it against the
 * same root. Its syslog lines come in through the reader thread, which fills log_ under logLock_
 * while tests poll copies of it. Manager answers, traps and the daemon's own output pass through
 * files in the root's .snmp directory. Teardown ends the processes first and the reader thread
 * last.
 */
#include "daemonbed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "hostdesc.h"
#include "progrun.h"

namespace daemon_test {
namespace {

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Polls until the path exists. For a UNIX socket the file appears when its owner binds it, so this
// shows how far a started program has come.
bool WaitPath(const std::string& path, int ms) {
  return Eventually([&] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }, ms);
}

}  // namespace

testbed::HostDesc BedDesc(bool newest) {
  testbed::HostDesc desc;
  std::string error;
  if (!desc.Load(testbed::DefaultHostDescPath(), &error)) throw std::runtime_error(error);
  if (!newest) testbed::UseOlderController(desc);
  return desc;
}

DaemonBed::DaemonBed(BedOptions options) : clockScale_(options.clockScale) {
  testbed::HostDesc desc = BedDesc(options.newest);
  // The change runs before Apply, so the root never holds the unchanged description.
  if (options.change) options.change(desc);
  Apply(desc);

  // Syslog receiver at the root's /dev/log.
  std::string logPath = root_("/dev/log");
  ::mkdir(root_("/dev").c_str(), 0755);
  ::unlink(logPath.c_str());
  // A datagram socket keeps message boundaries: one recv gives one syslog message.
  logFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, logPath.c_str(), sizeof sa.sun_path - 1);
  if (logFd_ < 0 || ::bind(logFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::pipe2(stopPipe_, O_CLOEXEC))
    throw std::runtime_error("cannot listen at " + logPath);
  // Started only once the socket is bound and the pipe exists, because the loop polls both from
  // its first pass.
  logThread_ = std::thread([this] { SyslogLoop(); });

  kep_ = std::make_unique<testbed::EmuKep>(root_.Path(), options.kep);
  kep_->Start();

  dir_ = root_.Path() + "/.snmp";
  for (const char* d : {"", "/trapstate", "/daemonstate"}) ::mkdir((dir_ + d).c_str(), 0700);
  ::mkdir(root_("/opt/wqsdv/sockets").c_str(), 0755);
  ::mkdir(root_("/opt/wqsdv/sockets/agentx").c_str(), 0755);
  // Without SNMP, snmpd_ stays null and trapd_ stays -1; SnmpdLog, SignalMaster and the destructor
  // test for that.
  if (!options.snmp) return;
  WriteText(dir_ + "/snmptrapd.conf", "disableAuthorization yes\n");
  trapd_ = testbed::StartProgram({"/usr/sbin/snmptrapd", "-f", "-Lf", dir_ + "/trapd.log", "-C", "-c",
                                  dir_ + "/snmptrapd.conf", "-On", "unix:" + dir_ + "/trapd.sock"},
                                 {"SNMP_PERSISTENT_DIR=" + dir_ + "/trapstate", "MIBS=", "MIBDIRS=" + dir_}, "/dev/null");
  if (!WaitPath(dir_ + "/trapd.sock", 5000)) throw std::runtime_error("snmptrapd did not start");
  // snmpd drops a sub-agent that misses its time-out (1 s by default); a
  // loaded test machine runs the commands slowly.
  testbed::SnmpdConfig master = testbed::MasterConfig(
      dir_, AgentXPath(), "-smux,hrSWRunTable,hrSWInstalledTable,hr_system,interfaces,ifTable,ipAddressTable,ip,entity",
      30);
  // The sink is the socket waited for above, so snmptrapd is already there when snmpd starts.
  master.trapSink = "unix:" + dir_ + "/trapd.sock";
  snmpd_ = std::make_unique<testbed::Snmpd>(master);
  if (!snmpd_->Start()) throw std::runtime_error("snmpd did not start; see " + dir_);
}

void DaemonBed::RestartSnmpd() {
  if (!snmpd_ || !snmpd_->Restart()) throw std::runtime_error("snmpd did not start; see " + dir_);
}

std::string DaemonBed::SnmpdLog() const { return snmpd_ ? snmpd_->Log() : ""; }

DaemonBed::~DaemonBed() {
  auto kill = [](pid_t* p) {
    if (*p <= 0) return;
    ::kill(*p, SIGKILL);
    ::waitpid(*p, nullptr, 0);
    *p = -1;
  };
  // The daemon goes before the master and the controller it talks to. The helper also reaps each
  // child, so no zombie outlives the bed, and skips one that was never started or has already been
  // waited for.
  kill(&daemon_);
  snmpd_.reset();
  kill(&trapd_);
  kep_.reset();
  // The reader polls without a time-out, so this byte is what wakes it. The join must come before
  // the closes, or the thread could poll descriptors that are already closed.
  if (stopPipe_[1] >= 0) (void)::write(stopPipe_[1], "x", 1);
  if (logThread_.joinable()) logThread_.join();
  for (int fd : {logFd_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::string DaemonBed::AgentXPath() const { return root_("/opt/wqsdv/sockets/agentx/bmc"); }

void DaemonBed::Apply(const testbed::HostDesc& desc) {
  std::string error;
  if (!testbed::ApplyHostDesc(desc, root_.Path(), &error)) throw std::runtime_error(error);
}

int DaemonBed::CountCommand(const std::string& command) {
  int n = 0;
  for (const auto& c : root_.Commands()) n += c == command;
  return n;
}

void DaemonBed::SyslogLoop() {
  char buf[8192];
  for (;;) {
    struct pollfd p[2] = {{logFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The stop pipe is looked at before the socket, so messages still queued at teardown are
    // dropped.
    if (p[1].revents) return;
    ssize_t n = ::recv(logFd_, buf, sizeof buf, 0);
    if (n <= 0) continue;
    std::string line(buf, size_t(n));
    // Cuts the syslog header: "<30>Jan  1 00:00:00 wqsdv[412]: ready\n" is stored as "ready\n". A
    // message without the marker is stored whole.
    size_t at = line.find("]: ");
    std::lock_guard<std::mutex> g(logLock_);
    log_.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
}

bool DaemonBed::StartDaemon() {
  std::string prog = testbed::BinaryDir() + "/daemon/wqsdv";
  daemon_ = testbed::StartProgram({prog},
                                  {"WQSDV_HOST_ROOT=" + root_.Path(), "WQSDV_CLOCK_SCALE=" + std::to_string(clockScale_),
                                   "SNMP_PERSISTENT_DIR=" + dir_ + "/daemonstate",
                                   "SNMPCONFPATH=" + dir_ + "/daemonstate", "ASAN_OPTIONS=detect_leaks=0"},
                                  dir_ + "/wqsdv.out");
  // Forgets the status of an earlier run, so WaitExit cannot report it for this one.
  daemonStatus_ = -1;
  return daemon_ > 0;
}

int DaemonBed::WaitExit(int realMs) {
  // A child can be reaped only once, so later calls return the status remembered from the first.
  if (daemon_ <= 0) return daemonStatus_;
  int status = 0;
  bool done = Eventually([&] { return ::waitpid(daemon_, &status, WNOHANG) == daemon_; }, realMs);
  if (!done) return -1;
  daemon_ = -1;
  // A normal exit gives its own status, death by a signal gives 128 plus its number as in a shell:
  // SIGKILL (9) becomes 137.
  daemonStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return daemonStatus_;
}

void DaemonBed::Signal(int sig) {
  // The guard matters because kill() with pid -1 would signal every process the user may reach.
  if (daemon_ > 0) ::kill(daemon_, sig);
}

void DaemonBed::SignalMaster(int sig) {
  if (snmpd_) snmpd_->Signal(sig);
}

std::vector<std::string> DaemonBed::Log() const {
  std::lock_guard<std::mutex> g(logLock_);
  return log_;
}

bool DaemonBed::HasLine(const std::string& text) const { return CountLine(text) > 0; }

int DaemonBed::CountLine(const std::string& text) const {
  auto l = Log();
  // Compares whole messages, so the text must carry its newline, as kReady does.
  return int(std::count(l.begin(), l.end(), text));
}

bool DaemonBed::WaitLine(const std::string& text, int realMs) const {
  return Eventually([&] { return HasLine(text); }, realMs);
}

// Expects the tool's name first. The options and the master's socket go in right behind it, so
// {"snmpget", ".1.3"} ends with the socket followed by ".1.3".
std::vector<std::string> DaemonBed::ManagerArgs(std::vector<std::string> argv) const {
  // Longer than snmpd's wait for the sub-agent, so a slow answer still comes.
  argv.insert(argv.begin() + 1, {"-v2c", "-c", "public", "-On", "-m", "", "-t", "60", "-r", "0",
                                 "unix:" + dir_ + "/snmpd.sock"});
  argv[0] = "/usr/bin/" + argv[0];
  return argv;
}

testbed::ProgramRun DaemonBed::ManagerRun(std::vector<std::string> argv) const {
  return testbed::RunProgram(ManagerArgs(std::move(argv)), "", {"MIBS=", "MIBDIRS=" + dir_});
}

std::string DaemonBed::Manager(std::vector<std::string> argv) const {
  argv = ManagerArgs(std::move(argv));
  std::string out = dir_ + "/manager.out";
  ::unlink(out.c_str());
  pid_t pid = testbed::StartProgram(argv, {"MIBS=", "MIBDIRS=" + dir_}, out);
  // The output file is complete only after the tool has ended, so it is reaped before the read.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return testbed::ReadText(out);
}

std::string DaemonBed::Output() const { return testbed::ReadText(dir_ + "/wqsdv.out"); }

std::string DaemonBed::Traps() const { return testbed::ReadText(dir_ + "/trapd.log"); }

// The TAB after the OID keeps a trap ending in .1 from also counting one ending in .12.
int DaemonBed::CountTraps(const std::string& trapOid) const { return int(Count(Traps(), "OID: " + trapOid + "\t")); }

std::map<std::string, std::string> GetEach(const DaemonBed& bed, const std::map<std::string, std::string>& walk) {
  std::vector<std::string> oids;
  for (const auto& [k, v] : walk) oids.push_back(k);
  std::map<std::string, std::string> got;
  // 95 instances become requests of 40, 40 and 15. An OID without an answer line is simply absent
  // from the result.
  for (size_t at = 0; at < oids.size(); at += 40) {
    std::vector<std::string> argv = {"snmpget"};
    for (size_t i = at; i < oids.size() && i < at + 40; ++i) argv.push_back(oids[i]);
    got.merge(ByOid(bed.Manager(argv)));
  }
  return got;
}

}  // namespace daemon_test
