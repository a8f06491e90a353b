// The 770-byte token record: what ParseFixedBlob accepts and refuses, in its
// order of checks, and the slot operations.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "token/apptokenblob.h"
#include "base/debuglog.h"
#include "hostbed.h"
#include "base/qvsrvrc.h"
#include "token_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const String kId("56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9");

Bytes Iv() { return Bytes(16, 0x11); }
Bytes Key() { return Bytes(32, 0x22); }

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that
// returns one.
Bytes Built() {
  AppTokenFixedBlob b;
  EXPECT_TRUE(b.Initialize(kId, Iv(), Key()));
  return b.Bytes();
}

// Sends the debug log to a file under the temporary host root, so that tests can check the reason
// for a refusal and not only the false result. TearDown resets the log while root still exists,
// since members are destroyed after it.
class BlobLog : public ::testing::Test {
 protected:
  void SetUp() override { DebugLogEnable(nullptr, (root.Path() + "/debug.log").c_str(), nullptr); }
  void TearDown() override { DebugLogReset(); }
  std::string Log() const { return tokenfix::ReadAll(root.Path() + "/debug.log"); }
  testbed::HostRoot root;
};

// Pins the byte layout: 14 header bytes, 16 zero bytes, the IV at 30, the key at 46, slots from 78
// and a 12-byte trailer at 758. The slot area is 680 bytes, ten slots of 68, and 758 + 12 gives
// 770.
TEST_F(BlobLog, InitializeLaysOutTheRecord) {
  Bytes b = Built();
  ASSERT_EQ(b.size(), 770u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 14), "ZEV_VNIC_HDR01");
  EXPECT_EQ(std::string(b.begin() + 758, b.end()), "ZEV_VNIC_TRL");
  EXPECT_EQ(Bytes(b.begin() + 14, b.begin() + 30), Bytes(16, 0));
  EXPECT_EQ(Bytes(b.begin() + 30, b.begin() + 46), Iv());
  EXPECT_EQ(Bytes(b.begin() + 46, b.begin() + 78), Key());
  EXPECT_EQ(Bytes(b.begin() + 78, b.begin() + 758), Bytes(680, 0));

  AppTokenFixedBlob bad;
  EXPECT_FALSE(bad.Initialize(kId, Bytes(15, 1), Key()));
  EXPECT_FALSE(bad.Initialize(kId, Iv(), Bytes(31, 1)));
  // Neither refused call wrote anything: the record still has its full size and is all zeros.
  EXPECT_EQ(bad.Bytes(), Bytes(770, 0));
  std::string log = Log();
  // The log shows the application id masked, with only its last four characters, bde9, after the
  // XX.
  EXPECT_NE(log.find("TPMLOG AppTokenFixedBlob::Initialize : hostAppId:\"XXbde9\", ErrorMessage:\"Incorrect IV length\""),
            std::string::npos);
  EXPECT_NE(log.find("\"Incorrect AES Key length\""), std::string::npos);
}

TEST_F(BlobLog, ParseChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool ok;
    const char* message;
  };
  // The row with 1025 zero bytes breaks several rules at once and must report the size, which
  // proves that the length is checked before the markers. Changing byte 13 yields the schema
  // message and not the marker one, so the version digit is judged apart from the rest of the
  // header. Lengths from 770 to 1024 pass.
  const Case cases[] = {
      {"built record", [](Bytes&) {}, true, nullptr},
      {"800 bytes, tail ignored", [](Bytes& b) { b.resize(800, 0xEE); }, true, nullptr},
      {"1024 bytes", [](Bytes& b) { b.resize(1024, 0xEE); }, true, nullptr},
      {"1025 bytes", [](Bytes& b) { b.resize(1025); }, false, "Blob length greater than NV_RECORD_BUFFER"},
      {"1025 bytes, bad markers too", [](Bytes& b) { b.assign(1025, 0); }, false, "greater than NV_RECORD_BUFFER"},
      {"769 bytes", [](Bytes& b) { b.resize(769); }, false, "Blob length less than the record size"},
      {"empty", [](Bytes& b) { b.clear(); }, false, "Blob length less than the record size"},
      {"trailer byte", [](Bytes& b) { b[769] ^= 1; }, false, "Blob Header Trailer Mismatch"},
      {"header byte", [](Bytes& b) { b[0] = 'X'; }, false, "Blob Header Trailer Mismatch"},
      {"schema 02", [](Bytes& b) { b[13] = '2'; }, false, "Blob Schema version Mismatch"},
      {"zero IV", [](Bytes& b) { std::memset(&b[30], 0, 16); }, false, "Blob Mismatch : IV or AES Key is empty"},
      {"zero key", [](Bytes& b) { std::memset(&b[46], 0, 32); }, false, "Blob Mismatch : IV or AES Key is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = Built();
    c.change(data);
    AppTokenFixedBlob b;
    // The log keeps growing through the loop and several rows share a message. Searching only the
    // text added after this point keeps an earlier row from satisfying a later one.
    size_t before = Log().size();
    EXPECT_EQ(b.ParseFixedBlob(kId, data), c.ok);
    if (c.ok) {
      // Only the first 770 bytes are kept; the 0xEE padding does not enter the record.
      EXPECT_EQ(b.Bytes(), Bytes(data.begin(), data.begin() + 770));
    } else {
      EXPECT_EQ(b.Bytes(), Bytes(770, 0)) << "a refused parse leaves the record";
      EXPECT_NE(Log().substr(before).find(c.message), std::string::npos);
    }
  }
}

TEST(AppTokenBlob, SlotsFillReplaceAndFree) {
  AppTokenFixedBlob b;
  ASSERT_TRUE(b.Initialize(kId, Iv(), Key()));
  std::vector<String> ids;
  // Unused slots are no error: a fresh record gives success and an empty list.
  EXPECT_EQ(b.GetAppIdsInBlob(kId, ids), 0);
  EXPECT_TRUE(ids.empty());

  // Fills all ten slots, so the eleventh id finds no room.
  for (int n = 0; n < 10; ++n) EXPECT_EQ(b.SetAppToken(tokenfix::SiblingId(n), Bytes(32, uint8_t(n))), 0) << n;
  EXPECT_EQ(b.SetAppToken(tokenfix::SiblingId(10), Bytes(32, 10)), QVSRV_RC_NoFreeBlobSlot);

  // Replacing a token uses the id's own slot.
  EXPECT_EQ(b.SetAppToken(tokenfix::SiblingId(3), Bytes(32, 0xA3)), 0);
  Bytes t;
  EXPECT_EQ(b.GetAppToken(tokenfix::SiblingId(3), t), 0);
  EXPECT_EQ(t, Bytes(32, 0xA3));
  // Slot 3 starts at 78 + 68 * 3 = 282. Its first 36 bytes are the id, so the token occupies 318
  // up to 350, where slot 4 begins. The write also succeeded in a full record, which shows that
  // replacing needs no free slot.
  EXPECT_EQ(Bytes(b.Bytes().begin() + 78 + 68 * 3 + 36, b.Bytes().begin() + 78 + 68 * 4), Bytes(32, 0xA3));
  ids.clear();
  EXPECT_EQ(b.GetAppIdsInBlob(kId, ids), 0);
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_STREQ(ids[0].c_str(), tokenfix::SiblingId(0).c_str());
  // The id fills its 36 bytes with no terminator, so it has to be read back by length.
  EXPECT_EQ(ids[9].Length(), 36u);

  // A removed id frees its slot for the next new id.
  b.RemoveAppId(tokenfix::SiblingId(4));
  EXPECT_FALSE(b.ContainsAppId(tokenfix::SiblingId(4)));
  EXPECT_EQ(b.GetAppToken(tokenfix::SiblingId(4), t), QVSRV_RC_AppIdNotFoundInBlob);
  // The same id was refused above while the record was full; now it lands in slot 4, at offset
  // 350, and the other slots do not move up.
  EXPECT_EQ(b.SetAppToken(tokenfix::SiblingId(10), Bytes(32, 10)), 0);
  EXPECT_EQ(std::string(b.Bytes().begin() + 78 + 68 * 4, b.Bytes().begin() + 78 + 68 * 4 + 36),
            tokenfix::SiblingId(10).c_str());
  // Slot changes must leave the IV and the key alone.
  EXPECT_EQ(b.GetIV(), Iv());
  EXPECT_EQ(b.GetAesKey(), Key());
}

TEST(AppTokenBlob, RefusesBadIdsAndTokens) {
  AppTokenFixedBlob b;
  ASSERT_TRUE(b.Initialize(kId, Iv(), Key()));
  Bytes before = b.Bytes();
  String id35("56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde"), id37("56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9a");
  String zeros;
  // Assigned with an explicit length, because as a C string it would be empty. Its length is
  // right, but its bytes equal those of an unused slot, so a stored id of this kind could not be
  // told from a free one.
  zeros.Assign(std::string(36, '\0').data(), 36);
  EXPECT_EQ(b.SetAppToken(id35, Bytes(32, 1)), QVSRV_RC_InvalidSize);
  EXPECT_EQ(b.SetAppToken(id37, Bytes(32, 1)), QVSRV_RC_InvalidSize);
  EXPECT_EQ(b.SetAppToken(zeros, Bytes(32, 1)), QVSRV_RC_InvalidSize);
  EXPECT_EQ(b.SetAppToken(kId, Bytes(31, 1)), QVSRV_RC_InvalidSize);
  EXPECT_EQ(b.SetAppToken(kId, Bytes(33, 1)), QVSRV_RC_InvalidSize);
  // None of the five refusals may leave a partly written slot.
  EXPECT_EQ(b.Bytes(), before);
  ASSERT_EQ(b.SetAppToken(kId, Bytes(32, 1)), 0);
  Bytes t;
  // The stored id begins with id35 and is itself the beginning of id37, so a comparison by prefix
  // would wrongly match. Lookups report such ids as not found, whereas SetAppToken reports the
  // size.
  EXPECT_EQ(b.GetAppToken(id35, t), QVSRV_RC_AppIdNotFoundInBlob);
  EXPECT_EQ(b.GetAppToken(id37, t), QVSRV_RC_AppIdNotFoundInBlob);
  EXPECT_FALSE(b.ContainsAppId(id35));
}

}  // namespace
