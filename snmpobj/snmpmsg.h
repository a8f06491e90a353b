// The encoded SNMP message: a Pdu, a community and a version into bytes and back.
#pragma once
#include <cstdint>

#include "asn1.h"
#include "octet.h"
#include "pdu.h"

namespace Quorvel {

enum snmp_version { version1 = 0, version2c = 1 };

// The host's IPv4 address in dotted form, the agent address of every
// version-1 trap; empty until set. An empty or malformed text gives the
// agent address 0.0.0.0.
extern char host_agent_address[32];
void set_host_agent_address(const char* dotted);

// Result codes of the message object.
enum : int {
  SNMP_PACKET_TOO_LONG = 8,     // set_bytes: more than 1500 bytes
  SNMP_PACKET_ENCODE_ERR = 9,   // the message cannot be encoded (e.g. over 1500 bytes)
};

class SnmpPacket {
 public:
  SnmpPacket() = default;

  // 0; -11 invalid Pdu; -15 version-1 trap without a usable trap identifier;
  // -3 a binding's name or value cannot be encoded; 9 the message cannot be encoded
  // (the packet is then not valid).
  int encode(const Pdu& pdu, const OctetStr& community, snmp_version version);
  // 8 when count exceeds 1500 (not valid), else 0.
  int set_bytes(const unsigned char* bytes, uint64_t count);
  // -10 when not valid; -3 when the bytes do not decode; else 0.
  int decode(Pdu& pdu, OctetStr& community, snmp_version& version) const;

  const unsigned char* data() const { return buffer_; }
  uint64_t length() const { return length_; }
  bool is_valid() const { return valid_ != 0; }

 private:
  static unsigned char* write_bindings(unsigned char* p, int32_t* left, const void* ctx);
  static int read_binding(void* ctx, const uint64_t* name, int32_t name_length, const RawValue& value);

  unsigned char buffer_[kMaxMessage];  // length_ bytes in use
  uint64_t length_ = 0;
  int32_t valid_ = 0;
};

}  // namespace Quorvel
