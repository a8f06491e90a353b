// Service-13 request forms, AgentX data packets, the Bye exchange, the
// debug switch files and the poll over channels and sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../common/tests/vnic_endpoint.h"
#include "platform/clock.h"
#include "hostbed.h"
#include "proxy_helpers.h"
#include "wqslog.h"
#include "proxypkt.h"

using namespace proxy;
using proxytest::Packet;

// The expected bytes are spelled out by hand, so the byte order is checked without relying on
// another builder. Both forms start with size, sequence number, command and service; the long one
// then holds two 32-bit words, the short one two 16-bit values.
TEST(ProxyPackets, RequestFormsByteForByte) {
  uint8_t p16[16], p12[12];
  init_proxy_header16(p16, 5, RVL_HELLO, 0);
  EXPECT_EQ(std::vector<uint8_t>(p16, p16 + 16),
            (std::vector<uint8_t>{16, 0, 5, 0, 0x93, 0x01, 13, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  init_proxy_header16(p16, 0, RVL_HELLO_CONNECT, 0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(p16, p16 + 16),
            (std::vector<uint8_t>{16, 0, 0, 0, 0x93, 0x01, 13, 0, 3, 0, 0, 0, 4, 3, 2, 1}));
  init_proxy_header12(p12, 0x1234, SNMP_HELLO_HELLO, 4);
  EXPECT_EQ(std::vector<uint8_t>(p12, p12 + 12), (std::vector<uint8_t>{12, 0, 0x34, 0x12, 0x93, 0, 13, 0, 1, 0, 4, 0}));
  init_proxy_header12(p12, 0, SNMP_HELLO_BYE, 4);
  EXPECT_EQ(std::vector<uint8_t>(p12, p12 + 12), (std::vector<uint8_t>{12, 0, 0, 0, 0x93, 0, 13, 0, 2, 0, 4, 0}));
}

// The packet is the 16-byte header plus the PDU, rounded up to a multiple of 16: 20 + 16 = 36
// gives 48, and 33 + 16 = 49 gives 64. 4080 fills the 4096 limit exactly, and one byte more yields
// an empty packet. Type 18, a Response, sets the top bit of the command.
TEST(ProxyPackets, AgentxDataPacketSizesAndCommand) {
  struct Case {
    size_t pdu;
    uint8_t type;
    size_t packet;
    uint16_t cmd;
  } cases[] = {{20, 1, 48, 0x0094}, {32, 12, 48, 0x0094}, {33, 18, 64, 0x8094}, {4080, 5, 4096, 0x0094},
               {4081, 5, 0, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.pdu);
    // A nonzero fill lets the last check tell padding from PDU bytes.
    std::vector<uint8_t> pdu(c.pdu, 0xAB);
    pdu[1] = c.type;
    auto p = make_agentx_packet(7, pdu.data(), pdu.size());
    ASSERT_EQ(p.size(), c.packet);
    if (!c.packet) continue;
    auto h = ProxyChifHeader::From(p.data(), p.size());
    EXPECT_EQ(h.pktsize, c.packet);
    EXPECT_EQ(h.seqno, 7);
    EXPECT_EQ(h.cmdno, c.cmd);
    EXPECT_EQ(h.svc, 13);
    EXPECT_EQ(h.errcode, 0u);
    EXPECT_EQ(h.agentx_resp_len, c.pdu);
    EXPECT_TRUE(std::equal(pdu.begin(), pdu.end(), p.begin() + 16));
    EXPECT_TRUE(std::all_of(p.begin() + 16 + long(c.pdu), p.end(), [](uint8_t b) { return b == 0; }));
  }
}

// Bye: answered, silent (about a second), refused, short; the channel is
// closed every time.
TEST(ProxyPackets, ByeOutcomesAndTheChannelAlwaysClosed) {
  qvsrv::clk::SetManualForTesting(true);  // waits move the clock, nothing else does
  proxytest::LogLines log;
  struct Case {
    const char* what;
    bool reverse;
    std::vector<uint8_t> answer;  // empty: silence
    int result;
  } cases[] = {
      {"forward answered", false, Packet(12, 0, 0x8093, 0, 0), 0},
      {"reverse answered with 16 bytes", true, Packet(16, 0, 0x8193, 0, 0), 0},
      {"forward silent", false, {}, 0},
      {"reverse refused", true, Packet(16, 0, 0x8193, 5, 0), -1},
      {"forward short answer", false, std::vector<uint8_t>(6, 0), -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pair for each case starts the counters at zero and leaves no unread packet from the
    // case before.
    proxytest::PairChannel ch;
    // The answer waits in the socket buffer before the Bye is even written, so no second thread is
    // needed.
    if (!c.answer.empty()) ch.Send(c.answer);
    int64_t t0 = qvsrv::clk::MonoMs();
    EXPECT_EQ(go_bye(ch.near(), c.reverse), c.result);
    int64_t took = qvsrv::clk::MonoMs() - t0;
    EXPECT_LE(took, 1001) << "waits about a second at most";
    // Silence counts as success, but only after the full second on the manual clock. A nonzero
    // word at byte 8, as in the refused case, is a failure.
    if (c.answer.empty()) {
      EXPECT_GE(took, 1000);
    }
    EXPECT_EQ(ch.closes(), 1);
    auto sent = ch.Receive(100);
    ASSERT_EQ(sent.size(), c.reverse ? 16u : 12u);
    EXPECT_EQ(sent[8], SNMP_HELLO_BYE);
    EXPECT_EQ(sent[2] | sent[3], 0) << "Bye carries seqno 0";
  }
  qvsrv::clk::SetManualForTesting(false);
  // The pair's operations must be in place here as well: PairWrite turns the handle -1 into the
  // send=-1 that the log line shows.
  proxytest::PairChannel ch;
  EXPECT_EQ(go_bye(-1, false), -1);
  EXPECT_EQ(log.Count("go_bye(): Failed: Writing SNMP_HELLO_BYE send=-1"), 1);
}

TEST(ProxyPackets, DebugSwitchesNeedPlainFilesOwnedByRoot) {
  testbed::HostRoot root;
  init_proxy_debug_switches();
  EXPECT_FALSE(trace_switch_on() || chif_dump_switch || agentx_dump_switch);
  // The files are empty, so their presence, type and owner alone decide. The link points to a
  // plain file, which leaves the link itself as the reason for refusal.
  root.WriteFile("/tmp/rvld.text", "");
  root.WriteFile("/tmp/chif.text", "");
  root.WriteFile("/tmp/elsewhere", "");
  ASSERT_EQ(chown(root("/tmp/chif.text").c_str(), 1, 1), 0);
  ASSERT_EQ(symlink(root("/tmp/elsewhere").c_str(), root("/tmp/agentx.text").c_str()), 0);
  init_proxy_debug_switches();
  EXPECT_TRUE(trace_switch_on());
  EXPECT_FALSE(chif_dump_switch) << "owned by another user";
  EXPECT_FALSE(agentx_dump_switch) << "a link";
  // The switch is global and would otherwise stay on for later tests.
  set_trace_switch(false);
}

// A dump never reads past the bytes it is given, whatever pktsize says.
TEST(ProxyPackets, DumpsStopAtTheBytesReceived) {
  proxytest::LogLines log;
  set_trace_switch(true);
  chif_dump_switch = agentx_dump_switch = true;
  // Both the size and the last word claim far more than the 16 bytes that exist.
  auto p = Packet(0xFFFF, 1, 0x94, 0, 0xFFFFFFFF);
  std::vector<uint8_t> exact(p.begin(), p.end());  // 16 bytes, no slack for ASan to miss
  dump_chif_packet(exact.data(), exact.size());
  std::vector<uint8_t> three = {1, 2, 3};
  // Three bytes cover version, type and flags but not the length field, which is therefore logged
  // as 0.
  dump_agentx(three.data(), three.size());
  set_trace_switch(false);
  chif_dump_switch = agentx_dump_switch = false;
  EXPECT_EQ(log.Count("dump_raw(): size of buf is [16], count1 [16], count2 [0]"), 1);
  EXPECT_EQ(log.Count("AgentX: version = 1 type = 2 flags = 3 payload_length = 0"), 1);
}

// The WebSocket channel counts as readable only once a whole message came:
// part of one leaves the poll waiting on every entry, so the sub-agent's
// socket is served meanwhile, and the rest makes the channel readable.
TEST(ProxyChannelPoll, PartOfAWebSocketMessageHoldsNoOtherEntry) {
  testbed::HostRoot root;
  testbed::EmuWsConfig wc;
  wc.fragmented = wc.holdSecondFragment = true;
  VnicEndpoint vnic(root.Path(), wc);
  int ch = openMP(nullptr);
  ASSERT_GE(ch, 0);
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  const uint8_t status[8] = {8, 0, 0xAD, 0xDE, 2, 0, 0, 0};
  ASSERT_EQ(writeMP(ch, status, 8), 8);
  // A plain poll on the descriptor sees the first fragment arrive. Without this wait the checks
  // below could pass merely because nothing had come yet.
  struct pollfd first = {ch, POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 10000), 1) << "the answer's first fragment";
  ASSERT_EQ(::write(sp[1], "x", 1), 1);

  struct pollfd set[2] = {{sp[0], POLLIN, 0}, {ch, POLLIN, 0}};
  // A result of 1 counts ready entries: the socket pair alone, although the channel's descriptor
  // has bytes waiting.
  ASSERT_EQ(channel_ops().poll(set, 2, 10000), 1);
  EXPECT_TRUE(set[0].revents & POLLIN);
  EXPECT_FALSE(set[1].revents & POLLIN) << "half a message is nothing to read";
  struct pollfd one = {ch, POLLIN, 0};
  // With no other entry to end the wait, the poll has to run out its 200 ms and report nothing.
  EXPECT_EQ(channel_ops().poll(&one, 1, 200), 0);
  // Lets the emulator send the second fragment, which completes the message.
  vnic.ws.ReleaseHeld();
  ASSERT_EQ(channel_ops().poll(&one, 1, 10000), 1);
  EXPECT_TRUE(one.revents & POLLIN);
  uint8_t reply[100] = {};
  EXPECT_EQ(readMP(ch, reply, sizeof reply), 100);
  EXPECT_EQ(reply[71], 7);
  closeMP(ch);
  ::close(sp[0]);
  ::close(sp[1]);
}
