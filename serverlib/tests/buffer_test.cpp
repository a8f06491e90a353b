// Memory helpers, Buffer, RotateBytes, return codes, JSAllocator, Base64,
// case helpers, wipes and hex dump lines.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/qvbuffer.h"
#include "base/qvsrvrc.h"

// Huge requests must reach the library's null check instead of aborting.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Builds the string from pointer and size, so that NUL bytes inside the buffer are compared too.
std::string Bytes(const Buffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

// Turns a null result into an empty string and reports it through ok, since the text alone does
// not show a refusal. The block belongs to the caller and is freed here.
std::string Decode(const std::string& text, bool* ok) {
  size_t n = 12345;
  uint8_t* p = Base64Decode(text.data(), text.size(), &n);
  *ok = p != nullptr;
  std::string out = p ? std::string(reinterpret_cast<char*>(p), n) : std::string();
  FreeMem(p);
  return out;
}

// Returns a visible marker for a null result, so that it cannot be mistaken for an empty encoding.
std::string Encode(const std::string& bytes, const char* prefix = nullptr) {
  char* p = Base64Encode(bytes.data(), bytes.size(), prefix);
  std::string out = p ? p : "<null>";
  FreeMem(p);
  return out;
}

}  // namespace

TEST(Memory, ExhaustionRaisesBadAlloc) {
  EXPECT_THROW(AllocMem(SIZE_MAX / 2), std::bad_alloc);
  // With a 64-bit size_t the product is SIZE_MAX - 3 and does not wrap, so it is the allocation
  // itself that has to fail here.
  EXPECT_THROW(CallocMem(SIZE_MAX / 4, 4), std::bad_alloc);
  void* p = ReallocMem(nullptr, 16);  // a null block allocates
  ASSERT_NE(p, nullptr);
  EXPECT_THROW(ReallocMem(p, SIZE_MAX / 2), std::bad_alloc);
  FreeMem(p);  // the block stays valid after a failed growth
  FreeMem(nullptr);
  uint8_t* z = static_cast<uint8_t*>(CallocMem(4, 8));
  EXPECT_EQ(std::count(z, z + 32, 0), 32);
  FreeMem(z);
  String s;
  EXPECT_THROW(s.Reserve(0xFFFFFFFFull), std::bad_alloc);
  // A failed Reserve leaves the string as it was, still on the shared empty value.
  EXPECT_TRUE(s.IsSharedEmpty());
}

// In exact mode the rows below 64 round n + 1 up to a multiple of 16, so 15 gives 16 but 16 gives
// 32; from 64 on the capacity is n itself. Without exact there is spare room: 7 gives 16, 8 gives
// 32, 16 gives 48, and the rows from 64 up reach a power of two, such as 128 for 100. Zero
// allocates nothing.
TEST(Buffer, ReserveGrowthSteps) {
  struct Case {
    size_t n;
    bool exact;
    size_t capacity;
  } cases[] = {{0, false, 0},   {1, false, 16},  {7, false, 16},   {8, false, 32},   {15, false, 32},
               {16, false, 48}, {16, true, 32},  {31, false, 48},  {32, false, 64},  {63, false, 64},
               {64, false, 128}, {63, true, 64}, {64, true, 64},   {100, true, 100}, {100, false, 128},
               {15, true, 16},  {47, true, 48},  {48, true, 64},   {129, false, 256}};
  for (const Case& c : cases) {
    Buffer b;
    b.Reserve(c.n, c.exact);
    EXPECT_EQ(b.capacity, c.capacity) << c.n << (c.exact ? " exact" : "");
    EXPECT_EQ(b.size, 0u);
  }
  Buffer b;
  b.Assign("abc", 3);
  // Growing must carry the bytes over and leave the size alone.
  b.Reserve(1000, true);
  EXPECT_EQ(b.capacity, 1000u);
  EXPECT_EQ(Bytes(b), "abc");
}

TEST(Buffer, AssignCopyMoveCompactAttach) {
  Buffer a("hello world", 11);
  EXPECT_EQ(Bytes(a), "hello world");
  // The source lies inside the buffer's own block, so Assign must not release or overwrite it
  // before the bytes are copied.
  a.Assign(a.data + 6, 5);  // overlap
  EXPECT_EQ(Bytes(a), "world");

  Buffer copy(a);
  EXPECT_NE(copy.data, a.data);
  EXPECT_EQ(Bytes(copy), "world");
  Buffer moved(std::move(copy));
  // Reading the moved-from object is intended: Buffer promises that it is left empty, with no
  // pointer to the block that has moved.
  EXPECT_EQ(copy.data, nullptr);
  EXPECT_EQ(copy.size, 0u);
  EXPECT_EQ(copy.capacity, 0u);
  EXPECT_EQ(Bytes(moved), "world");
  Buffer assigned;
  assigned = moved;
  EXPECT_EQ(Bytes(assigned), "world");
  assigned = std::move(moved);
  EXPECT_EQ(Bytes(assigned), "world");

  Buffer sized(static_cast<size_t>(100));
  EXPECT_EQ(sized.size, 100u);
  EXPECT_EQ(sized.capacity, 100u);
  sized.Resize(10);
  // Compact cuts the capacity to the exact size, 10, without the rounding to 16 that Reserve
  // applies.
  sized.Compact();
  EXPECT_EQ(sized.capacity, 10u);
  // Compacting an empty buffer releases the block altogether, so data becomes null.
  sized.Resize(0);
  sized.Compact();
  EXPECT_EQ(sized.data, nullptr);
  EXPECT_EQ(sized.size, 0u);
  EXPECT_EQ(sized.capacity, 0u);

  Buffer att;
  // The buffer takes over the block and frees it later, so the caller must not free it and has to
  // get it from AllocMem.
  att.Attach(AllocMem(8), 8);
  EXPECT_EQ(att.size, 8u);
  EXPECT_EQ(att.capacity, 8u);
  att.Attach(AllocMem(4), 4);  // the old block is freed (ASan checks leaks)
  EXPECT_EQ(att.capacity, 4u);
  // A null block with a nonzero size is treated as a failed allocation, so the result of an
  // allocator can be passed on unchecked.
  EXPECT_THROW(att.Attach(nullptr, 3), std::bad_alloc);
  att.Free();
  EXPECT_EQ(att.data, nullptr);

  Buffer z;
  z.Assign("ab", 2);
  // Bytes 2 to 5 are new and must read as zero. The expected string is given its length because
  // the literal contains NULs.
  z.ResizeZeroFill(6);
  EXPECT_EQ(Bytes(z), std::string("ab\0\0\0\0", 6));
}

TEST(Buffer, InsertAndErase) {
  Buffer b("abcdef", 6);
  b.Compact();  // capacity 6, so the insert must reallocate
  const uint8_t* before = b.data;
  // The position is passed as a pointer into the old block, which reallocation frees. Insert must
  // turn it into an offset first, and callers must go on with the returned pointer instead of one
  // kept from before.
  uint8_t* gap = b.Insert(b.data + 2, 300);
  (void)before;
  EXPECT_EQ(gap, b.data + 2);
  // The contents of the gap are for the caller to fill; here 300 bytes make 6 into 306.
  memset(gap, '-', 300);
  EXPECT_EQ(b.size, 306u);
  EXPECT_EQ(Bytes(b), "ab" + std::string(300, '-') + "cdef");
  uint8_t* at = b.Erase(b.data + 2, 300);
  EXPECT_EQ(at, b.data + 2);
  EXPECT_EQ(Bytes(b), "abcdef");
  b.Insert(b.data + b.size, 2);  // at the end
  memcpy(b.data + 6, "gh", 2);
  EXPECT_EQ(Bytes(b), "abcdefgh");
  b.Erase(b.data + 6, 100);  // clamped to the end
  EXPECT_EQ(Bytes(b), "abcdef");
  Buffer empty;
  // An empty buffer has a null data pointer, and that counts as a valid position for the first
  // insert.
  uint8_t* g = empty.Insert(empty.data, 3);
  EXPECT_EQ(g, empty.data);
  EXPECT_EQ(empty.size, 3u);
}

// Stores objects with destructors in a plain byte buffer. Fifty appends force the block to grow
// several times, so the strings must survive being moved to another address.
TEST(Buffer, RecordArrays) {
  Buffer list;
  for (int i = 0; i < 50; ++i) list.AppendElement<String>(String::FromFormat("item %d", i));
  ASSERT_EQ(list.Count<String>(), 50u);
  EXPECT_STREQ(list.Items<String>()[49].c_str(), "item 49");
  EXPECT_STREQ(list.Items<String>()[0].c_str(), "item 0");
  // The buffer does not know what its bytes are, so releasing it alone would leak what the strings
  // own. This call destroys each element and then frees the block.
  list.DestroyElements<String>();
  EXPECT_EQ(list.data, nullptr);
}

TEST(RotateBytes, MatchesStdRotate) {
  // A fixed seed gives the same 400 rounds on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    size_t n = rng() % 700;
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = static_cast<uint8_t>(rng());
    // Positions run from 0 to n inclusive, so the end of the array is among them, and so are empty
    // ranges.
    size_t a = n ? rng() % (n + 1) : 0;
    size_t b = n ? rng() % (n + 1) : 0;
    size_t first = std::min(a, b);
    size_t last = std::max(a, b);
    // The middle may equal either end, which makes one of the two parts empty.
    size_t middle = first + (last > first ? rng() % (last - first + 1) : 0);
    std::vector<uint8_t> expect = v;
    std::rotate(expect.begin() + first, expect.begin() + middle, expect.begin() + last);
    RotateBytes(v.data() + first, v.data() + middle, v.data() + last);
    // Compares the whole vector and not just the rotated range, so that a write outside first to
    // last is noticed as well.
    ASSERT_EQ(v, expect) << n << " " << first << " " << middle << " " << last;
  }
  uint8_t s[4] = {1, 2, 3, 4};
  // With the middle at either end there is nothing to rotate, and the bytes must stay as they are.
  RotateBytes(s, s, s + 4);
  RotateBytes(s, s + 4, s + 4);
  EXPECT_EQ(memcmp(s, "\1\2\3\4", 4), 0);
}

// Compares the texts letter by letter with their spelling as it stands, so a change to a message
// has to be made here too.
TEST(ReturnCodes, EveryText) {
  struct Row {
    int code;
    const char* text;
  } rows[] = {
      {0, "No error."},
      {-1, "General failure."},
      {-2, "Invalid parameter."},
      {-3, "Invalid data format."},
      {-4, "Request is not supported."},
      {-5, "Driver is not installed."},
      {-6, "Server name is invalid."},
      {-7, "Can't connect to remote server."},
      {-8, "Access denied."},
      {-9, "Must use certificate credentials."},
      {-10, "Must use Smart Card credentials."},
      {-11, "Not connected."},
      {-12, "HTTP server returned error status."},
      {-13, "I/O error."},
      {-14, "Missing parameter."},
      {-15, "Conflicting options were specified."},
      {-16, "Invalid data."},
      {-17, "Invalid size."},
      {-18, "Buffer too small."},
      {-19, "Invalid algorithm."},
      {-20, "Invalid operation."},
      {-21, "Incorrect GCM tag."},
      {-22, "Incorrect signature."},
      {-23, "Incorrect password."},
      {-24, "Public and private keys doesn't match."},
      {-25, "Self-signed certificates can't be validated."},
      {-26, "Default certificates can't be validated."},
      {-27, "Can't validate certificate CA chain."},
      {-28, "Certificate has expired."},
      {-29, "Certificate has been revoked."},
      {-30, "Operation timed out."},
      {-31, "Canceled by user."},
      {-32, "Private key isn't available."},
      {-33, "Not found."},
      {-34, "End of file."},
      {-35, "Exception Caught."},
      {-36, "EncryptDecrypt Method Failed."},
      {-37, "AppId Not Found In Blob"},
      {-38, "TPM NV_Define API Failed."},
      {-39, "TPM NV_Write API Failed."},
      {-40, "TPM GetCapability API Failed."},
      {-41, "Type Casting Failed"},
      {-42, "Parse NV Blob Failed"},
      {-43, "TPM No Free NV Slot left between NV_BEGIN and NV_END."},
      {-44, "TPM System IAK ReadPublic API Failed."},
      {-45, "TPM Sign API Failed."},
      {-46, "Encode to Base 64 failed."},
      {-47, "No free slot in Blob."},
      {-48, "TPM NV_READ API Failed."},
      {-49, "TPM HASH API Failed."},
      {-50, "VNIC Connect Failure, Enable VNIC and restart Server."},
      {-51, "Init Blob creation Failed."},
      {-52, "TPM Connect API Failed."},
      {-53, "AppId Present in TPM"},
      {-54, "AppId Present in KEP"},
      {-55, "AppId already Registered"},
      {-56, "Invalid Vital File Path."},
      {-57, "Vital File Read Failed."},
      {-58, "Vital File Write Failed."},
      {-59, "Vital File Open Failed."},
      {-60, "User with Insufficient Privileges."},
      {-61, "ZULWrite rate limit exceeded. Please try again after sometime."},
      {-62, "Inactive app account. Please active account using ReactivateAppToken."},
  };
  for (const Row& r : rows) EXPECT_STREQ(GetReturnCodeMessage(r.code), r.text) << r.code;
  // Includes the nearest codes outside the table, 1 and -63. INT32_MIN matters because its
  // negation does not fit an int, so a lookup that negates the code before checking its range
  // would go wrong.
  for (int code : {1, -63, 1000, -1000, INT32_MIN, INT32_MAX}) EXPECT_STREQ(GetReturnCodeMessage(code), "UNKNOWN");
  // The table above uses bare numbers; these two lines tie constant names to them.
  EXPECT_EQ(QVSRV_RC_InactiveAppAccount, -62);
  EXPECT_EQ(QVSRV_RC_ExceptionCaught, -35);
}

TEST(Base64, Rfc4648Vectors) {
  // The three high bytes encode to "//79", which uses the last letter of the alphabet and would go
  // wrong if chars were widened with their sign.
  const char* vectors[][2] = {{"f", "Zg=="},     {"fo", "Zm8="},     {"foo", "Zm9v"},        {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (auto& v : vectors) {
    EXPECT_EQ(Encode(v[0]), v[1]);
    bool ok = false;
    EXPECT_EQ(Decode(v[1], &ok), v[0]);
    EXPECT_TRUE(ok) << v[1];
  }
  // Empty input has no encoding: the result is null and not an empty string.
  EXPECT_EQ(Encode(""), "<null>");
  // The prefix is placed before the encoding and is not encoded itself.
  EXPECT_EQ(Encode("user:pass", "Basic "), "Basic dXNlcjpwYXNz");
  // Round trip of every length up to 300 bytes.
  std::string all;
  // The first round is special: nothing encodes to the "<null>" marker, which fails to decode and
  // so gives the empty string again. Since 37 is odd, i * 37 runs through all 256 byte values
  // before it repeats.
  for (int i = 0; i < 300; ++i) {
    bool ok = false;
    EXPECT_EQ(Decode(Encode(all), &ok), all);
    all.push_back(static_cast<char>(i * 37));
  }
}

TEST(Base64, DecodeLayoutAndErrors) {
  // Line breaks and blanks at the end of a line are layout and are skipped, but a blank inside or
  // before the text is refused. Padding is required: "QQ" holds enough bits for one byte and still
  // fails. Input without a single group fails too, even when it is only layout.
  struct Case {
    const char* text;
    bool ok;
    const char* out;
  } cases[] = {
      {"Zm9v\r\nYmFy", true, "foobar"},
      {"Zm9v\nYmFy\n", true, "foobar"},
      {"Zm9vYmFy   ", true, "foobar"},
      {"Zm9v  \r\nYmFy", true, "foobar"},  // blanks before a line break
      {"Zm9vYg==  ", true, "foob"},
      {"Zm9v Ym Fy", false, ""},  // blank inside a line
      {" Zm9v", false, ""},
      {"Zm9vY===", false, ""},  // three "="
      {"Zm9vYg=a", false, ""},  // letter after "="
      {"Zg==Zg==", false, ""},
      {"Zm9v\rYmFy", false, ""},  // CR without LF
      {"Zm9v\xc3\xa9", false, ""},  // above 127
      {"Zm9*", false, ""},
      {"", false, ""},
      {"\r\n  ", false, ""},
      {"QUJDRA", false, ""},  // incomplete last group
      {"QQ", false, ""},
      {"Q", false, ""},
      {"==", false, ""},
  };
  for (const Case& c : cases) {
    // Starts with the opposite of the expected value, so a result that was never set cannot pass.
    bool ok = !c.ok;
    std::string out = Decode(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.text;
    }
  }
  // An embedded NUL inside the given length is invalid.
  size_t n = 0;
  // The length of 9 covers four letters, the NUL and four more letters, so decoding must not stop
  // at the NUL and report success.
  EXPECT_EQ(Base64Decode("Zm9v\0YmFy", 9, &n), nullptr);
  // Only the given length is read.
  uint8_t* p = Base64Decode("Zm9vYmFyXXXX", 8, &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), n), "foobar");
  FreeMem(p);
}

// Uses the allocator in each role RapidJSON has for one: behind the document's memory pool, for
// the parser's stack, and in the output buffer and writer.
TEST(JSAllocator, BacksARapidJsonDocument) {
  using Doc = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<JSAllocator>, JSAllocator>;
  Doc doc;
  const char* json = R"({"Name":"root","Members":[1,2,3],"Oem":{"Zev":{"Deep":true}}})";
  ASSERT_FALSE(doc.Parse(json).HasParseError());
  EXPECT_STREQ(doc["Name"].GetString(), "root");
  std::string big(3000, 'x');
  // Passing the document's allocator makes the value copy the text into the pool, so it does not
  // depend on the local string.
  Doc::ValueType added(big.c_str(), static_cast<rapidjson::SizeType>(big.size()), doc.GetAllocator());
  doc.AddMember("Added", added, doc.GetAllocator());
  rapidjson::GenericStringBuffer<rapidjson::UTF8<>, JSAllocator> out;
  rapidjson::Writer<decltype(out), rapidjson::UTF8<>, rapidjson::UTF8<>, JSAllocator> writer(out);
  doc.Accept(writer);
  std::string text = out.GetString();
  // New members are appended, so the original text must come first and unchanged; a position of 0
  // checks just this beginning.
  EXPECT_EQ(text.find(R"({"Name":"root","Members":[1,2,3],"Oem":{"Zev":{"Deep":true}},"Added":"xxx)"), 0u);

  JSAllocator a;
  // RapidJSON expects its allocators to give null for a size of zero.
  EXPECT_EQ(a.Malloc(0), nullptr);
  void* p = a.Realloc(nullptr, 0, 10);
  ASSERT_NE(p, nullptr);
  p = a.Realloc(p, 10, 1000);
  // Resizing to zero frees the block and returns null, so p must not be freed again afterwards.
  EXPECT_EQ(a.Realloc(p, 1000, 0), nullptr);
  JSAllocator::Free(nullptr);
}

TEST(Helpers, CaseConversion) {
  // A local array, because the conversion writes into the text and a string literal must not be
  // modified. Digits and spaces stay as they are.
  char text[] = "MiXeD 123 ok";
  EXPECT_EQ(ToUpperInPlace(text), text);
  EXPECT_STREQ(text, "MIXED 123 OK");
  EXPECT_STREQ(ToLowerInPlace(text), "mixed 123 ok");
  wchar_t wide[] = L"AbC";
  EXPECT_EQ(std::wstring(ToUpperInPlaceW(wide)), L"ABC");
  EXPECT_EQ(std::wstring(ToLowerInPlaceW(wide)), L"abc");
  // Null comes back as null, so the call can be chained without a check.
  EXPECT_EQ(ToUpperInPlace(nullptr), nullptr);
}

TEST(Helpers, SecretWipes) {
  uint8_t block[64];
  memset(block, 0x5A, sizeof block);
  SecureZeroMemory(block, sizeof block);
  EXPECT_EQ(std::count(block, block + 64, 0), 64);
  // Only half of the block is filled, so that the second half, still zero, shows that the wipe
  // stops at the given length.
  SecureFillMemoryFF(block, 32);
  EXPECT_EQ(std::count(block, block + 32, 0xFF), 32);
  EXPECT_EQ(std::count(block + 32, block + 64, 0), 32);
  // Null is ignored even with a nonzero length, so cleanup code need not test its pointer first.
  SecureZeroMemory(nullptr, 10);
  SecureFillMemoryFF(nullptr, 10);
}

// Twenty bytes make one full line of 16 and one short line of 4. The values 0x00 and 0x7F are set
// because neither is printable and both must appear as dots in the text column.
TEST(Helpers, HexDumpLines) {
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(0x41 + i);
  bytes[3] = 0x00;
  bytes[17] = 0x7F;
  Buffer lines;
  // The fourth argument is the offset printed for the first byte, so the lines read 0010 and 0020.
  HexDumpLines(lines, bytes, 20, 0x10, nullptr);
  ASSERT_EQ(lines.Count<String>(), 2u);
  EXPECT_STREQ(lines.Items<String>()[0].c_str(),
               "0010:  41 42 43 00 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50  ABC.EFGHIJKLMNOP");
  // The 12 missing bytes are filled with three blanks each, and the text column is padded to 16
  // characters, so a short line stays aligned with the full ones.
  EXPECT_STREQ(lines.Items<String>()[1].c_str(),
               ("0020:  51 7F 53 54" + std::string(12 * 3, ' ') + "  Q.ST" + std::string(12, ' ')).c_str());
  // A caller's format replaces the default offset column. The new line is added to the buffer
  // without clearing it, hence the count of 3.
  HexDumpLines(lines, bytes, 16, 0xABCDEF, "%08llx| ");
  ASSERT_EQ(lines.Count<String>(), 3u);
  EXPECT_EQ(std::string(lines.Items<String>()[2].c_str()).substr(0, 11), "00abcdef|  ");
  // No bytes or no data adds no line at all, not even an empty one.
  HexDumpLines(lines, bytes, 0, 0, nullptr);
  HexDumpLines(lines, nullptr, 5, 0, nullptr);
  EXPECT_EQ(lines.Count<String>(), 3u);
  // The lines are String objects in a byte buffer, so the caller has to destroy them or their text
  // leaks.
  lines.DestroyElements<String>();
}
