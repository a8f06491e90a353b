// The controller packet receiver: size and length checks, AgentX data to the
// action, log text with its acknowledgement, shutdown orders and their timer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "bmcrecv.h"
#include "platform/clock.h"
#include "hostbed.h"
#include "proxy_helpers.h"
#include "proxypkt.h"

using namespace proxy;
using proxytest::Packet;

namespace {

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

int CountCommand(const testbed::HostRoot& root, const std::string& name) {
  int n = 0;
  for (auto& c : root.Commands()) n += c.rfind(name, 0) == 0;
  return n;
}

}  // namespace

// What reaches the AgentX action, by size, command and the two lengths.
TEST(BmcRecv, PacketChecksBeforeTheAgentxAction) {
  proxytest::LogLines log;
  auto pdu = proxytest::AgentxPdu(18, 1, 2, 3, std::vector<uint8_t>(8, 0));  // 28 bytes
  auto pad = [](std::vector<uint8_t> p, size_t n) {
    p.resize(n, 0);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    size_t delivered;  // 0: the action is not called
  } cases[] = {
      {"AgentX data", pad(Packet(48, 1, 0x0094, 0, 28, pdu), 48), 28},
      {"response form", pad(Packet(48, 1, 0x8094, 0, 28, pdu), 48), 28},
      {"other data form", pad(Packet(48, 1, 0x8194, 0, 28, pdu), 48), 28},
      {"unknown command is data", pad(Packet(48, 1, 0x0777, 7, 28, pdu), 48), 28},
      {"exactly 16 bytes", Packet(16, 1, 0x0094, 0, 0), 0},
      {"pktsize beyond the bytes", pad(Packet(64, 1, 0x0094, 0, 28, pdu), 48), 0},
      {"length up to the last byte", pad(Packet(44, 1, 0x0094, 0, 28, pdu), 44), 28},
      {"length one past the bytes", pad(Packet(44, 1, 0x0094, 0, 29, pdu), 44), 0},
      {"length past 4080", pad(Packet(4096, 1, 0x0094, 0, 4081, pdu), 4096), 0},
      {"error word", pad(Packet(48, 1, 0x0094, 3, 28, pdu), 48), 0},
      {"length 0", pad(Packet(48, 1, 0x0094, 0, 0), 48), 0},
      {"hello response", pad(Packet(17, 1, 0x8193, 0, 0), 17), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxytest::PairChannel ch;
    ch.Send(c.packet);
    std::vector<uint8_t> got;
    int r = bmc_recv(ch.near(), [&](const uint8_t* p, size_t n) {
      got.assign(p, p + n);
      return 1;
    });
    EXPECT_EQ(r, c.delivered ? 1 : 0);
    EXPECT_EQ(got.size(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(got, std::vector<uint8_t>(pdu.begin(), pdu.begin() + long(c.delivered)));
    }
  }
  EXPECT_EQ(log.Count("bmc_recv(): agentx_resp_len 29 > expected", LOG_ERR), 1);
  proxytest::PairChannel ch;
  EXPECT_EQ(bmc_recv(-1, nullptr), 0);
}

// Log text goes to syslog at LOG_ALERT, cut at the bytes received, and is
// acknowledged with the next sequence number.
TEST(BmcRecv, LogTextAndItsAcknowledgement) {
  proxytest::LogLines log;
  proxytest::PairChannel ch;
  proxy_seqno = 40;
  ch.Send(Packet(40, 9, 0x0095, 200, 0, Text("Fan 3 failed; 100% load")));
  EXPECT_EQ(bmc_recv(ch.near(), nullptr), 0);
  EXPECT_EQ(log.Count("Fan 3 failed; 100% load", LOG_ALERT), 1);
  auto ack = ch.Receive();
  EXPECT_EQ(ack, Packet(16, 40, 0x8095, 0, 0));
  EXPECT_EQ(proxy_seqno, 41);
  ch.Send(Packet(40, 9, 0x0095, 4, 0, Text("abcdefgh")));
  EXPECT_EQ(bmc_recv(ch.near(), nullptr), 0);
  EXPECT_EQ(log.Count("abcd", LOG_ALERT), 1);
  EXPECT_EQ(log.Count("abcde"), 0);
}

// Shutdown orders: the recorder of the emulated host sees the command after
// the delay; an abort, also one received by another process, stops the timer.
TEST(BmcRecv, ShutdownOrdersAndAbort) {
  qvsrv::clk::SetScaleForTesting(100);  // 1 s = 10 ms
  testbed::HostRoot root;
  proxytest::LogLines log;
  init_shutdown_state();
  auto order = [](uint16_t seq, uint32_t action, uint32_t delay, const std::string& why) {
    auto t = Text(why);
    t.push_back(0);
    return Packet(uint16_t(16 + t.size()), seq, 0x0195, action, delay, t);
  };
  auto waitFor = [&](const std::string& cmd, int n) {
    for (int i = 0; i < 300 && CountCommand(root, cmd) < n; ++i) usleep(10000);
    return CountCommand(root, cmd);
  };
  {
    proxytest::PairChannel ch;
    ch.Send(order(20, 1, 7, "firmware update"));
    int64_t t0 = qvsrv::clk::MonoMs();
    EXPECT_EQ(bmc_recv(ch.near(), nullptr), 0);
    auto ack = Packet(12, 21, 0x8195, 0, 0);
    ack.resize(12);
    EXPECT_EQ(ch.Receive(), ack);
    EXPECT_EQ(proxy_seqno, 22);
    EXPECT_EQ(waitFor("reboot", 1), 1);
    EXPECT_GE(qvsrv::clk::MonoMs() - t0, 10000) << "a delay of 7 s reboots after 10 s";
    EXPECT_EQ(log.Count("System will reboot in 7 seconds due to firmware update.", LOG_ALERT), 1);
  }
  {
    proxytest::PairChannel ch;
    ch.Send(order(1, 4, 0, "thermal"));
    EXPECT_EQ(bmc_recv(ch.near(), nullptr), 0);
    EXPECT_EQ(waitFor("poweroff", 1), 1) << "neither bit: power off, at once";
  }
  {
    // Two orders, the second received by another process, then an abort here.
    proxytest::PairChannel ch;
    ch.Send(order(2, 1, 30, "first"));
    EXPECT_EQ(bmc_recv(ch.near(), nullptr), 0);
    pid_t other = fork();
    if (other == 0) {
      proxytest::PairChannel ch2;
      ch2.Send(order(3, 0, 30, "second"));
      bmc_recv(ch2.near(), nullptr);
      _exit(0);
    }
    int st;
    waitpid(other, &st, 0);
    ch.Send(order(4, 2, 0, "operator"));
    EXPECT_EQ(bmc_recv(ch.near(), nullptr), 0);
    EXPECT_TRUE(shutdown_aborted());
    EXPECT_EQ(shutdown_timer_pid(), 0);
    usleep(600 * 1000);  // 60 s of virtual time
    EXPECT_EQ(CountCommand(root, "reboot"), 1) << "only the first test's reboot";
    EXPECT_EQ(CountCommand(root, "poweroff"), 1);
    ch.Send(order(5, 2, 0, "again"));
    EXPECT_EQ(bmc_recv(ch.near(), nullptr), 0);
    EXPECT_EQ(log.Count("Shutdown timer PID is 0.  Nothing to terminate."), 0) << "trace switch off";
    EXPECT_EQ(log.Count("Shutdown due to again has been Aborted.", LOG_INFO), 1);
  }
}
