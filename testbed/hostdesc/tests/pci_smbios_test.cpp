// The "pci" and "smbios" areas: the listing's block layout as the host's
// readers take it by position, and the SMBIOS file's entry point, walk and
// records, decoded here from the bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "hostbed.h"
#include "describedhost.h"
#include "platform/cmdrun.h"

namespace {

using Applied = testbed::DescribedHost;

// Empty lines are kept as empty strings, since Block takes one as the end of a block.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The block of one address, from its "   Address:" line on.
std::vector<std::string> Block(const std::vector<std::string>& lines, const std::string& addr) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == "   Address: " + addr) {
      size_t j = i;
      while (j < lines.size() && !lines[j].empty()) ++j;
      return {lines.begin() + long(i), lines.begin() + long(j)};
    }
  // An unknown address gives an empty block, which the callers' size checks then report.
  return {};
}

TEST(PciArea, BothCommandsListEveryFunctionInTheHostsLayout) {
  Applied a;
  qvsrv::cmd::Result loc, esx;
  ASSERT_EQ(qvsrv::cmd::Run({"/sbin/localcli", "hardware", "pci", "list"}, loc), 0);
  ASSERT_EQ(qvsrv::cmd::Run({"/bin/esxcli", "hardware", "pci", "list"}, esx), 0);
  EXPECT_EQ(loc.out, esx.out);
  auto lines = Lines(loc.out);
  // A 7.x host: the VMkernel name line follows the function line; the
  // fields then sit where the positional readers expect them.
  auto b = Block(lines, "0000:12:00.1");
  // This has to be an ASSERT: the fixed indexes below, up to 28, need the full block.
  ASSERT_EQ(b.size(), 35u);
  // One row for each line after the address line, in order. A null pair holds the place of a line
  // that is not compared, so the rows after it keep their positions.
  const char* expect[][2] = {{"Segment", "0x0000"},          {"Bus", "0x12"},
                             {"Slot", "0x00"},             {"Function", "0x1"},
                             {"VMkernel Name", "vmnic3"},  {"Vendor Name", "Intel Corporation"},
                             {"Device Name", "Ethernet Controller X710 for 10GbE SFP+"},
                             {nullptr, nullptr},           {nullptr, nullptr},
                             {"Vendor ID", "0x8086"},      {"Device ID", "0x1572"},
                             {"SubVendor ID", "0x1590"},   {"SubDevice ID", "0x0222"},
                             {"Device Class", "0x0200"},   {nullptr, nullptr},
                             {"Programming Interface", "0x00"}, {"Revision ID", "0x02"},
                             {nullptr, nullptr},           {"IRQ", "19"}};
  for (size_t i = 0; i < sizeof expect / sizeof expect[0]; ++i) {
    if (!expect[i][0]) continue;
    // b[0] is the address line, so row i is line i + 1: row 4, the VMkernel name, is b[5].
    EXPECT_EQ(b[i + 1], std::string("   ") + expect[i][0] + ": " + expect[i][1]) << i;
  }
  EXPECT_EQ(b[25], "   Module Name: i40en");
  EXPECT_EQ(b[27], "   Physical Slot: 1");
  EXPECT_EQ(b[28], "   Slot Description: PCI-E Slot 1");
  // Bridges keep the same length (19 lines after the class line).
  EXPECT_EQ(Block(lines, "0000:00:00.0").size(), 35u);
  // The controller's own functions are part of the listing, lower-case hex.
  for (const char* id : {"Vendor ID: 0x103c", "Device ID: 0x3306", "Device ID: 0x3307", "SubVendor ID: 0x1590",
                         "SubDevice ID: 0x03ba"})
    EXPECT_NE(loc.out.find(std::string("   ") + id + "\n"), std::string::npos) << id;
}

TEST(PciArea, OtherReleasesHaveNoVmkernelNameLineAndBadAddressesFail) {
  Applied a([](rapidjson::Document& d) { d["os"]["version"].SetString("8.0.1"); });
  qvsrv::cmd::Result r;
  ASSERT_EQ(qvsrv::cmd::Run({"/sbin/localcli", "hardware", "pci", "list"}, r), 0);
  EXPECT_EQ(r.out.find("VMkernel Name:"), std::string::npos);
  // One line less than the 35 of a 7.x host: the name line is gone and the rest of the block
  // stays.
  EXPECT_EQ(Block(Lines(r.out), "0000:12:00.1").size(), 34u);

  // The address lacks its function number while the ids are well formed, so the failure can only
  // come from the address, and the message has to quote it.
  testbed::HostDesc bad;
  std::string err;
  ASSERT_TRUE(bad.Parse(R"({"pci": {"functions": [{"address": "0000:12:00", "ids": "8086:1572"}]}})", &err));
  testbed::HostRoot root;
  EXPECT_FALSE(testbed::ApplyHostDesc(bad, root.Path(), &err));
  EXPECT_NE(err.find("0000:12:00"), std::string::npos) << err;
}

// A minimal SMBIOS walker written from the standard's layout.
struct Smb {
  // Owns the bytes that the records' pointers refer to, so records are usable only while this
  // object lives and its text is unchanged.
  std::string file;
  size_t start = 0, len = 0;
  struct S {
    const uint8_t* p;
    std::vector<std::string> strings;
    int Type() const { return p[0]; }
    int Len() const { return p[1]; }
    // Words are stored low byte first.
    int W(size_t o) const { return p[o] | p[o + 1] << 8; }
    // A string field holds a number counted from 1, where 0 means no string. Zero and numbers
    // beyond the record's strings both give an empty text.
    std::string Str(size_t o) const { return p[o] && p[o] <= strings.size() ? strings[p[o] - 1] : ""; }
  };
  std::vector<S> recs;
  explicit Smb(const std::string& f) : file(f) {
    const auto* u = reinterpret_cast<const uint8_t*>(file.data());
    // A short file or a missing anchor leaves the record list empty, which the tests notice by
    // their checks on counts.
    if (file.size() < 31 || file.compare(0, 4, "_SM_") || file.compare(16, 5, "_DMI_")) return;
    start = u[5];
    len = size_t(u[22] | u[23] << 8);
    size_t pos = start, end = start + len;
    // A record is a formatted part of Len() bytes, then its strings, each ended by a zero, then
    // one more zero. A 4-byte record at 31 with the single string "AB" has it at 35 to 37 and the
    // closing zero at 38, so the next record starts at 39.
    while (pos + 4 <= end) {
      S s{u + pos, {}};
      size_t q = pos + s.Len();
      while (q < end && u[q]) {
        s.strings.emplace_back(reinterpret_cast<const char*>(u + q));
        q += s.strings.back().size() + 1;
      }
      // Without strings two zeros still follow: this steps over the first and the line that sets
      // pos over the second.
      if (s.strings.empty()) ++q;
      recs.push_back(s);
      pos = q + 1;
    }
  }
  // The pointers refer into recs and keep the table's order, which the tests rely on when they
  // index the result.
  std::vector<const S*> OfType(int t) const {
    std::vector<const S*> out;
    for (const auto& r : recs)
      if (r.Type() == t) out.push_back(&r);
    return out;
  }
};

TEST(SmbiosArea, EntryPointChecksumsAndTheTableWalkToTheEnd) {
  Applied a;
  Smb smb(a.root.ReadFile("/vmfs/devices/char/mem/smbios"));
  // The table starts right behind the 31-byte entry point, so the file's size is the sum of both.
  ASSERT_EQ(smb.start, 31u);
  EXPECT_EQ(smb.file.size(), 31 + smb.len);
  uint8_t s1 = 0, s2 = 0;
  // The bytes of a checksummed range add up to 0 modulo 256. One sum covers the whole entry point,
  // the other its last 15 bytes, from "_DMI_" on.
  for (size_t i = 0; i < 31; ++i) s1 = uint8_t(s1 + uint8_t(smb.file[i]));
  for (size_t i = 16; i < 31; ++i) s2 = uint8_t(s2 + uint8_t(smb.file[i]));
  EXPECT_EQ(s1, 0);
  EXPECT_EQ(s2, 0);
  ASSERT_FALSE(smb.recs.empty());
  EXPECT_EQ(smb.recs.back().Type(), 127);
  // The entry point states its own record count. Its match with the walk shows that no record was
  // skipped or split.
  EXPECT_EQ(size_t(uint8_t(smb.file[28]) | uint8_t(smb.file[29]) << 8), smb.recs.size());

  auto sys = smb.OfType(1);
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0]->Str(7), "CZ2D1B0XYZ");
  // 37383638-3330-... stored with its first three groups little-endian.
  const uint8_t uuid[16] = {0x38, 0x36, 0x38, 0x37, 0x30, 0x33, 0x43, 0x5a,
                            0x32, 0x32, 0x44, 0x31, 0x42, 0x30, 0x58, 0x59};
  EXPECT_EQ(std::memcmp(sys[0]->p + 8, uuid, 16), 0);

  // Slots: one per slot id, located at their function; the empty one at 0xFF.
  auto slots = smb.OfType(9);
  ASSERT_EQ(slots.size(), 5u);
  const Smb::S* slot1 = nullptr;
  // Found by slot id, not by position, so the order of the slot records does not matter here.
  for (auto* s : slots)
    if (s->W(9) == 1) slot1 = s;
  ASSERT_TRUE(slot1);
  EXPECT_EQ(slot1->Str(4), "PCI-E Slot 1");
  EXPECT_EQ(slot1->p[15], 0x12);
  EXPECT_EQ(slot1->p[16], 0x00);
  EXPECT_EQ(slots.back()->p[15], 0xFF);

  // Correlation records point at their slot or onboard device.
  int nics = 0;
  for (auto* c : smb.OfType(203)) {
    ASSERT_EQ(c->Len(), 40);
    // Bus 0x12 and device/function 0x01 (0 << 3 | 1) are 0000:12:00.1. Its record must carry the
    // handle of slot 1, the word at offset 2 of that record's header.
    if (c->p[38] == 0x12 && c->p[39] == 0x01) {
      EXPECT_EQ(c->W(4), slot1->W(2));
      EXPECT_EQ(c->p[25], 2);
      EXPECT_EQ(c->Str(34), "X10002-Z21");
    }
    // Byte 25 is non-zero just for the records to be counted as NICs.
    nics += c->p[25] != 0;
  }
  EXPECT_EQ(nics, 4);
  EXPECT_EQ(smb.OfType(233).size(), 4u);
  auto drives = smb.OfType(242);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[2]->Str(39), "S5A1NE0R900001");
  EXPECT_EQ(drives[2]->Str(42), "Port=1:Box=3:Bay=1");
}

// The host interface record as the virtual-NIC discovery reads it.
TEST(SmbiosArea, HostInterfaceRecordPointsAtTheDescriptionsRedfishService) {
  // The change is made to the description before the host is built from it, so the record must
  // show these values and not the defaults.
  Applied a([](rapidjson::Document& d) {
    d["kep"]["redfish_port"].SetInt(40123);
    d["kep"]["redfish_address"].SetString("127.0.0.9");
  });
  Smb smb(a.root.ReadFile("/vmfs/devices/char/mem/smbios"));
  auto hi = smb.OfType(42);
  ASSERT_EQ(hi.size(), 1u);
  const uint8_t* p = hi[0]->p;
  EXPECT_EQ(p[4], 0x40);
  size_t n = p[5];
  EXPECT_GT(n, 7u);
  EXPECT_EQ(p[6], 0x02);
  // The interface data takes n bytes from offset 6, so the protocol count follows at 6 + n and the
  // protocol record at 7 + n. With n = 12 these are 18 and 19.
  ASSERT_EQ(p[6 + n], 1);
  const uint8_t* rec = p + 7 + n;
  EXPECT_EQ(rec[0], 4);
  // The host name's length is at d[90] and its text starts at d[91], so 92 bytes are the least
  // that hold one character.
  ASSERT_GE(rec[1], 92);
  // The parts have to add up: the bytes before the protocol record, its two-byte head and its
  // data.
  EXPECT_EQ(size_t(hi[0]->Len()), 7 + n + 2 + rec[1]);
  const uint8_t* d = rec + 2;
  EXPECT_EQ(d[17], 1);
  EXPECT_EQ(d[51], 1);
  EXPECT_EQ(std::vector<int>(d + 52, d + 56), (std::vector<int>{127, 0, 0, 9}));
  // The port is stored low byte first: 40123 is 0x9cbb, so d[84] is 0xbb and d[85] is 0x9c.
  EXPECT_EQ(d[84] | d[85] << 8, 40123);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 91), d[90]), "kep.local");
}

// Variants a test of the virtual-NIC discovery asks for.
TEST(SmbiosArea, HostInterfaceVariants) {
  // Each row changes the description and states what the record must then hold. With no record
  // expected, the last two numbers are not used.
  struct Case {
    const char* what;
    void (*change)(rapidjson::Document&);
    size_t records;
    int dataLength, serviceFormat;
  } cases[] = {
      {"no record", [](rapidjson::Document& d) { d["kep"].AddMember("host_interface", false, d.GetAllocator()); }, 0, 0, 0},
      {"short interface data",
       [](rapidjson::Document& d) { d["kep"].AddMember("interface_data_length", 7, d.GetAllocator()); }, 1, 7, 1},
      {"IPv6 service", [](rapidjson::Document& d) {
         auto& a = d.GetAllocator();
         d["kep"].AddMember("redfish_ip_format", 2, a);
         d["kep"]["redfish_address"].SetString("fe80:0:0:0:0:0:0:1", a);
       },
       1, 12, 2},
  };
  for (const auto& c : cases) {
    // A fresh host for each row keeps one change from reaching the next.
    Applied a(c.change);
    Smb smb(a.root.ReadFile("/vmfs/devices/char/mem/smbios"));
    auto hi = smb.OfType(42);
    ASSERT_EQ(hi.size(), c.records) << c.what;
    if (!c.records) continue;
    const uint8_t* p = hi[0]->p;
    EXPECT_EQ(p[5], c.dataLength) << c.what;
    // The protocol data moves with the interface data's length: it starts at p + 16 for 7 bytes
    // and at p + 21 for 12.
    const uint8_t* d = p + 7 + p[5] + 2;
    EXPECT_EQ(d[51], c.serviceFormat) << c.what;
    if (c.serviceFormat == 2) {
      // An IPv6 address fills the 16 bytes d[52] to d[67], so these are the first and last bytes
      // of fe80::1.
      EXPECT_EQ(d[52], 0xfe);
      EXPECT_EQ(d[67], 0x01);
    }
  }
}

}  // namespace
