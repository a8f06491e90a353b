// BER primitives, exact message bytes, round trips and malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "asn1.h"
#include "msgcheck.h"
#include "snmpmsg.h"

using namespace Quorvel;
using Bytes = std::vector<unsigned char>;

namespace {

// Runs one encoder on a 512-byte area. A null return, the encoder's refusal, becomes an empty
// result, which is why tests of refused input check empty().
template <class F>
Bytes Encode(F f) {
  unsigned char buf[512];
  int32_t left = sizeof buf;
  unsigned char* end = f(buf, &left);
  if (!end) return {};
  // The counter must go down by exactly the bytes written, because a caller that chains encoders
  // relies on it for the room left.
  EXPECT_EQ(left, int32_t(sizeof buf) - int32_t(end - buf));
  return Bytes(buf, end);
}

Bytes Int(int64_t v) {
  return Encode([&](unsigned char* p, int32_t* l) { return asn1_encode_integer(p, l, 0x02, &v, 8); });
}
Bytes Uns(uint64_t v) {
  return Encode([&](unsigned char* p, int32_t* l) { return asn1_encode_unsigned(p, l, 0x41, &v, 8); });
}
// The value is given as two words, high half first, and the size argument 16 covers both.
Bytes C64(uint64_t h, uint64_t lo) {
  Counter64Words w{h, lo};
  return Encode([&](unsigned char* p, int32_t* l) { return asn1_encode_counter64(p, l, 0x46, &w, 16); });
}
// Takes the vector by value so that the encoder gets a pointer it may write through, and passes
// the count as it is, even 0 or more than the limit.
Bytes OidBytes(std::vector<uint64_t> ids) {
  return Encode([&](unsigned char* p, int32_t* l) {
    return asn1_encode_oid(p, l, 0x06, ids.data(), int32_t(ids.size()));
  });
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Gives the bare characters without tag or length, so the header bytes must be written in front of
// it and agree with the text.
Bytes Str(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes PacketBytes(const SnmpPacket& p) { return Bytes(p.data(), p.data() + p.length()); }

Vb TextVb(const char* name, const char* text) {
  Vb vb{Oid(name)};
  vb.set_value(text);
  return vb;
}

// The v1 trap of the example: public, 1.3.6.1.4.1.232 specific 11003, agent
// 10.1.2.3, time 500, sysName.0 = "esx". Written from RFC 1157 and X.690.
const Bytes kV1Trap = Cat({
    {0x30, 0x82, 0x00, 0x3C},                                        // message
    {0x02, 0x01, 0x00},                                              // version 1
    {0x04, 0x06}, Str("public"),                                     // community
    {0xA4, 0x2F},                                                    // Trap-PDU
    {0x06, 0x07, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x68},          // enterprise
    {0x40, 0x04, 0x0A, 0x01, 0x02, 0x03},                            // agent address
    {0x02, 0x01, 0x06},                                              // generic
    {0x02, 0x02, 0x2A, 0xFB},                                        // specific 11003
    {0x43, 0x02, 0x01, 0xF4},                                        // time stamp 500
    {0x30, 0x13},                                                    // bindings
    {0x30, 0x82, 0x00, 0x0F},                                        // one binding
    {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00},    // sysName.0
    {0x04, 0x03}, Str("esx"),
});

// The same as an SNMPv2c trap, request id 0x1234, community private.
const Bytes kV2Trap = Cat({
    {0x30, 0x82, 0x00, 0x5B},
    {0x02, 0x01, 0x01},
    {0x04, 0x07}, Str("private"),
    {0xA7, 0x4D},
    {0x02, 0x02, 0x12, 0x34}, {0x02, 0x01, 0x00}, {0x02, 0x01, 0x00},
    {0x30, 0x41},
    {0x30, 0x82, 0x00, 0x0E},                                        // sysUpTime.0 = 500
    {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00},
    {0x43, 0x02, 0x01, 0xF4},
    {0x30, 0x82, 0x00, 0x18},                                        // snmpTrapOID.0
    {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x06, 0x03, 0x01, 0x01, 0x04, 0x01, 0x00},
    {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x68, 0x00, 0xD5, 0x7B},
    {0x30, 0x82, 0x00, 0x0F},
    {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00},
    {0x04, 0x03}, Str("esx"),
});

// Gives the content that both byte constants describe, for either trap type. It sets no request
// id; the version-2 byte test has to add its own.
Pdu ExampleTrap(uint16_t type) {
  Pdu pdu;
  pdu.set_type(type);
  pdu.set_trap_id(Oid("1.3.6.1.4.1.232.0.11003"));
  pdu.set_timestamp(TimeTicks(500));
  pdu += TextVb("1.3.6.1.2.1.1.5.0", "esx");
  return pdu;
}

struct AgentAddress {
  explicit AgentAddress(const char* text) { set_host_agent_address(text); }
  ~AgentAddress() { set_host_agent_address(""); }
};

}  // namespace

// Checks the shortest form on both sides of each sign boundary, where one content byte more or
// less changes the value.
TEST(Ber, IntegerForms) {
  EXPECT_EQ(Int(0), (Bytes{0x02, 0x01, 0x00}));
  EXPECT_EQ(Int(127), (Bytes{0x02, 0x01, 0x7F}));
  // 0x80 alone would read as -128, so 128 needs a leading zero byte.
  EXPECT_EQ(Int(128), (Bytes{0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(Int(-1), (Bytes{0x02, 0x01, 0xFF}));
  EXPECT_EQ(Int(-128), (Bytes{0x02, 0x01, 0x80}));
  EXPECT_EQ(Int(-129), (Bytes{0x02, 0x02, 0xFF, 0x7F}));
  EXPECT_EQ(Int(INT64_MIN), (Bytes{0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Uns(0), (Bytes{0x41, 0x01, 0x00}));
  // The unsigned encoder keeps the low 32 bits only: 2^32 + 5 goes out as 5.
  EXPECT_EQ(Uns((1ULL << 32) + 5), (Bytes{0x41, 0x01, 0x05}));
  // The leading zero keeps the top bit from being read as a sign, so a 32-bit value can take five
  // content bytes.
  EXPECT_EQ(Uns(0xFFFFFFFF), (Bytes{0x41, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Uns(0x80000000), (Bytes{0x41, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}));
  // High word 1 and low word 0 make 2^32. The low word keeps all its four zero bytes once the high
  // word is not zero.
  EXPECT_EQ(C64(1, 0), (Bytes{0x46, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(C64(0xFFFFFFFF, 0xFFFFFFFF), (Bytes{0x46, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(C64(0, 0), (Bytes{0x46, 0x01, 0x00}));
  // Size arguments other than 8 and 16 fail.
  int64_t v = 1;
  unsigned char buf[8];
  int32_t left = 8;
  // The area is large enough here, so the null return comes from the size argument 4 alone.
  EXPECT_EQ(asn1_encode_integer(buf, &left, 2, &v, 4), nullptr);
  // Nothing is written past the counter.
  left = 2;
  // The value 1 needs three bytes (tag, length, content) and the counter offers two.
  EXPECT_EQ(asn1_encode_integer(buf, &left, 2, &v, 8), nullptr);
}

TEST(Ber, ObjectIdentifiers) {
  EXPECT_EQ(OidBytes({1, 3}), (Bytes{0x06, 0x01, 0x2B}));
  EXPECT_EQ(OidBytes({1, 3, 6, 1, 4, 1, 232}), (Bytes{0x06, 0x07, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x68}));
  // Fewer than two arcs leave nothing to combine, so {5} and the empty identifier both go out as
  // the single content byte 0.
  EXPECT_EQ(OidBytes({5}), (Bytes{0x06, 0x01, 0x00}));
  EXPECT_EQ(OidBytes({}), (Bytes{0x06, 0x01, 0x00}));
  // The first two arcs combine to 2 * 40 + 100 = 180, which is over 127 and takes two bytes: 81
  // 34.
  EXPECT_EQ(OidBytes({2, 100}), (Bytes{0x06, 0x02, 0x81, 0x34}));
  EXPECT_EQ(OidBytes({1, 3, 127, 128}), (Bytes{0x06, 0x04, 0x2B, 0x7F, 0x81, 0x00}));  // the one-byte bound
  // 32 bits need five groups of seven; the first group holds only the top four bits, hence 8F.
  EXPECT_EQ(OidBytes({1, 3, 4294967295}), (Bytes{0x06, 0x06, 0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}));
  // More than 64 sub-identifiers, or one above 32 bits, is an encoding error.
  std::vector<uint64_t> longOid(70, 200);
  // A valid start of 1.3 leaves the count of 70 as the only reason for refusal.
  longOid[0] = 1;
  longOid[1] = 3;
  EXPECT_TRUE(OidBytes(longOid).empty());
  EXPECT_TRUE(OidBytes({1, 3, 4294967296}).empty());
  // 80 + 4294967295 no longer fits 32 bits, although each arc does on its own.
  EXPECT_TRUE(OidBytes({2, 4294967295}).empty());  // the first two arcs' number above 32 bits
  // Every identifier the decoder takes can be encoded: 64 sub-identifiers of
  // five bytes each need a long length form.
  std::vector<uint64_t> widest(64, 4294967295);
  widest[0] = 1;
  widest[1] = 3;
  Bytes wide = OidBytes(widest);
  // Four header bytes (tag, 82 and two length bytes), one byte for 1.3, and 62 sub-identifiers of
  // five bytes: 315 in all.
  ASSERT_EQ(wide.size(), 4u + 1 + 62 * 5);
  EXPECT_EQ(wide[1], 0x82);
  {
    uint64_t ids[64];
    // n goes in as the capacity of ids and comes back as the count decoded, so it has to be set
    // again before every call.
    int32_t n = 64, left = int32_t(wide.size());
    unsigned char tag;
    ASSERT_NE(asn1_decode_oid(wide.data(), &left, &tag, ids, &n), nullptr);
    EXPECT_EQ(std::vector<uint64_t>(ids, ids + n), widest);
  }

  // Empty content decodes to the single identifier 0, not to an empty list. The byte 0x78 is 120,
  // which stands for 2.40 because a first arc of 2 has no upper bound of 39 on the second.
  struct Case {
    Bytes in;
    std::vector<uint64_t> ids;
  } cases[] = {
      {{0x06, 0x01, 0x2B}, {1, 3}},
      {{0x06, 0x00}, {0}},
      {{0x06, 0x07, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x68}, {1, 3, 6, 1, 4, 1, 232}},
      {{0x06, 0x02, 0x81, 0x34}, {2, 100}},
      {{0x06, 0x01, 0x78}, {2, 40}},
  };
  for (auto& c : cases) {
    uint64_t ids[64];
    int32_t n = 64;
    unsigned char tag = 0;
    int32_t left = int32_t(c.in.size());
    const unsigned char* end = asn1_decode_oid(c.in.data(), &left, &tag, ids, &n);
    ASSERT_NE(end, nullptr);
    // The counter started at the exact size of the input, so 0 means that every byte was consumed.
    EXPECT_EQ(left, 0);
    EXPECT_EQ(tag, 0x06);
    EXPECT_EQ(std::vector<uint64_t>(ids, ids + n), c.ids);
  }
  // A sub-identifier above 32 bits, or one cut off by the content's end.
  Bytes bad[] = {{0x06, 0x07, 0x2B, 0x90, 0x80, 0x80, 0x80, 0x80, 0x00}, {0x06, 0x02, 0x2B, 0x81},
                 {0x06, 0x05, 0x2B, 0x06}};
  // The third entry claims five content bytes where only two follow.
  for (auto& b : bad) {
    uint64_t ids[64];
    int32_t n = 64;
    unsigned char tag;
    int32_t left = int32_t(b.size());
    EXPECT_EQ(asn1_decode_oid(b.data(), &left, &tag, ids, &n), nullptr);
  }
}

TEST(Ber, LengthsAndDecodedValues) {
  // The refused rows are the indefinite form 80, a length of nine bytes, a four-byte length with
  // the top bit set, and a length whose second byte is missing. A long form for a small value, 81
  // 05, is accepted.
  struct Case {
    Bytes in;
    bool ok;
    uint32_t length;
  } lengths[] = {
      {{0x05}, true, 5},     {{0x81, 0x05}, true, 5}, {{0x82, 0x01, 0x00}, true, 256}, {{0x80}, false, 0},
      {{0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0},  {{0x84, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0},
      {{0x82, 0x01}, false, 0},
  };
  for (auto& c : lengths) {
    int32_t left = int32_t(c.in.size());
    uint32_t len = 0;
    const unsigned char* p = asn1_decode_length(c.in.data(), &left, &len);
    EXPECT_EQ(p != nullptr, c.ok);
    if (p) {
      EXPECT_EQ(len, c.length);
    }
  }
  // A header whose content would pass the counter, and the high-tag form.
  Bytes over = {0x04, 0x05, 'a', 'b'};
  int32_t left = 4;
  unsigned char tag;
  // Two bytes remain after the header, but it claims five.
  EXPECT_EQ(asn1_decode_header(over.data(), &left, &tag), nullptr);
  Bytes high = {0x1F, 0x01, 0x00};
  left = 3;
  // Tag bits 1F announce a tag number in further bytes, a form the decoder does not take.
  EXPECT_EQ(asn1_decode_header(high.data(), &left, &tag), nullptr);
  Bytes ok = {0x30, 0x02, 0x05, 0x00, 0xEE};
  left = 5;
  const unsigned char* c = asn1_decode_header(ok.data(), &left, &tag);
  ASSERT_EQ(c, ok.data() + 2);
  // The counter now holds the content length 2, not the 3 bytes that remain. The trailing EE
  // belongs to whatever follows the element.
  EXPECT_EQ(left, 2);

  int64_t iv;
  Bytes neg = {0x02, 0x02, 0xFF, 0x7F};
  left = 4;
  ASSERT_NE(asn1_decode_integer(neg.data(), &left, &tag, &iv, 8), nullptr);
  EXPECT_EQ(iv, -129);
  uint64_t uv;
  Bytes u5 = {0x42, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  left = 7;
  // Five content bytes are accepted for a 32-bit value when the first is zero; with 01 in front,
  // as in the next case, the value would pass 32 bits.
  ASSERT_NE(asn1_decode_unsigned(u5.data(), &left, &tag, &uv, 8), nullptr);
  EXPECT_EQ(uv, 0xFFFFFFFFu);
  Bytes u5bad = {0x42, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  left = 7;
  EXPECT_EQ(asn1_decode_unsigned(u5bad.data(), &left, &tag, &uv, 8), nullptr);
  Bytes empty = {0x02, 0x00};
  left = 2;
  // An INTEGER needs at least one content byte, so an empty one is refused and does not read as 0.
  EXPECT_EQ(asn1_decode_integer(empty.data(), &left, &tag, &iv, 8), nullptr);
  Counter64Words w{};
  Bytes c9 = {0x46, 0x09, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  left = 11;
  // The ninth byte is the leading zero. The other eight split evenly, the first four into high and
  // the last four into low.
  ASSERT_NE(asn1_decode_counter64(c9.data(), &left, &tag, &w, 16), nullptr);
  EXPECT_EQ(w.high, 0x01020304u);
  EXPECT_EQ(w.low, 0x05060708u);
  unsigned char area[2];
  int32_t n = 2;
  Bytes three = {0x04, 0x03, 'a', 'b', 'c'};
  left = 5;
  // n is the capacity of the area on entry; the element is well formed, but its three bytes do not
  // fit two.
  EXPECT_EQ(asn1_decode_octets(three.data(), &left, &tag, area, &n), nullptr);  // over the capacity
  Bytes nul = {0x05, 0x01, 0x00};
  left = 3;
  // A NULL must have length 0, so one content byte makes it invalid.
  EXPECT_EQ(asn1_decode_null(nul.data(), &left, &tag), nullptr);
}

TEST(Message, Version1TrapBytes) {
  // Must stay alive for both encodes below, because the address goes into the trap's header each
  // time.
  AgentAddress agent("10.1.2.3");
  SnmpPacket packet;
  ASSERT_EQ(packet.encode(ExampleTrap(sNMP_PDU_V1TRAP), OctetStr("public"), version1), 0);
  EXPECT_EQ(PacketBytes(packet), kV1Trap);
  // 1.3.6.1.4.1.232.11003 (no 0 before the code) gives the same trap.
  Pdu plain = ExampleTrap(sNMP_PDU_V1TRAP);
  plain.set_trap_id(Oid("1.3.6.1.4.1.232.11003"));
  ASSERT_EQ(packet.encode(plain, OctetStr("public"), version1), 0);
  EXPECT_EQ(PacketBytes(packet), kV1Trap);
}

TEST(Message, Version2cTrapBytes) {
  Pdu pdu = ExampleTrap(sNMP_PDU_V2TRAP);
  // Set here because the expected bytes carry 12 34 as the request id, and the shared trap leaves
  // it open.
  pdu.set_request_id(0x1234);
  SnmpPacket packet;
  ASSERT_EQ(packet.encode(pdu, OctetStr("private"), version2c), 0);
  EXPECT_EQ(PacketBytes(packet), kV2Trap);
}

// Compares a GET with bytes built here. The text given to the binding must not appear on the wire,
// where 05 00 stands in its place.
TEST(Message, RequestsCarryNullValues) {
  Pdu get;
  get.set_type(sNMP_PDU_GET);
  get.set_request_id(1);
  get += TextVb("1.3.6.1.2.1.1.5.0", "ignored");
  SnmpPacket packet;
  ASSERT_EQ(packet.encode(get, OctetStr("public"), version1), 0);
  // Lengths built up from the parts: binding 16, list 18, PDU 29, message 44.
  Bytes binding = Cat({{0x30, 0x82, 0x00, 0x0C}, {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00},
                       {0x05, 0x00}});
  // Lengths are taken from the parts and cast to one byte, which works because each part is
  // shorter than 128. The bindings and the message use the 82 form even for small sizes; the list
  // and the PDU use the short one.
  Bytes list = Cat({{0x30, uint8_t(binding.size())}, binding});
  Bytes fields = Cat({{0x02, 0x01, 0x01}, {0x02, 0x01, 0x00}, {0x02, 0x01, 0x00}, list});
  Bytes pduBytes = Cat({{0xA0, uint8_t(fields.size())}, fields});
  Bytes body = Cat({{0x02, 0x01, 0x00}, {0x04, 0x06}, Str("public"), pduBytes});
  Bytes message = Cat({{0x30, 0x82, 0x00, uint8_t(body.size())}, body});
  EXPECT_EQ(PacketBytes(packet), message);
  EXPECT_EQ(message.size(), 44u);
  // The caller's Pdu keeps its value.
  Vb vb;
  // Reads the binding back after encoding, to show that the NULL was put into the message and not
  // into the caller's object.
  ASSERT_EQ(get.get_vb(vb, 0), 1);
  EXPECT_STREQ(vb.value_text(), "ignored");
}

TEST(Message, Version1TrapMapping) {
  // The last arcs 1 to 6 under 1.3.6.1.6.3.1.1.5 map to generic 0 to 5 with specific 0. Other
  // identifiers give generic 6 and their last arc as the specific code, and a 0 before that arc is
  // dropped from the enterprise. An enterprise set on the Pdu wins over the binding, as the third
  // row shows with 99 over 232.
  struct Case {
    const char* trap_id;
    const char* enterprise;       // set on the Pdu, or null
    const char* trap_enterprise;  // snmpTrapEnterprise.0 binding, or null
    int generic;
    int specific;
    const char* wire_enterprise;
  } cases[] = {
      {"1.3.6.1.6.3.1.1.5.1", nullptr, nullptr, 0, 0, "1.3.6.1.6.3.1.1.5"},
      {"1.3.6.1.6.3.1.1.5.3", nullptr, "1.3.6.1.4.1.232", 2, 0, "1.3.6.1.4.1.232"},
      {"1.3.6.1.6.3.1.1.5.6", "1.3.6.1.4.1.99", "1.3.6.1.4.1.232", 5, 0, "1.3.6.1.4.1.99"},
      {"1.3.6.1.4.1.99.0.7", nullptr, nullptr, 6, 7, "1.3.6.1.4.1.99"},
      {"1.3.6.1.4.1.99.7", nullptr, nullptr, 6, 7, "1.3.6.1.4.1.99"},
      {"1.3.6.1.6.3.1.1.5.7", nullptr, nullptr, 6, 7, "1.3.6.1.6.3.1.1.5"},
  };
  for (auto& c : cases) {
    Pdu pdu;
    pdu.set_type(sNMP_PDU_V1TRAP);
    pdu.set_trap_id(Oid(c.trap_id));
    if (c.enterprise) pdu.set_enterprise(Oid(c.enterprise));
    if (c.trap_enterprise) {
      Vb vb{snmpTrapEnterprise()};
      vb.set_value(Oid(c.trap_enterprise));
      pdu += vb;
    }
    SnmpPacket packet;
    ASSERT_EQ(packet.encode(pdu, OctetStr("public"), version1), 0) << c.trap_id;
    // The fields are checked on the raw record, where generic, specific and enterprise still stand
    // apart; a decoded Pdu shows them joined into one trap identifier.
    RawPdu* raw = raw_pdu_create(0);
    unsigned char comm[256];
    uint32_t cl = sizeof comm;
    int version = -1;
    ASSERT_EQ(snmp_decode_message(raw, packet.data(), comm, &cl, &version, packet.length()), 0);
    EXPECT_EQ(raw->generic_trap, c.generic) << c.trap_id;
    EXPECT_EQ(raw->specific_trap, c.specific) << c.trap_id;
    // The cast holds only where unsigned long is as wide as the stored sub-identifiers.
    Oid ent(reinterpret_cast<const unsigned long*>(raw->enterprise), raw->enterprise_length);
    EXPECT_STREQ(ent.to_text(), c.wire_enterprise) << c.trap_id;
    // An unset host address gives 0.0.0.0, not 255.255.255.255.
    EXPECT_EQ(raw->agent_addr.sin_addr.s_addr, 0u);
    raw_pdu_free(raw);
  }
  {
    // Text that does not parse as an address is treated like an unset one.
    AgentAddress agent("not an address");
    SnmpPacket packet;
    ASSERT_EQ(packet.encode(ExampleTrap(sNMP_PDU_V1TRAP), OctetStr("public"), version1), 0);
    Bytes b = PacketBytes(packet);
    const Bytes zero = {0x40, 0x04, 0, 0, 0, 0};
    // Looks for the whole element, tag 40 and length 4 included, so that zero bytes elsewhere in
    // the message cannot satisfy the check.
    EXPECT_NE(std::search(b.begin(), b.end(), zero.begin(), zero.end()), b.end());
  }
  Pdu shortId;
  shortId.set_type(sNMP_PDU_V1TRAP);
  // A single arc leaves no enterprise once the specific code is split off, so the trap cannot be
  // expressed; the empty identifier below fails in the same way.
  shortId.set_trap_id(Oid("1"));
  SnmpPacket packet;
  EXPECT_EQ(packet.encode(shortId, OctetStr("public"), version1), -15);
  shortId.set_trap_id(Oid());
  EXPECT_EQ(packet.encode(shortId, OctetStr("public"), version1), -15);
  // A failed encode must not leave the earlier message usable. The length then reads 1500, the
  // largest size of a message.
  EXPECT_FALSE(packet.is_valid());
  EXPECT_EQ(packet.length(), 1500u);
}

TEST(Message, RefusalsAreReported) {
  SnmpPacket packet;
  // An invalid Pdu (built from more bindings than it holds).
  Vb many[26];
  // A Pdu holds 25 bindings, so 26 make it invalid from the start, and encode reports that with
  // its own code, -11.
  Pdu over(many, 26);
  over.set_type(sNMP_PDU_V2TRAP);
  EXPECT_EQ(packet.encode(over, OctetStr("public"), version2c), -11);
  // Values refused when they were set go out in no form.
  Pdu wide = ExampleTrap(sNMP_PDU_V2TRAP);
  Vb ticks{Oid("1.3.6.1.2.1.1.3.0")};
  // One above the largest 32-bit value. The refusal at set time has to be remembered until encode,
  // or the binding would go out with some other value.
  ticks.set_value(TimeTicks(0x100000000UL));
  wide += ticks;
  EXPECT_EQ(packet.encode(wide, OctetStr("public"), version2c), -3);
  // Both forms are tried because the time stamp is a header field in version 1 and a binding in
  // version 2c.
  for (uint16_t type : {uint16_t(sNMP_PDU_V1TRAP), uint16_t(sNMP_PDU_V2TRAP)}) {
    Pdu late = ExampleTrap(type);
    late.set_timestamp(TimeTicks(0xFFFFFFFFUL + 7));
    EXPECT_EQ(packet.encode(late, OctetStr("public"), type == sNMP_PDU_V1TRAP ? version1 : version2c), -3);
  }
  // Values the encoder does not take.
  Pdu opaque = ExampleTrap(sNMP_PDU_V2TRAP);
  Vb ex{Oid("1.3.6.1")};
  ex.set_exception_status(129);
  opaque += ex;
  EXPECT_EQ(packet.encode(opaque, OctetStr("public"), version2c), -3);
  // A message over 1500 bytes is refused.
  Pdu big = ExampleTrap(sNMP_PDU_V2TRAP);
  std::string text(200, 'a');
  // The texts alone make 1600 bytes, over the limit, while the number of bindings stays well below
  // 25. Only the size can cause the refusal.
  for (int i = 0; i < 8; ++i) big += TextVb("1.3.6.1.2.1.1.5.0", text.c_str());
  EXPECT_EQ(packet.encode(big, OctetStr("public"), version2c), 9);
  EXPECT_FALSE(packet.is_valid());
  // set_bytes over 1500.
  std::vector<unsigned char> bytes(1501, 0x30);
  // Too many bytes handed in give 8, while a message that grew too long in encode gives 9, so a
  // caller can tell the two apart.
  EXPECT_EQ(packet.set_bytes(bytes.data(), bytes.size()), 8);
  EXPECT_FALSE(packet.is_valid());
  Pdu out;
  OctetStr community;
  snmp_version version;
  // Decoding needs a valid packet; after the refused set_bytes there is nothing to read.
  EXPECT_EQ(packet.decode(out, community, version), -10);
}

// A message holds at most 25 bindings, the two standard bindings of a
// version-2 trap counted; what the library sends it can receive.
TEST(Message, Version2cTrapCountsTheStandardBindings) {
  // With the two standard bindings these make 24, exactly 25, and 27, so the last case must lose
  // two.
  for (int own : {22, 23, 25}) {
    Pdu pdu = ExampleTrap(sNMP_PDU_V2TRAP);
    // Removes the sysName binding of the shared trap so that only the numbered ones count.
    pdu.trim(pdu.vb_count());
    for (int i = 0; i < own; ++i) {
      Vb vb{Oid("1.3.6.1.4.1.232.11.2.11.1.0")};
      // Each value is the binding's position, which lets the last one received show where the list
      // was cut.
      vb.set_value(i);
      pdu += vb;
    }
    ASSERT_EQ(pdu.vb_count(), own);
    SnmpPacket packet;
    ASSERT_EQ(packet.encode(pdu, OctetStr("public"), version2c), 0);
    RawPdu* raw = raw_pdu_create(0);
    unsigned char comm[256];
    uint32_t cl = sizeof comm;
    int version;
    ASSERT_EQ(snmp_decode_message(raw, packet.data(), comm, &cl, &version, packet.length()), 0);
    int n = 0;
    // Counts the bindings on the raw record first, so the limit is seen in the message itself and
    // not only in the Pdu built from it.
    for (RawVariable* v = raw->variables; v; v = v->next) ++n;
    EXPECT_EQ(n, std::min(own + 2, 25)) << own;
    raw_pdu_free(raw);
    Pdu back;
    OctetStr c;
    snmp_version v;
    ASSERT_EQ(packet.decode(back, c, v), 0) << own;
    EXPECT_EQ(back.vb_count(), std::min(own + 2, 25));
    int last = -1;
    back.vb_at(back.vb_count() - 1)->get_value(last);
    // For 25 own bindings, 23 places are left and the last value is 22: the surplus is dropped
    // from the end, and encode still returns 0.
    EXPECT_EQ(last, std::min(own, 23) - 1);
  }
}

TEST(Message, RoundTripsEveryValue) {
  // Both versions must carry the full set of values, the 64-bit counter included.
  for (snmp_version version : {version1, version2c}) {
    Pdu pdu;
    pdu.set_type(sNMP_PDU_RESPONSE);
    pdu.set_request_id(0x7FFFFFFF);
    pdu.set_error_status(2);
    pdu.set_error_index(1);
    Vb vbs[9];
    // All bindings share one name, so a mix-up of bindings shows in the value or syntax alone.
    for (auto& vb : vbs) vb.set_oid(Oid("1.3.6.1.2.1.1.1.0"));
    vbs[0].set_value(-8);
    // Starts with a zero byte and ends with one that is not text, so the length must travel with
    // the octets.
    const unsigned char raw[] = {0x00, 0x50, 0x56, 0x01, 0xFE};
    vbs[1].set_value(OctetStr(raw, sizeof raw));
    vbs[2].set_value(Oid("1.3.6.1.4.1.232.1.2"));
    vbs[3].set_value(IpAddress("10.0.0.1"));
    // Above 2^31, so it fails if the value is anywhere treated as signed.
    vbs[4].set_value(Counter32(4000000000UL));
    vbs[5].set_value(Gauge32(55));
    vbs[6].set_value(TimeTicks(8640001));
    vbs[7].set_value(SnmpUInt32(12));
    vbs[8].set_value(Counter64(1, 5));
    for (auto& vb : vbs) pdu += vb;
    std::string longCommunity(200, 'c');  // a two-byte community length
    SnmpPacket packet;
    ASSERT_EQ(packet.encode(pdu, OctetStr(longCommunity.c_str()), version), 0);
    Pdu out;
    // A fatal failure inside the helper only leaves the helper. This wrapper ends the test too,
    // before it reads a Pdu that was never filled.
    ASSERT_NO_FATAL_FAILURE(
        msgcheck::DecodeMessage(packet.data(), packet.length(), version, longCommunity.c_str(), out));
    EXPECT_EQ(out.get_type(), sNMP_PDU_RESPONSE);
    EXPECT_EQ(out.get_request_id(), 0x7FFFFFFFu);
    EXPECT_EQ(out.get_error_status(), 2u);
    EXPECT_EQ(out.get_error_index(), 1u);
    ASSERT_EQ(out.vb_count(), 9);
    for (int i = 0; i < 9; ++i) {
      Vb got;
      out.get_vb(got, i);
      // Types are compared as well as text, because different types can print alike.
      EXPECT_EQ(got.get_syntax(), vbs[i].get_syntax()) << i;
      EXPECT_STREQ(got.value_text(), vbs[i].value_text()) << i;
      EXPECT_STREQ(got.name_text(), "1.3.6.1.2.1.1.1.0");
    }
  }
}

TEST(Message, DecodesTrapsAndExceptions) {
  Pdu out;
  ASSERT_NO_FATAL_FAILURE(msgcheck::DecodeMessage(kV1Trap.data(), kV1Trap.size(), version1, "public", out));
  EXPECT_EQ(out.get_type(), 0xA4);
  // Decoding reverses the version-1 mapping: enterprise 232 and specific 11003 are joined with a 0
  // between them, the same identifier that the version-2c message carries.
  msgcheck::ExpectTrap(out, 500u, "1.3.6.1.4.1.232.0.11003");

  SnmpPacket packet;
  OctetStr community;
  snmp_version version;
  ASSERT_EQ(packet.set_bytes(kV2Trap.data(), kV2Trap.size()), 0);
  ASSERT_EQ(packet.decode(out, community, version), 0);
  EXPECT_EQ(out.get_type(), 0xA7);
  msgcheck::ExpectTrap(out, 500u, "1.3.6.1.4.1.232.0.11003");
  // The two standard bindings stay in the list of a decoded version-2c trap, next to sysName.0.
  EXPECT_EQ(out.vb_count(), 3);

  // A response whose binding is noSuchObject, and one with an Opaque value.
  Bytes response = Cat({{0x30, 0x82, 0x00, 0x2C}, {0x02, 0x01, 0x01}, {0x04, 0x06}, Str("public"),
                        {0xA2, 0x1F}, {0x02, 0x01, 0x05}, {0x02, 0x01, 0x00}, {0x02, 0x01, 0x00},
                        {0x30, 0x14},
                        {0x30, 0x82, 0x00, 0x05}, {0x06, 0x01, 0x2B}, {0x80, 0x00},
                        {0x30, 0x82, 0x00, 0x07}, {0x06, 0x01, 0x2B}, {0x44, 0x02, 0xAB, 0xCD}});
  ASSERT_EQ(packet.set_bytes(response.data(), response.size()), 0);
  ASSERT_EQ(packet.decode(out, community, version), 0);
  ASSERT_EQ(out.vb_count(), 2);
  Vb vb;
  out.get_vb(vb, 0);
  // The exception tag 80 becomes the syntax itself, 128.
  EXPECT_EQ(vb.get_syntax(), 128u);
  out.get_vb(vb, 1);
  // An Opaque value, tag 44, arrives with the syntax of an octet string.
  EXPECT_EQ(vb.get_syntax(), 4u);
  EXPECT_EQ(out.get_request_id(), 5u);
}

TEST(Message, MalformedInputIsRefused) {
  SnmpPacket packet;
  Pdu out;
  OctetStr community;
  snmp_version version;
  // Every cut of a good message fails cleanly.
  for (size_t n = 1; n < kV1Trap.size(); ++n) {
    // set_bytes takes any bytes within the size limit; it is decode that judges them.
    ASSERT_EQ(packet.set_bytes(kV1Trap.data(), n), 0);
    EXPECT_EQ(packet.decode(out, community, version), -3) << n;
  }
  // Version 2 (SNMPv3 and later) is refused.
  Bytes v3 = kV2Trap;
  // Byte 6 is the content of the version element, after the four header bytes of the message and
  // the version's tag and length.
  v3[6] = 0x02;
  ASSERT_EQ(packet.set_bytes(v3.data(), v3.size()), 0);
  EXPECT_EQ(packet.decode(out, community, version), -3);
  // A value that claims more bytes than its binding holds keeps the binding
  // without a value and is read no further than the binding.
  Bytes lying = Cat({{0x30, 0x82, 0x00, 0x1E}, {0x02, 0x01, 0x01}, {0x04, 0x06}, Str("public"),
                     {0xA2, 0x11}, {0x02, 0x01, 0x05}, {0x02, 0x01, 0x00}, {0x02, 0x01, 0x00},
                     {0x30, 0x06}, {0x30, 0x04}, {0x06, 0x01, 0x2B}, {0x04, 0x7F}});
  ASSERT_EQ(packet.set_bytes(lying.data(), lying.size()), 0);
  // The binding's 4 bytes cover the name and the tag 04, while the length 7F already lies outside.
  // The whole message is refused.
  EXPECT_EQ(packet.decode(out, community, version), -3);
  // A binding whose value is cut inside the binding.
  Bytes cut = Cat({{0x30, 0x82, 0x00, 0x20}, {0x02, 0x01, 0x01}, {0x04, 0x06}, Str("public"),
                   {0xA2, 0x13}, {0x02, 0x01, 0x05}, {0x02, 0x01, 0x00}, {0x02, 0x01, 0x00},
                   {0x30, 0x08}, {0x30, 0x06}, {0x06, 0x01, 0x2B}, {0x02, 0x00}, {0xAA, 0xBB},
                   });
  ASSERT_EQ(packet.set_bytes(cut.data(), cut.size()), 0);
  // Accepted although AA is left over inside the binding and BB follows the message: the stated
  // lengths decide what is read.
  ASSERT_EQ(packet.decode(out, community, version), 0);
  ASSERT_EQ(out.vb_count(), 1);
  Vb vb;
  out.get_vb(vb, 0);
  EXPECT_EQ(vb.get_syntax(), 5u);  // the zero-length INTEGER kept no value
  // More than 25 bindings do not fit a Pdu: refused, not cut short.
  Pdu many;
  many.set_type(sNMP_PDU_RESPONSE);
  // Built as a raw record because a Pdu could not hold 26 bindings; the record and its encoder do
  // not apply that limit.
  RawPdu* raw = raw_pdu_create(sNMP_PDU_RESPONSE);
  for (int i = 0; i < 26; ++i) {
    uint64_t name[] = {1, 3, uint64_t(i)};
    RawValue v{};
    v.syntax = BER_NULL;
    raw_pdu_add_variable(raw, name, 3, v);
  }
  unsigned char buf[1500];
  // Capacity on entry, length of the message on return; the next set_bytes depends on that second
  // meaning.
  uint64_t len = sizeof buf;
  ASSERT_EQ(snmp_encode_message(raw, buf, &len, 1, reinterpret_cast<const unsigned char*>("public"), 6), 0);
  raw_pdu_free(raw);
  ASSERT_EQ(packet.set_bytes(buf, len), 0);
  EXPECT_EQ(packet.decode(out, community, version), -3);
  // A community that does not fit the caller's area.
  raw = raw_pdu_create(0);
  unsigned char small[3];
  uint32_t cl = sizeof small;
  int ver;
  // The community has six bytes and the area three. This is the raw decoder's own code, -1, where
  // the packet class reports -3.
  EXPECT_EQ(snmp_decode_message(raw, kV1Trap.data(), small, &cl, &ver, kV1Trap.size()), -1);
  raw_pdu_free(raw);
}

// Shows who owns what: values are copied when they are taken from a binding and again when they
// are added to a record, so each holder frees its own.
TEST(Records, ValuesAndBindingsAreCopied) {
  Vb text{Oid("1.3.6.1")};
  text.set_value("abc");
  RawValue v{};
  ASSERT_EQ(raw_value_from_vb(text, v), 0);
  EXPECT_EQ(v.syntax, 4u);
  // For text the number field holds the length in bytes.
  EXPECT_EQ(v.number, 3u);
  RawPdu* raw = raw_pdu_create(sNMP_PDU_SET);
  const uint64_t name[] = {1, 3, 6, 1};
  ASSERT_EQ(raw_pdu_add_variable(raw, name, 4, v), 0);
  // Freed before the record is looked at, so the checks below would fail if the record had kept
  // the pointer. Freeing also resets the value to NULL, syntax 5.
  raw_value_free(v);
  EXPECT_EQ(v.syntax, 5u);
  ASSERT_NE(raw->variables, nullptr);
  EXPECT_EQ(raw->variables->type, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw->variables->value), 3), "abc");
  Vb big{Oid("1.3.6.1")};
  big.set_value(Counter64(1, 2));
  ASSERT_EQ(raw_value_from_vb(big, v), 0);
  // For a 64-bit counter the same field holds the high word, and low the other half.
  EXPECT_EQ(v.number, 1u);
  EXPECT_EQ(v.low, 2u);
  ASSERT_EQ(raw_pdu_add_variable(raw, name, 4, v), 0);
  raw_value_free(v);
  Vb ex{Oid("1.3.6.1")};
  ex.set_exception_status(130);
  // Exceptions can be received, but a binding that carries one cannot be turned into a value for
  // sending.
  EXPECT_EQ(raw_value_from_vb(ex, v), -3);
  unsigned char buf[200];
  uint64_t len = sizeof buf;
  ASSERT_EQ(snmp_encode_message(raw, buf, &len, 1, reinterpret_cast<const unsigned char*>("c"), 1), 0);
  // Too small an area is refused without writing past it.
  uint64_t small = 20;
  EXPECT_EQ(snmp_encode_message(raw, buf, &small, 1, reinterpret_cast<const unsigned char*>("c"), 1), -1);
  EXPECT_EQ(snmp_encode_message(raw, buf, &len, 2, reinterpret_cast<const unsigned char*>("c"), 1), -1);
  raw_pdu_free(raw);
}

namespace {

// A version-2 trap message holding one binding, name and value given encoded.
Bytes TrapWithBinding(const Bytes& name, const Bytes& value) {
  Bytes vb = Cat({name, value});
  // One length byte without a long form, so name and value together must stay below 128 bytes. The
  // largest pair used here has 76.
  Bytes vbSeq = Cat({{0x30, uint8_t(vb.size())}, vb});
  // Always the 81 form, which a decoder must take even for small sizes; the list may not reach 256
  // bytes.
  Bytes list = Cat({{0x30, 0x81, uint8_t(vbSeq.size())}, vbSeq});
  Bytes fields = Cat({Int(1), Int(0), Int(0), list});
  Bytes pdu = Cat({{0xA7, 0x81, uint8_t(fields.size())}, fields});
  Bytes msg = Cat({Int(1), {0x04, 0x06}, Str("public"), pdu});
  return Cat({{0x30, 0x82, uint8_t(msg.size() >> 8), uint8_t(msg.size())}, msg});
}

// An OBJECT IDENTIFIER of `count` sub-identifiers, each one content byte
// (the first byte carries two).
Bytes OneByteOid(int count) { return Cat({{0x06, uint8_t(count - 1)}, Bytes(size_t(count - 1), 7)}); }

}  // namespace

// One limit of 64 sub-identifiers holds for names and values in both
// directions: what is sent decodes, and beyond the limit the message is
// refused, never read as a NULL binding.
TEST(Message, OidLimitHoldsBothWays) {
  // One below the limit, the limit itself and one above, each tried as a name and as a value.
  for (int n : {63, 64, 65}) {
    std::vector<unsigned long> ids(size_t(n), 7);
    ids[0] = 1;
    ids[1] = 3;
    Oid long_oid(ids.data(), n);
    for (bool asValue : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << (asValue ? " as value" : " as name"));
      Pdu pdu = ExampleTrap(sNMP_PDU_V2TRAP);
      Vb vb(asValue ? Oid("1.3.6.1.2.1.1.2.0") : long_oid);
      if (asValue) vb.set_value(long_oid);
      else vb.set_value(1);
      pdu += vb;
      SnmpPacket packet;
      int rc = packet.encode(pdu, OctetStr("public"), version2c);
      if (n > 64) {
        // The refusal already happens on sending, and there is no packet to decode, so the rest is
        // skipped.
        EXPECT_EQ(rc, SNMP_PACKET_ENCODE_ERR);
        continue;
      }
      ASSERT_EQ(rc, 0);
      Pdu back;
      OctetStr c;
      snmp_version v;
      ASSERT_EQ(packet.decode(back, c, v), 0);
      // The standard bindings come first, which leaves the one under test at the end.
      const Vb* got = back.vb_at(back.vb_count() - 1);
      if (asValue) {
        // Must hold before the cast below, which is valid only for an object identifier value.
        ASSERT_EQ(got->get_syntax(), uint32_t(sNMP_SYNTAX_OID));
        EXPECT_TRUE(*static_cast<const Oid*>(got->value()) == long_oid);
      } else {
        EXPECT_TRUE(got->oid() == long_oid);
      }
    }
  }
  // Received: an OID value or name of 65 sub-identifiers refuses the message.
  const Bytes name = OidBytes({1, 3, 6, 1, 2, 1, 1, 2, 0});
  // These messages are put together by hand because the encoder refuses 65 sub-identifiers and
  // could not produce the failing rows.
  struct {
    Bytes msg;
    int rc;
  } received[] = {
      {TrapWithBinding(name, OneByteOid(64)), 0},
      {TrapWithBinding(name, OneByteOid(65)), -3},
      {TrapWithBinding(OneByteOid(64), Int(5)), 0},
      {TrapWithBinding(OneByteOid(65), Int(5)), -3},
  };
  for (const auto& r : received) {
    SnmpPacket packet;
    ASSERT_EQ(packet.set_bytes(r.msg.data(), r.msg.size()), 0);
    Pdu back;
    OctetStr c;
    snmp_version v;
    ASSERT_EQ(packet.decode(back, c, v), r.rc);
    if (r.rc == 0) {
      ASSERT_EQ(back.vb_count(), 1);
      // A value over the limit must not turn up as NULL, and one at the limit must not be lost
      // that way either.
      EXPECT_NE(back.vb_at(0)->get_syntax(), uint32_t(sNMP_SYNTAX_NULL));
      // Takes the length from the value if that is an identifier, otherwise from the name, so one
      // check serves both accepted rows.
      EXPECT_EQ(back.vb_at(0)->get_syntax() == sNMP_SYNTAX_OID ? static_cast<const Oid*>(back.vb_at(0)->value())->length()
                                                                : back.vb_at(0)->oid().length(),
                64u);
    }
  }
}
