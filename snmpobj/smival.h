// Base of every SNMP value: the value record the codec reads and the common
// virtual operations.
#pragma once
#include <cstdint>

namespace Quorvel {

// Syntax codes (ASN.1 tags of SNMPv1/v2c).
enum : uint32_t {
  sNMP_SYNTAX_INT = 2,
  sNMP_SYNTAX_INT32 = 2,
  sNMP_SYNTAX_BITS = 3,
  sNMP_SYNTAX_OCTETS = 4,
  sNMP_SYNTAX_NULL = 5,
  sNMP_SYNTAX_OID = 6,
  sNMP_SYNTAX_IPADDR = 64,
  sNMP_SYNTAX_CNTR32 = 65,
  sNMP_SYNTAX_GAUGE32 = 66,
  sNMP_SYNTAX_TIMETICKS = 67,
  sNMP_SYNTAX_OPAQUE = 68,
  sNMP_SYNTAX_NSAPADDR = 69,
  sNMP_SYNTAX_CNTR64 = 70,
  sNMP_SYNTAX_UINT32 = 71,
  sNMP_SYNTAX_NOSUCHOBJECT = 128,
  sNMP_SYNTAX_NOSUCHINSTANCE = 129,
  sNMP_SYNTAX_ENDOFMIBVIEW = 130,
};

// The value record. Which fields are in use depends on the syntax: `number`
// for the integer family, `length`/`bytes` for byte strings, `length`/`ids`
// for object identifiers, `high`/`low` for Counter64.
struct SmiValue {
  uint32_t syntax = sNMP_SYNTAX_NULL;
  int64_t s_number = 0;       // SnmpInt32
  uint64_t u_number = 0;      // SnmpUInt32 family
  uint32_t length = 0;        // bytes or sub-identifiers
  unsigned char* bytes = nullptr;
  uint64_t* ids = nullptr;
  uint64_t high = 0;          // Counter64
  uint64_t low = 0;
};

class SnmpSyntax {
 public:
  SnmpSyntax() = default;
  virtual ~SnmpSyntax() = default;

  // Text form; lives in the object until it changes or dies.
  virtual const char* to_text() = 0;
  virtual uint32_t syntax_code() const = 0;
  // A new heap copy of the same class; the caller owns it.
  virtual SnmpSyntax* duplicate() const = 0;
  // Assignment from any value, converting where the class allows.
  virtual SnmpSyntax& operator=(const SnmpSyntax& other) = 0;
  virtual bool is_valid() const = 0;

  // The value record, read by the codec.
  const SmiValue& smi() const { return smival_; }

 protected:
  SnmpSyntax(const SnmpSyntax&) = default;
  SmiValue smival_;
};

}  // namespace Quorvel
