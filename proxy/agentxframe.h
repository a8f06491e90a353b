// Splits an AgentX byte stream (RFC 2741: a 20-byte header whose u32 at 16
// is the payload length) into whole PDUs, across any number of reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace proxy {

class AgentxFramer {
 public:
  // PDUs longer than limit bytes (header included) are skipped whole.
  explicit AgentxFramer(size_t limit) : limit_(limit) {}

  void Append(const uint8_t* data, size_t len);

  enum Result { kNone, kPdu, kOversize };
  // kPdu: the next whole PDU in *pdu. kOversize: a PDU of *length bytes is
  // too long; *pdu holds its 20-byte header, the rest is dropped as it
  // comes. kNone: no whole PDU yet.
  Result Next(std::vector<uint8_t>* pdu, size_t* length);

  size_t buffered() const { return buf_.size() - pos_; }
  // Payload length (u32 at 16) in the byte order its header's flags give.
  static uint32_t PayloadLength(const uint8_t* header);
  // The header's u32 at offset (4 session, 8 transaction, 12 packet id, 16 length).
  static uint32_t Word32(const uint8_t* header, size_t offset);
  // A Response-PDU (payload 8 bytes: sysUpTime, error, index 0) to the PDU
  // whose 20-byte header is given: its flags and session, transaction and
  // packet ids, in the byte order its flags say.
  static std::vector<uint8_t> Response(const uint8_t* header, uint32_t sysUpTime, uint16_t error);

 private:
  size_t limit_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  uint64_t skip_ = 0;  // bytes of an oversized PDU still to drop
};

}  // namespace proxy
