// String, WideString and the text helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/qvbuffer.h"
#include "base/qvsrvrc.h"
#include "base/qvstring.h"

namespace {

// Copies by length, so a NUL inside the text is kept and shows up in comparisons.
std::string Text(const String& s) { return std::string(s.Data(), s.Length()); }

// Every String keeps its terminator at data[length] (and data[capacity] when owned).
void ExpectSound(const String& s) {
  EXPECT_NE(s.Data(), nullptr);
  EXPECT_EQ(s.Data()[s.Length()], '\0');
  if (s.IsOwned()) {
    EXPECT_GE(s.Capacity(), s.Length());
    EXPECT_EQ(s.Data()[s.Capacity()], '\0');
  } else if (s.IsEmpty()) {
    // An empty String that owns no block must use the shared empty text. A borrowed text that is
    // not empty only has to pass the terminator check above.
    EXPECT_TRUE(s.IsSharedEmpty());
  }
}

}  // namespace

TEST(String, IsTwoWords) {
  EXPECT_EQ(sizeof(String), 2 * sizeof(void*));
  EXPECT_EQ(sizeof(StringPair), 4 * sizeof(void*));
  // Four, two, two and eight bytes, with no padding between them.
  EXPECT_EQ(sizeof(GUID), 16u);
}

TEST(String, EmptyBorrowedAndOwnedStates) {
  String a = String::Borrow(nullptr);
  String b = String::Borrow("");
  String c;
  // Null, an empty literal and the default constructor all end at the same shared text, not at the
  // caller's empty literal.
  for (const String* s : {&a, &b, &c}) {
    EXPECT_EQ(s->Length(), 0u);
    EXPECT_EQ(s->Capacity(), 0u);
    EXPECT_TRUE(s->IsSharedEmpty());
    EXPECT_EQ(s->Data(), String::EmptyText());
  }

  static const char kLiteral[] = "constant text";
  String borrowed = String::Borrow(kLiteral);
  EXPECT_EQ(borrowed.Data(), kLiteral);
  // A capacity of 0 together with a length marks text that is not owned.
  EXPECT_EQ(borrowed.Capacity(), 0u);
  EXPECT_EQ(borrowed.Length(), strlen(kLiteral));

  // A copy of a borrowed String is owned; the borrowed one is untouched.
  String copy(borrowed);
  EXPECT_TRUE(copy.IsOwned());
  EXPECT_NE(copy.Data(), kLiteral);
  EXPECT_EQ(Text(copy), kLiteral);

  // The first write copies; the caller's text is never modified.
  borrowed.Append("!");
  EXPECT_TRUE(borrowed.IsOwned());
  EXPECT_EQ(Text(borrowed), "constant text!");
  EXPECT_STREQ(kLiteral, "constant text");
  ExpectSound(borrowed);

  // Moving a borrowed String keeps it borrowed; the source is left empty.
  String lent = String::Borrow(kLiteral);
  String moved(std::move(lent));
  EXPECT_EQ(moved.Data(), kLiteral);
  EXPECT_TRUE(lent.IsSharedEmpty());
  String target("old owned text");
  // The target gives up its own block and takes over the pointer; the capacity of 0 shows that it
  // is now borrowed too.
  target = std::move(moved);
  EXPECT_EQ(target.Data(), kLiteral);
  EXPECT_EQ(target.Capacity(), 0u);

  String fromNull(static_cast<const char*>(nullptr));
  EXPECT_TRUE(fromNull.IsSharedEmpty());
  // The std::string holds five characters, but the String takes them only up to the first NUL.
  String fromStd(std::string("ab\0cd", 5));
  EXPECT_EQ(Text(fromStd), "ab");
  EXPECT_TRUE(String(std::string()).IsSharedEmpty());
}

TEST(String, ReserveGrowthSteps) {
  // The capacity is one less than the block, whose last byte is for the terminator. Blocks are 16,
  // 32, 48 and 64 bytes, then powers of two, or n + 1 bytes if exact. A non-exact request must
  // leave room to spare, so 14 gives 15 but 15 already gives 31.
  struct Case {
    size_t n;
    bool exact;
    size_t capacity;
  } cases[] = {
      {0, false, 0},   {1, false, 15},  {14, false, 15},  {15, false, 31},   {30, true, 31},
      {31, false, 47}, {46, true, 47},  {47, false, 63},  {62, true, 63},    {63, true, 63},
      {63, false, 127}, {100, true, 100}, {100, false, 127}, {127, false, 255}, {126, false, 127},
  };
  for (const Case& c : cases) {
    String s;
    s.Reserve(c.n, c.exact);
    EXPECT_EQ(s.Capacity(), c.capacity) << c.n << (c.exact ? " exact" : "");
    EXPECT_EQ(s.Length(), 0u);
    ExpectSound(s);
  }
  // Non-exact growth leaves room above the request; exact growth of 63 or more is exact.
  for (size_t n = 1; n < 600; n += 7) {
    String s;
    s.Reserve(n, false);
    EXPECT_GT(s.Capacity(), n);
    String e;
    e.Reserve(n, true);
    // Smaller exact requests are still rounded up to a block step, for example 30 to 31, so
    // equality holds only from 63 on.
    if (n >= 63) {
      EXPECT_EQ(e.Capacity(), n);
    }
  }
  // Reserve(0) frees and empties; a smaller request changes nothing.
  String s("hello");
  s.Reserve(3);
  EXPECT_EQ(Text(s), "hello");
  s.Reserve(0);
  EXPECT_TRUE(s.IsSharedEmpty());
}

TEST(String, SetLengthClearAndMakeOwned) {
  String s;
  s.Append("abc");
  EXPECT_EQ(s.Capacity(), 15u);
  s.Clear();
  EXPECT_TRUE(s.IsSharedEmpty());
  s.Append("x");
  // Clear has given the block back, so growth starts again at the smallest step.
  EXPECT_EQ(s.Capacity(), 15u);

  // SetLength(0) of a borrowed String only drops it.
  static const char kText[] = "borrowed";
  String b = String::Borrow(kText);
  b.SetLength(0);
  EXPECT_TRUE(b.IsSharedEmpty());

  // MakeOwned copies exactly.
  std::string longText(80, 'q');
  String l = String::Borrow(longText.c_str());
  l.MakeOwned();
  // Exactly the 80 characters; ordinary growth would have given 127.
  EXPECT_EQ(l.Capacity(), 80u);
  EXPECT_EQ(Text(l), longText);
  ExpectSound(l);

  // Resize keeps the prefix, shrinks, and InitCapacity gives an empty owned text.
  String r("abcdef");
  r.Resize(3);
  EXPECT_EQ(Text(r), "abc");
  ExpectSound(r);
  // The cast selects the constructor that takes a capacity.
  String cap(static_cast<size_t>(100));
  EXPECT_EQ(cap.Capacity(), 100u);
  EXPECT_EQ(cap.Length(), 0u);
  EXPECT_TRUE(cap.IsOwned());
  // A capacity of 0 allocates nothing and leaves the shared empty text.
  EXPECT_TRUE(String(static_cast<size_t>(0)).IsSharedEmpty());
}

TEST(String, AssignFromAPieceOfItsOwnText) {
  // The source lies inside the destination, so the copy has to cope with overlap. Position 2 and
  // length 5 move "llo w" down to the start of the block it is read from.
  struct Case {
    size_t pos, len;
    const char* expect;
  } cases[] = {
      {2, 5, "llo w"}, {0, 11, "hello world"}, {6, 5, "world"}, {1, 1, "e"}, {0, 0, ""}, {3, 8, "lo world"},
  };
  for (const Case& c : cases) {
    String s("hello world");
    s.Assign(s.Data() + c.pos, c.len);
    EXPECT_EQ(Text(s), c.expect) << c.pos << "," << c.len;
    ExpectSound(s);
  }
  // A piece of a borrowed text.
  static const char kText[] = "borrowed text";
  String b = String::Borrow(kText);
  // The first write to borrowed text makes an owned copy, so the piece is taken from the caller's
  // text without changing it.
  b.Assign(b.Data() + 3, 6);
  EXPECT_EQ(Text(b), "rowed ");
  EXPECT_STREQ(kText, "borrowed text");

  String other("x");
  other = String::Borrow("assigned");
  EXPECT_EQ(Text(other), "assigned");
  // Null empties the String; the cast selects the overload for plain text.
  other.Assign(static_cast<const char*>(nullptr));
  EXPECT_TRUE(other.IsSharedEmpty());
  String& alias = other;
  other = "self";
  // Going through a reference reaches the same object, so the text must not be freed before it is
  // copied.
  other = alias;  // self-assignment keeps the text
  EXPECT_EQ(Text(other), "self");
}

TEST(String, AppendAndConcatenate) {
  String s;
  for (int i = 0; i < 200; ++i) s.Append("ab", 2);
  EXPECT_EQ(s.Length(), 400u);
  // The capacity passes through 127 and 255 to 511, the first step that holds 400 characters.
  EXPECT_EQ(s.Capacity(), 511u);
  ExpectSound(s);

  // Appending the own text (the block moves while it grows).
  String self("0123456789abcdef");
  // Each round doubles the text: 16 characters become 512 after five. The source has to be found
  // again after the block has moved, or freed memory would be read.
  for (int i = 0; i < 5; ++i) self.Append(self);
  EXPECT_EQ(self.Length(), 16u * 32);
  EXPECT_EQ(Text(self), [] {
    std::string t;
    for (int i = 0; i < 32; ++i) t += "0123456789abcdef";
    return t;
  }());
  String part("abcdef");
  // The same holds for a pointer into the middle of the text: "cde" is read from the String that
  // is being extended.
  part.Append(part.Data() + 2, 3);
  EXPECT_EQ(Text(part), "abcdefcde");

  String f("n=");
  f.AppendFormat("%d/%s", 42, "x");
  EXPECT_EQ(Text(f), "n=42/x");

  String a("left"), b("right");
  EXPECT_EQ(Text(a + b), "leftright");
  EXPECT_EQ(Text(a + "-x"), "left-x");
  EXPECT_EQ(Text("x-" + b), "x-right");
  EXPECT_EQ(Text(String() + ""), "");
  EXPECT_EQ(Text(String() + "only"), "only");

  std::vector<uint8_t> bytes = {'a', 0, 'b'};
  // The length comes from the vector, so the NUL in the middle stays part of the text.
  String fb = String::FromBytes(bytes);
  EXPECT_EQ(fb.Length(), 3u);
  EXPECT_EQ(std::string(fb.Data(), 3), std::string("a\0b", 3));
}

TEST(String, Format) {
  // Exactly the reserved capacity fits in place.
  String s(static_cast<size_t>(100));
  // Kept to show that 100 characters fill a capacity of 100 without a new block, as the terminator
  // has its own byte.
  const char* before = s.Data();
  std::string hundred(100, 'z');
  EXPECT_EQ(s.Format("%s", hundred.c_str()), 100u);
  EXPECT_EQ(s.Data(), before);
  EXPECT_EQ(s.Capacity(), 100u);
  EXPECT_EQ(Text(s), hundred);
  ExpectSound(s);

  // Empty output gives the empty String; an empty format keeps the text.
  String e("keep");
  EXPECT_EQ(e.Format("%s", ""), 0u);
  EXPECT_TRUE(e.IsSharedEmpty());
  String k("keep");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  // An empty format returns 0 and leaves the text alone, while a format that merely produces
  // nothing empties it.
  EXPECT_EQ(k.Format(""), 0u);
  EXPECT_EQ(Text(k), "keep");
  EXPECT_TRUE(String::FromFormat("").IsSharedEmpty());
#pragma GCC diagnostic pop

  // Output longer than the block grows non-exactly; long outputs take several KiB.
  String g("ab");
  // The number is padded with zeros to 70 characters, which do not fit the small block; growth
  // then goes to 127 and not to exactly 70.
  EXPECT_EQ(g.Format("%070d", 7), 70u);
  EXPECT_EQ(g.Capacity(), 127u);
  std::string big(5000, 'b');
  String h = String::FromFormat("<%s>", big.c_str());
  EXPECT_EQ(Text(h), "<" + big + ">");
  ExpectSound(h);

  // The own text as an argument.
  String own("value");
  // Both arguments point into the text that is being replaced, so the output must be complete
  // before the old text is overwritten or freed.
  own.Format("[%s|%s]", own.c_str(), own.c_str());
  EXPECT_EQ(Text(own), "[value|value]");

  // A borrowed String is formatted into an owned copy.
  static const char kText[] = "lit";
  String b = String::Borrow(kText);
  b.Format("%d", 12345);
  EXPECT_EQ(Text(b), "12345");
  EXPECT_STREQ(kText, "lit");
}

TEST(String, SubstringEraseTrimRight) {
  String src("abcdefgh");
  EXPECT_EQ(Text(String(src, 2, 3)), "cde");
  // A count past the end is cut to what is left, and a start at or after the end gives the empty
  // String.
  EXPECT_EQ(Text(String(src, 5, 100)), "fgh");
  EXPECT_TRUE(String(src, 8, 1).IsSharedEmpty());
  EXPECT_TRUE(String(src, 100, 3).IsSharedEmpty());

  // The count is cut at the end of the text. A position at or after the end, or a count of 0,
  // changes nothing.
  struct EraseCase {
    size_t pos, count;
    const char* expect;
  } erases[] = {{0, 2, "cdefgh"}, {3, 2, "abcfgh"}, {6, 10, "abcdef"}, {8, 1, "abcdefgh"},
                {100, 3, "abcdefgh"}, {0, 8, ""}, {2, 0, "abcdefgh"}};
  for (const EraseCase& c : erases) {
    String s(src);
    s.Erase(c.pos, c.count);
    EXPECT_EQ(Text(s), c.expect) << c.pos << "," << c.count;
    ExpectSound(s);
  }

  String blanks(" \t\r\n  ");
  blanks.TrimRight();
  EXPECT_TRUE(blanks.IsSharedEmpty());
  String letters;
  // The fourth character is a NUL. It is trimmed like a blank, and so is the space before it.
  letters.Append("ab \0", 4);
  letters.TrimRight();
  EXPECT_EQ(Text(letters), "ab");
  ExpectSound(letters);
  String inner("a b  ");
  inner.TrimRight();
  EXPECT_EQ(Text(inner), "a b");

  String id("56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9");
  EXPECT_EQ(Text(id.Right(4)), "bde9");
  EXPECT_EQ(Text(id.Right(100)), Text(id));
  // A negative count gives the whole text, as does one that is too large; only 0 gives nothing.
  EXPECT_EQ(Text(id.Right(-1)), Text(id));
  EXPECT_TRUE(id.Right(0).IsEmpty());
}

TEST(String, ToIntReportsBadNumbers) {
  // Both ends of the 32-bit range are accepted and the numbers one step beyond them are not. The
  // whole text must be a number, so even a trailing blank is an error.
  struct Case {
    const char* text;
    int rc;
    int32_t value;
  } cases[] = {
      {"443", 0, 443},
      {"-17", 0, -17},
      {"2147483647", 0, 2147483647},
      {"-2147483648", 0, INT32_MIN},
      {"", QVSRV_RC_InvalidDataFormat, 0},
      {"abc", QVSRV_RC_InvalidDataFormat, 0},
      {"12ab", QVSRV_RC_InvalidDataFormat, 0},
      {"443 ", QVSRV_RC_InvalidDataFormat, 0},
      {"2147483648", QVSRV_RC_InvalidDataFormat, 0},
      {"-2147483649", QVSRV_RC_InvalidDataFormat, 0},
      {"99999999999999999999", QVSRV_RC_InvalidDataFormat, 0},
      {"-", QVSRV_RC_InvalidDataFormat, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so it shows that a failure writes 0 instead of leaving
    // the variable alone.
    int32_t v = 1234;
    EXPECT_EQ(String(c.text).ToInt(&v), c.rc) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  // An embedded NUL is a trailing character.
  String nul;
  // An octal escape takes at most three digits, so these are the four characters 1, 2, NUL and 3.
  nul.Append("12\0003", 4);
  int32_t v = 0;
  EXPECT_NE(nul.ToInt(&v), 0);
}

TEST(String, BitsRoundTrip) {
  // These are 34 characters. The last is bit 0 of words[0] and the third is bit 31; the first two
  // are bits 33 and 32, which land in words[1] as binary 10.
  String s("1010000000000000000000000000000011");
  // Preset to ones, so a bit that ToBits fails to clear is noticed.
  uint32_t words[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  s.ToBits(words, 2);
  EXPECT_EQ(words[0], 0x80000003u);  // the last character is bit 0
  EXPECT_EQ(words[1], 0x2u);
  // Characters beyond the start of the text are 0 bits; anything but '0' is 1.
  String x("x0");
  x.ToBits(words, 2);
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], 0u);

  uint32_t in[2] = {0x80000005u, 0x1u};
  // Forty characters take bits 39 to 0: seven zeros, then bits 32 and 31 as "11", twenty-eight
  // zeros, and "101" for bits 2 to 0.
  String t(std::string(40, '?'));
  t.FromBits(in, 2);
  EXPECT_EQ(Text(t), std::string(7, '0') + "11" + std::string(28, '0') + "101");
  uint32_t back[2];
  t.ToBits(back, 2);
  EXPECT_EQ(back[0], in[0]);
  EXPECT_EQ(back[1], 1u);
  // Any character but '0' reads as a 1 bit.
  String q("?0?");
  q.ToBits(back, 1);
  EXPECT_EQ(back[0], 5u);
  // The length never changes; a short text stops at its start.
  String shortText("000");
  shortText.FromBits(in, 1);
  EXPECT_EQ(Text(shortText), "101");
}

TEST(String, Comparison) {
  String a, b;
  a.Append("ab\0x", 4);
  b.Append("ab\0y", 4);
  // Equals stops at the first NUL and sees "ab" twice. The == operator compares the full length
  // and finds x and y different.
  EXPECT_TRUE(a.Equals(b));
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(String("Hello").Equals(String("hELLO"), true));
  EXPECT_FALSE(String("Hello").Equals(String("hELLO")));
  EXPECT_TRUE(String("x") == String("x"));
  EXPECT_TRUE(String::Borrow("abc") == String("abc"));

  StringLess less;
  // When one text is the start of the other, the shorter one sorts first.
  EXPECT_TRUE(less(String("abc"), String("abcd")));
  EXPECT_FALSE(less(String("abcd"), String("abc")));
  EXPECT_TRUE(less(String("abc"), String("abd")));
  EXPECT_TRUE(less(String(), String("a")));
  EXPECT_FALSE(less(String("a"), String("a")));
  EXPECT_LT(String("ABC").CompareNoCase("abcd"), 0);
  EXPECT_EQ(String("ABC").CompareNoCase("abc"), 0);
  EXPECT_GT(String("b").CompareNoCase("A"), 0);
  // Null sorts before any text that is not empty.
  EXPECT_GT(String("a").CompareNoCase(nullptr), 0);

  std::map<String, StringPair, StringLess> map;
  map.emplace(String("id2"), StringPair(String("id2"), String("two")));
  map.emplace(String("id1"), StringPair(String("id1"), String("one")));
  map.emplace(String("id10"), StringPair(String("id10"), String("ten")));
  std::string order;
  for (const auto& e : map) order += Text(e.second.second) + ",";
  // Keys are ordered character by character and not as numbers, so "id10" comes before "id2".
  EXPECT_EQ(order, "one,ten,two,");

  StringPairMapEntry entry(String("k"), StringPair(String("a"), String("b")));
  StringPairMapEntry copy(entry);
  EXPECT_EQ(Text(copy.key), "k");
  EXPECT_EQ(Text(copy.value.first), "a");
  // Copying an entry copies its texts, so neither entry depends on the other's block.
  EXPECT_NE(copy.value.second.Data(), entry.value.second.Data());
}

TEST(String, AssignEnv) {
  String s("unchanged");
  unsetenv("QVSRV_TEST_ENV");
  // An unset variable returns false and keeps the old text. One that is set but empty returns true
  // and empties the String, so the result tells the two apart.
  EXPECT_FALSE(s.AssignEnv("QVSRV_TEST_ENV"));
  EXPECT_EQ(Text(s), "unchanged");
  setenv("QVSRV_TEST_ENV", "", 1);
  EXPECT_TRUE(s.AssignEnv("QVSRV_TEST_ENV"));
  EXPECT_TRUE(s.IsEmpty());
  setenv("QVSRV_TEST_ENV", "value", 1);
  EXPECT_TRUE(s.AssignEnv("QVSRV_TEST_ENV"));
  EXPECT_EQ(Text(s), "value");
  // The environment belongs to the whole process and would otherwise reach later tests.
  unsetenv("QVSRV_TEST_ENV");
}

TEST(String, FindLastOf) {
  String s("/a/b.c");
  // The last argument is how many characters of the set to use. The start position is included,
  // and NotFound as a start lies past the text, so the search begins at its end.
  EXPECT_EQ(s.FindLastOf("/", String::NotFound, 1), 2u);
  EXPECT_EQ(s.FindLastOf("./", String::NotFound, 2), 4u);
  EXPECT_EQ(s.FindLastOf("./", 3, 2), 2u);
  // Only the dot is searched for here. It stands at 4, after the start position, so nothing is
  // found, while the slash at 2 does not count.
  EXPECT_EQ(s.FindLastOf("./", 3, 1), String::NotFound);
  EXPECT_EQ(s.FindLastOf("x", String::NotFound, 1), String::NotFound);
  EXPECT_EQ(String().FindLastOf("/", 0, 1), String::NotFound);
  EXPECT_EQ(String::NotFound, 0x7FFFFFFFu);
}

TEST(Helpers, FormatAddress) {
  String out("old");
  const uint8_t v4[4] = {255, 255, 255, 255};
  // Kind 1 reads four address bytes and kind 2 reads sixteen. The old text is replaced.
  FormatAddress(out, 1, v4);
  EXPECT_EQ(Text(out), "255.255.255.255");
  const uint8_t v4b[4] = {10, 0, 1, 200};
  FormatAddress(out, 1, v4b);
  EXPECT_EQ(Text(out), "10.0.1.200");

  uint8_t v6[16] = {0};
  v6[15] = 1;
  FormatAddress(out, 2, v6);
  EXPECT_EQ(Text(out), "::1");
  const uint8_t v6b[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
  // The six zero bytes become "::", and leading zeros in a group are dropped: 0x0211 is written as
  // 211.
  FormatAddress(out, 2, v6b);
  EXPECT_EQ(Text(out), "fe80::211:22ff:fe33:4455");
  FormatAddress(out, 2, nullptr);
  EXPECT_EQ(Text(out), "[0::0]");

  String keep("keep");
  // An unknown kind leaves the output untouched.
  FormatAddress(keep, 3, v4);
  EXPECT_EQ(Text(keep), "keep");
}

TEST(Helpers, NextPowerOfTwo) {
  // The result is above the input even when that is a power of two itself, so 64 gives 128. From
  // 0x80000000 on the next power does not fit into 32 bits, and the largest value is returned
  // instead.
  struct Case {
    uint32_t n, expect;
  } cases[] = {{0, 2},          {1, 2},          {2, 4},          {3, 4},          {63, 64},
               {64, 128},       {100, 128},      {0x3FFFFFFF, 0x40000000}, {0x40000000, 0x80000000},
               {0x7FFFFFFF, 0x80000000}, {0x80000000, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const Case& c : cases) EXPECT_EQ(NextPowerOfTwo(c.n), c.expect) << c.n;
}

TEST(Helpers, GuidText) {
  GUID g{0x0123abcd, 0x4567, 0x89ef, {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17}};
  String out("stale");
  // This form is in upper case without braces, whereas GuidToText writes lower case and adds
  // braces on request.
  GuidToString(g, out);
  EXPECT_EQ(Text(out), "0123ABCD-4567-89EF-A0B1-C2D3E4F50617");
  EXPECT_EQ(out.Length(), 36u);

  char buf[48];
  EXPECT_STREQ(GuidToText(g, buf, sizeof buf, false), "0123abcd-4567-89ef-a0b1-c2d3e4f50617");
  EXPECT_STREQ(GuidToText(g, buf, sizeof buf, true), "{0123abcd-4567-89ef-a0b1-c2d3e4f50617}");
  // A buffer of 9 holds eight characters and the terminator; the rest is cut off.
  EXPECT_STREQ(GuidToText(g, buf, 9, false), "0123abcd");
  EXPECT_EQ(Text(GuidTextString(g, true)), "{0123abcd-4567-89ef-a0b1-c2d3e4f50617}");
  wchar_t wbuf[48];
  // The size is given in wide characters, not in bytes.
  EXPECT_EQ(std::wstring(GuidToTextW(g, wbuf, 48, true)), L"{0123abcd-4567-89ef-a0b1-c2d3e4f50617}");
  WideString w = GuidTextWideString(g, false);
  EXPECT_EQ(std::wstring(w.Data(), w.Length()), L"0123abcd-4567-89ef-a0b1-c2d3e4f50617");
}

TEST(WideString, GrowthAndAssign) {
  // Block size from (n + 1) * 4 bytes: 16/32/48/64, then exact or a power of two.
  struct Case {
    // The capacity is the block divided by 4, less one for the terminator. For n = 2, 12 bytes fit
    // the 16-byte block and give 3; n = 3 needs all 16, so non-exact growth takes 32 and gives 7.
    // For n = 16, 68 bytes give 16 if exact and 31 from a block of 128.
    size_t n;
    bool exact;
    size_t capacity;
  } cases[] = {{1, false, 3}, {2, false, 3}, {3, false, 7}, {6, false, 7}, {7, false, 11}, {8, false, 11}, {15, true, 15}, {16, true, 16},
               {16, false, 31}, {100, true, 100}, {100, false, 127}};
  for (const Case& c : cases) {
    WideString w;
    w.Reserve(c.n, c.exact);
    EXPECT_EQ(w.Capacity(), c.capacity) << c.n;
    EXPECT_EQ(w.Data()[w.Capacity()], 0);
  }
  WideString w(L"wide text");
  // The source is the tail of the same text, so it has to be moved within its own block.
  w.Assign(w.Data() + 5, 4);
  EXPECT_EQ(std::wstring(w.Data(), w.Length()), L"text");
  EXPECT_EQ(w.Data()[w.Length()], 0);
  WideString copy(w);
  EXPECT_EQ(std::wstring(copy.Data()), L"text");
  WideString moved(std::move(copy));
  EXPECT_EQ(copy.Length(), 0u);
  EXPECT_EQ(std::wstring(moved.Data()), L"text");
  moved.Clear();
  EXPECT_EQ(moved.Capacity(), 0u);
  // After Clear the data can still be read and is an empty text, not a null pointer.
  EXPECT_EQ(moved.Data()[0], 0);
}
