// rvldvrev (and, for the whole road, rvldv and wqsdv, on an older and on the
// newest controller) as programs against the emulated host and controller, sending traps to Debian's snmptrapd on
// port 162 of the loopback address. The test program runs in a network
// namespace of its own, so port 162 clashes with nothing on the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <set>
#include <thread>

#include "../../snmpobj/tests/peers.h"
#include "token/appsecret.h"
#include "emuaccounts.h"
#include "emukep.h"
#include "emuproxy.h"
#include "emuredfish.h"
#include "emuws.h"
#include "fwdlogin.h"
#include "kepchannel.h"
#include "swtpm.h"
#include "redfish/vnic.h"
#include "redfish/vnicaccounts.h"
#include "wqsglue.h"
#include "hostbed.h"
#include "hostdesc.h"
#include "progrun.h"
#include "proxy_helpers.h"
#include "snmpmaster.h"

namespace {

const std::string kOlderPci =
    "0000:01:00.0\n   Address: 0000:01:00.0\n   Vendor Name: Zev\n   Vendor ID: 0x103C\n   Device ID: 0x3306\n"
    "   SubVendor ID: 0x1590\n   SubDevice ID: 0x00E4\n"
    "0000:01:00.2\n   Address: 0000:01:00.2\n   Vendor Name: Zev\n   Vendor ID: 0x103C\n   Device ID: 0x3307\n"
    "   SubVendor ID: 0x1590\n   SubDevice ID: 0x00E4\n";

std::string g_private;  // why the namespace could not be made ("" when it was)

// A network namespace of the test program's own, its loopback up.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { g_private = testbed::EnterPrivateNetwork(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// The emulated host's syslog socket ("/dev/log" under the root), drained
// all the time: a datagram socket holds only a few lines.
struct SyslogReceiver {
  int fd = -1;
  std::mutex m;
  std::vector<std::string> lines;
  std::thread reader;
  std::atomic<bool> stop{false};
  explicit SyslogReceiver(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    reader = std::thread([this] {
      char buf[2048];
      while (!stop) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> g(m);
        lines.emplace_back(buf, size_t(n));
      }
    });
  }
  ~SyslogReceiver() {
    stop = true;
    reader.join();
    close(fd);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    int c = 0;
    for (auto& l : lines) c += l.find(text) != std::string::npos;
    return c;
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(m);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }
};

// Processes this test started (directly or through the daemon) that still
// run against its host root: found by their environment, ended by pid. Only
// processes in the test's network namespace are read (every one it starts
// is), as reading the environment of each process on a busy machine takes
// long.
void KillLeftovers(const std::string& rootPath) {
  char ownNet[64] = {};
  (void)!readlink("/proc/self/ns/net", ownNet, sizeof ownNet - 1);
  for (int round = 0; round < 100; ++round) {
    bool any = false;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      char net[64] = {};
      if (readlink((e.path() / "ns/net").c_str(), net, sizeof net - 1) > 0 && std::strcmp(net, ownNet) != 0) continue;
      std::ifstream env(e.path() / "environ", std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      if (all.find(std::string("WQSDV_HOST_ROOT=") + rootPath + '\0') == std::string::npos) continue;
      pid_t pid = pid_t(std::stol(name));
      if (pid == getpid()) continue;
      any = true;
      kill(pid, round < 50 ? SIGTERM : SIGKILL);
    }
    if (!any) return;
    usleep(20000);
  }
}

struct ReverseRoad {
  testbed::HostRoot root;
  SyslogReceiver syslog{root("/dev/log")};
  std::unique_ptr<testbed::EmuKep> kep;
  std::unique_ptr<testbed::EmuProxy> svc;
  sessiontest::TempDir dir;
  std::unique_ptr<sessiontest::Process> trapd, daemon, kepProgram;

  // kepProgram: the emulated controller runs as its program (no kep, no svc
  // in the test), refusing that many opens after a reset.
  explicit ReverseRoad(int helloAnswers = 2, const std::string& agentxMaster = "", int programResetRefusals = -1) {
    testbed::HostDesc desc;
    std::string err;
    EXPECT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
    EXPECT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &err)) << err;
    root.SetCommandOutput("esxcli", "hardware pci list", kOlderPci);
    root.SetCommandOutput("localcli", "network ip interface ipv4 get",
                          "Name  IPv4 Address  IPv4 Netmask  IPv4 Broadcast   Address Type  Gateway  DHCP DNS\n"
                          "----  ------------  ------------  ---------------  ------------  -------  --------\n"
                          "vmk0  127.0.0.5     255.0.0.0     127.255.255.255  STATIC        0.0.0.0  false\n");
    root.WriteFile("/etc/vmware/snmp.xml",
                   "<config><snmpSettings><enable>true</enable>\n"
                   "<targets>127.0.0.1@162 public</targets>\n</snmpSettings></config>\n");
    if (programResetRefusals >= 0) {
      root.WriteFile("/.emuhost/kep.conf", "generation = 6\nsecurity = off\nredfish = off\nproxy_reverse_hellos = " +
                                               std::to_string(helloAnswers) + "\nreset_refusals = " +
                                               std::to_string(programResetRefusals) + "\n");
      root.WriteFile("/.emuhost/kep-nvram", "JTHVM6=01\n");
      kepProgram = std::make_unique<sessiontest::Process>(
          std::vector<std::string>{std::string(WQSDV_BINARY_DIR) + "/testbed/emukep/emukep", "--root", root.Path(),
                                   "--config", root("/.emuhost/kep.conf")},
          std::vector<std::string>{}, dir.file("emukep.out"));
      EXPECT_TRUE(sessiontest::WaitForText(dir, "emukep.out", "channel devices under")) << dir.read("emukep.out");
    } else {
      testbed::EmuKepConfig c;
      c.generation = 6;
      c.security = 0;
      kep = std::make_unique<testbed::EmuKep>(root.Path(), c);
      kep->Start();
      kep->SetNvram("JTHVM6", {1});
      testbed::EmuProxyConfig pc;
      pc.reverseHelloAnswers = helloAnswers;
      pc.agentxMaster = agentxMaster;
      svc = std::make_unique<testbed::EmuProxy>(*kep, pc);
    }
    dir.write("snmptrapd.conf", "disableAuthorization yes\n");
    trapd = std::make_unique<sessiontest::Process>(
        std::vector<std::string>{"/usr/sbin/snmptrapd", "-f", "-n", "-Lf", dir.file("traps.log"), "-C", "-c",
                                 dir.file("snmptrapd.conf"), "-m", "", "-On", "-F",
                                 "TRAP|%N|%a|%w|%q|%T|%V~%v|END\n", "udp:127.0.0.1:162"},
        sessiontest::SnmpEnv(dir), dir.file("trapd.out"));
    EXPECT_TRUE(sessiontest::WaitForText(dir, "traps.log", "NET-SNMP version"));
  }
  std::vector<std::string> Env() const {
    return {"WQSDV_HOST_ROOT=" + root.Path(), "WQSDV_CLOCK_SCALE=100", "SNMP_PERSISTENT_DIR=" + dir.file("persist"),
            "SNMPCONFPATH=" + dir.path, "MIBS=", "MIBDIRS=" + dir.path};
  }
  void StartDaemon() {
    daemon = std::make_unique<sessiontest::Process>(
        std::vector<std::string>{std::string(WQSDV_BINARY_DIR) + "/proxy/rvldvrev"}, Env(), dir.file("daemon.out"));
  }
  int WaitDaemon(int ms = 10000) {
    int st = 0;
    for (int w = 0; w < ms; w += 10) {
      if (waitpid(daemon->pid, &st, WNOHANG) == daemon->pid) {
        daemon->pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    return -1;
  }
  bool WaitTrap(const std::string& text, int ms = 5000) { return sessiontest::WaitForText(dir, "traps.log", text, ms); }
  ~ReverseRoad() {
    // The listener child runs in a session of its own: stop it through its flag.
    root.WriteFile("/opt/wqsdv/tmp/rvlrevwqsstop.text", "");
    root.WriteFile("/opt/wqsdv/tmp/rvlrevbmcstop.text", "");
    if (daemon && daemon->pid > 0) WaitDaemon(3000);
    KillLeftovers(root.Path());
    svc.reset();
    kep.reset();
  }
};


#define NEED_PRIVATE_MACHINE() \
  if (!g_private.empty()) GTEST_SKIP() << g_private

// The controller's own snmpd: AgentX master on snmp/master.sock, managers on
// snmp/snmpd.sock; returned once it is up.
std::unique_ptr<testbed::Snmpd> ControllerSnmpd(sessiontest::TempDir& snmp) {
  // agentXTimeout: snmpd drops a sub-agent that misses it (1 s by default),
  // and the whole road runs slowly on a loaded machine.
  auto p = std::make_unique<testbed::Snmpd>(
      testbed::MasterConfig(snmp.path, snmp.file("master.sock"), "agentx,snmpv3mibs,vacm_conf,vacm_vars", 30));
  p->Start();
  return p;
}

// A manager's request (snmpwalk, snmpget) against the controller's snmpd: its output.
std::string ManagerTool(sessiontest::TempDir& snmp, const char* program, const char* oid) {
  std::string out = snmp.file("tool.out");
  unlink(out.c_str());
  // Longer than snmpd's wait for the sub-agent, so a slow answer still comes.
  sessiontest::RunTool({std::string("/usr/bin/") + program, "-v2c", "-c", "public", "-On", "-m", "", "-t", "60", "-r",
                        "0", "unix:" + snmp.file("snmpd.sock"), oid},
                       sessiontest::SnmpEnv(snmp), out);
  return snmp.read("tool.out");
}

// The environment of a program on the newest controller's road: the host
// root at 100 times the clock, the controller's service on the loopback
// port, and the AgentX library's files in dir.
std::vector<std::string> VnicProgramEnv(const testbed::HostRoot& root, const sessiontest::TempDir& dir, int port) {
  return {"WQSDV_HOST_ROOT=" + root.Path(), "WQSDV_CLOCK_SCALE=100",
          "WQSDV_VNIC_SERVICE_ADDRESS=127.0.0.1", "WQSDV_VNIC_SERVICE_PORT=" + std::to_string(port),
          "WQSDV_VNIC_HOST_ADDRESS=127.0.0.1", "SNMP_PERSISTENT_DIR=" + dir.file("persist"),
          "SNMPCONFPATH=" + dir.path, "MIBS=", "MIBDIRS=" + dir.path};
}

// The application account and its stored token, as the tool's "appaccount
// create" leaves them.
void StoreAppToken() {
  String secret;
  ASSERT_EQ(VNIC::GetApplicationSecret(secret), 0);
  ASSERT_EQ(VNIC::GenerateAndSaveAppToken(String(kWqsHostAppId), String(proxy::kAppName), secret,
                                          String("Administrator"), String("emu-Passw0rd")),
            0);
}

// CPU time (user and system, in seconds) a process has used, from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  if (f.size() < 13) return -1;
  return double(std::stoll(f[11]) + std::stoll(f[12])) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

// Both roads: the controller's Notify-PDUs and the management daemon's trap
// copies (coalesced and split in the stream) arrive at snmptrapd as version-1
// traps; a controller reset trap makes the daemon reconnect.
TEST(ReverseProgram, TrapsFromBothRoadsAndAReconnectAfterTheResetTrap) {
  NEED_PRIVATE_MACHINE();
  ReverseRoad road;
  road.StartDaemon();
  ASSERT_TRUE(road.svc->WaitFor([](const testbed::EmuProxy& p) { return p.Connects() >= 1; }, 10000))
      << road.dir.read("daemon.out") << road.syslog.Text() << [&] {
           std::string c;
           for (auto& l : road.root.Commands()) c += l + "\n";
           return c + "opens " + std::to_string(road.kep->Counters().opens) + " requests " +
                  std::to_string(road.kep->Counters().requests) + " hellos " + std::to_string(road.svc->Hellos());
         }();
  EXPECT_EQ(road.svc->Hellos(), 1) << "two answers, one Hello";
  int dev = road.svc->ReverseDevice();

  road.svc->SendNotify(dev, testbed::EmuNotifyPdu(500, "1.3.6.1.4.1.232.0.11003",
                                                  {{"1.3.6.1.4.1.232.11.2.1.0", "controller event"}}));
  EXPECT_TRUE(road.WaitTrap("TRAP|.1.3.6.1.4.1.232|127.0.0.5|6|.11003|500|.1.3.6.1.4.1.232.11.2.1.0 = STRING: "
                            "\"controller event\"|END"))
      << road.dir.read("traps.log");

  // The management daemon's side: connect while the running flag exists.
  for (int i = 0; i < 500 && access(road.root("/opt/wqsdv/tmp/rvlrevrunning.text").c_str(), F_OK) != 0; ++i)
    usleep(10000);
  int s = proxytest::ConnectUnix(road.root("/opt/wqsdv/sockets/agentx/rvld"));
  ASSERT_GE(s, 0);
  auto a = testbed::EmuNotifyPdu(601, "1.3.6.1.4.1.232.0.1001", {{"1.3.6.1.4.1.232.1.1.0", "first"}});
  auto b = testbed::EmuNotifyPdu(602, "1.3.6.1.4.1.232.0.1002", {{"1.3.6.1.4.1.232.1.2.0", "second"}});
  auto c = testbed::EmuNotifyPdu(603, "1.3.6.1.4.1.232.0.1003", {{"1.3.6.1.4.1.232.1.3.0", "third"}});
  std::vector<uint8_t> ab(a);
  ab.insert(ab.end(), b.begin(), b.end());
  send(s, ab.data(), ab.size(), 0);
  send(s, c.data(), 10, 0);
  usleep(50000);
  send(s, c.data() + 10, c.size() - 10, 0);
  for (const char* t : {"|.1001|601|", "|.1002|602|", "|.1003|603|"}) EXPECT_TRUE(road.WaitTrap(t)) << t;
  close(s);
  // The hang-up is seen: the running flag goes while the listener pauses.
  std::string flag = road.root("/opt/wqsdv/tmp/rvlrevrunning.text");
  for (int i = 0; i < 300 && access(flag.c_str(), F_OK) == 0; ++i) usleep(10000);
  EXPECT_NE(access(flag.c_str(), F_OK), 0);

  road.svc->SendNotify(dev, testbed::EmuNotifyPdu(7, "1.3.6.1.4.1.232.0.6061", {}));
  EXPECT_TRUE(road.svc->WaitFor([](const testbed::EmuProxy& p) { return p.Byes() >= 1 && p.Connects() >= 2; }, 10000));
  EXPECT_TRUE(road.WaitTrap("|.6061|7|"));

  // Log text reaches syslog and is acknowledged.
  dev = road.svc->ReverseDevice();
  road.svc->SendLog(dev, "Power supply 2 lost input");
  EXPECT_TRUE(road.svc->WaitFor([](const testbed::EmuProxy& p) {
    for (auto& a : p.Acks())
      if (a.command == 0x8095) return true;
    return false;
  }));
  for (int i = 0; i < 200 && road.syslog.Count("Power supply 2 lost input") == 0; ++i) usleep(10000);
  EXPECT_EQ(road.syslog.Count("<25>"), 1) << "at LOG_ALERT, facility daemon";
  EXPECT_EQ(road.syslog.Count("Power supply 2 lost input"), 1) << road.syslog.Text();

  // The BMC stop flag ends the daemon with status 1 after its Bye.
  int byes = road.svc->Byes();
  road.root.WriteFile("/opt/wqsdv/tmp/rvlrevbmcstop.text", "");
  EXPECT_EQ(road.WaitDaemon(), 1);
  EXPECT_EQ(road.svc->Byes(), byes + 1);
}

// The listener child (in a session of its own) ends with the daemon, by a
// signal the daemon takes or one it cannot, and takes its running flag
// with it so that the management daemon stops connecting.
TEST(ReverseProgram, ListenerChildEndsWithTheDaemon) {
  NEED_PRIVATE_MACHINE();
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    ReverseRoad road;
    road.StartDaemon();
    std::string flag = road.root("/opt/wqsdv/tmp/rvlrevrunning.text");
    ASSERT_TRUE(road.svc->WaitFor([&](const testbed::EmuProxy& p) {
      return p.Connects() >= 1 && access(flag.c_str(), F_OK) == 0;
    }, 10000)) << road.syslog.Text();
    pid_t daemon = road.daemon->pid, listener = -1;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream st(e.path() / "stat");
      std::string line;
      if (!std::getline(st, line) || line.rfind(')') == std::string::npos) continue;
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == daemon) listener = pid_t(std::stol(e.path().filename()));
    }
    ASSERT_GT(listener, 0);
    int pidfd = int(syscall(SYS_pidfd_open, listener, 0));
    ASSERT_GE(pidfd, 0);
    kill(daemon, sig);
    EXPECT_EQ(road.WaitDaemon(), 128 + sig);
    pollfd pf{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 5000), 1) << "the listener is still running";
    close(pidfd);
    EXPECT_NE(access(flag.c_str(), F_OK), 0) << "the running flag is left behind";
  }
}

// The controller resets in the middle of a run (the emulated controller's
// SIGUSR2, then 3 opens refused): rvldvrev takes the hang-up, says Bye and
// opens a new channel with the reverse Hello series again, idle while it
// waits; the controller's trap sent after the reset reaches snmptrapd.
TEST(ReverseProgram, ControllerResetMidRunReconnectsWithoutSpinning) {
  NEED_PRIVATE_MACHINE();
  ReverseRoad road(2, "", 3);
  ASSERT_TRUE(road.kepProgram && road.kepProgram->pid > 0);
  pid_t emu = road.kepProgram->pid;
  road.StartDaemon();
  const std::string connected = "[rvld]: BMC Reverse Proxy Connected.";
  auto waitCount = [&](const std::function<int()>& count, int n, int ms) {
    for (int w = 0; w < ms && count() < n; w += 10) usleep(10000);
    return count() >= n;
  };
  auto traps = [&] {
    std::string log = road.dir.read("traps.log");
    int n = 0;
    for (size_t at = log.find("fan 2 degraded"); at != std::string::npos; at = log.find("fan 2 degraded", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(waitCount([&] { return road.syslog.Count(connected); }, 1, 10000)) << road.syslog.Text();
  kill(emu, SIGUSR1);
  ASSERT_TRUE(waitCount(traps, 1, 5000)) << road.dir.read("traps.log") << road.dir.read("emukep.out");

  double cpu0 = CpuSeconds(road.daemon->pid);
  auto t0 = std::chrono::steady_clock::now();
  kill(emu, SIGUSR2);
  EXPECT_TRUE(waitCount([&] { return road.syslog.Count(connected); }, 2, 10000))
      << "a new channel after the reset\n" << road.syslog.Text() << road.dir.read("emukep.out");
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1500));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double used = CpuSeconds(road.daemon->pid) - cpu0;
  EXPECT_LT(used, 0.25 * wall) << used << " s of CPU in " << wall << " s across the reset";
  EXPECT_GE(road.syslog.Count("go_bye(): Failed: Writing SNMP_HELLO_BYE"), 1) << "the Bye on the dropped channel";
  EXPECT_NE(road.dir.read("emukep.out").find("controller reset, 3 opens refused"), std::string::npos);

  kill(emu, SIGUSR1);
  EXPECT_TRUE(waitCount(traps, 2, 5000)) << road.dir.read("traps.log") << road.dir.read("emukep.out");
}

// Only root peers may use the reverse trap socket: another is refused at
// once (closed, logged) and its trap goes nowhere; root is served after it.
TEST(ReverseProgram, TrapSocketRefusesPeersThatAreNotRoot) {
  NEED_PRIVATE_MACHINE();
  ReverseRoad road;
  road.StartDaemon();
  for (int i = 0; i < 500 && access(road.root("/opt/wqsdv/tmp/rvlrevrunning.text").c_str(), F_OK) != 0; ++i)
    usleep(10000);
  std::string sock = road.root("/opt/wqsdv/sockets/agentx/rvld");
  auto foreign = testbed::EmuNotifyPdu(701, "1.3.6.1.4.1.232.0.9701", {{"1.3.6.1.4.1.232.1.1.0", "not root"}});
  EXPECT_EQ(proxytest::ConnectAsNobody(sock, foreign), proxytest::NobodyPeer::kClosedUnanswered);
  for (int i = 0; i < 300 && road.syslog.Count("rvlrev: refused a connection") == 0; ++i) usleep(10000);
  EXPECT_EQ(road.syslog.Count("rvlrev: refused a connection on /opt/wqsdv/sockets/agentx/rvld from uid 65534"), 1)
      << road.syslog.Text();
  int s = proxytest::ConnectUnix(sock);
  ASSERT_GE(s, 0);
  auto own = testbed::EmuNotifyPdu(702, "1.3.6.1.4.1.232.0.9702", {{"1.3.6.1.4.1.232.1.1.0", "root"}});
  send(s, own.data(), own.size(), 0);
  EXPECT_TRUE(road.WaitTrap("|.9702|702|")) << road.dir.read("traps.log");
  EXPECT_EQ(road.dir.read("traps.log").find("|.9701|"), std::string::npos) << "the refused peer's trap went nowhere";
  close(s);
}

// Shutdown orders on the controller channel: the host's recorder sees the
// command after the delay; an abort cancels a pending one.
TEST(ReverseProgram, ShutdownOrdersRecordedAndAbortCancels) {
  NEED_PRIVATE_MACHINE();
  ReverseRoad road(1);
  road.StartDaemon();
  ASSERT_TRUE(road.svc->WaitFor([](const testbed::EmuProxy& p) { return p.Connects() >= 1; }, 10000));
  int dev = road.svc->ReverseDevice();
  auto count = [&](const std::string& cmd) {
    int n = 0;
    for (auto& l : road.root.Commands()) n += l.rfind(cmd, 0) == 0;
    return n;
  };
  road.svc->SendShutdown(dev, 40, 1, 600, "firmware update");  // 600 s: 6 s real
  ASSERT_TRUE(road.svc->WaitFor([](const testbed::EmuProxy& p) { return !p.Acks().empty(); }));
  EXPECT_EQ(road.svc->Acks().back().command, 0x8195);
  EXPECT_EQ(road.svc->Acks().back().sequence, 41);
  road.svc->SendShutdown(dev, 50, 2, 0, "operator");
  ASSERT_TRUE(road.svc->WaitFor([](const testbed::EmuProxy& p) { return p.Acks().size() >= 2; }));
  road.svc->SendShutdown(dev, 60, 4, 0, "thermal");
  for (int i = 0; i < 300 && count("poweroff") == 0; ++i) usleep(10000);
  EXPECT_EQ(count("poweroff"), 1);
  usleep(700 * 1000);
  EXPECT_EQ(count("reboot"), 0) << "the aborted reboot never ran";
  road.root.WriteFile("/opt/wqsdv/tmp/rvlrevbmcstop.text", "");
  EXPECT_EQ(road.WaitDaemon(), 1);
}

// Reverse mode off or host SNMP off: the daemon waits for its restart flag
// and exits 1; a server it cannot serve makes it exit 0.
TEST(ReverseProgram, StartChecksAndTheRestartFlag) {
  NEED_PRIVATE_MACHINE();
  {
    ReverseRoad road;
    road.kep->SetNvram("JTHVM6", {0});
    road.StartDaemon();
    usleep(300000);
    road.root.WriteFile("/opt/wqsdv/tmp/rvlrevrestart.text", "");
    EXPECT_EQ(road.WaitDaemon(), 1);
    EXPECT_NE(access(road.root("/opt/wqsdv/tmp/rvlrevrestart.text").c_str(), F_OK), 0) << "the flag is removed";
  }
  {
    ReverseRoad road;
    road.root.WriteFile("/etc/vmware/snmp.xml", "<enable>false</enable>\n");
    road.StartDaemon();
    usleep(300000);
    road.root.WriteFile("/opt/wqsdv/tmp/rvlrevrestart.text", "");
    EXPECT_EQ(road.WaitDaemon(), 1);
  }
  {
    ReverseRoad road;
    unlink(road.root("/vmfs/devices/qvkep-d0ccb0").c_str());
    road.kep->Update([](testbed::EmuKepConfig& c) { c.driverNode = false; });
    road.StartDaemon();
    EXPECT_EQ(road.WaitDaemon(), 0);
  }
}

// The whole road: snmpwalk and snmpget against the controller's snmpd reach
// wqsdv through the emulated controller and rvldv; wqsdv's heartbeat trap,
// copied to rvldvrev, reaches snmptrapd as a version-1 trap.
TEST(ReverseProgram, WholeRoadWalkGetAndTheDaemonsTrapCopy) {
  NEED_PRIVATE_MACHINE();
  sessiontest::TempDir snmp;
  ReverseRoad road(1, snmp.file("master.sock"));
  road.kep->SetNvram("JTHVM8", {60, 0, 0, 0});  // the heartbeat every 60 s (0.6 s here)
  auto snmpd = ControllerSnmpd(snmp);
  road.StartDaemon();
  for (int i = 0; i < 500 && access(road.root("/opt/wqsdv/tmp/rvlrevrunning.text").c_str(), F_OK) != 0; ++i)
    usleep(10000);
  std::string bin = WQSDV_BINARY_DIR;
  sessiontest::Process rvldv({bin + "/proxy/rvldv"}, road.Env(), road.dir.file("rvldv.out"));
  for (int i = 0; i < 500 && access(road.root("/opt/wqsdv/sockets/agentx/bmc").c_str(), F_OK) != 0; ++i) usleep(10000);
  sessiontest::Process wqsdv({bin + "/daemon/wqsdv"}, road.Env(), road.dir.file("wqsdv.out"));
  auto tool = [&](const char* program, const char* oid) { return ManagerTool(snmp, program, oid); };
  std::string walk;
  // Until the whole road is up: wqsdv's start alone takes seconds on a loaded machine.
  for (int i = 0; i < 600 && walk.find(".1.3.6.1.4.1.232.11.2.2.1.0 = STRING") == std::string::npos; ++i) {
    usleep(100000);
    walk = tool("snmpwalk", "1.3.6.1.4.1.232.11.2.2");
  }
  EXPECT_NE(walk.find(".1.3.6.1.4.1.232.11.2.2.1.0 = STRING: \"VMware ESXi\""), std::string::npos)
      << walk << road.syslog.Text();
  EXPECT_NE(tool("snmpget", "1.3.6.1.4.1.232.11.2.2.1.0").find("= STRING: \"VMware ESXi\""), std::string::npos);
  EXPECT_GE(road.svc->Hellos(), 2) << "a forward and a reverse Hello";
  EXPECT_TRUE(road.WaitTrap("TRAP|.1.3.6.1.4.1.232|127.0.0.5|6|.11003|", 30000)) << road.dir.read("traps.log");
}

// rvldv's start-up refusals end it with status 0.
TEST(ForwardProgram, StartRefusalsExitZero) {
  NEED_PRIVATE_MACHINE();
  std::string bin = std::string(WQSDV_BINARY_DIR) + "/proxy/rvldv";
  {
    ReverseRoad road;
    unlink(road.root("/vmfs/devices/qvkep-d0ccb0").c_str());
    testbed::ProgramRun r = testbed::RunProgram({bin}, "", road.Env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(road.syslog.Count("rvld: ERROR: Missing kep driver."), 1);
  }
  {
    ReverseRoad road;
    road.root.WriteFile("/opt/wqsdv/tmp/kepstatus", "Kep5\r\n");  // a generation this suite does not serve
    testbed::ProgramRun r = testbed::RunProgram({bin}, "", road.Env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "rvld:  Server not supported.\n");
  }
}

// The newest controller: snmpwalk and snmpget against the controller's snmpd
// reach wqsdv through the emulated controller's WebSocket endpoint and rvldv,
// which logs in with its stored application token and opens the road with
// the Redfish session token. The endpoint carries the proxy service only for
// a live session.
TEST(ForwardProgram, NewestControllerWalkAndGetOverTheWebSocketRoad) {
  NEED_PRIVATE_MACHINE();
  testbed::HostRoot root;
  SyslogReceiver syslog{root("/dev/log")};
  sessiontest::TempDir dir, snmp;
  testbed::EmuTlsFiles tls = testbed::MakeEmuTlsFiles(root.Path());
  testbed::EmuRedfish redfish;
  testbed::EmuAppAccounts accounts{redfish};
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  desc.Doc()["kep"]["redfish_port"].SetInt(redfish.StartHttps(tls.certFile, tls.keyFile));
  ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &err)) << err;
  testbed::SwTpm tpm(root.Path());
  ASSERT_NO_FATAL_FAILURE(StoreAppToken());
  testbed::EmuKepConfig c;
  c.generation = 7;
  c.security = 0;
  c.driverNode = false;
  testbed::EmuKep kep(root.Path(), c);
  kep.Start();
  auto snmpd = ControllerSnmpd(snmp);
  testbed::EmuProxyConfig pc;
  pc.agentxMaster = snmp.file("master.sock");
  testbed::EmuProxy svc(kep, pc);
  testbed::EmuWsConfig wc;
  wc.sessionCheck = testbed::EmuWsSessionsOf(redfish);
  testbed::EmuWs ws(kep, wc);
  int port = ws.Start(tls.certFile, tls.keyFile);
  ASSERT_GT(port, 0);

  std::vector<std::string> env = VnicProgramEnv(root, dir, port);
  std::string bin = WQSDV_BINARY_DIR;
  {
    sessiontest::Process rvldv({bin + "/proxy/rvldv"}, env, dir.file("rvldv.out"));
    for (int i = 0; i < 1000 && access(root("/opt/wqsdv/sockets/agentx/bmc").c_str(), F_OK) != 0; ++i) usleep(10000);
    auto wqsdv = std::make_unique<sessiontest::Process>(std::vector<std::string>{bin + "/daemon/wqsdv"}, env,
                                                        dir.file("wqsdv.out"));
    auto tool = [&](const char* program, const char* oid) { return ManagerTool(snmp, program, oid); };
    auto walk = [&] {
      std::string w;
      for (int i = 0; i < 600 && w.find(".1.3.6.1.4.1.232.11.2.2.1.0 = STRING") == std::string::npos; ++i) {
        usleep(100000);
        w = tool("snmpwalk", "1.3.6.1.4.1.232.11.2.2");
      }
      return w;
    };
    std::string first = walk();
    EXPECT_NE(first.find(".1.3.6.1.4.1.232.11.2.2.1.0 = STRING: \"VMware ESXi\""), std::string::npos)
        << first << syslog.Text();
    EXPECT_NE(tool("snmpget", "1.3.6.1.4.1.232.11.2.2.1.0").find("= STRING: \"VMware ESXi\""), std::string::npos);
    EXPECT_GE(svc.ForwardDevice(), testbed::kEmuWsDeviceBase) << "the Hello came over the WebSocket road";
    bool live = false;
    for (auto& h : ws.Handshakes()) live = live || (h.hasToken && wc.sessionCheck(h.token));
    EXPECT_TRUE(live) << "rvldv's road carries its Redfish session token";
    EXPECT_EQ(ws.Refused(), 0);
    EXPECT_EQ(syslog.Text().find("X-Auth"), std::string::npos);
    // Packets the controller sends back to back (several in one TLS read)
    // are each taken, none left waiting unseen behind a quiet socket.
    int dev = svc.ForwardDevice();
    for (int i = 0; i < 5; ++i) svc.SendLog(dev, "controller note " + std::to_string(i));
    EXPECT_TRUE(svc.WaitFor([](const testbed::EmuProxy& p) { return p.Acks().size() >= 5; }, 8000))
        << svc.Acks().size() << " acknowledged";
    for (int i = 0; i < 200 && syslog.Count("controller note 4") == 0; ++i) usleep(10000);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(syslog.Count("controller note " + std::to_string(i)), 1) << i;

    // wqsdv comes again: the next connection child logs in afresh and its
    // road carries a session of its own.
    wqsdv.reset();
    wqsdv = std::make_unique<sessiontest::Process>(std::vector<std::string>{bin + "/daemon/wqsdv"}, env,
                                                   dir.file("wqsdv2.out"));
    for (int i = 0; i < 500 && svc.Hellos() < 2; ++i) usleep(10000);
    EXPECT_NE(walk().find(".1.3.6.1.4.1.232.11.2.2.1.0 = STRING: \"VMware ESXi\""), std::string::npos)
        << syslog.Text();
    // (The first child's session is ended once it is replaced and its child
    // is gone: only the latest need be open.)
    std::set<std::string> tokens;
    std::string latest;
    for (auto& h : ws.Handshakes())
      if (h.hasToken) tokens.insert(latest = h.token);
    EXPECT_EQ(tokens.size(), 2u) << "a fresh session for the second child";
    EXPECT_TRUE(wc.sessionCheck(latest)) << "the second child's road carries a live session";
  }
  KillLeftovers(root.Path());

  // Without a session, the endpoint closes the road at the first proxy packet.
  ::setenv("WQSDV_VNIC_SERVICE_ADDRESS", "127.0.0.1", 1);
  ::setenv("WQSDV_VNIC_SERVICE_PORT", std::to_string(port).c_str(), 1);
  ::setenv("WQSDV_VNIC_HOST_ADDRESS", "127.0.0.1", 1);
  set_vnic_controller(true);
  init_vnic_handles();
  const std::vector<uint8_t> hello = proxytest::Packet(12, 1, 0x0093, 1, 0);
  std::string session = redfish.OpenSession("Administrator").token;
  struct Case {
    const char* name;
    const char* token;  // null: no X-Auth-Token header
    bool answered;
  } cases[] = {{"no token", nullptr, false}, {"no such session", "not-a-session", false},
               {"live session", session.c_str(), true}};
  int refused = 0;
  for (const Case& k : cases) {
    set_vnic_auth_token(k.token);
    int h = openMP("rvld");
    ASSERT_GE(h, 0) << k.name;
    uint8_t reply[64] = {};
    ASSERT_EQ(writeMP(h, hello.data(), int(hello.size())), int(hello.size())) << k.name;
    int got = readMP(h, reply, sizeof reply);
    closeMP(h);
    refused += !k.answered;
    EXPECT_EQ(got == 12 && reply[4] == 0x93 && reply[5] == 0x80, k.answered) << k.name;
    EXPECT_EQ(ws.Refused(), refused) << k.name;
  }
  set_vnic_auth_token(nullptr);
  set_vnic_controller(false);
}

namespace {

// The controller's open sessions seen from outside, as a manager sees them:
// a login of its own, the session list's count less that login, then its
// logout; -1 when the login is refused or the list cannot be read.
int OpenSessions(const testbed::HostRoot& root) {
  httplib::SSLClient c("127.0.0.1", 443);
  c.set_ca_cert_path(root("/etc/kep-ca.pem").c_str());
  c.enable_server_certificate_verification(true);
  auto login = c.Post("/redfish/v1/SessionService/Sessions/",
                      "{\"UserName\":\"Administrator\",\"Password\":\"emu-Passw0rd\"}", "application/json");
  if (!login || login->status / 100 != 2) return -1;
  httplib::Headers auth = {{"X-Auth-Token", login->get_header_value("X-Auth-Token")}};
  std::string location = login->get_header_value("Location");
  if (location.rfind("https://", 0) == 0) location.erase(0, location.find('/', 8));
  auto list = c.Get("/redfish/v1/SessionService/Sessions/", auth);
  int n = -1;
  const std::string key = "\"Members@odata.count\":";
  if (list && list->status == 200 && list->body.find(key) != std::string::npos)
    n = std::atoi(list->body.c_str() + list->body.find(key) + key.size()) - 1;
  c.Delete(location, auth);
  return n;
}

}  // namespace

// The newest controller's whole road (the emulated controller as its program,
// its snmpd, rvldv, wqsdv and zuldv) through 20 controller resets and
// WebSocket cuts one after another: after each, a new connection child carries the
// road again, the controller holds no more sessions than the road uses, and
// every login succeeds; zuldv takes a live session after each reset.
TEST(ForwardProgram, ResetsAndWebSocketCutsInARowKeepTheControllersSessionsBounded) {
  NEED_PRIVATE_MACHINE();
  testbed::HostRoot root;
  SyslogReceiver syslog{root("/dev/log")};
  sessiontest::TempDir dir, snmp;
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &err)) << err;
  auto snmpd = ControllerSnmpd(snmp);
  root.WriteFile("/.emuhost/kep.conf", "generation = 7\nsecurity = off\nwebsocket = on\nwebsocket_port = 0\n"
                                       "redfish_port = 443\nproxy_master = " + snmp.file("master.sock") +
                                           "\naccount = Administrator emu-Passw0rd\n");
  // The health log's usage records every 60 s (0.6 s at the programs' clock).
  root.WriteFile("/.emuhost/kep-nvram", "JTHVM9=3c000000\nJTHVMA=3c000000\n");
  std::string bin = WQSDV_BINARY_DIR;
  sessiontest::Process kep({bin + "/testbed/emukep/emukep", "--root", root.Path(), "--config", root("/.emuhost/kep.conf")},
                           {}, dir.file("emukep.out"));
  ASSERT_TRUE(sessiontest::WaitForText(dir, "emukep.out", "channel devices under", 30000)) << dir.read("emukep.out");
  int wsPort = std::atoi(root.ReadFile("/.emuhost/wss-port").c_str());
  ASSERT_GT(wsPort, 0);
  testbed::SwTpm tpm(root.Path());
  // This process's own Redfish calls go to this controller's service, not to
  // the endpoint an earlier test set or the service record it read.
  for (const char* name : {"WQSDV_VNIC_SERVICE_ADDRESS", "WQSDV_VNIC_SERVICE_PORT", "WQSDV_VNIC_HOST_ADDRESS"})
    ::unsetenv(name);
  VNIC::ResetForTesting();
  ASSERT_NO_FATAL_FAILURE(StoreAppToken());
  ASSERT_EQ(OpenSessions(root), 0);
  // wqsdv's AgentX library looks for a lost master at each ping (15 s of
  // real time by the daemon's setting): once a second here, by the library's
  // own configuration file.
  dir.write("wqsd.conf", "agentxPingInterval 1\n");
  auto env = [&](int port) { return VnicProgramEnv(root, dir, port); };
  {
    sessiontest::Process rvldv({bin + "/proxy/rvldv"}, env(wsPort), dir.file("rvldv.out"));
    sessiontest::Process zuldv({bin + "/healthlog/zuldv"}, env(443), dir.file("zuldv.out"));
    for (int i = 0; i < 3000 && access(root("/opt/wqsdv/sockets/agentx/bmc").c_str(), F_OK) != 0; ++i) usleep(10000);
    sessiontest::Process wqsdv({bin + "/daemon/wqsdv"}, env(wsPort), dir.file("wqsdv.out"));
    // The road answers: a new connection child since `children` carries it.
    auto roadAnswers = [&](int children) {
      for (int i = 0; i < 600; ++i) {
        if (syslog.Count("RVLD Proxy Connected") > children) {
          std::string out = snmp.file("get.out");
          unlink(out.c_str());
          sessiontest::RunTool({"/usr/bin/snmpget", "-v2c", "-c", "public", "-On", "-m", "", "-t", "5", "-r", "0",
                                "unix:" + snmp.file("snmpd.sock"), "1.3.6.1.4.1.232.11.2.2.1.0"},
                               sessiontest::SnmpEnv(snmp), out);
          if (snmp.read("get.out").find("= STRING: \"VMware ESXi\"") != std::string::npos) return true;
        }
        usleep(100000);
      }
      return false;
    };
    ASSERT_TRUE(roadAnswers(0)) << syslog.Text();
    auto waitLog = [&](const std::string& text, int count) {
      for (int i = 0; i < 3000 && syslog.Count(text) < count; ++i) usleep(10000);
      return syslog.Count(text) >= count;
    };
    ASSERT_TRUE(waitLog("zuld: Received token from RVLD", 1)) << syslog.Text();
    auto heard = [&](const std::string& said) {
      std::string log = dir.read("emukep.out");
      int n = 0;
      for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++n;
      return n;
    };
    for (int fault = 0; fault < 20; ++fault) {
      SCOPED_TRACE(fault);
      // Resets and cuts by turns, then cuts in a row (a reset ends every
      // session, so only a run of cuts shows sessions left open).
      const bool reset = fault < 10 && fault % 2 == 0;
      const std::string said = reset ? "emukep: controller reset" : "emukep: WebSocket connections cut";
      const int children = syslog.Count("RVLD Proxy Connected"), times = heard(said);
      kill(kep.pid, reset ? SIGUSR2 : SIGHUP);
      for (int i = 0; i < 1000 && heard(said) == times; ++i) usleep(10000);
      ASSERT_GT(heard(said), times) << dir.read("emukep.out");
      ASSERT_TRUE(roadAnswers(children)) << "the road answers again\n" << syslog.Text();
      int open = OpenSessions(root);
      EXPECT_GE(open, 1) << "the road's session";
      EXPECT_LE(open, 3) << "the sessions the road uses, no more";
    }
    // zuldv's session went with each reset: it took a live one each time.
    const int refused = syslog.Count("zuld: health log refused the session");
    EXPECT_GE(refused, 1) << syslog.Text();
    EXPECT_TRUE(waitLog("zuld: health log accepts the new session", refused)) << syslog.Text();
    std::string text = syslog.Text();
    EXPECT_EQ(syslog.Count("Failed to create session token for child"), 0) << text;
    EXPECT_EQ(syslog.Count("redfish login using app id: return code: 0"), syslog.Count("redfish login using app id"))
        << "every login succeeds\n" << text;
  }
  KillLeftovers(root.Path());
}
