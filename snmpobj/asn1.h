// BER codec for SNMPv1/v2c: primitives over a position and a "remaining"
// counter, the plain PDU records, and the message encoder and decoder.
//
// Every primitive takes the current position and a pointer to the counter
// (bytes still free when encoding, still unread when decoding). On success
// it advances past what it wrote or read, lowers the counter by as many
// bytes and returns the new position; on failure it returns null. Decoders
// never read beyond the counter.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "smival.h"

namespace Quorvel {

class Vb;

// Largest message the library builds, sends or accepts.
constexpr int kMaxMessage = 1500;
// Largest number of sub-identifiers of an OBJECT IDENTIFIER, in both
// directions, and the largest sub-identifier.
constexpr int kMaxOidLength = 64;
constexpr uint64_t kMaxSubId = 0xFFFFFFFFu;
// Contents of the longest OBJECT IDENTIFIER: five bytes per sub-identifier.
constexpr int kMaxOidContent = 5 * kMaxOidLength;
// Largest community accepted on decoding.
constexpr int kMaxCommunity = 256;

enum : unsigned char {
  BER_INTEGER = 0x02,
  BER_BIT_STR = 0x03,
  BER_OCTET_STR = 0x04,
  BER_NULL = 0x05,
  BER_OBJECT_ID = 0x06,
  BER_SEQUENCE = 0x30,
  BER_IPADDRESS = 0x40,
  BER_COUNTER = 0x41,
  BER_GAUGE = 0x42,
  BER_TIMETICKS = 0x43,
  BER_OPAQUE = 0x44,
  BER_NSAP = 0x45,
  BER_COUNTER64 = 0x46,
  BER_UINTEGER = 0x47,
  BER_NOSUCHOBJECT = 0x80,
  BER_NOSUCHINSTANCE = 0x81,
  BER_ENDOFMIBVIEW = 0x82,
  BER_PDU_TRAP = 0xA4,
};

struct Counter64Words {
  uint64_t high;
  uint64_t low;
};

// Encoders.
unsigned char* asn1_encode_length(unsigned char* p, int32_t* remaining, uint32_t length);
unsigned char* asn1_encode_header(unsigned char* p, int32_t* remaining, unsigned char tag, uint32_t length);
// Always four bytes: tag, 0x82, two length bytes.
unsigned char* asn1_encode_sequence_header(unsigned char* p, int32_t* remaining, unsigned char tag,
                                           uint32_t length);
unsigned char* asn1_encode_integer(unsigned char* p, int32_t* remaining, unsigned char tag, const int64_t* value,
                                   int size);
unsigned char* asn1_encode_unsigned(unsigned char* p, int32_t* remaining, unsigned char tag,
                                    const uint64_t* value, int size);
unsigned char* asn1_encode_counter64(unsigned char* p, int32_t* remaining, unsigned char tag,
                                     const Counter64Words* value, int size);
unsigned char* asn1_encode_octets(unsigned char* p, int32_t* remaining, unsigned char tag,
                                  const unsigned char* bytes, int32_t count);
unsigned char* asn1_encode_bits(unsigned char* p, int32_t* remaining, unsigned char tag,
                                const unsigned char* bytes, int32_t count);
unsigned char* asn1_encode_null(unsigned char* p, int32_t* remaining, unsigned char tag);
unsigned char* asn1_encode_oid(unsigned char* p, int32_t* remaining, unsigned char tag, const uint64_t* ids,
                               int32_t count);

// Decoders. `asn1_decode_header` sets the counter to the element's content
// length and returns the start of the contents.
const unsigned char* asn1_decode_length(const unsigned char* p, int32_t* remaining, uint32_t* length);
const unsigned char* asn1_decode_header(const unsigned char* p, int32_t* remaining, unsigned char* tag);
const unsigned char* asn1_decode_integer(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                         int64_t* value, int size);
const unsigned char* asn1_decode_unsigned(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                          uint64_t* value, int size);
const unsigned char* asn1_decode_counter64(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                           Counter64Words* value, int size);
// `length`: the area's capacity in, the byte count out.
const unsigned char* asn1_decode_octets(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                        unsigned char* out, int32_t* length);
const unsigned char* asn1_decode_bits(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                      unsigned char* out, int32_t* length);
const unsigned char* asn1_decode_null(const unsigned char* p, int32_t* remaining, unsigned char* tag);
// `count`: the capacity in sub-identifiers in, the count out.
const unsigned char* asn1_decode_oid(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                     uint64_t* ids, int32_t* count);

// One binding of a RawPdu.
struct RawVariable {
  RawVariable* next;
  uint64_t* name;
  int32_t name_length;
  unsigned char type;
  unsigned char* value;   // owned bytes, or none
  int32_t value_length;   // bytes
};

struct RawPdu {
  int32_t type;
  uint64_t request_id;
  uint64_t error_status;
  uint64_t error_index;
  uint64_t* enterprise;
  int32_t enterprise_length;
  sockaddr_in agent_addr;
  int32_t generic_trap;
  int32_t specific_trap;
  uint64_t time_stamp;
  RawVariable* variables;
};

// A value on its way between a Vb and a RawVariable.
struct RawValue {
  uint64_t syntax;
  uint64_t number;        // integer value, byte count, sub-identifier count, or Counter64 high half
  void* data;             // owned bytes or sub-identifiers
  uint64_t low;           // Counter64 low half
};

RawPdu* raw_pdu_create(int type);
void raw_pdu_free(RawPdu* pdu);
// Appends a binding with its own copies of name and value: 0, or -1 for a
// value the table of types does not store.
int raw_pdu_add_variable(RawPdu* pdu, const uint64_t* name, int32_t name_length, const RawValue& value);
// 0, or -3 when the binding's syntax cannot be encoded.
int raw_value_from_vb(const Vb& vb, RawValue& out);
void raw_value_free(RawValue& value);

// Messages: 0, or -1 on any failure. `length`: capacity in, bytes out.
int snmp_encode_message(const RawPdu* pdu, unsigned char* out, uint64_t* length, int version,
                        const unsigned char* community, uint32_t community_length);
// `community`: an area of `*community_length` bytes (at least kMaxCommunity
// to take every community); the count is stored back.
int snmp_decode_message(RawPdu* pdu, const unsigned char* message, unsigned char* community,
                        uint32_t* community_length, int* version, uint64_t message_length);

unsigned char* snmp_encode_message_header(unsigned char* p, int32_t* remaining, int version,
                                          const unsigned char* community, uint32_t community_length,
                                          uint32_t pdu_length);
unsigned char* snmp_encode_varbind(unsigned char* p, int32_t* remaining, const RawVariable& variable);
const unsigned char* snmp_decode_message_header(const unsigned char* p, int32_t* remaining,
                                                unsigned char* community, uint32_t* community_length,
                                                int* version);
const unsigned char* snmp_decode_varbind(const unsigned char* p, int32_t* remaining, RawPdu* pdu);

// The cores of the message functions, with the bindings written or read
// through a callback. A writer writes every binding at p (counter `left`)
// and returns the new position, or null. A reader gets each decoded binding;
// the value's bytes and sub-identifiers are borrowed for the call; a value
// that did not decode arrives as NULL. A non-zero result stops the decoding.
typedef unsigned char* (*BindingWriter)(unsigned char* p, int32_t* left, const void* ctx);
typedef int (*BindingReader)(void* ctx, const uint64_t* name, int32_t name_length, const RawValue& value);
int ber_encode_message(const RawPdu* pdu, BindingWriter write, const void* ctx, unsigned char* out,
                       uint64_t* length, int version, const unsigned char* community, uint32_t community_length);
int ber_decode_message(RawPdu* pdu, BindingReader read, void* ctx, const unsigned char* message,
                       unsigned char* community, uint32_t* community_length, int* version, uint64_t message_length);
const unsigned char* ber_decode_varbind(const unsigned char* p, int32_t* remaining, BindingReader read, void* ctx);
// One binding: name and value (syntax and value record; none for NULL and
// the exception codes).
unsigned char* ber_encode_binding(unsigned char* p, int32_t* remaining, const uint64_t* name, int32_t name_length,
                                  uint32_t syntax, const SmiValue* value);

}  // namespace Quorvel
