// SG_IO helpers against the emulated disk nodes of the description: every
// answer decoded, the exact command blocks sent, CHECK CONDITION and ioctl
// failures reported as failures.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "describedhost.h"
#include "platform/devio.h"
#include "emudisk.h"
#include "sgio.h"

namespace {

// Checks what each helper returns and which command block it leaves behind. Each test builds a
// Disks fixture, opens a node by name, calls helpers on the descriptor, and compares the result
// with the description's values. The emulator records the commands per disk, so a check on the
// last block must follow its helper call directly, before another command goes out. Pages and
// texts that helpers return as pointers belong to the test, which frees them.
const char* kSsd = "t10.ATA_____ZS0480SATAM2_____________________________S5A1NE0R900001______";
const char* kBoot = "mpx.vmhba32:C0:T0:L0";

struct Disks {
  explicit Disks(const testbed::DescribedHost::Change& change = {}) : host(change), emu(host.desc, host.root.Path()) {}
  int Open(const char* name) { return qvsrv::dev::Open(testbed::EmuDisks::NodePath(name).c_str(), O_RDWR | O_NONBLOCK); }
  // Gives an empty block when nothing was recorded, so a comparison fails cleanly instead of
  // calling back() on an empty vector.
  std::vector<uint8_t> Last(const char* name) {
    auto c = emu.Commands(name);
    return c.empty() ? std::vector<uint8_t>{} : c.back();
  }
  // The host must stay declared before the emulator: members are built in declaration order, and
  // emu takes its description and root path from host.
  testbed::DescribedHost host;
  testbed::EmuDisks emu;
};

using B = std::vector<uint8_t>;

// Checks one byte of an answer page the helper allocated, and frees it.
void ExpectByte(uint8_t* page, size_t at, int want) {
  // A fatal assertion leaves only this function, so a null page is neither indexed nor freed and
  // the calling case carries on.
  ASSERT_TRUE(page);
  EXPECT_EQ(page[at], want);
  std::free(page);
}

// Opcode 0x85 is ATA PASS-THROUGH (16), and byte 14 carries the ATA command: 0xEC for identify,
// 0x2F for a log read, 0xB0 for SMART. For log reads, byte 8 is the log (4) and byte 10 the page
// within it.
TEST(SgIo, SataAnswersAndTheirCommandBlocks) {
  Disks d;
  int fd = d.Open(kSsd);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* what;
    std::function<void()> call;
    B cdb;
  } cases[] = {
      {"revision", [&] {
         char* r = get_sata_Diskrev(fd);
         ASSERT_TRUE(r);
         EXPECT_STREQ(r, "ZVG4    ");
         std::free(r);
       },
       {0x85, 0x08, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}},
      {"capacity", [&] { EXPECT_EQ(get_sata_capacity(fd), 937703088ull * 512); },
       {0x85, 0x08, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}},
      {"power-on hours", [&] { EXPECT_EQ(get_sata_power_on_hours(fd), 12873); },
       {0x85, 0x09, 0x0e, 0, 0, 0, 1, 0, 0x04, 0, 0x01, 0, 0, 0, 0x2F, 0}},
      {"endurance", [&] { EXPECT_EQ(get_sata_endurance_used(fd), 3); },
       {0x85, 0x09, 0x0e, 0, 0, 0, 1, 0, 0x04, 0, 0x07, 0, 0, 0, 0x2F, 0}},
      {"temperature page", [&] { ExpectByte(get_sata_temperature_stats(fd), 8, 31); },
       {0x85, 0x09, 0x0e, 0, 0, 0, 1, 0, 0x04, 0, 0x05, 0, 0, 0, 0x2F, 0}},
      {"SCT command", [&] {
         start_sata_sct_temp_history(fd);
         B w = d.emu.LastLogWrite(kSsd);
         ASSERT_EQ(w.size(), 512u);
         // These are little-endian 16-bit words: 5, 1, 2, 0. They travel in the data block, not
         // the command block, so they need their own check.
         EXPECT_EQ(B(w.begin(), w.begin() + 8), (B{5, 0, 1, 0, 2, 0, 0, 0}));
       },
       {0x85, 0x0a, 0x06, 0, 0xD6, 0, 1, 0, 0xE0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
      {"SCT data", [&] { ExpectByte(get_sata_sct_data(fd), 0, 2); },
       {0x85, 0x08, 0x0e, 0, 0xD5, 0, 1, 0, 0xE1, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
      {"SCT status", [&] { ExpectByte(get_sata_sct_stat(fd), 200, 31); },
       {0x85, 0x08, 0x0e, 0, 0xD5, 0, 1, 0, 0xE0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
      {"health", [&] { EXPECT_EQ(get_sata_health(fd), 1); },
       {0x85, 0x06, 0x2c, 0, 0xDA, 0, 0, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
  };
  // An assertion that fails inside a lambda ends only that lambda, so the command block is still
  // compared.
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(d.Last(kSsd), c.cdb) << c.what;
  }
  qvsrv::dev::Close(fd);
}

// The verdict comes back in the sense data, whose descriptor and fixed layouts place the ATA
// registers differently, so both layouts are tried. The results are 1 for ok, 0 for threshold
// exceeded and 2 for failed.
TEST(SgIo, HealthByAnswer) {
  struct Case {
    const char* status;
    const char* format;
    int health;
  } cases[] = {{"ok", "descriptor", 1},       {"threshold_exceeded", "descriptor", 0}, {"failed", "descriptor", 2},
               {"ok", "fixed", 1},            {"threshold_exceeded", "fixed", 0}};
  for (const auto& c : cases) {
    // The description has to be changed before the emulator is built from it, hence a new fixture
    // for each case.
    Disks d([&](rapidjson::Document& doc) {
      auto& a = doc.GetAllocator();
      for (auto& disk : doc["disks"]["list"].GetArray())
        if (std::string(disk["kind"].GetString()) == "sata") {
          disk["smart_status"].SetString(c.status, a);
          disk.AddMember("sense_format", rapidjson::Value(c.format, a), a);
        }
    });
    int fd = d.Open(kSsd);
    EXPECT_EQ(get_sata_health(fd), c.health) << c.status << " " << c.format;
    qvsrv::dev::Close(fd);
  }
}

TEST(SgIo, LargeDisksAndLogicalSectors) {
  // 4 TiB of 4096-byte sectors: the 48-bit count exceeds 32 bits of 512-byte sectors.
  Disks d([](rapidjson::Document& doc) {
    for (auto& disk : doc["disks"]["list"].GetArray())
      if (std::string(disk["kind"].GetString()) == "sata") {
        // 2^30 sectors of 2^12 bytes make 2^42 bytes, so the product needs 64 bits. Assuming
        // 512-byte sectors would give 2^39, an eighth of the right size.
        disk["sectors"].SetUint64(1073741824ull);
        disk["sector_size"].SetInt(4096);
      }
  });
  int fd = d.Open(kSsd);
  EXPECT_EQ(get_sata_capacity(fd), 1073741824ull * 4096);
  qvsrv::dev::Close(fd);
}

TEST(SgIo, CheckConditionAndIoctlFailureAreFailures) {
  Disks d;
  int fd = d.Open(kSsd);
  // The key joins the opcode and the ATA command, so log reads can fail while identify still
  // works.
  d.emu.SetCheckCondition(kSsd, "0x85/0x2f", true);
  EXPECT_EQ(get_sata_power_on_hours(fd), -1);
  // Failure has a different value per helper: 255 here, -1 for hours, 0 for capacity and null for
  // pointers.
  EXPECT_EQ(get_sata_endurance_used(fd), 255);
  EXPECT_EQ(read_sata_devstat_page(fd, 1), nullptr);
  d.emu.SetCheckCondition(kSsd, "0x85/0xec", true);
  EXPECT_EQ(get_sata_Diskrev(fd), nullptr);
  EXPECT_EQ(get_sata_capacity(fd), 0u);
  // Only the log read is restored; the correct hours afterwards show that an earlier failure
  // leaves nothing behind in the helper.
  d.emu.SetCheckCondition(kSsd, "0x85/0x2f", false);
  EXPECT_EQ(get_sata_power_on_hours(fd), 12873);
  // A page the disk does not have.
  EXPECT_EQ(read_sata_devstat_page(fd, 3), nullptr);
  qvsrv::dev::Close(fd);

  // A node that is a plain file: the ioctl itself fails.
  d.host.root.WriteFile("/vmfs/devices/disks/plain", "");
  int pf = qvsrv::dev::Open("/vmfs/devices/disks/plain", O_RDONLY);
  ASSERT_GE(pf, 0);
  EXPECT_EQ(get_sata_Diskrev(pf), nullptr);
  EXPECT_EQ(get_sata_capacity(pf), 0u);
  EXPECT_EQ(get_sata_power_on_hours(pf), -1);
  EXPECT_EQ(get_sata_endurance_used(pf), 255);
  // -1 stays distinct from the verdicts 0, 1 and 2, so a failed ioctl can't pass for a disk's
  // answer.
  EXPECT_EQ(get_sata_health(pf), -1);
  EXPECT_EQ(get_sata_sct_stat(pf), nullptr);
  EXPECT_EQ(get_scsi_capacity(pf), 0u);
  qvsrv::dev::Close(pf);
}

TEST(SgIo, ScsiAnswersAndTheirCommandBlocks) {
  Disks d;
  int fd = d.Open(kBoot);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(get_scsi_capacity(fd), 15523840ull * 512);
  EXPECT_EQ(d.Last(kBoot), (B{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(get_scsi_temperature(fd), 28);
  // In LOG SENSE, byte 2 holds the page control in its top two bits and the page below: 0x6F is
  // control 1 with page 0x2F. Likewise 0x51 below is page 0x11 and 0x55 is page 0x15. Bytes 7 and
  // 8 are the big-endian space offered for the answer.
  EXPECT_EQ(d.Last(kBoot), (B{0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 98, 0}));
  EXPECT_EQ(get_scsi_ie_code(fd), 0);
  EXPECT_EQ(get_scsi_endurance_used(fd), 0);
  EXPECT_EQ(d.Last(kBoot), (B{0x4D, 0, 0x51, 0, 0, 0, 0, 0, 16, 0}));
  EXPECT_EQ(get_scsi_power_on_hours(fd), 0);
  EXPECT_EQ(d.Last(kBoot), (B{0x4D, 0, 0x55, 0, 0, 0, 0, 0, 32, 0}));
  int len = 0;
  uint8_t* t = get_scsi_temperature_page(fd, &len);
  ASSERT_TRUE(t);
  EXPECT_EQ(len, 16);  // header and 12 bytes, within the 16 asked for
  // Offset 9 follows the 4-byte page header, the 4-byte parameter header and one reserved byte.
  EXPECT_EQ(t[9], 28);
  std::free(t);
  EXPECT_EQ(get_scsi_rotation_rate(fd), 1);
  // Bytes 7 and 8 ask for 0x1000, or 4096 bytes, of mode page 4.
  EXPECT_EQ(d.Last(kBoot), (B{0x5A, 0, 0x04, 0, 0, 0, 0, 0x10, 0x00, 0}));
  // A rotation rate of 1 means a medium that doesn't rotate, so this answer, read from inquiry
  // page 0xB1, agrees with the mode page.
  EXPECT_EQ(is_scsi_nonrotating(fd), 1);
  EXPECT_EQ(d.Last(kBoot), (B{0x12, 1, 0xB1, 0, 252, 0}));
  uint8_t* q = get_scsi_inquiry(fd, &len);
  ASSERT_TRUE(q);
  EXPECT_EQ(len, 96);
  char *v = inquiry_vendor_text(q, len), *p = inquiry_product_text(q, len), *r = inquiry_revision_text(q, len, 4);
  // Trailing padding is dropped from inquiry texts, whereas the SATA revision above keeps its
  // spaces.
  EXPECT_STREQ(v, "Zev");
  EXPECT_STREQ(p, "Dual SD Boot Mod");
  EXPECT_STREQ(r, "1.00");
  EXPECT_EQ(inquiry_device_type(q, len), 0);
  // Passing 20 instead of the real length simulates a short answer. The result is still an
  // allocated string that must be freed.
  char* none = inquiry_vendor_specific_text(q, 20);  // beyond the buffer: empty
  EXPECT_STREQ(none, "");
  for (char* s : {v, p, r, none}) std::free(s);
  std::free(q);
  qvsrv::dev::Close(fd);

  std::string path = testbed::EmuDisks::NodePath(kBoot);
  char serial[8];
  EXPECT_EQ(get_scsi_serial(path.c_str(), serial, sizeof serial), 0);
  EXPECT_STREQ(serial, "0123456");  // cut to the space given
  // The fixed inquiry fields are 8, 16 and 4 bytes wide, each with room for a terminator.
  char vendor[9], product[17], revision[5];
  EXPECT_EQ(get_scsi_identity(path.c_str(), vendor, product, revision), 1);
  EXPECT_STREQ(vendor, "Zev");
  EXPECT_STREQ(product, "Dual SD Boot Mod");
  EXPECT_STREQ(revision, "1.00");
  EXPECT_EQ(get_scsi_identity("/vmfs/devices/disks/none", vendor, product, revision), 0);
  // The two path helpers report in opposite senses: the serial helper returns 0 on success, the
  // identity helper 1.
  EXPECT_EQ(get_scsi_serial("/vmfs/devices/disks/none", serial, sizeof serial), 1);

  // ATA commands to a disk that is not SATA are refused.
  fd = d.Open(kBoot);
  EXPECT_EQ(get_sata_capacity(fd), 0u);
  d.emu.SetCheckCondition(kBoot, "0x25", true);
  EXPECT_EQ(get_scsi_capacity(fd), 0u);
  qvsrv::dev::Close(fd);
}

}  // namespace
