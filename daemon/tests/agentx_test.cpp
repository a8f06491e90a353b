// The sub-agent's AgentX road as the master sees it: the test is the master
// on the AgentX socket (reading the Open PDU as the master got it) and the
// reverse proxy's listener on the reverse trap socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agentxpdu.h"
#include "daemonbed.h"

namespace {

using daemon_test::BedOptions;
using daemon_test::DaemonBed;
using daemon_test::Eventually;
using Bytes = std::vector<uint8_t>;

constexpr int kWait = 30000;

uint32_t Le32(const Bytes& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

int Listen(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 5) != 0) return -1;
  return fd;
}

// Reads whole AgentX PDUs (little-endian, as the sub-agent on this host sends them).
class PduStream {
 public:
  explicit PduStream(int fd) : fd_(fd) {}
  bool Next(Bytes* pdu, int ms) {
    for (;;) {
      if (buf_.size() >= 20) {
        size_t total = 20 + Le32(buf_, 16);
        if (buf_.size() >= total) {
          pdu->assign(buf_.begin(), buf_.begin() + long(total));
          buf_.erase(buf_.begin(), buf_.begin() + long(total));
          return true;
        }
      }
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      uint8_t tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }
  size_t Pending() const { return buf_.size(); }

 private:
  int fd_;
  Bytes buf_;
};

// The AgentX master: answers every request PDU with a Response, sends Gets on demand.
class Master {
 public:
  explicit Master(const std::string& path) : listen_(Listen(path)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Master() {
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    if (listen_ >= 0) ::close(listen_);
  }
  std::vector<Bytes> Pdus() {
    std::lock_guard<std::mutex> g(m_);
    return pdus_;
  }
  std::vector<Bytes> OfType(int type) {
    std::vector<Bytes> out;
    for (auto& p : Pdus())
      if (p[1] == type) out.push_back(p);
    return out;
  }
  void Get() { wantGet_ = true; }
  // Ends the session (the master stays, listening), as a relay that ends does.
  void Drop() { wantDrop_ = true; }

 private:
  void Respond(const Bytes& req) {
    Bytes r = {1, 18, 0, 0};
    uint32_t session = req[1] == 1 ? 7 : Le32(req, 4);
    Put32(r, session);
    Put32(r, Le32(req, 8));
    Put32(r, Le32(req, 12));
    Put32(r, 8);
    Put32(r, 0);
    Put32(r, 0);
    (void)::write(conn_, r.data(), r.size());
  }
  void SendGet() {
    // Get of 1.3.6.1.4.1.232.11.2.2.1.0: prefix 4, six sub-ids, null end.
    Bytes body = {6, 4, 0, 0};
    for (uint32_t v : {232u, 11u, 2u, 2u, 1u, 0u}) Put32(body, v);
    Put32(body, 0);
    Bytes g = {1, 5, 0, 0};
    Put32(g, 7);
    Put32(g, ++tx_);
    Put32(g, 5000 + tx_);
    Put32(g, uint32_t(body.size()));
    g.insert(g.end(), body.begin(), body.end());
    (void)::write(conn_, g.data(), g.size());
  }
  void Run() {
    while (!stop_) {
      if (conn_ < 0) {
        struct pollfd p = {listen_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ >= 0) stream_ = std::make_unique<PduStream>(conn_);
        continue;
      }
      if (wantDrop_.exchange(false)) {
        stream_.reset();
        ::close(conn_);
        conn_ = -1;
        continue;
      }
      if (wantGet_.exchange(false)) SendGet();
      Bytes pdu;
      if (!stream_->Next(&pdu, 20)) continue;
      {
        std::lock_guard<std::mutex> g(m_);
        pdus_.push_back(pdu);
      }
      if (pdu[1] != 18) Respond(pdu);
    }
  }
  int listen_ = -1, conn_ = -1;
  uint32_t tx_ = 0;
  std::unique_ptr<PduStream> stream_;
  std::atomic<bool> stop_{false}, wantGet_{false}, wantDrop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Bytes> pdus_;
};

TEST(AgentX, OpenCarriesTheDaemonsIdentityAndTrapsAreCopiedWhole) {
  BedOptions o;
  o.snmp = false;
  DaemonBed bed(o);
  bed.Kep().SetNvram("JTHVM8", {1, 0, 0, 0});  // a heartbeat trap every second
  Master master(bed.AgentXPath());
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(Eventually([&] { return !master.OfType(12).empty(); }, kWait)) << bed.Output();

  // The Open PDU as the master got it.
  Bytes open = master.Pdus().front();
  ASSERT_EQ(open[1], 1);
  ASSERT_GE(open.size(), 20u + 8 + 4 * 8 + 4 + 28);
  EXPECT_EQ(open[20], 120);  // the time-out in seconds
  EXPECT_EQ(open[24], 8);    // 1.3.6.1.4 and eight sub-ids
  EXPECT_EQ(open[25], 4);
  std::vector<uint32_t> id;
  for (int i = 0; i < 8; ++i) id.push_back(Le32(open, 28 + 4 * size_t(i)));
  EXPECT_EQ(id, (std::vector<uint32_t>{1, 232, 11, 2, 2, 4, 0, 25}));
  ASSERT_EQ(Le32(open, 60), 27u);
  EXPECT_EQ(std::string(open.begin() + 64, open.begin() + 64 + 27), "WQS VMware AgentX sub-agent");
  EXPECT_EQ(open.size(), 20u + Le32(open, 16));

  // The reverse proxy's listener and its running flag: the next pass connects.
  int rev = Listen(bed.Root()("/opt/wqsdv/sockets/agentx/rvld"));
  ASSERT_GE(rev, 0);
  bed.Root().WriteFile("/opt/wqsdv/tmp/rvlrevrunning.text", "");
  master.Get();
  ASSERT_TRUE(bed.WaitLine("Connected to RVL Reverse Proxy.\n", kWait));
  struct pollfd p = {rev, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, kWait), 0);
  int copy = ::accept4(rev, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(copy, 0);
  PduStream copies(copy);
  Bytes first;
  ASSERT_TRUE(copies.Next(&first, kWait));
  Bytes second;
  ASSERT_TRUE(copies.Next(&second, kWait));
  // Each copy is a Notify, byte for byte one the master got; the coldStart
  // (sent before the connect) is not among them.
  // The copy is written before the Notify goes to the master: wait until
  // the master has both.
  auto masterHas = [&](const Bytes& c) {
    for (auto& n : master.OfType(12))
      if (n == c) return true;
    return false;
  };
  for (const Bytes* c : {&first, &second}) {
    EXPECT_EQ((*c)[1], 12);
    EXPECT_TRUE(Eventually([&] { return masterHas(*c); }, kWait));
    EXPECT_NE(*c, master.OfType(12).front());
  }
  for (auto& pdu : master.Pdus()) EXPECT_TRUE(pdu[1] != 12 || pdu.size() == 20 + Le32(pdu, 16));

  // The flag removed: the next pass drops the connection.
  ::unlink(bed.Root()("/opt/wqsdv/tmp/rvlrevrunning.text").c_str());
  ASSERT_TRUE(bed.WaitLine("wqsd: Disconnected from RVL Reverse Proxy.\n", kWait));
  ::close(copy);
  ::close(rev);
  bed.Signal(SIGTERM);
  EXPECT_EQ(bed.WaitExit(kWait), 0) << bed.Output();
}

TEST(AgentX, RunningFlagWithoutListenerLogsEachPass) {
  BedOptions o;
  o.snmp = false;
  DaemonBed bed(o);
  bed.Kep().SetNvram("JTHVM8", {1, 0, 0, 0});
  Master master(bed.AgentXPath());
  bed.Root().WriteFile("/opt/wqsdv/tmp/rvlrevrunning.text", "");
  ASSERT_TRUE(bed.StartDaemon());
  EXPECT_TRUE(Eventually([&] { return bed.CountLine("rvld_rev_connect: Client Connect FAILED!\n") >= 2; }, kWait));
  bed.Signal(SIGTERM);
  EXPECT_EQ(bed.WaitExit(kWait), 0);
}

// A session that the master's side ends is opened again at once, not a ping
// interval (15 s) later, and serves again; twice in a row.
TEST(AgentX, SessionEndedByTheMasterIsOpenedAgainAtOnce) {
  BedOptions o;
  o.snmp = false;
  DaemonBed bed(o);
  Master master(bed.AgentXPath());
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(daemon_test::kReady, kWait)) << bed.Output();
  ASSERT_EQ(master.OfType(1).size(), 1u);
  size_t registrations = master.OfType(3).size();  // one session's
  for (size_t drop = 1; drop <= 2; ++drop) {
    SCOPED_TRACE(drop);
    master.Drop();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return master.OfType(1).size() == drop + 1; }, kWait));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(Eventually([&] { return master.OfType(3).size() >= (drop + 1) * registrations; }, kWait));
    size_t answers = master.OfType(18).size();
    master.Get();
    EXPECT_TRUE(Eventually([&] { return master.OfType(18).size() > answers; }, kWait));
  }
  bed.Signal(SIGTERM);
  EXPECT_EQ(bed.WaitExit(kWait), 0) << bed.Output();
}

TEST(AgentXPdu, RewriteKeepsTheHeaderAndRefusesBrokenPdus) {
  // An Open as the library builds it: time-out 0, an empty id, its own text.
  Bytes open = {1, 1, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0};
  Bytes body = {5, 0, 0, 0, 0, 0, 0, 0};
  Put32(body, 3);
  body.insert(body.end(), {'a', 'b', 'c', 0});
  Put32(open, uint32_t(body.size()));
  open.insert(open.end(), body.begin(), body.end());
  Bytes out;
  ASSERT_TRUE(agentx_rewrite_open(open.data(), open.size(), "WQS VMware AgentX sub-agent", 120, &out));
  EXPECT_TRUE(std::equal(open.begin(), open.begin() + 16, out.begin()));
  AgentxOpen parsed;
  ASSERT_TRUE(agentx_parse_open(out.data(), out.size(), &parsed));
  EXPECT_EQ(parsed.timeout, 120);
  EXPECT_EQ(parsed.id, std::vector<uint32_t>(kAgentIdentity, kAgentIdentity + 13));
  EXPECT_EQ(parsed.description, "WQS VMware AgentX sub-agent");

  Bytes shortBody = open;
  shortBody.resize(open.size() - 4);
  Bytes wrongType = open;
  wrongType[1] = 12;
  Bytes badLength = open;
  badLength[16] = 0xFC;
  for (const Bytes* b : {&shortBody, &wrongType, &badLength})
    EXPECT_FALSE(agentx_rewrite_open(b->data(), b->size(), "x", 1, &out));
  EXPECT_EQ(agentx_pdu_type(wrongType.data(), wrongType.size()), 12);
  EXPECT_EQ(agentx_pdu_type(shortBody.data(), shortBody.size()), -1);
}

// An AgentX header of that type (little-endian) with `payload` zero bytes.
Bytes Pdu(uint8_t type, uint32_t payload, uint8_t version = 1) {
  Bytes b = {version, type, 0, 0};
  for (int i = 0; i < 3; ++i) Put32(b, uint32_t(i + 1));
  Put32(b, payload);
  b.resize(b.size() + payload, 0);
  return b;
}

TEST(AgentXPdu, ResponseCounterFramesTheStreamInPiecesOfAnySize) {
  Bytes stream;
  for (const Bytes& p : {Pdu(kAgentxResponse, 8), Pdu(kAgentxNotify, 40), Pdu(kAgentxResponse, 0),
                         Pdu(kAgentxResponse, 1 << 16), Pdu(13, 4), Pdu(kAgentxResponse, 8)})
    stream.insert(stream.end(), p.begin(), p.end());
  // Whole, byte by byte, and in pieces that split headers and payloads.
  for (size_t piece : {stream.size(), size_t(1), size_t(7), size_t(19), size_t(21), size_t(4096)}) {
    AgentxResponseCounter c;
    size_t n = 0;
    for (size_t at = 0; at < stream.size(); at += piece) n += c.Feed(stream.data() + at, std::min(piece, stream.size() - at));
    EXPECT_EQ(n, 4u) << piece;
    EXPECT_FALSE(c.Lost());
  }
  // A header that is not AgentX version 1, or a length not a multiple of 4:
  // nothing more is counted.
  for (Bytes bad : {Pdu(kAgentxResponse, 8, 2), Pdu(kAgentxResponse, 6)}) {
    bad.insert(bad.end(), stream.begin(), stream.end());
    AgentxResponseCounter c;
    EXPECT_EQ(c.Feed(bad.data(), bad.size()), 0u);
    EXPECT_TRUE(c.Lost());
  }
}

}  // namespace
