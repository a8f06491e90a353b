/*
 * Checks, counts and rebuilds AgentX PDUs in memory, without any I/O. Header checks go through
 * HeaderOk, which yields the payload length: the response counter uses it to step over payloads in
 * a stream, while the Open functions demand that the buffer hold exactly one PDU. Numbers follow
 * the byte order flagged in the PDU's own header, so a rewritten Open PDU still agrees with the
 * header bytes it keeps.
 */
#include "agentxpdu.h"

#include <algorithm>
#include <cstring>

const uint32_t kAgentIdentity[13] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 2, 4, 0, 25};

namespace {

constexpr uint8_t kNetworkByteOrder = 0x10;

// A cursor over a buffer; U32 fails without moving when fewer than four bytes remain. Callers must
// keep off at or below n, because n - off is unsigned and would wrap.
struct Reader {
  const uint8_t* p;
  size_t n;
  size_t off;
  bool big;
  bool U32(uint32_t* v) {
    if (n - off < 4) return false;
    const uint8_t* b = p + off;
    *v = big ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
             : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
    off += 4;
    return true;
  }
};

void Put32(std::vector<uint8_t>& v, uint32_t x, bool big) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(big ? x >> (24 - 8 * i) : x >> (8 * i)));
}

bool HeaderOk(const uint8_t* pdu, size_t length, uint32_t* payload) {
  if (pdu == nullptr || length < kAgentxHeader || pdu[0] != 1) return false;
  // The payload length sits in the header's last four bytes, 16 to 19, and is refused unless it is
  // a multiple of 4.
  Reader r{pdu, length, 16, (pdu[2] & kNetworkByteOrder) != 0};
  return r.U32(payload) && *payload % 4 == 0;
}

}  // namespace

size_t agentx_pdu_length(const uint8_t* bytes, size_t available) {
  uint32_t payload = 0;
  if (!HeaderOk(bytes, available, &payload)) return 0;
  return kAgentxHeader + payload;
}

// Skips payload while skip_ is not zero and otherwise gathers header bytes. Both states last
// between calls: given 12 bytes of a header and later the other 8, the second call counts it.
size_t AgentxResponseCounter::Feed(const uint8_t* bytes, size_t n) {
  size_t responses = 0;
  while (n > 0 && !lost_) {
    if (skip_ > 0) {
      size_t k = size_t(std::min<uint64_t>(skip_, n));
      skip_ -= k, bytes += k, n -= k;
      continue;
    }
    size_t k = std::min(kAgentxHeader - have_, n);
    std::memcpy(header_ + have_, bytes, k);
    have_ += k, bytes += k, n -= k;
    if (have_ < kAgentxHeader) break;
    size_t total = agentx_pdu_length(header_, kAgentxHeader);
    // All 20 bytes are present here, so 0 means a refused header, not a short one; later calls
    // return 0.
    if (total == 0) {
      lost_ = true;
      break;
    }
    responses += header_[1] == kAgentxResponse;
    skip_ = total - kAgentxHeader;
    have_ = 0;
  }
  return responses;
}

int agentx_pdu_type(const uint8_t* pdu, size_t length) {
  uint32_t payload = 0;
  if (!HeaderOk(pdu, length, &payload) || kAgentxHeader + payload != length) return -1;
  return pdu[1];
}

bool agentx_parse_open(const uint8_t* pdu, size_t length, AgentxOpen* out) {
  if (agentx_pdu_type(pdu, length) != kAgentxOpen || length < kAgentxHeader + 8) return false;
  bool big = (pdu[2] & kNetworkByteOrder) != 0;
  Reader r{pdu, length, kAgentxHeader, big};
  AgentxOpen o;
  o.timeout = pdu[r.off];
  r.off += 4;
  // Object identifier: n_subid, prefix, include, reserved, then the sub-ids.
  if (length - r.off < 4) return false;
  uint8_t nSub = pdu[r.off], prefix = pdu[r.off + 1];
  r.off += 4;
  // A prefix of 4 stands for 1.3.6.1.4, and the sub-ids read below follow it.
  if (prefix != 0) o.id = {1, 3, 6, 1, prefix};
  for (int i = 0; i < nSub; ++i) {
    uint32_t v;
    if (!r.U32(&v)) return false;
    o.id.push_back(v);
  }
  uint32_t len;
  if (!r.U32(&len) || len > length - r.off) return false;
  o.description.assign(reinterpret_cast<const char*>(pdu + r.off), len);
  // The text is padded to a multiple of 4: length 5 takes 8 bytes, length 8 stays 8.
  size_t padded = (size_t(len) + 3) / 4 * 4;
  if (padded > length - r.off) return false;
  r.off += padded;
  if (r.off != length) return false;
  if (out) *out = o;
  return true;
}

bool agentx_rewrite_open(const uint8_t* pdu, size_t length, const std::string& description, int timeoutSeconds,
                         std::vector<uint8_t>* out) {
  if (!agentx_parse_open(pdu, length, nullptr) || out == nullptr || description.size() > 255) return false;
  bool big = (pdu[2] & kNetworkByteOrder) != 0;
  std::vector<uint8_t> v(pdu, pdu + 16);
  std::vector<uint8_t> body;
  body.push_back(uint8_t(timeoutSeconds < 0 ? 0 : timeoutSeconds > 255 ? 255 : timeoutSeconds));
  body.insert(body.end(), 3, 0);
  // 1.3.6.1.4.x... in the prefix form.
  const size_t n = sizeof kAgentIdentity / sizeof kAgentIdentity[0];
  // Five of the 13 sub-ids are covered by the prefix form, so the count is 8, the prefix is 4 and
  // the loop writes 232 to 25.
  body.push_back(uint8_t(n - 5));
  body.push_back(uint8_t(kAgentIdentity[4]));
  body.push_back(0);
  body.push_back(0);
  for (size_t i = 5; i < n; ++i) Put32(body, kAgentIdentity[i], big);
  Put32(body, uint32_t(description.size()), big);
  body.insert(body.end(), description.begin(), description.end());
  while (body.size() % 4) body.push_back(0);
  // The length can be written only once the body is complete; it lands at offset 16, right behind
  // the 16 header bytes kept in v.
  Put32(v, uint32_t(body.size()), big);
  v.insert(v.end(), body.begin(), body.end());
  *out = std::move(v);
  return true;
}
