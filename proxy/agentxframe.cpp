/*
 * Cuts a received byte stream into AgentX PDUs: Append adds bytes as they arrive, and Next hands
 * out one PDU per call, or kNone until one is complete. A PDU over limit_ is reported once with
 * its header only, and the rest of it is dropped so that the next header is found in place.
 */
#include "agentxframe.h"

#include <algorithm>

namespace proxy {

namespace {
constexpr size_t kHeader = 20;
constexpr uint8_t kNetworkByteOrder = 0x10;
}  // namespace

uint32_t AgentxFramer::PayloadLength(const uint8_t* h) { return Word32(h, 16); }

uint32_t AgentxFramer::Word32(const uint8_t* h, size_t offset) {
  const uint8_t* p = h + offset;
  // The sender's flag decides for each PDU: 00 00 00 08 is 8 with it set, 134217728 without.
  if (h[2] & kNetworkByteOrder) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> AgentxFramer::Response(const uint8_t* h, uint32_t sysUpTime, uint16_t error) {
  std::vector<uint8_t> r(h, h + kHeader);
  // 18 is the Response type; the ids copied with the header let the peer match it to its request.
  r[1] = 18;
  r.resize(kHeader + 8, 0);
  bool network = h[2] & kNetworkByteOrder;
  auto put = [&](size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; ++i) r[at + size_t(network ? width - 1 - i : i)] = uint8_t(v >> (8 * i));
  };
  put(16, 8, 4);
  put(20, sysUpTime, 4);
  put(24, error, 2);
  return r;
}

void AgentxFramer::Append(const uint8_t* data, size_t len) {
  if (skip_) {
    size_t n = size_t(std::min<uint64_t>(skip_, len));
    skip_ -= n;
    data += n;
    len -= n;
  }
  if (pos_ && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data, data + len);
}

AgentxFramer::Result AgentxFramer::Next(std::vector<uint8_t>* pdu, size_t* length) {
  if (skip_ || buffered() < kHeader) return kNone;
  const uint8_t* h = buf_.data() + pos_;
  uint64_t total = uint64_t(PayloadLength(h)) + kHeader;
  if (total > limit_) {
    *length = size_t(std::min<uint64_t>(total, SIZE_MAX));
    uint64_t have = buffered();
    pdu->assign(h, h + kHeader);
    uint64_t drop = std::min(have, total);
    pos_ += size_t(drop);
    // With 5000 bytes due and 1200 buffered, 3800 are left for Append to discard.
    skip_ = total - drop;
    return kOversize;
  }
  if (buffered() < total) return kNone;
  pdu->assign(h, h + total);
  *length = size_t(total);
  pos_ += size_t(total);
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    // Taken bytes are cut off only past 64 KiB, as each erase moves the rest.
    buf_.erase(buf_.begin(), buf_.begin() + long(pos_));
    pos_ = 0;
  }
  return kPdu;
}

}  // namespace proxy
