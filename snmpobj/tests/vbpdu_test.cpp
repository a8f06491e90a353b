// Variable bindings and PDUs.
#include <gtest/gtest.h>

#include <cstring>

#include "pdu.h"
#include "vb.h"

using namespace Quorvel;

// Each read passes its result through a reference and returns 0 or -10, so the checks look at both
// the code and what was left in the output.
TEST(Vb, SyntaxAndTypedReads) {
  Vb empty(Oid("1.3.6"));
  // A Vb built from just an Oid reports syntax 5 with empty text, and an exception status then
  // takes the place of that syntax.
  EXPECT_EQ(empty.get_syntax(), 5u);
  EXPECT_STREQ(empty.value_text(), "");
  empty.set_exception_status(129);
  EXPECT_EQ(empty.get_syntax(), 129u);

  Vb i(Oid("1.3.6"));
  i.set_value(-1);
  long l = 0;
  EXPECT_EQ(i.get_value(l), 0);
  EXPECT_EQ(l, -1);
  // Preset to 99 so the next checks can show that a refused read leaves the number alone.
  unsigned long u = 99;
  EXPECT_EQ(i.get_value(u), -10);
  EXPECT_EQ(u, 99u);
  int n = 0;
  EXPECT_EQ(i.get_value(n), 0);
  EXPECT_EQ(n, -1);

  Vb g(Oid("1.3.6"));
  g.set_value(Gauge32(7));
  EXPECT_EQ(g.get_value(u), 0);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(g.get_syntax(), 66u);

  Vb t(Oid("1.3.6"));
  t.set_value("public");
  EXPECT_EQ(t.get_value(u), -10);
  unsigned char buf[8] = {};
  unsigned long count = 5;
  // The byte form differs from the number form on refusal: it writes the character '0' and sets
  // the count to 0, so the old count of 5 must be gone.
  EXPECT_EQ(g.get_value(buf, count, sizeof buf), -10);
  EXPECT_EQ(buf[0], '0');
  EXPECT_EQ(count, 0u);
  // The limit of 3 cuts "public" to "pub", and the count tells how many bytes were stored, not how
  // long the value is.
  EXPECT_EQ(t.get_value(buf, count, 3), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::memcmp(buf, "pub", 3), 0);
  EXPECT_EQ(t.get_value(buf, count, sizeof buf), 0);
  EXPECT_EQ(count, 6u);
  // The text form stops at the caller's buffer and always ends the text.
  char text[4];
  // Four bytes hold three characters and the end mark, and a cut text still counts as success.
  EXPECT_EQ(t.get_value(text, sizeof text), 0);
  EXPECT_STREQ(text, "pub");
  char whole[16];
  EXPECT_EQ(t.get_value(whole, sizeof whole), 0);
  EXPECT_STREQ(whole, "public");
  char untouched[4] = "xyz";
  EXPECT_EQ(g.get_value(untouched, sizeof untouched), -10);
  EXPECT_STREQ(untouched, "xyz");

  Counter32 c;
  EXPECT_EQ(g.get_value(c), -10);  // a Counter32 does not take a Gauge32
  EXPECT_FALSE(c.is_valid());
  Gauge32 gg;
  EXPECT_EQ(g.get_value(gg), 0);
  EXPECT_EQ((unsigned long)gg, 7u);
  EXPECT_EQ(empty.get_value(gg), -10);
}

// A copy must be independent of its source, which is why c is set to null while a is checked
// afterwards.
TEST(Vb, CopiesAndValidity) {
  Vb a(Oid("1.3.6.1"));
  a.set_value(Counter64(1, 2));
  Vb b(a);
  // Counter64(1, 2) takes the high half first: 1 * 2^32 + 2 is 0x100000002.
  EXPECT_STREQ(b.value_text(), "0x100000002");
  EXPECT_STREQ(b.name_text(), "1.3.6.1");
  Vb c;
  c = a;
  EXPECT_EQ(c.get_syntax(), 70u);
  c.set_null();
  EXPECT_EQ(c.get_syntax(), 5u);
  EXPECT_TRUE(a.is_valid());
  EXPECT_FALSE(Vb().is_valid());
  a.set_exception_status(130);
  a.set_value(5UL);
  EXPECT_EQ(a.get_syntax(), 71u);  // setting a value clears the exception
}

TEST(Pdu, BindingLimitIsReported) {
  Pdu p;
  for (int i = 0; i < 25; ++i) {
    Vb vb(Oid("1.3.6"));
    vb.set_value(i);
    EXPECT_EQ(p.append(vb), 0);
  }
  EXPECT_EQ(p.vb_count(), 25);
  EXPECT_TRUE(p.is_valid());
  // A binding refused by append does not make the Pdu invalid.
  EXPECT_EQ(p.append(Vb(Oid("1.3.7"))), -1);
  EXPECT_TRUE(p.is_valid());
  // The operator form ignores a binding over the limit, keeps the Pdu valid
  // and lets the caller see what it dropped.
  EXPECT_EQ(p.dropped_vbs(), 0);
  p += Vb(Oid("1.3.7"));
  p += Vb(Oid("1.3.8"));
  EXPECT_EQ(p.vb_count(), 25);
  EXPECT_TRUE(p.is_valid());
  EXPECT_EQ(p.dropped_vbs(), 2);
  Vb last;
  // Index 24 is the last of 25 places. It must still hold 1.3.6, which shows that neither extra
  // binding overwrote it.
  ASSERT_EQ(p.get_vb(last, 24), 1);
  EXPECT_EQ(last.oid(), Oid("1.3.6"));
  Pdu copy(p);
  EXPECT_TRUE(copy.is_valid());
  EXPECT_EQ(copy.dropped_vbs(), 2);
  // Replacing the whole list starts the dropped count again from 0.
  p.set_vbs(&last, 1);
  EXPECT_EQ(p.dropped_vbs(), 0);
  Vb many[26];
  // The constructor takes all or nothing: 26 bindings give an invalid, empty Pdu, not one cut to
  // 25.
  Pdu over(many, 26);
  EXPECT_FALSE(over.is_valid());
  EXPECT_EQ(over.vb_count(), 0);
}

TEST(Pdu, EditingBindings) {
  Vb abc[3] = {Vb(Oid("1.1")), Vb(Oid("1.2")), Vb(Oid("1.3"))};
  Pdu p(abc, 3);
  // Deleting the first binding moves the others down, so 1.2 is then found at index 0.
  EXPECT_EQ(p.delete_vb(0), 1);
  Vb out;
  ASSERT_EQ(p.get_vb(out, 0), 1);
  EXPECT_STREQ(out.name_text(), "1.2");
  EXPECT_EQ(p.vb_count(), 2);
  EXPECT_EQ(p.get_vb(out, 2), 0);
  EXPECT_EQ(p.delete_vb(5), 0);

  Pdu q(abc, 3);
  // Trimming more than the Pdu holds removes nothing. With 3 bindings, 4 is refused and 2 leaves
  // one.
  EXPECT_EQ(q.trim(4), 0);
  EXPECT_EQ(q.vb_count(), 3);
  EXPECT_EQ(q.trim(2), 1);
  EXPECT_EQ(q.vb_count(), 1);
  EXPECT_EQ(q.trim(-1), 0);
  EXPECT_EQ(q.set_vb(Vb(Oid("2.2")), 0), 1);
  ASSERT_EQ(q.get_vb(out, 0), 1);
  EXPECT_STREQ(out.name_text(), "2.2");
  // set_vb replaces an existing binding and cannot extend the list: with one binding, index 1 is
  // already out of range.
  EXPECT_EQ(q.set_vb(out, 1), 0);

  Vb back[3];
  EXPECT_EQ(p.get_vbs(back, 2), 1);
  EXPECT_STREQ(back[1].name_text(), "1.3");
  // Asking for 3 when 2 are held fails; asking for fewer or exactly as many as are held does not.
  EXPECT_EQ(p.get_vbs(back, 3), 0);
  EXPECT_EQ(p.get_vbs(nullptr, 1), 0);

  Pdu r(abc, 3);
  r.set_request_id(77);
  r.set_error_status(2);
  Vb many[26];
  // A refused replacement leaves the three old bindings in place.
  EXPECT_EQ(r.set_vbs(many, 26), 0);
  EXPECT_EQ(r.vb_count(), 3);
  EXPECT_EQ(r.set_vbs(abc, 2), 1);
  EXPECT_EQ(r.vb_count(), 2);
  // A successful replacement keeps the request id but resets the error status from 2 to 0.
  EXPECT_EQ(r.get_request_id(), 77u);
  EXPECT_EQ(r.get_error_status(), 0u);
  // A count of 0 returns 0 like a failure, yet it empties the Pdu and clears the request id too.
  EXPECT_EQ(r.set_vbs(abc, 0), 0);
  EXPECT_EQ(r.vb_count(), 0);
  EXPECT_EQ(r.get_request_id(), 0u);
}

TEST(Pdu, CopiesTrapFields) {
  Pdu p;
  p.set_trap_id(Oid("1.3.6.1.4.1.232.0.11003"));
  p.set_enterprise(Oid("1.3.6.1.4.1.232"));
  p.set_timestamp(TimeTicks(500));
  p.set_type(sNMP_PDU_V1TRAP);
  p += Vb(Oid("1.3"));
  Pdu q;
  // Assigns over an already built Pdu, so the trap id, enterprise, timestamp and type have to
  // travel with the bindings.
  q = p;
  Oid id, ent;
  TimeTicks ts;
  q.get_trap_id(id);
  q.get_enterprise(ent);
  q.get_timestamp(ts);
  EXPECT_STREQ(id.to_text(), "1.3.6.1.4.1.232.0.11003");
  EXPECT_STREQ(ent.to_text(), "1.3.6.1.4.1.232");
  EXPECT_EQ((unsigned long)ts, 500u);
  EXPECT_EQ(q.get_type(), 164);
  EXPECT_EQ(q.vb_count(), 1);
}
