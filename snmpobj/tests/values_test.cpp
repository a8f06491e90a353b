// Integer family, Counter64, OctetStr, TimeTicks and Oid.
#include <gtest/gtest.h>

#include <memory>

#include <string>

#include "address.h"
#include "counter.h"
#include "octet.h"
#include "oid.h"
#include "vb.h"

using namespace Quorvel;

// Checks the value classes on their own, without any message: text forms, conversions through the
// common SnmpSyntax base, arithmetic, ordering and storage. Refused input leaves most classes
// invalid, and later tests depend on which refusals survive a copy and which are cleared by a new
// value. Counter64 is the exception and falls back to a valid 0. Many assignments cast their
// source to const SnmpSyntax&, since this is what selects the converting operator instead of a
// class's own assignment.
TEST(Integers, TextForms) {
  EXPECT_STREQ(SnmpInt32(-5).to_text(), "-5");
  EXPECT_STREQ(SnmpUInt32(4294967295UL).to_text(), "4294967295");
  EXPECT_STREQ(Counter32(7).to_text(), "7");
  EXPECT_STREQ(Gauge32(8).to_text(), "8");
  // The 15-character area shows at most 14 characters.
  EXPECT_STREQ(SnmpInt32(-12345678901234567L).to_text(), "-1234567890123");
  EXPECT_EQ(SnmpInt32(1).syntax_code(), 2u);
  // 71 is a code of its own, separate from the 66 of Gauge32, and some assignments below treat the
  // two differently.
  EXPECT_EQ(SnmpUInt32(1).syntax_code(), 71u);
  EXPECT_EQ(Counter32(1).syntax_code(), 65u);
  EXPECT_EQ(Gauge32(1).syntax_code(), 66u);
  EXPECT_EQ(TimeTicks(1).syntax_code(), 67u);
  EXPECT_EQ(Counter64(1).syntax_code(), 70u);
}

// Which source syntaxes each class takes through operator=(const SnmpSyntax&).
TEST(Integers, AssignmentMatrix) {
  // Sources hold 9 and targets start at 1, so the number left in a target shows whether the value
  // came across or the old one was kept.
  SnmpInt32 i(9);
  SnmpUInt32 u(9);
  Counter32 c(9);
  Gauge32 g(9);
  TimeTicks t(9);
  OctetStr s("x");
  SnmpSyntax* sources[] = {&i, &u, &c, &g, &t, &s};
  // Rows: target class; columns: source as above.
  const bool takes[5][6] = {
      {true, true, true, false, true, false},   // SnmpInt32
      {true, true, true, false, true, false},   // SnmpUInt32
      {true, true, true, false, true, false},   // Counter32
      {true, true, true, true, true, false},    // Gauge32
      {true, true, true, false, true, false},   // TimeTicks
  };
  for (int row = 0; row < 5; ++row) {
    for (int col = 0; col < 6; ++col) {
      // New targets for each cell, because a refused source leaves its target invalid and would
      // spoil the next check.
      SnmpInt32 ti(1);
      SnmpUInt32 tu(1);
      Counter32 tc(1);
      Gauge32 tg(1);
      TimeTicks tt(1);
      SnmpSyntax* targets[] = {&ti, &tu, &tc, &tg, &tt};
      SnmpSyntax& target = *targets[row];
      target = *sources[col];
      EXPECT_EQ(target.is_valid(), takes[row][col]) << row << "," << col;
      const SmiValue& v = target.smi();
      // INT32 keeps its number in the signed field and the other classes here in the unsigned one,
      // so the syntax decides which to read.
      uint64_t number = v.syntax == sNMP_SYNTAX_INT32 ? uint64_t(v.s_number) : v.u_number;
      EXPECT_EQ(number, takes[row][col] ? 9u : 1u) << row << "," << col;
    }
  }
  // A refused source leaves the object invalid; a copy of it is valid again.
  Counter32 bad(3);
  bad = static_cast<const SnmpSyntax&>(s);
  EXPECT_FALSE(bad.is_valid());
  Counter32 copy(bad);
  EXPECT_TRUE(copy.is_valid());
  // A number assigned afterwards makes it valid.
  bad = 4UL;
  EXPECT_TRUE(bad.is_valid());
  // Self-assignment changes nothing.
  SnmpInt32 self(5);
  // The cast sends the object through the converting operator with itself as the source.
  self = static_cast<const SnmpSyntax&>(self);
  EXPECT_TRUE(self.is_valid());
  EXPECT_EQ(long(self), 5);
}

TEST(Counter64, TextArithmeticAndOrder) {
  EXPECT_STREQ(Counter64(0, 5).to_text(), "5");
  // A high half other than 0 switches the text to hexadecimal: 1 * 2^32 + 2 is 0x100000002. With a
  // high half of 0 the text is decimal.
  EXPECT_STREQ(Counter64(1, 2).to_text(), "0x100000002");
  // 2^32 - 1 plus 1 has to carry out of the low half and into the high one.
  Counter64 sum = Counter64(0, 0xFFFFFFFF) + Counter64(0, 1);
  EXPECT_EQ(sum.high(), 1u);
  EXPECT_EQ(sum.low(), 0u);
  EXPECT_STREQ(sum.to_text(), "0x100000000");
  EXPECT_TRUE(Counter64(1, 0) > Counter64(0, 0xFFFFFFFF));
  // The comparison looks at the two halves as given, not at the sum they stand for: 2^32 in the
  // low argument does not become a 1 in the high one.
  EXPECT_FALSE(Counter64(1, 0) == Counter64(0, 4294967296UL));
  // Values of 2^63 and more print unsigned.
  EXPECT_STREQ(Counter64(0, 0x8000000000000000UL).to_text(), "9223372036854775808");
  // Products, quotients and the wrap of an unsigned 64-bit counter.
  Counter64 big(0xFFFFFFFF, 0xFFFFFFFF);
  Counter64 one(0, 1);
  // The largest value, 2^64 - 1, plus one wraps to 0; the subtraction below wraps the other way.
  Counter64 wrapped = big + one;
  EXPECT_EQ(wrapped.high(), 0u);
  EXPECT_EQ(wrapped.low(), 0u);
  Counter64 back = Counter64(0, 0) - one;
  EXPECT_TRUE(back == big);
  // 2^16 * 2^16 is 2^32, which is a high half of 1 and a low half of 0.
  Counter64 prod = Counter64(0, 0x10000) * Counter64(0, 0x10000);
  EXPECT_EQ(prod.high(), 1u);
  EXPECT_EQ(prod.low(), 0u);
  EXPECT_TRUE((Counter64(2, 0) / Counter64(0, 2)) == Counter64(1, 0));
  // Dividing by zero gives 0 instead of stopping the program.
  EXPECT_TRUE((Counter64(2, 0) / Counter64(0, 0)) == Counter64(0, 0));
  EXPECT_TRUE((5UL + Counter64(0, 1)) == Counter64(0, 6));
  // Extended precision is exact over 64 bits.
  EXPECT_TRUE(Counter64::from_extended(big.to_extended()) == big);
}

TEST(Counter64, Assignment) {
  Counter64 c(3, 4);
  // A source that is not taken resets the counter to 0 and, unlike in the 32-bit classes, leaves
  // it valid.
  c = static_cast<const SnmpSyntax&>(OctetStr("x"));
  EXPECT_EQ(c.high(), 0u);
  EXPECT_EQ(c.low(), 0u);
  c = static_cast<const SnmpSyntax&>(Gauge32(12));
  EXPECT_EQ(c.low(), 12u);
  c = static_cast<const SnmpSyntax&>(Counter64(7, 8));
  EXPECT_EQ(c.high(), 7u);
  EXPECT_EQ(c.low(), 8u);
  c = static_cast<const SnmpSyntax&>(SnmpUInt32(5));  // 71 is not taken
  EXPECT_EQ(c.low(), 0u);
  EXPECT_TRUE(c.is_valid());
}

TEST(TimeTicks, TextsAndAssignment) {
  struct Case {
    unsigned long v;
    const char* text;
  } cases[] = {
      {0, "0:00:00.00"},
      {8640000, "1 day 0:00:00.00"},
      {2 * 8640000 + 1, "2 days, 0:00:00.01"},
      {4294967295UL, "497 days, 2:27:52.95"},
      {360000, "1:00:00.00"},
      {8640001, "1 day 0:00:00.01"},
  };
  for (auto& c : cases) EXPECT_STREQ(TimeTicks(c.v).to_text(), c.text) << c.v;
  TimeTicks t(1);
  t = static_cast<const SnmpSyntax&>(Gauge32(5));
  EXPECT_FALSE(t.is_valid());
  t = static_cast<const SnmpSyntax&>(Counter32(5));
  EXPECT_TRUE(t.is_valid());
  EXPECT_EQ((unsigned long)t, 5u);

  // 32 bits on the wire: a wider value is refused when it is set, by every
  // way in, and the refusal travels with copies.
  EXPECT_TRUE(TimeTicks(4294967295UL).is_valid());
  TimeTicks wide(4294967296UL);
  EXPECT_FALSE(wide.is_valid());
  EXPECT_EQ((unsigned long)wide, 0u);
  // The refusal survives the copy here, while a copied Counter32 becomes valid again.
  EXPECT_FALSE(TimeTicks(wide).is_valid());
  std::unique_ptr<SnmpSyntax> dup(wide.duplicate());
  EXPECT_FALSE(dup->is_valid());
  TimeTicks assigned(3);
  assigned = wide;
  EXPECT_FALSE(assigned.is_valid());
  // This is 2^32 + 1. Cut to 32 bits it would look like a plain 1, so the width must be checked
  // before the value is narrowed.
  assigned = 0xFFFFFFFFUL + 2;
  EXPECT_FALSE(assigned.is_valid());
  assigned = 7UL;
  EXPECT_TRUE(assigned.is_valid());
  // SnmpUInt32 is a type that TimeTicks takes, but this one holds more than 32 bits, so it is
  // refused for its value.
  assigned = static_cast<const SnmpSyntax&>(SnmpUInt32(0x1FFFFFFFFUL));
  EXPECT_FALSE(assigned.is_valid());
  Vb vb(Oid("1.3.6.1.2.1.1.3.0"));
  vb.set_value(wide);
  EXPECT_FALSE(vb.is_valid());
}

TEST(OctetStr, ConstructionAndText) {
  OctetStr p("public");
  EXPECT_EQ(p.length(), 6u);
  EXPECT_STREQ(p.to_text(), "public");
  EXPECT_TRUE(p.is_valid());
  OctetStr n(static_cast<const char*>(nullptr));
  EXPECT_EQ(n.length(), 0u);
  EXPECT_TRUE(n.is_valid());
  EXPECT_STREQ(n.to_text(), "");
  // Carriage return and line feed count as text, so the string is returned as it is and not as a
  // hexadecimal dump.
  OctetStr lines("one\r\ntwo\n");
  EXPECT_STREQ(lines.to_text(), "one\r\ntwo\n");

  const unsigned char two[] = {0x01, 0x41};
  // A dump row has two spaces, 16 columns of three characters, three spaces, the characters and a
  // line end. Two bytes leave 14 columns to pad; a byte that cannot be printed shows as a dot.
  std::string expect = "  01 41 " + std::string(14 * 3, ' ') + "   .A\r\n";
  EXPECT_EQ(std::string(OctetStr(two, 2).to_text()), expect);

  unsigned char seventeen[17];
  for (int i = 0; i < 17; ++i) seventeen[i] = static_cast<unsigned char>(i + 1);
  std::string dump = OctetStr(seventeen, 17).to_text();
  std::string first = "  01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10    ................\r\n";
  std::string second = "  11 " + std::string(15 * 3, ' ') + "   .\r\n";
  EXPECT_EQ(dump, first + second);
  // 2 + 16 * 3 + 3 + 16 + 2 = 71 characters for a full row.
  EXPECT_EQ(first.size(), 71u);
  // to_hex_text gives the dump even for text that could be printed.
  EXPECT_STREQ(OctetStr("AB").to_hex_text(), ("  41 42 " + std::string(42, ' ') + "   AB\r\n").c_str());
}

TEST(OctetStr, AssignmentAndAppend) {
  OctetStr s("abc");
  s = static_cast<const SnmpSyntax&>(Counter32(5));
  EXPECT_FALSE(s.is_valid());
  EXPECT_EQ(s.length(), 0u);
  // Appending to an invalid string keeps it invalid.
  s += "x";
  EXPECT_FALSE(s.is_valid());
  // An address is taken as its four raw bytes, not as its text, and makes the invalid string valid
  // again.
  s = static_cast<const SnmpSyntax&>(IpAddress("10.1.2.3"));
  EXPECT_TRUE(s.is_valid());
  ASSERT_EQ(s.length(), 4u);
  EXPECT_EQ(s[0], 10);
  EXPECT_EQ(s[3], 3);
  OctetStr a("ab");
  a += 'c';
  a += "de";
  a += OctetStr("f");
  EXPECT_STREQ(a.to_text(), "abcdef");
  // Assigning through a reference tests self-assignment: the string must not release its bytes
  // before copying them.
  const OctetStr& same = a;
  a = same;
  EXPECT_STREQ(a.to_text(), "abcdef");
  a.set_data(reinterpret_cast<const unsigned char*>("zz"), 2);
  EXPECT_STREQ(a.to_text(), "zz");
}

TEST(OctetStr, ComparisonIsExact) {
  OctetStr ab("ab"), abc("abc"), ac("ac"), empty;
  // The prefix comparison of the first n bytes stays as it was ...
  EXPECT_EQ(ab.compare_first(abc.length(), abc), 0);
  EXPECT_EQ(abc.compare_first(ab.length(), ab), 0);
  // ... but equality is exact.
  EXPECT_FALSE(ab == abc);
  EXPECT_FALSE(abc == ab);
  EXPECT_TRUE(ab != abc);
  // With an equal beginning, the shorter string sorts first.
  EXPECT_TRUE(ab < abc);
  EXPECT_TRUE(abc > ab);
  EXPECT_TRUE(ab < ac);
  EXPECT_TRUE(empty < ab);
  EXPECT_TRUE(ab == OctetStr("ab"));
  EXPECT_TRUE(ab == "ab");
  EXPECT_FALSE(OctetStr("pub") == "public");
  EXPECT_TRUE(ab <= "ab");
  EXPECT_TRUE(ab >= "ab");
  EXPECT_TRUE(empty == "");
}

// A leading dot is skipped, and an empty part between or after dots reads as 0, so "1..3" becomes
// 1.0.3. One bad part refuses the whole text and leaves an empty, invalid Oid.
TEST(Oid, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;
    unsigned long length;
  } cases[] = {
      {"1.3.6.1", "1.3.6.1", 4}, {".1.3", "1.3", 2}, {"1..3", "1.0.3", 3}, {"1.3.", "1.3.0", 3}, {".", "0", 1},
      {"1.3.4294967295", "1.3.4294967295", 3}, {"", "", 0}, {"1.x", "", 0}, {"1.-3", "", 0}, {"1. 3", "", 0},
      {"1.3.99999999999999999999999", "", 0},  // does not fit 64 bits: refused, not wrapped
      {"1.3.4294967296", "", 0}, {"1.3.6.10000000000", "", 0},  // above 32 bits: refused
  };
  for (auto& c : cases) {
    Oid o(c.in);
    EXPECT_STREQ(o.to_text(), c.out) << c.in;
    EXPECT_EQ(o.length(), c.length) << c.in;
    EXPECT_EQ(o.is_valid(), c.length > 0) << c.in;
  }
  Oid none(static_cast<const char*>(nullptr));
  EXPECT_FALSE(none.is_valid());
  const unsigned long ids[] = {1, 3, 6};
  EXPECT_STREQ(Oid(ids, 3).to_text(), "1.3.6");
  EXPECT_FALSE(Oid(ids, 0).is_valid());
  Oid big;
  const unsigned long huge[] = {1, 18446744073709551615UL};
  // set_data takes the numbers unchecked, so it can hold sub-identifiers that the text form
  // refuses.
  big.set_data(huge, 2);
  EXPECT_STREQ(big.to_text(), "1.18446744073709551615");
}

TEST(Oid, AppendTrimAndRanges) {
  Oid a("1.3");
  a += ".6.1";
  EXPECT_STREQ(a.to_text(), "1.3.6.1");
  Oid e;
  e += "1.3";
  EXPECT_STREQ(e.to_text(), "1.3");
  Oid ten("1.3");
  ten += 4000000000UL;
  EXPECT_STREQ(ten.to_text(), "1.3.4000000000");
  Oid bad("1.3");
  // A failed append does not keep the old value: the whole identifier is cleared.
  bad += "4.x";
  EXPECT_FALSE(bad.is_valid());
  EXPECT_STREQ(bad.to_text(), "");
  Oid joined("1.3");
  joined += Oid("6.1");
  EXPECT_STREQ(joined.to_text(), "1.3.6.1");

  Oid t("1.3.6");
  // trim removes sub-identifiers from the end. Removing as many as there are leaves an invalid
  // Oid, and asking for more than that changes nothing.
  t.trim(2);
  EXPECT_STREQ(t.to_text(), "1");
  Oid t3("1.3.6");
  t3.trim(3);
  EXPECT_FALSE(t3.is_valid());
  Oid t4("1.3.6");
  t4.trim(4);
  EXPECT_STREQ(t4.to_text(), "1.3.6");

  Oid r("1.3.6.1");
  EXPECT_STREQ(r.to_text_last(2), "6.1");
  // The start counts from 1 and the second number is how many: 2, 2 gives the second and third. A
  // range that begins below 1 or runs past the fourth gives an empty text.
  EXPECT_STREQ(r.to_text_range(2, 2), "3.6");
  EXPECT_STREQ(r.to_text_range(3, 3), "");
  EXPECT_STREQ(r.to_text_range(0, 1), "");
  EXPECT_STREQ(r.to_text_last(5), "");
}

TEST(Oid, Comparisons) {
  EXPECT_TRUE(Oid("1.3") < Oid("1.3.6"));
  // The first difference decides before the length does: 4 is above 3, although the other
  // identifier is longer.
  EXPECT_TRUE(Oid("1.4") > Oid("1.3.6"));
  EXPECT_EQ(Oid("1.3.6").compare_first(2, Oid("1.3.9")), 0);
  EXPECT_TRUE(Oid("1.3.6") == "1.3.6");
  EXPECT_FALSE(Oid("1.3.6") == "1.3");
  EXPECT_TRUE(Oid("1.3.6") >= Oid("1.3.6"));
  EXPECT_TRUE(Oid("1.3.6") <= Oid("1.3.7"));
  EXPECT_FALSE(Oid("1.3.6") < Oid("1.3.6"));
  EXPECT_EQ(Oid("1.3.6").compare_last(2, Oid("9.3.6")), 0);
  // Four are asked for but three exist, and the result is -1 even though the identifiers end
  // alike.
  EXPECT_EQ(Oid("1.3.6").compare_last(4, Oid("9.3.6")), -1);
}

TEST(Oid, StandardTraps) {
  EXPECT_TRUE(coldStart() == Oid("1.3.6.1.6.3.1.1.5.1"));
  EXPECT_TRUE(egpNeighborLoss() == Oid("1.3.6.1.6.3.1.1.5.6"));
  EXPECT_TRUE(snmpTrapEnterprise() == Oid("1.3.6.1.6.3.1.1.4.3.0"));
  EXPECT_TRUE(coldStartOid() == coldStart());
  EXPECT_STREQ(linkUpOid().to_text(), "1.3.6.1.6.3.1.1.5.4");
}

// Short strings and identifiers live in the object; longer ones on the heap.
TEST(Storage, GrowsAcrossTheInlineLimit) {
  std::string text;
  OctetStr s;
  // Compared after each byte, so a fault when the bytes move to the heap is reported at the length
  // where it happens.
  for (int i = 0; i < 70; ++i) {
    char c = char('a' + i % 26);
    s += static_cast<unsigned char>(c);
    text += c;
    ASSERT_EQ(std::string(s.to_text()), text) << i;
  }
  OctetStr self("0123456789012345");
  // The source is the string itself, so growing must not give up the old bytes before they have
  // been appended.
  self += self;  // 32 bytes: still inline
  self += self;  // 64: heap
  EXPECT_EQ(self.length(), 64u);
  EXPECT_EQ(std::string(self.to_text()).substr(48), "0123456789012345");
  OctetStr copy(self);
  // Replaces the heap value of self; the check on copy below shows that the two did not share
  // storage.
  self = "short";
  EXPECT_STREQ(self.to_text(), "short");
  EXPECT_EQ(copy.length(), 64u);
  self.set_data(copy.data() + 60, 4);
  EXPECT_STREQ(self.to_text(), "2345");
  // Source and destination overlap by all but one byte, so the bytes have to be moved in a way
  // that allows this.
  copy.set_data(copy.data() + 1, 40);  // from its own bytes
  EXPECT_EQ(std::string(copy.to_text()).substr(0, 3), "123");

  Oid o("1");
  std::string dotted = "1";
  for (int i = 0; i < 40; ++i) {
    o += static_cast<unsigned long>(i);
    dotted += "." + std::to_string(i);
    ASSERT_STREQ(o.to_text(), dotted.c_str()) << i;
  }
  Oid twice("1.3.6.1.4.1.232.1.2.3");
  // Appending to itself again, here growing from 10 to 20 sub-identifiers.
  twice += twice;
  EXPECT_STREQ(twice.to_text(), "1.3.6.1.4.1.232.1.2.3.1.3.6.1.4.1.232.1.2.3");
  Oid copyOid(twice);
  // Removes 19 of the 20, while copyOid, taken before, keeps its own 20.
  twice.trim(19);
  EXPECT_STREQ(twice.to_text(), "1");
  EXPECT_EQ(copyOid.length(), 20u);
  const Oid& same = copyOid;
  copyOid = same;
  EXPECT_EQ(copyOid.length(), 20u);
}
