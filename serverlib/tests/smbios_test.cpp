// The library SMBIOS reader: the emulated host's table (from the host
// description) and hand-built tables for the edges.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostbed.h"
#include "hostdesc.h"
#include "token/smbiostable.h"

namespace {

// Records: type, formatted bytes after the 4-byte header, strings.
struct Table {
  // The records alone, with nothing in front of them, so this text can go straight to
  // LoadFromMemory.
  std::string bytes;
  // Goes up by one per record, so no two records of a table share a handle. Starting at 0x100
  // gives the high byte a value other than zero.
  uint16_t handle = 0x100;
  // Appends one record and returns the table, so calls can be chained. With closed set to false
  // the final NUL is left out and the table stops right after the last string's own terminator.
  Table& Rec(uint8_t type, std::vector<uint8_t> fields, std::vector<std::string> strings = {}, bool closed = true) {
    bytes += char(type);
    // The length byte counts the 4-byte header too: four field bytes give 8.
    bytes += char(4 + fields.size());
    bytes += char(handle & 0xFF);
    bytes += char(handle >> 8);
    ++handle;
    bytes.append(fields.begin(), fields.end());
    for (const auto& s : strings) bytes += s + '\0';
    // A record ends in two NULs. The last string has already brought one, so a single NUL is
    // added; a record without strings needs both.
    if (closed) bytes += strings.empty() ? std::string(2, '\0') : std::string(1, '\0');
    return *this;
  }
  // The records start at byte 31, after the 4-byte anchor and 27 zero bytes.
  std::string Device() const { return std::string("_SM_") + std::string(27, '\0') + bytes; }
};

TEST(Smbios, EmulatedHostTable) {
  testbed::HostRoot root;
  testbed::HostDesc desc;
  std::string error;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &error)) << error;
  // The description has to be in place under the root before Load looks for the table there.
  ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &error)) << error;
  SMBIOS s;
  ASSERT_TRUE(s.Load());
  const auto& sys = desc.Section("smbios")["system"];
  EXPECT_STREQ(s.GetSystemManufacturer(), testbed::DescStr(sys, "manufacturer").c_str());
  EXPECT_STREQ(s.GetSystemProductName(), testbed::DescStr(sys, "product").c_str());
  EXPECT_STREQ(s.GetSystemSerialNumber(), testbed::DescStr(sys, "serial").c_str());
  EXPECT_STREQ(s.GetSystemSKUNumber(), testbed::DescStr(sys, "sku").c_str());
  // The UUID text's first three groups are stored little-endian.
  std::string uuid = testbed::DescStr(sys, "uuid");
  const uint8_t* u = s.GetSystemUUID();
  // Characters 6 and 7 are the last byte of the first group: a text starting with 00112233 gives
  // u[0] = 0x33 and u[3] = 0x00. The last group keeps its text order, so characters 34 and 35 are
  // u[15].
  EXPECT_EQ(u[0], std::stoi(uuid.substr(6, 2), nullptr, 16));
  EXPECT_EQ(u[3], std::stoi(uuid.substr(0, 2), nullptr, 16));
  EXPECT_EQ(u[15], std::stoi(uuid.substr(34, 2), nullptr, 16));
  EXPECT_STREQ(s.GetBiosVersion(), testbed::DescStr(desc.Section("smbios")["bios"], "version").c_str());
  const uint8_t* hi = s.GetRecordByType(42, 0);
  ASSERT_NE(hi, nullptr);
  EXPECT_EQ(hi[4], 0x40);
  // Header bytes 2 and 3 hold the handle, low byte first. The lookup must return the very same
  // record, so pointers are compared.
  EXPECT_EQ(s.GetRecordByHandle(uint16_t(hi[2] | hi[3] << 8)), hi);
}

TEST(Smbios, DeviceSizeBounds) {
  testbed::HostRoot root;
  Table t;
  t.Rec(1, {1, 0, 0, 0}, {"Maker"});
  for (size_t size : {size_t(31), size_t(65536)}) {
    std::string device = t.Device();
    // The full image is 46 bytes. Cutting it to 31 leaves the prefix without any record; 65536
    // pads it with zeros. Both must be refused, and lookups afterwards give null or an empty text.
    device.resize(size, '\0');
    root.WriteFile("/vmfs/devices/char/mem/smbios", device);
    SMBIOS s;
    EXPECT_FALSE(s.Load()) << size;
    EXPECT_EQ(s.GetFirstRecordOfType(1), nullptr);
    EXPECT_STREQ(s.GetSystemManufacturer(), "");
  }
  root.WriteFile("/vmfs/devices/char/mem/smbios", t.Device());
  SMBIOS s;
  EXPECT_STREQ(s.GetSystemManufacturer(), "Maker");  // the first lookup loads
  EXPECT_EQ(s.RecordCount(), 1);
}

TEST(Smbios, WalkAndStringsStayInsideTheTable) {
  Table t;
  // Field n lies at record offset 4 + n. The string numbers 1, 2 and 3 are at offsets 4, 5 and 8,
  // and the release bytes 2 and 7 are at offsets 20 and 21.
  t.Rec(0, {1, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 7}, {"Vendor", "1.50", "06/01/2023"})
      .Rec(9, {1}, {"Slot 1"})
      .Rec(9, {1}, {"Slot 2"})
      .Rec(2, {1, 2}, {"Board", "Product"})
      .Rec(9, {1}, {"Slot 3"})
      .Rec(216, {1, 0, 1, 2}, {"System ROM", "v1.50 (01/01/2023)"})
      .Rec(229, {'$', 'H', 'D', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                 'X', 'Y', 'Z', 'W', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
      .Rec(11, {5}, {"only", "two"}, false);  // the last record is not closed
  SMBIOS s;
  ASSERT_TRUE(s.LoadFromMemory(t.bytes.data(), t.bytes.size()));
  EXPECT_EQ(s.RecordCount(), 8);
  // The index counts only records of the asked type, from 0, so the type 2 record in between does
  // not shift it.
  const uint8_t* third = s.GetRecordByType(9, 2);
  ASSERT_NE(third, nullptr);
  EXPECT_STREQ(s.GetString(third, 1), "Slot 3");
  EXPECT_EQ(s.GetRecordByType(9, 3), nullptr);
  EXPECT_EQ(s.CountRecordsByType(9), 3);
  EXPECT_EQ(s.GetRecordListByType(9).Count<const uint8_t*>(), 3u);
  const uint8_t* board = s.GetFirstRecordOfType(2);
  EXPECT_STREQ(s.GetString(board, 2), "Product");
  // String numbers start at 1. Number 3 is past the two strings present and 0 names none; both
  // give an empty text, not null.
  EXPECT_STREQ(s.GetString(board, 3), "");
  EXPECT_STREQ(s.GetString(board, 0), "");
  const uint8_t* last = s.GetFirstRecordOfType(11);
  EXPECT_STREQ(s.GetString(last, 2), "two");
  // No closing NUL follows "two", so the search for string 9 has to stop at the end of the table.
  EXPECT_STREQ(s.GetString(last, 9), "");
  EXPECT_STREQ(s.GetBiosVendor(), "Vendor");
  EXPECT_EQ(s.GetBiosMajorRelease(), 2);
  EXPECT_EQ(s.GetBiosMinorRelease(), 7);
  EXPECT_STREQ(s.GetBoardProduct(), "Product");
  EXPECT_STREQ(s.GetBoardVersion(), "");  // offset 6 lies beyond the record
  // There is no type 1 record here. The text getters then return an empty text and the UUID getter
  // sixteen zero bytes, so callers need no null check.
  EXPECT_STREQ(s.GetSystemManufacturer(), "");
  EXPECT_EQ(std::memcmp(s.GetSystemUUID(), std::string(16, '\0').data(), 16), 0);
  EXPECT_STREQ(s.GetRomVersionString().c_str(), "1.50");
  EXPECT_STREQ(s.GetCPLDName(0), "");
  // A reserved area stored with its signature reversed is found too.
  const uint32_t hdd = uint32_t('$') | uint32_t('H') << 8 | uint32_t('D') << 16 | uint32_t('D') << 24;
  EXPECT_NE(s.GetReservedMemoryArea(hdd), nullptr);
  EXPECT_NE(s.GetReservedMemoryArea(__builtin_bswap32(hdd)), nullptr);
  const uint32_t wzyx = uint32_t('W') | uint32_t('Z') << 8 | uint32_t('Y') << 16 | uint32_t('X') << 24;
  // Two nulls would also compare equal, which is why the next line checks that the area was found.
  EXPECT_EQ(s.GetReservedMemoryArea(wzyx), s.GetReservedMemoryArea(__builtin_bswap32(wzyx)));
  EXPECT_NE(s.GetReservedMemoryArea(wzyx), nullptr);
  EXPECT_EQ(s.GetReservedMemoryArea(0x12345678), nullptr);
}

TEST(Smbios, RomVersionFallsBackToTheBiosBytes) {
  Table t;
  t.Rec(0, {1, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 7}, {"Vendor", "x", "d"})
      .Rec(216, {1, 0, 1, 2}, {"System ROM", "1.50"});
  SMBIOS s;
  ASSERT_TRUE(s.LoadFromMemory(t.bytes.data(), t.bytes.size()));
  // Neither the version text "x" nor the ROM text "1.50" is used. The release bytes 2 and 7 give
  // the result, with the minor number padded to two digits.
  EXPECT_STREQ(s.GetRomVersionString().c_str(), "2.07");
}

TEST(Smbios, MalformedRecordsEndTheWalk) {
  Table t;
  t.Rec(1, std::vector<uint8_t>(4, 0), {"A"});
  std::string bytes = t.bytes;
  // The explicit length is needed because the third byte is a NUL that would end the literal after
  // two bytes. The record claims 0xF0 bytes, but only its header is there.
  bytes += std::string("\x02\xF0\x00\x01", 4);  // a formatted length beyond the table
  SMBIOS s;
  // A bad record does not fail the load; the records before it stay usable.
  ASSERT_TRUE(s.LoadFromMemory(bytes.data(), bytes.size()));
  EXPECT_EQ(s.RecordCount(), 1);
  EXPECT_EQ(s.GetFirstRecordOfType(2), nullptr);
  SMBIOS tiny;
  // Two bytes cannot hold even one 4-byte record header.
  EXPECT_FALSE(tiny.LoadFromMemory("\x01\x02", 2));
}

}  // namespace
