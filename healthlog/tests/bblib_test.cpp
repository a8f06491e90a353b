// The health-log client library: request records, argument checks, both
// roads (host channel to the emulated controller, HTTPS through a recorded
// road) and the key header against the openssl command.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "bblib.h"
#include "hostdesc.h"
#include "zultest_helpers.h"

namespace {

// --- HTTPS road recorded in the test ---
struct Recorded {
  std::vector<ZulHttpPost> posts;
  std::vector<Bytes> bodies;
  std::function<void(const Bytes&, ZulHttpAnswer&)> answer;
};
Recorded* g_rec = nullptr;

int RecordSend(const ZulHttpPost& p, ZulHttpAnswer& a) {
  g_rec->posts.push_back(p);
  Bytes body(p.body, p.body + p.bodyLength);
  g_rec->bodies.push_back(body);
  if (g_rec->answer) g_rec->answer(body, a);
  return 0;
}
std::string TestAddress() { return "127.0.0.1"; }
int TestPort() { return 8443; }

// A 592-byte reply with result and handle words.
void OkReply(const Bytes& rq, ZulHttpAnswer& a, int32_t result = 0, uint32_t handle = 0) {
  a.status = 200;
  a.contentType = "application/octet-stream";
  a.body.assign(592, 0);
  std::memcpy(a.body.data(), rq.data(), 8);
  BbPut32(a.body.data(), 8, uint32_t(result));
  BbPut32(a.body.data(), 12, handle);
}

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBlackboxLibraryForTesting();
    g_rec = &rec;
    rec.answer = [](const Bytes& rq, ZulHttpAnswer& a) { OkReply(rq, a); };
    SetZulHttpRoad({TestAddress, TestPort, RecordSend});
    SetAuthTokenBBLib("session-token-1");
  }
  void TearDown() override {
    ResetBlackboxLibraryForTesting();
    SetZulHttpRoad({});
    g_rec = nullptr;
  }
  Bytes Last() const { return rec.bodies.back(); }
  Recorded rec;
};

std::string Hex(const Bytes& b, size_t off, size_t n) {
  std::string s;
  char x[4];
  for (size_t i = off; i < off + n; ++i) std::snprintf(x, sizeof x, "%02x", b[i]), s += x;
  return s;
}

// Every operation's group, function and parameter bytes.
TEST_F(Https, RequestRecordsOfEveryOperation) {
  uint32_t words[3] = {7, 8, 9};
  uint8_t desc[192];
  std::memset(desc, 0xAB, sizeof desc);
  uint8_t data[5] = {1, 2, 3, 4, 5};
  int32_t h = 0;
  char buf[600];
  struct Row {
    const char* what;
    std::function<void()> call;
    uint32_t group, function;
    std::vector<std::pair<size_t, std::string>> bytes;  // offset, hex
  } rows[] = {
      {"allocate", [] { AllocateBlackboxClass("0123456789012345678901234567890123456789"); }, 2, 13,
       {{20, Hex(Bytes((const uint8_t*)"0123456789012345678901234567890", (const uint8_t*)"0123456789012345678901234567890" + 31), 0, 31) + "00"}}},
      {"register", [&] { RegisterBlackboxFeeder("WQS", 3, 0x2000000, 976, &h); }, 2, 1,
       {{16, "57515300"}, {48, "03000000" "00000002" "d0030000" "00000000"}}},
      {"register array", [&] { RegisterBlackboxArrayFeeder("WQS", 3, 0, 2, 256, &h); }, 2, 1,
       {{48, "03000000" "00000008" "02000000" "00010000"}}},
      {"unregister", [] { UnregisterBlackboxFeeder(0x101); }, 2, 2, {{16, "01010000"}}},
      {"select", [] { SetBlackboxFeederCode(0x101, 13, 3); }, 2, 3, {{16, "01010000" "02000000" "03000000" "0d000000"}}},
      {"describe code", [&] { DescribeBlackboxCode(0x101, 96, desc); }, 2, 4, {{16, "01010000" "02000000" "60000000" "abab"}, {123, "ab00"}}},
      {"describe fields", [&] { DescribeBlackboxField(0x101, 192, desc); }, 2, 4, {{20, "03000000" "c0000000"}, {219, "ab00"}}},
      {"describe class", [&] { DescribeBlackboxClass(0x101, 96, desc); }, 2, 4, {{20, "01000000"}}},
      {"filter", [&] { SetBlackboxFilter(0x101, 4, 3, words); }, 2, 5, {{20, "04000000" "03000000" "07000000" "08000000" "09000000" "00"}}},
      {"text", [] { LogBlackboxText(0x101, "abc"); }, 2, 6, {{20, "04000000" "00000000" "00000000" "61626300"}}},
      {"data", [&] { LogBlackboxData(0x101, data, 5); }, 2, 6, {{20, "05000000" "00000000" "00000000" "0102030405" "00"}}},
      {"array", [&] { LogBlackboxDataArray(0x101, data, 2); }, 2, 7, {{20, "02000000"}}},
      {"instance field", [&] { LogBlackboxDataInstanceField(0x101, 6, 2, data, 1); }, 2, 8, {{20, "01000000" "06000000" "02000000" "01"}}},
      {"instance", [&] { LogBlackboxDataInstance(0x101, 6, data, 1); }, 2, 9, {{20, "01000000" "06000000" "00000000"}}},
      {"static", [&] { LogBlackboxDataStatic(0x101, data, 1); }, 2, 11, {{20, "01000000"}}},
      {"open file", [] { OpenBlackboxFile("file.txt", "rw+plusmore"); }, 1, 1, {{24, "66696c652e74787400"}, {60, "72772b706c757300"}}},
      {"close file", [] { CloseBlackboxFile(4); }, 1, 2, {{20, "04000000"}}},
      {"read file", [&] { ReadBlackboxFile(4, buf, 2000); }, 1, 3, {{20, "04000000"}, {68, "00020000"}}},
      {"write file", [&] { WriteBlackboxFile(4, data, 5); }, 1, 4, {{68, "05000000"}, {80, "010203040500"}}},
      {"seek file", [] { SeekBlackboxFile(4, 0x100000010LL, 2); }, 1, 5, {{72, "10000000" "02000000"}}},
      {"delete file", [] { DeleteBlackboxFile("x"); }, 1, 6, {{24, "7800"}}},
      {"file size", [] { GetBlackboxFileSize("x"); }, 1, 11, {{24, "7800"}}},
      {"open dir", [] { OpenBlackboxDir("0123456789012345678901234567890123456789xyz"); }, 1, 7, {{16, "30313233"}, {54, "3800"}}},
      {"read dir", [&] { ReadBlackboxDir(9, buf); }, 1, 8, {{80, "09000000"}}},
      {"rewind dir", [] { RewindBlackboxDir(9); }, 1, 12, {{80, "09000000"}}},
      {"close dir", [] { CloseBlackboxDir(9); }, 1, 9, {{80, "09000000"}}},
      {"change dir", [] { ChangeBlackboxDir("d"); }, 1, 10, {{16, "6400"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    size_t before = rec.bodies.size();
    r.call();
    ASSERT_EQ(rec.bodies.size(), before + 1);
    const Bytes& b = Last();
    ASSERT_EQ(b.size(), 1008u);
    EXPECT_EQ(Hex(b, 0, 2), "f003");
    EXPECT_EQ(Hex(b, 4, 4), "00001100");
    EXPECT_EQ(U32(b, 8), r.group);
    EXPECT_EQ(U32(b, 12), r.function);
    for (auto& [off, hex] : r.bytes) EXPECT_EQ(Hex(b, off, hex.size() / 2), hex) << "at " << off;
  }
}

TEST_F(Https, PostCarriesHeadersAndOperationName) {
  SetBbSequenceForTesting(65535);
  LogBlackboxText(0, "x");  // handle 0 passes on the HTTPS road
  AllocateBlackboxClass("WQS");
  ASSERT_EQ(rec.posts.size(), 2u);
  const ZulHttpPost& p = rec.posts[0];
  EXPECT_EQ(p.host, "127.0.0.1");
  EXPECT_EQ(p.port, 8443);
  EXPECT_EQ(p.path, "/zulwrite");
  EXPECT_EQ(p.sessionToken, "session-token-1");
  ASSERT_EQ(p.headers.size(), 4u);
  EXPECT_EQ(p.headers[0].first, "X-ZUL-KEY");
  EXPECT_EQ(p.headers[1], (std::pair<std::string, std::string>{"X-Auth-Token", "session-token-1"}));
  EXPECT_EQ(p.headers[2], (std::pair<std::string, std::string>{"X-FUNC-TYPE", "LogCore"}));
  EXPECT_EQ(p.headers[3], (std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));
  EXPECT_EQ(rec.posts[1].headers[2].second, "AllocateBlackboxClass");
  // The sequence wraps after 65535.
  EXPECT_EQ(Hex(rec.bodies[0], 2, 2), "ffff");
  EXPECT_EQ(Hex(rec.bodies[1], 2, 2), "0000");
}

TEST_F(Https, AnswersOtherThanAReplyRecordFail) {
  struct Row {
    const char* what;
    std::function<void(const Bytes&, ZulHttpAnswer&)> answer;
    int result;
    bool expired = false;  // the answer says the session is gone
  } rows[] = {
      {"class number", [](const Bytes& rq, ZulHttpAnswer& a) { OkReply(rq, a, 7); }, 7},
      {"parameters in the type", [](const Bytes& rq, ZulHttpAnswer& a) {
         OkReply(rq, a, 9);
         a.contentType = "application/octet-stream ; charset=x";
       }, 9},
      {"403 rate limit", [](const Bytes&, ZulHttpAnswer& a) { a.status = 403; }, -61},
      {"403 rate limit with a body", [](const Bytes&, ZulHttpAnswer& a) {
         a.status = 403;
         std::string b = R"({"error":{"code":"Base.1.0.InsufficientPrivilege","message":"ZULWrite rate limit exceeded"}})";
         a.body.assign(b.begin(), b.end());
       }, -61},
      {"403 no valid session", [](const Bytes&, ZulHttpAnswer& a) {
         a.status = 403;
         std::string b = R"({"error":{"code":"Base.1.0.NoValidSession","message":"There is no valid session"}})";
         a.body.assign(b.begin(), b.end());
       }, -1, true},
      {"500", [](const Bytes&, ZulHttpAnswer& a) { a.status = 500; }, -1},
      {"401", [](const Bytes&, ZulHttpAnswer& a) { a.status = 401; }, -1, true},
      {"200 without a body", [](const Bytes&, ZulHttpAnswer& a) { a.status = 200; a.contentType = "application/octet-stream"; }, -1},
      {"200 of another type", [](const Bytes& rq, ZulHttpAnswer& a) {
         OkReply(rq, a, 7);
         a.contentType = "application/json";
       }, -1},
      {"200 short body", [](const Bytes& rq, ZulHttpAnswer& a) {
         OkReply(rq, a, 7);
         a.body.resize(12);
       }, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    rec.answer = r.answer;
    SetAuthTokenBBLib("session-token-1");
    EXPECT_EQ(AllocateBlackboxClass("WQS"), r.result);
    EXPECT_EQ(BbSessionExpired(), r.expired);
  }
  SetAuthTokenBBLib("session-token-2");
  EXPECT_FALSE(BbSessionExpired());
}

TEST(Channel, RefusedArgumentsSendNothing) {
  ZulBed bed;
  ASSERT_TRUE(InitBlackboxLibrary());
  uint8_t desc[1056] = {};
  uint8_t data[977] = {};
  int32_t h;
  char buf[8];
  struct Row {
    const char* what;
    std::function<int()> call;
  } rows[] = {
      {"no class name", [] { return AllocateBlackboxClass(nullptr); }},
      {"class 0", [&] { return RegisterBlackboxFeeder("WQS", 0, 0, 976, &h); }},
      {"class 256", [&] { return RegisterBlackboxFeeder("WQS", 256, 0, 976, &h); }},
      {"size 0", [&] { return RegisterBlackboxFeeder("WQS", 3, 0, 0, &h); }},
      {"array flag", [&] { return RegisterBlackboxFeeder("WQS", 3, 0x08000000, 976, &h); }},
      {"no out handle", [] { return RegisterBlackboxFeeder("WQS", 3, 0, 976, nullptr); }},
      {"array count 0", [&] { return RegisterBlackboxArrayFeeder("WQS", 3, 0, 2, 0, &h); }},
      {"unregister 0", [] { return UnregisterBlackboxFeeder(0); }},
      {"code 256", [] { return SetBlackboxFeederCode(5, 256, 3); }},
      {"descriptors 95", [&] { return DescribeBlackboxField(5, 95, desc); }},
      {"descriptors 100", [&] { return DescribeBlackboxField(5, 100, desc); }},
      {"descriptors 1056", [&] { return DescribeBlackboxField(5, 1056, desc); }},
      {"no list", [] { return DescribeBlackboxCode(5, 96, nullptr); }},
      {"filter 246", [] { uint32_t w[246] = {}; return SetBlackboxFilter(5, 0, 246, w); }},
      {"filter without words", [] { return SetBlackboxFilter(5, 0, 1, nullptr); }},
      {"data 977", [&] { return LogBlackboxData(5, data, 977); }},
      {"data missing", [] { return LogBlackboxData(5, nullptr, 4); }},
      {"instance -1", [&] { return LogBlackboxDataInstance(5, -1, data, 1); }},
      {"field -1", [&] { return LogBlackboxDataInstanceField(5, 0, -1, data, 1); }},
      {"log handle 0", [&] { return LogBlackboxData(0, data, 1); }},
      {"seek origin 3", [] { return SeekBlackboxFile(4, 0, 3); }},
      {"read length 0", [&] { return ReadBlackboxFile(4, buf, 0); }},
      {"open without mode", [] { return OpenBlackboxFile("f", nullptr); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(), -1);
  }
  EXPECT_TRUE(bed.Requests().empty());
  // 960 bytes of descriptors are sent (and answered: no such handle).
  EXPECT_EQ(DescribeBlackboxField(5, 960, desc), 5);
  EXPECT_EQ(bed.Requests().size(), 1u);
}

TEST(Channel, RegistrationArrivesOverService17) {
  ZulBed bed;
  ASSERT_TRUE(InitBlackboxLibrary());
  EXPECT_EQ(BbSequenceForTesting(), 0);
  int cls = AllocateBlackboxClass("WQS");
  EXPECT_EQ(cls, 3);
  int32_t plain = -1, array = -1;
  EXPECT_EQ(RegisterBlackboxFeeder("WQS", cls, 0x2000000, 976, &plain), 0);
  EXPECT_EQ(RegisterBlackboxArrayFeeder("WQS", cls, 0, 2, 256, &array), 0);
  EXPECT_GT(plain, 0);
  EXPECT_NE(plain, array);
  EXPECT_EQ(AllocateBlackboxClass("WQS"), 3);  // same name, same class
  EXPECT_EQ(SetBlackboxFeederCode(plain, 1, cls), 2);  // not described
  EXPECT_EQ(UnregisterBlackboxFeeder(plain), 0);
  EXPECT_EQ(UnregisterBlackboxFeeder(plain), 5);
  auto rq = bed.Requests();
  ASSERT_EQ(rq.size(), 7u);
  EXPECT_EQ(rq[0][2], 1);  // the first request carries sequence 1
  EXPECT_EQ(rq[0][6], 17);
  // A reset forgets the feeders.
  bed.health->Reset();
  EXPECT_EQ(SetBlackboxFeederCode(array, 1, cls), 5);
}

TEST(Channel, ControllerResetIsRetriedOnce) {
  ZulBed bed;
  ASSERT_TRUE(InitBlackboxLibrary());
  ASSERT_EQ(AllocateBlackboxClass("WQS"), 3);
  testbed::EmuKepFault f;
  f.kind = testbed::KepFault::Vanish;
  bed.kep->AddFault(f);
  // The device disappears on this request: the exchange fails, the library
  // resets the channel (another device) and the repeat works.
  EXPECT_EQ(AllocateBlackboxClass("OTHER"), 4);
}

TEST(KeyHeader, UuidLines) {
  struct Row {
    const char* out;
    bool ok;
    const char* uuid;
  } rows[] = {
      {"Platform Information\n   UUID: 0x0 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9 0xa 0xb 0xc 0xd 0xe 0xf\n", true,
       "00010203-0405-0607-0809-0A0B0C0D0E0F"},
      {"   UUID: 0x30 zz 0x31 0x132 0xab\n", true, "303132AB"},
      {"   UUID: 0x30 0xg1\n", false, ""},
      {"   UUID: 0x123456789\n", false, ""},
      {"   Serial Number: 0x01\n", false, ""},
      {"   UUID:\n", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.out);
    std::string uuid;
    EXPECT_EQ(ParsePlatformUuid(r.out, &uuid), r.ok);
    if (r.ok) {
      EXPECT_EQ(uuid, r.uuid);
    }
  }
}

// X-ZUL-KEY is the openssl command's HMAC-SHA384 (Base64) over the key text
// and its zero, keyed with the UUID text in 48 zeroed bytes.
TEST(KeyHeader, MatchesTheOpensslCommand) {
  testbed::HostRoot root;
  std::string uuid = "00010203-0405-0607-0809-0A0B0C0D0E0F";
  std::string keyHex;
  char x[4];
  for (size_t i = 0; i < 48; ++i) {
    std::snprintf(x, sizeof x, "%02x", i < uuid.size() ? uint8_t(uuid[i]) : 0);
    keyHex += x;
  }
  std::string in = root.Path() + "/mac.in";
  {
    std::ofstream f(in, std::ios::binary);
    f << ZulKeyText();
    f.put('\0');
  }
  std::string cmd = "openssl mac -digest SHA384 -macopt hexkey:" + keyHex + " -in '" + in +
                    "' -binary HMAC | openssl base64 -A";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[256] = {};
  size_t n = std::fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  std::string expected(out, n);
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(ZulKeyHeaderValue(uuid, ZulKeyText()), expected);
  EXPECT_EQ(testbed::EmuZulKey(uuid, ZulKeyText()), expected);

  // InitBlackboxLibrary on the HTTPS road makes it from the platform's UUID.
  root.SetCommandOutput("esxcli", "hardware platform get",
                        "Platform Information\n   UUID: 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a 0x0b "
                        "0x0c 0x0d 0x0e 0x0f\n   Product Name: X\n");
  ResetBlackboxLibraryForTesting();
  SetAuthTokenBBLib("t");
  EXPECT_TRUE(InitBlackboxLibrary());
  EXPECT_EQ(BbKeyHeaderValue(), expected);
  root.SetCommandOutput("esxcli", "hardware platform get", "   Product Name: X\n");
  EXPECT_FALSE(InitBlackboxLibrary());
  ResetBlackboxLibraryForTesting();
}

}  // namespace

namespace {

TEST(QueryKEPType, TypeOnlyFromASuccessfulDetection) {
  ZulBed bed;
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  ASSERT_TRUE(testbed::ApplyHostDesc(desc, bed.root.Path(), &err)) << err;
  uint32_t type = 99;
  EXPECT_FALSE(QueryKEPType("56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde", &type)) << "a detection refused";
  EXPECT_EQ(type, 99u);
  EXPECT_TRUE(QueryKEPType("56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9", &type));
  EXPECT_EQ(type, 7u) << "the newest controller by the host's PCI list";
}

}  // namespace
