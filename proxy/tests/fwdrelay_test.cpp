// The forward relay between a sub-agent and the controller's AgentX master,
// through the emulated controller's service 13: framing of the sub-agent's
// stream, Close answered here, Hello failures, and a real walk with Debian's
// snmpd as master (behind the controller) and as sub-agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "../../snmpobj/tests/peers.h"
#include "platform/clock.h"
#include "emukep.h"
#include "emuproxy.h"
#include "fwdrelay.h"
#include "hostbed.h"
#include "proxy_helpers.h"
#include "snmpmaster.h"

using proxytest::AgentxPdu;

namespace {

uint32_t Len(const uint8_t* h) { return uint32_t(h[16]) | h[17] << 8 | h[18] << 16 | uint32_t(h[19]) << 24; }


// Reads one whole PDU (real time limit); empty on time-out or close.
std::vector<uint8_t> ReadPdu(int fd, int ms = 5000) {
  std::vector<uint8_t> p(20);
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, ms) <= 0 || recv(fd, p.data(), 20, MSG_WAITALL) != 20) return {};
  p.resize(20 + Len(p.data()));
  if (p.size() > 20 && recv(fd, p.data() + 20, p.size() - 20, MSG_WAITALL) != long(p.size() - 20)) return {};
  return p;
}

// An AgentX master that answers every PDU with a Response (session 77 for an
// Open) and keeps what it got; with hangUpAfter set, it closes each
// connection after that many answers, as snmpd closes a sub-agent that
// missed its time-out.
struct FakeMaster {
  std::string path;
  int ls = -1;
  std::thread th;
  std::mutex m;
  std::vector<std::vector<uint8_t>> got;
  std::atomic<int> hangUpAfter{-1};
  explicit FakeMaster(const std::string& p) : path(p) {
    ls = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(ls, 4);
    th = std::thread([this] {
      for (;;) {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          for (int answered = 0; answered != hangUpAfter; ++answered) {
            auto pdu = ReadPdu(c, 60000);
            if (pdu.empty()) break;
            {
              std::lock_guard<std::mutex> g(m);
              got.push_back(pdu);
            }
            std::vector<uint8_t> rsp(pdu.begin(), pdu.begin() + 20);
            rsp[1] = 18;
            if (pdu[1] == 1) rsp[4] = 77;
            rsp[16] = 8;
            rsp[17] = rsp[18] = rsp[19] = 0;
            rsp.resize(28, 0);
            send(c, rsp.data(), rsp.size(), MSG_NOSIGNAL);
          }
          close(c);
        }).detach();
      }
    });
  }
  ~FakeMaster() {
    shutdown(ls, SHUT_RDWR);
    th.join();
    close(ls);
  }
  std::vector<uint8_t> Types() {
    std::lock_guard<std::mutex> g(m);
    std::vector<uint8_t> t;
    for (auto& p : got) t.push_back(p[1]);
    return t;
  }
};

testbed::EmuKepConfig KepConfig() {
  testbed::EmuKepConfig c;
  c.generation = 6;
  return c;
}

// The emulated controller with its proxy service, and rvldv's listener in a
// process of its own.
struct Road {
  testbed::HostRoot root;
  std::unique_ptr<FakeMaster> fake;
  testbed::EmuKep kep{root.Path(), KepConfig()};
  std::unique_ptr<testbed::EmuProxy> svc;
  pid_t listener = -1;

  explicit Road(const std::string& master = "", bool silentHello = false) {
    qvsrv::clk::SetScaleForTesting(100);
    std::string path = master;
    if (path.empty()) {
      fake = std::make_unique<FakeMaster>(root("/.emuhost/master.sock"));
      path = fake->path;
    }
    testbed::EmuProxyConfig pc;
    pc.agentxMaster = path;
    pc.silentHello = silentHello;
    kep.Start();
    svc = std::make_unique<testbed::EmuProxy>(kep, pc);
  }
  void StartListener() {
    listener = fork();
    if (listener == 0) proxy::rvld_listen();
  }
  // Starts the listener and waits (up to 5 s) for its socket.
  void StartListenerAndWait() {
    StartListener();
    std::string sock = root(proxy::kAgentxSocketPath);
    for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i) usleep(10000);
  }
  // A datagram socket bound at the emulated host's syslog path, which
  // receives the listener's lines without waiting; -1 when it cannot be bound.
  int BindLog() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", root("/dev/log").c_str());
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  int Connect() { return proxytest::ConnectUnix(root(proxy::kAgentxSocketPath)); }
  int WaitListener() {
    int st = -1;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(listener, &st, WNOHANG) == listener) {
        listener = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      usleep(10000);
    }
    return -1;
  }
  ~Road() {
    if (listener > 0) {
      kill(listener, SIGKILL);
      waitpid(listener, nullptr, 0);
    }
    svc.reset();
    kep.Stop();
  }
};

// Debian's snmpd as the controller's AgentX master (its own MIB modules
// off), managers on a free UDP port of the loopback address.
struct ControllerMaster {
  std::string sock;
  testbed::Snmpd snmpd;
  uint16_t port = snmpd.Port();
  explicit ControllerMaster(const sessiontest::TempDir& d) : sock(d.file("master.sock")), snmpd(Config(d, sock)) {}
  bool Started() { return snmpd.Start(); }
  static testbed::SnmpdConfig Config(const sessiontest::TempDir& d, const std::string& sock) {
    testbed::SnmpdConfig c = testbed::MasterConfig(d.path, sock, "agentx,snmpv3mibs,vacm_conf");
    c.name = "master";
    c.udp = true;
    c.readOnly = true;
    return c;
  }
};

// Debian's snmpd as a sub-agent of the relay's AgentX socket, started at once.
std::unique_ptr<testbed::Snmpd> Subagent(const sessiontest::TempDir& d, const Road& road, const std::string& extra,
                                         const std::string& modules) {
  testbed::SnmpdConfig c = testbed::SubagentConfig(d.path, "sub", road.root(proxy::kAgentxSocketPath), modules);
  c.agentxTimeout = 5;
  c.extra = "agentXRetries 1\n" + extra;
  auto sub = std::make_unique<testbed::Snmpd>(c);
  sub->Start(0);
  return sub;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> s;
  for (auto& p : parts) s.insert(s.end(), p.begin(), p.end());
  return s;
}

}  // namespace

// Split, coalesced and over-long PDUs from the sub-agent; a Close answered
// by the relay without reaching the controller.
TEST(ForwardRelay, FramesTheSubagentStreamAndAnswersCloseLocally) {
  Road road;
  road.StartListener();
  int s = road.Connect();
  ASSERT_GE(s, 0);
  auto open = AgentxPdu(1, 0, 1, 1, std::vector<uint8_t>(24, 0));
  send(s, open.data(), 20, 0);
  usleep(50000);
  send(s, open.data() + 20, open.size() - 20, 0);
  auto rsp = ReadPdu(s);
  ASSERT_EQ(rsp.size(), 28u) << "the Open reached the master whole and its answer came back";
  EXPECT_EQ(rsp[1], 18);
  EXPECT_EQ(rsp[4], 77);

  auto get1 = AgentxPdu(5, 77, 2, 2, std::vector<uint8_t>(16, 0));
  auto get2 = AgentxPdu(5, 77, 3, 3, std::vector<uint8_t>(16, 0));
  auto big = AgentxPdu(5, 77, 4, 4, std::vector<uint8_t>(5000, 0xEE));
  auto both = Cat({get1, get2, big, get1});
  for (size_t off = 0; off < both.size(); off += 1000) send(s, both.data() + off, std::min<size_t>(1000, both.size() - off), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadPdu(s).size(), 28u) << i;

  // Controller packets that are cut or whose lengths lie reach nothing; the
  // relay goes on (the next answer is the first the sub-agent sees).
  int dev = road.svc->ForwardDevice();
  auto lying = proxytest::Packet(48, 9, 0x0094, 0, 40, AgentxPdu(18, 77, 5, 5, std::vector<uint8_t>(8, 0)));
  lying.resize(48, 0);
  road.svc->SendRaw(dev, lying);                                          // 40 AgentX bytes said, 32 there
  road.svc->SendRaw(dev, proxytest::Packet(64, 9, 0x0094, 0, 28, {}));   // pktsize beyond the bytes
  road.svc->SendRaw(dev, std::vector<uint8_t>(lying.begin(), lying.begin() + 16));  // cut to 16 bytes
  auto get3 = AgentxPdu(5, 77, 6, 6, std::vector<uint8_t>(16, 0));
  send(s, get3.data(), get3.size(), 0);
  auto answer = ReadPdu(s);
  ASSERT_EQ(answer.size(), 28u);
  EXPECT_EQ(answer[8], 6) << "the answer to the Get, nothing of the broken packets";

  auto close = AgentxPdu(2, 77, 9, 9, {1, 0, 0, 0});
  send(s, close.data(), close.size(), 0);
  auto closed = ReadPdu(s);
  ASSERT_EQ(closed.size(), 28u);
  EXPECT_EQ(closed[1], 18);
  EXPECT_EQ(std::vector<uint8_t>(closed.begin() + 4, closed.begin() + 16), std::vector<uint8_t>(close.begin() + 4, close.begin() + 16));
  EXPECT_TRUE(road.svc->WaitFor([](const testbed::EmuProxy& p) { return p.Byes() == 1; }));
  EXPECT_EQ(road.fake->Types(), (std::vector<uint8_t>{1, 5, 5, 5, 5})) << "no over-long PDU, no Close";

  // Data packets carry consecutive sequence numbers after the Hello's 0.
  std::vector<int> seqs;
  for (auto& r : road.kep.Requests())
    if (r.service == 13 && (r.command & 0x7FFF) == 0x94) seqs.push_back(r.sequence);
  EXPECT_EQ(seqs, (std::vector<int>{1, 2, 3, 4, 5}));
  ::close(s);
}

// A master that closed the session is reached afresh by the next PDU: the
// sub-agent gets an answer instead of waiting out its time-out.
TEST(ForwardRelay, AMasterThatClosedTheSessionIsReachedAfresh) {
  Road road;
  road.fake->hangUpAfter = 1;
  road.StartListener();
  int s = road.Connect();
  ASSERT_GE(s, 0);
  auto open = AgentxPdu(1, 0, 1, 1, std::vector<uint8_t>(24, 0));
  send(s, open.data(), open.size(), 0);
  ASSERT_EQ(ReadPdu(s).size(), 28u);
  auto ping = AgentxPdu(13, 77, 2, 2, {});
  send(s, ping.data(), ping.size(), 0);
  auto answer = ReadPdu(s);
  ASSERT_EQ(answer.size(), 28u) << "the Ping after the master hung up is answered";
  EXPECT_EQ(answer[8], 2);
  EXPECT_EQ(road.fake->Types(), (std::vector<uint8_t>{1, 13}));
  ::close(s);
}

// Only root peers may use the AgentX socket: another is refused at once
// (closed unanswered, logged, no controller channel opened for it); root
// is served after it.
TEST(ForwardRelay, RefusesPeersThatAreNotRoot) {
  Road road;
  int log = road.BindLog();
  ASSERT_GE(log, 0);
  road.StartListenerAndWait();
  std::string sock = road.root(proxy::kAgentxSocketPath);
  auto open = AgentxPdu(1, 0, 1, 1, std::vector<uint8_t>(24, 0));
  EXPECT_EQ(proxytest::ConnectAsNobody(sock, open), proxytest::NobodyPeer::kClosedUnanswered);
  std::string line;
  for (char buf[512]; line.find("refused") == std::string::npos;) {
    pollfd pf{log, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0) break;
    ssize_t n = recv(log, buf, sizeof buf, 0);
    if (n > 0) line.assign(buf, size_t(n));
  }
  EXPECT_NE(line.find("rvld: refused a connection on /opt/wqsdv/sockets/agentx/bmc from uid 65534"), std::string::npos)
      << line;
  EXPECT_EQ(road.svc->Hellos(), 0);
  int s = road.Connect();
  ASSERT_GE(s, 0);
  send(s, open.data(), open.size(), 0);
  EXPECT_EQ(ReadPdu(s).size(), 28u) << "root is served";
  EXPECT_EQ(road.svc->Hellos(), 1);
  ::close(s);
  ::close(log);
}

// A Hello nobody answers is a failure and counts; a count above 7 stops the
// service before the next child and asks the management daemon to stop.
TEST(ForwardRelay, SilentHelloCountsAndTheCountStopsTheService) {
  Road road("", true);
  road.StartListener();
  int s = road.Connect();
  ASSERT_GE(s, 0);
  auto open = AgentxPdu(1, 0, 1, 1, std::vector<uint8_t>(24, 0));
  send(s, open.data(), open.size(), 0);
  EXPECT_TRUE(ReadPdu(s, 10000).empty()) << "the child ends without an answer";
  EXPECT_EQ(road.root.ReadFile(proxy::kHelloCountFile), "1 \n");
  EXPECT_TRUE(road.fake->Types().empty());
  ::close(s);

  road.root.WriteFile(proxy::kHelloCountFile, "8 \n");
  s = road.Connect();
  EXPECT_EQ(road.WaitListener(), 0);
  EXPECT_EQ(access(road.root(proxy::kShutdownWqsFile).c_str(), F_OK), 0);
  EXPECT_NE(road.root.ReadFile(proxy::kHelloCountFile).find("Unable to communicate to Kep."), std::string::npos);
  ::close(s);
}

// snmpwalk against Debian's snmpd (the controller's master) reaches a
// sub-agent through the controller and the relay; a controller reset in the
// middle is survived by the next walk.
TEST(ForwardRelay, WalkThroughTheRoadAndSurviveAControllerReset) {
  sessiontest::TempDir dir;
  ControllerMaster master(dir);
  ASSERT_TRUE(master.Started());
  uint16_t port = master.port;
  std::string masterSock = master.sock;
  Road road(masterSock);
  road.StartListenerAndWait();
  auto sub = Subagent(dir, road, "agentXPingInterval 1\n", "hr_system");
  auto walk = [&] {
    unlink(dir.file("walk.out").c_str());
    sessiontest::RunTool({"/usr/bin/snmpwalk", "-v2c", "-c", "public", "-On", "-t", "2", "-r", "1",
                          "127.0.0.1:" + std::to_string(port), "1.3.6.1.2.1.25.1"},
                         sessiontest::SnmpEnv(dir), dir.file("walk.out"));
    return dir.read("walk.out");
  };
  std::string out;
  for (int i = 0; i < 50 && out.find(".1.3.6.1.2.1.25.1.1.0 = Timeticks") == std::string::npos; ++i) {
    usleep(100000);
    out = walk();
  }
  EXPECT_NE(out.find(".1.3.6.1.2.1.25.1.1.0 = Timeticks"), std::string::npos) << out << dir.read("sub.log");
  EXPECT_NE(out.find(".1.3.6.1.2.1.25.1.3.0 = INTEGER"), std::string::npos) << out;

  road.kep.ResetController();
  out.clear();
  for (int i = 0; i < 100 && out.find(".1.3.6.1.2.1.25.1.1.0 = Timeticks") == std::string::npos; ++i) {
    usleep(200000);
    out = walk();
  }
  EXPECT_NE(out.find(".1.3.6.1.2.1.25.1.1.0 = Timeticks"), std::string::npos) << "the walk after the reset answers\n"
                                                                              << out << dir.read("sub.log");
  EXPECT_GE(road.svc->Hellos(), 2);
}

// An answer too long for the controller's packet (100 copies of a 100-byte
// sysDescr.0) is answered tooBig to the master at once; the session stays
// up, so the next GET answers and a second manager's walks stay whole.
TEST(ForwardRelay, AnswerTooLongForTheControllerIsTooBigAndTheSessionStays) {
  sessiontest::TempDir dir;
  ControllerMaster master(dir);
  ASSERT_TRUE(master.Started());
  Road road(master.sock);
  int log = road.BindLog();
  ASSERT_GE(log, 0);
  road.StartListenerAndWait();
  const std::string descr(100, 'd');
  auto sub = Subagent(dir, road, "sysdescr " + descr + "\n", "system_mib");
  auto tool = [&](const std::string& out, std::vector<std::string> args) {
    std::vector<std::string> argv = {args[0], "-v2c", "-c", "public", "-On", "-t", "3", "-r", "0",
                                     "127.0.0.1:" + std::to_string(master.port)};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    unlink(dir.file(out).c_str());
    sessiontest::RunTool(argv, sessiontest::SnmpEnv(dir), dir.file(out));
    return dir.read(out);
  };
  auto names = [](const std::string& walk) {
    std::vector<std::string> n;
    std::istringstream in(walk);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(".1.", 0) == 0) n.push_back(l.substr(0, l.find(" = ")));
    return n;
  };
  // The relay's lines about answers it could not pass on.
  auto tooBigLines = [&] {
    int lines = 0;
    for (char buf[1024];;) {
      ssize_t n = recv(log, buf, sizeof buf, 0);
      if (n <= 0) return lines;
      lines += std::string(buf, size_t(n)).find("sent tooBig to the master") != std::string::npos;
    }
  };
  std::string reference;
  for (int i = 0; i < 50 && reference.find(descr) == std::string::npos; ++i) {
    usleep(100000);
    reference = tool("ref.out", {"/usr/bin/snmpwalk", "1.3.6.1.2.1.1"});
  }
  ASSERT_NE(reference.find(descr), std::string::npos) << reference << dir.read("sub.log");
  ASSERT_GE(names(reference).size(), 7u) << reference;

  std::vector<std::string> walks;
  std::thread second([&] {
    for (int i = 0; i < 4; ++i) walks.push_back(tool("walk.out", {"/usr/bin/snmpwalk", "1.3.6.1.2.1.1"}));
  });
  // The master turns a sub-agent's tooBig into an error of the manager's
  // request at once (the managers' 3 s time-out is shorter than the master's
  // 5 s wait for the sub-agent); snmpget without -Cf then asks again without
  // the failed name until the answer fits.
  struct Case {
    bool fix;
  } cases[] = {{false}, {true}, {false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.fix ? "manager retries without the failed name" : "the error itself");
    std::vector<std::string> big = {"/usr/bin/snmpget"};
    if (!c.fix) big.push_back("-Cf");
    big.insert(big.end(), 100, "1.3.6.1.2.1.1.1.0");
    std::string out = tool("big.out", big);
    EXPECT_EQ(out.find("Timeout"), std::string::npos) << out;
    if (c.fix) {
      EXPECT_GE(Count(out, "STRING: \"" + descr + "\""), 20u) << out;
    } else {
      EXPECT_NE(out.find("Error in packet"), std::string::npos) << out;
    }
    int lines = tooBigLines();
    if (c.fix)
      EXPECT_GE(lines, 1);
    else
      EXPECT_EQ(lines, 1) << "one line for the answer";
    std::string one = tool("one.out", {"/usr/bin/snmpget", "1.3.6.1.2.1.1.1.0"});
    EXPECT_NE(one.find(".1.3.6.1.2.1.1.1.0 = STRING: \"" + descr + "\""), std::string::npos) << one;
  }
  second.join();
  for (auto& w : walks) EXPECT_EQ(names(w), names(reference)) << w;
  ::close(log);
  EXPECT_EQ(road.svc->Hellos(), 1) << "the sub-agent's session was never dropped";
}
