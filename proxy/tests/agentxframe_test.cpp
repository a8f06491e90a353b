// The AgentX stream framing shared by the relay and the reverse listener.
#include <gtest/gtest.h>

#include <algorithm>

#include "agentxframe.h"
#include "proxy_helpers.h"

using proxy::AgentxFramer;
using proxytest::AgentxPdu;

namespace {

// Feeds the stream in reads of the given sizes; returns what comes out:
// PDU lengths, oversized lengths as negative numbers.
std::vector<long> Feed(const std::vector<uint8_t>& stream, const std::vector<size_t>& reads) {
  AgentxFramer f(4080);
  std::vector<long> out;
  size_t off = 0;
  auto drain = [&] {
    std::vector<uint8_t> pdu;
    size_t len;
    for (;;) {
      auto r = f.Next(&pdu, &len);
      if (r == AgentxFramer::kNone) break;
      out.push_back(r == AgentxFramer::kPdu ? long(len) : -long(len));
      if (r == AgentxFramer::kPdu) {
        long end = long(off - f.buffered());
        EXPECT_EQ(pdu, std::vector<uint8_t>(stream.begin() + end - long(len), stream.begin() + end));
      }
    }
  };
  for (size_t n : reads) {
    n = std::min(n, stream.size() - off);
    f.Append(stream.data() + off, n);
    off += n;
    drain();
  }
  f.Append(stream.data() + off, stream.size() - off);
  off = stream.size();
  drain();
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> s;
  for (auto& p : parts) s.insert(s.end(), p.begin(), p.end());
  return s;
}

}  // namespace

TEST(AgentxFraming, WholePdusAcrossAnyReads) {
  auto open = AgentxPdu(1, 0, 1, 1, std::vector<uint8_t>(40, 7));  // 60 bytes
  auto get = AgentxPdu(5, 3, 2, 2, std::vector<uint8_t>(12, 1));   // 32 bytes
  auto big = AgentxPdu(5, 3, 3, 3, std::vector<uint8_t>(5000, 9));  // 5020 bytes
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    std::vector<size_t> reads;
    std::vector<long> out;
  } cases[] = {
      {"split after the header", open, {20}, {60}},
      {"split inside the header", open, {7, 6}, {60}},
      {"coalesced", Cat({open, get, get}), {200}, {60, 32, 32}},
      {"one byte a read", Cat({get, open}), std::vector<size_t>(92, 1), {32, 60}},
      {"oversized skipped whole across reads", Cat({big, get}), {100, 3000, 1000}, {-5020, 32}},
      {"oversized then split", Cat({get, big, open}), {40, 5000, 30}, {32, -5020, 60}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Feed(c.stream, c.reads), c.out);
  }
}

TEST(AgentxFraming, NetworkByteOrderLength) {
  auto pdu = AgentxPdu(5, 1, 1, 1, std::vector<uint8_t>(8, 0));
  pdu[2] |= 0x10;
  std::fill(pdu.begin() + 16, pdu.begin() + 20, 0);
  pdu[19] = 8;
  EXPECT_EQ(Feed(pdu, {10}), std::vector<long>{28});
}

// An over-long PDU gives its header, and the answer built from it carries
// the header's ids and the error in the byte order the flags say.
TEST(AgentxFraming, OversizedPduLeavesTheHeaderItsAnswerNeeds) {
  struct Case {
    const char* what;
    uint8_t flags;
    std::vector<uint8_t> tail;  // bytes 16.. of the answer
  } cases[] = {
      {"little-endian", 0x00, {8, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0, 0}},
      {"network byte order", 0x10, {0, 0, 0, 8, 0, 0, 0, 0, 0, 18, 0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto big = AgentxPdu(18, 0x01020304, 0x05060708, 0x090a0b0c, std::vector<uint8_t>(6000, 3));
    big[2] = c.flags;
    if (c.flags & 0x10)  // the ids and the length, each most significant byte first
      for (int w = 0; w < 4; ++w) std::reverse(big.begin() + 4 + 4 * w, big.begin() + 8 + 4 * w);
    AgentxFramer f(4080);
    f.Append(big.data(), 100);
    std::vector<uint8_t> head;
    size_t len = 0;
    ASSERT_EQ(f.Next(&head, &len), AgentxFramer::kOversize);
    EXPECT_EQ(len, 6020u);
    EXPECT_EQ(head, std::vector<uint8_t>(big.begin(), big.begin() + 20));
    auto rsp = AgentxFramer::Response(head.data(), 0, 18);
    ASSERT_EQ(rsp.size(), 28u);
    EXPECT_EQ(std::vector<uint8_t>(rsp.begin(), rsp.begin() + 16), std::vector<uint8_t>(big.begin(), big.begin() + 16));
    EXPECT_EQ(std::vector<uint8_t>(rsp.begin() + 16, rsp.end()), c.tail);
    f.Append(big.data() + 100, big.size() - 100);
    EXPECT_EQ(f.Next(&head, &len), AgentxFramer::kNone) << "the rest is dropped";
    EXPECT_EQ(f.buffered(), 0u);
  }
}
