// The SMBIOS record reader on the emulated host's table (the description's
// records) and on small hand-made tables for the edge cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "describedhost.h"
#include "smbiosrecords.h"

namespace {

// Loads SMBIOS tables, either the described host's or ones assembled byte by byte, and checks
// typed records, raw record walks and lookups by PCI location or drive serial. The reader keeps
// its loaded table between calls, so tests deinitialise it before loading another. A host root
// must exist before initialisation, because the table is read from a file beneath it. Hand-made
// tables pass from Rec to File to Write, and are then loaded and queried.
template <typename T>
std::vector<T> Records(uint8_t type) {
  void* p = nullptr;
  int n = -1;
  std::vector<T> out;
  // The reader returns untyped memory, so T must be the structure belonging to the requested type.
  // A failed call and a type without records both give an empty vector.
  if (getSmBiosRecordsByType(type, &p, &n) == 0) out.assign(static_cast<T*>(p), static_cast<T*>(p) + n);
  std::free(p);
  return out;
}

// Declare this after the host: initialisation needs the host's file, and reverse destruction then
// unloads the table before the host goes away.
struct Loaded {
  Loaded() {
    SmBiosDeinit();
    EXPECT_EQ(SmBiosInit(), 0);
  }
  ~Loaded() { SmBiosDeinit(); }
};

TEST(Smbios, EmulatedHostRecords) {
  testbed::DescribedHost host;
  Loaded smb;
  auto sys = Records<SmbSystemInfo>(1);
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_STREQ(sys[0].uuid, "37383638-3330-5a43-3232-443142305859");
  EXPECT_STREQ(sys[0].serialNumber, "CZ2D1B0XYZ");
  EXPECT_STREQ(sys[0].version, "Undefined");
  EXPECT_STREQ(sys[0].sku, "X30001-Z01");
  auto bios = Records<SmbBiosInfo>(0);
  ASSERT_EQ(bios.size(), 1u);
  EXPECT_STREQ(bios[0].vendor, "Zev");
  // The size is in KiB. A one-byte size field reaches only 256 * 64 = 16384, so this value has to
  // come from the extended field.
  EXPECT_EQ(bios[0].romSize, 65536u);
  EXPECT_EQ(bios[0].address, 0xF000u);
  auto slots = Records<SmbSlotInfo>(9);
  ASSERT_EQ(slots.size(), 5u);
  EXPECT_STREQ(slots[0].designation, "PCI-E Slot 1");
  EXPECT_EQ(slots[0].busNum, 0x12);
  auto enc = Records<SmbEnclosureInfo>(204);
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_STREQ(enc[0].rackName, "Rack 7");
  EXPECT_EQ(enc[0].enclosureBayNumber, 1);
  auto id = Records<SmbSystemIdInfo>(195);
  ASSERT_EQ(id.size(), 1u);
  EXPECT_STREQ(id[0].serverSystemIdStr, "$0D51");
  EXPECT_TRUE(Records<SmbGbxConnectorInfo>(222).empty());

  // Correlation by slot (bus) and by onboard device (full location).
  EXPECT_STREQ(SmbGetPciName(0, 0x12, 0, 1), "Network Controller");
  EXPECT_STREQ(SmbGetPartNumber(0, 0x12, 0, 0), "X10002-Z21");
  EXPECT_STREQ(SmbGetFwVersion(0, 0x12, 0, 0), "9.20");
  char* loc = SmbGetPciLocation(0, 0x37, 0, 0);
  ASSERT_TRUE(loc);
  EXPECT_STREQ(loc, "PCI-E Slot 2");
  // The location is allocated for the caller, unlike the name, part number and version texts,
  // which are not freed here.
  std::free(loc);
  EXPECT_STREQ(SmbGetPciName(0, 2, 0, 1), "Embedded LOM 1 Port 2");
  EXPECT_EQ(SmbGetPciName(0, 0x50, 0, 0), nullptr);
  // The last argument packs device and function as device * 8 + function, so 0x01 is function 1 of
  // device 0. A result of 0 means no port is known.
  EXPECT_EQ(SmbGetNicPortNum(0, 0x12, 0x01), 2);
  EXPECT_EQ(SmbGetNicPortNum(0, 0x02, 0x00), 1);
  EXPECT_EQ(SmbGetNicPortNum(0, 0x37, 0x00), 0);

  // Drives: the trimmed serial must equal the given one.
  EXPECT_STREQ(SmbGetHdModel("S5A1NE0R900001"), "ZS0480SATAM2");
  // Blanks around the argument are ignored, but a mere prefix of the serial, as in the next check,
  // finds nothing.
  EXPECT_STREQ(SmbGetHdLoc("  S5A1NE0R900001  "), "Port=1:Box=3:Bay=1");
  EXPECT_EQ(SmbGetHdModel("S5A1NE0R9"), nullptr);
  EXPECT_EQ(SmbGetHdLoc(""), nullptr);
  EXPECT_EQ(SmbGetHdModel(nullptr), nullptr);
}

// A structure: formatted bytes (type, length and handle filled in) and strings.
std::string Rec(uint8_t type, size_t length, uint16_t handle, std::map<size_t, int> bytes,
                std::vector<std::string> strings = {}) {
  std::string r(length, '\0');
  r[0] = char(type), r[1] = char(length), r[2] = char(handle), r[3] = char(handle >> 8);
  // at() throws if a test sets a byte beyond the record's declared length.
  for (auto [off, v] : bytes) r.at(off) = char(v);
  for (auto& s : strings) r += s + '\0';
  // A structure ends with two zero bytes even without strings: Rec(1, 27, 1, {}) is 29 bytes, and
  // with the string "SKU" it is 27 + 4 + 1 = 32.
  if (strings.empty()) r += '\0';
  return r + '\0';
}

std::string File(const std::string& table, int padTo = 0) {
  std::string ep(31, '\0');
  std::memcpy(&ep[0], "_SM_", 4);
  std::memcpy(&ep[16], "_DMI_", 5);
  ep[5] = 31;
  // The table length is a 16-bit little-endian field, so a table must stay below 65536 bytes.
  // Checksums and the table address remain zero; the reader accepts this and finds the table right
  // behind the 31-byte entry point.
  ep[22] = char(table.size() & 0xFF), ep[23] = char(table.size() >> 8);
  std::string f = std::string(size_t(padTo), 'x') + ep + table;
  return f;
}

void Write(testbed::HostRoot& root, const std::string& file) {
  root.WriteFile("/vmfs/devices/char/mem/smbios", file);
  // Drops the table loaded earlier, so that the next initialisation reads the new file.
  SmBiosDeinit();
}

TEST(Smbios, ParsedRecordEdges) {
  testbed::HostRoot root;
  std::string t;
  // At 25 bytes the record stops just before the SKU field at offset 25, which yields "." rather
  // than "Undefined".
  t += Rec(1, 25, 1, {{4, 1}, {5, 9}, {8, 0x01}, {14, 0x11}, {15, 0xD0}, {24, 6}}, {"Ze\x01v"});
  // UUID bytes 6 and 7 sit at offsets 14 and 15, and their order selects how the first fields
  // print: 0x11,0xD0 keeps stored order (01000000), while 0xD0,0x11 is little-endian (00000001).
  t += Rec(1, 27, 2, {{8, 0x01}, {14, 0xD0}, {15, 0x11}, {25, 1}}, {"SKU"});
  t += Rec(0, 24, 3, {{9, 0x80}, {6, 0x00}, {7, 0xE0}});
  t += Rec(0, 20, 4, {{9, 0xFF}});
  t += Rec(9, 13, 5, {{4, 1}, {9, 7}}, {"Old slot"});
  std::string gbx = Rec(222, 86, 6, {{4, 2}});
  // Each byte holds its own offset, so a misplaced copy shows up. Entries take 16 bytes from
  // offset 6: (86 - 6) / 16 = 5, and the fourth ends at 6 + 63 = 69.
  for (size_t i = 6; i < 86; ++i) gbx[i] = char(i);
  t += gbx;
  t += Rec(127, 4, 7, {});
  Write(root, File(t, 8));
  Loaded smb;

  auto sys = Records<SmbSystemInfo>(1);
  ASSERT_EQ(sys.size(), 2u);
  EXPECT_STREQ(sys[0].manufacturer, "Ze.v");
  EXPECT_STREQ(sys[0].productName, "Undefined");  // string 9 of 1
  EXPECT_STREQ(sys[0].uuid, "01000000-0000-11d0-0000-000000000000");  // 0x11,0xD0: swapped
  EXPECT_EQ(sys[0].wakeupType, 6);
  EXPECT_STREQ(sys[0].sku, ".");
  EXPECT_STREQ(sys[1].uuid, "00000001-0000-11d0-0000-000000000000");  // 0xD0,0x11: as read
  EXPECT_STREQ(sys[1].sku, "SKU");
  EXPECT_STREQ(sys[1].family, "Undefined");
  auto bios = Records<SmbBiosInfo>(0);
  ASSERT_EQ(bios.size(), 2u);
  EXPECT_EQ(bios[0].romSize, 0x81u * 64);  // 8 MiB and more stay positive
  EXPECT_EQ(bios[0].address, 0xE000u);
  EXPECT_EQ(bios[1].romSize, 16384u);
  auto slot = Records<SmbSlotInfo>(9);
  ASSERT_EQ(slot.size(), 1u);
  EXPECT_EQ(slot[0].id, 7);
  EXPECT_EQ(slot[0].segmentGroupNum | slot[0].busNum | slot[0].devFuncNum, 0);
  auto g = Records<SmbGbxConnectorInfo>(222);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].GbxTableVersion, 2);
  EXPECT_EQ(g[0].entryCount, 4);  // five advertised, four stored
  EXPECT_EQ(g[0].entries[3].portMap[7][1], 6 + 63);
  EXPECT_EQ(SmbFindSlotRecord(0, 0), nullptr);  // too short to hold a bus

  void* p = nullptr;
  // Starting from 9 proves that the failing calls reset the count.
  int n = 9;
  EXPECT_EQ(getSmBiosRecordsByType(2, &p, &n), -1);
  EXPECT_EQ(getSmBiosRecordsByType(195, &p, &n), -1);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0);
  const uint8_t* r = nullptr;
  // The index counts from zero within the type, so 1 is the second system record and 2 is past the
  // end.
  ASSERT_EQ(SmbFindRecord(1, 1, &r), 1);
  EXPECT_STREQ(SmbGetString(r, 1), "SKU");
  EXPECT_STREQ(SmbGetString(r, 2), "");
  EXPECT_STREQ(SmbGetString(r, 0), "");
  EXPECT_EQ(SmbFindRecord(1, 2, &r), 0);
}

TEST(Smbios, CorrelationWithoutAnchorsAndShortRecords) {
  testbed::HostRoot root;
  // A short 203 first: no PCI fields, so the location fallbacks give none.
  std::string t = Rec(203, 32, 0x10, {{30, 1}, {31, 2}}, {"Name", "Loc"});
  t += Rec(233, 41, 0x11, {{6, 0x20}, {7, 0x08}, {40, 3}});
  // This record does match bus 0x21, device 2, function 0, since 2 * 8 + 0 = 0x10. The lookups
  // still give nothing because the short 203 comes first.
  t += Rec(203, 40, 0x12, {{25, 4}, {30, 1}, {34, 2}, {38, 0x21}, {39, 0x10}}, {"Late", "PN"});
  t += Rec(242, 41, 0x13, {{39, 1}, {40, 2}}, {"SER1", "Model1"});
  t += Rec(242, 43, 0x14, {{39, 1}, {40, 2}, {42, 3}}, {"SER1", "Model2", "Bay 2"});
  Write(root, File(t));
  Loaded smb;
  EXPECT_EQ(SmbGetPciName(0, 0x21, 2, 0), nullptr);
  EXPECT_EQ(SmbGetPartNumber(0, 0x21, 2, 0), nullptr);
  EXPECT_EQ(SmbGetPciLocation(0, 0x21, 2, 0), nullptr);
  EXPECT_EQ(SmbGetNicPortNum(0, 0x20, 0x08), 3);  // from 233
  EXPECT_EQ(SmbGetNicPortNum(0, 0x21, 0x10), 0);  // first 203 too short
  EXPECT_EQ(SmbGetHdModel("SER1"), nullptr);       // the model walk stops at a 41-byte record
  // The location walk, unlike the model walk, passes the 41-byte record, which has no location
  // byte at offset 42, and takes the second one.
  EXPECT_STREQ(SmbGetHdLoc("SER1"), "Bay 2");
}

TEST(Smbios, NoTableNoRecords) {
  struct Case {
    const char* what;
    std::string file;
    int init;
    int records;
  } cases[] = {
      {"no anchor", std::string(64, 'x'), -1, 0},
      {"empty", "", -1, 0},
      {"anchor misaligned", "xx" + File(Rec(1, 27, 1, {})), -1, 0},
      {"table cut short", File(Rec(1, 27, 1, {})).substr(0, 31 + 20), 0, 0},
      {"last record without its end", File(Rec(1, 27, 1, {}) + Rec(1, 27, 2, {})).substr(0, 31 + 29 + 28), 0, 1},
  };
  // Initialisation needs only an aligned anchor: offset 2 is refused, though offset 8 worked
  // earlier. A truncated table still loads, but a record counts only when complete. In the last
  // case the first record's 29 bytes are whole and the second lacks its final zero.
  for (const auto& c : cases) {
    testbed::HostRoot root;
    Write(root, c.file);
    EXPECT_EQ(SmBiosInit(), c.init) << c.what;
    EXPECT_EQ(Records<SmbSystemInfo>(1).size(), size_t(c.records)) << c.what;
    SmBiosDeinit();
  }
  testbed::HostRoot none;
  SmBiosDeinit();
  EXPECT_EQ(SmBiosInit(), -1);
  EXPECT_EQ(SmbGetHdModel("x"), nullptr);
  const uint8_t* r = nullptr;
  // With nothing loaded, a walk from a null cursor ends at once.
  EXPECT_EQ(SmbNextRecord(&r), 0);
}

}  // namespace
