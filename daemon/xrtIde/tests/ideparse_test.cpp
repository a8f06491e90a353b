// The IDE/SATA inventory's pure steps: the listing filters against Debian's
// sed running the host's own filter lines on the emulated host's listings,
// the disk records, and the wear, endurance and remaining-hours rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "describedhost.h"
#include "ideparse.h"

namespace {

std::string Sed(const std::string& file, const std::string& script) {
  std::string out;
  FILE* p = ::popen(("sed " + script + " < '" + file + "'").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

const char* kDeviceSed =
    "-e '/Queue Full Sample Size/d' -e '/\\(Devfs Path\\|Model:\\|Size:\\|Revision\\|Is SSD\\)/!d' -e 's/.*: //g' "
    "-e 's/[[:space:]]*$//'";
const char* kPathSed =
    "-e '/\\(UID\\|Adapter:\\|State:\\|Target Identifier:\\)/!d' -e 's/.*: //g' -e 's/_\\{2,\\}/;/g' "
    "-e 's/[[:space:]]*$//'";

// A second SATA disk on the same adapter, an HDD at target 3.
void TwoSataDisks(rapidjson::Document& d) {
  auto& list = d["disks"]["list"];
  rapidjson::Value hdd(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  hdd.AddMember("kind", "sata", a).AddMember("pci", "0000:00:17.0", a);
  hdd.AddMember("name", "t10.ATA_____ZH4000SATAHDD_________________________ZC1AB2CD______", a);
  hdd.AddMember("serial", "ZC1AB2CD", a).AddMember("model", "ZH4000SATAHDD", a).AddMember("firmware", "ZH01", a);
  hdd.AddMember("sectors", uint64_t(7814037168ull), a).AddMember("rotation", 7200, a).AddMember("target", 3, a);
  list.PushBack(hdd, a);
}

TEST(IdeParse, ListingFiltersAgreeWithSed) {
  testbed::DescribedHost host(TwoSataDisks);
  std::string dev = host.root("/.emuhost/fixtures/localcli/storage_core_device_list.out");
  std::string path = host.root("/.emuhost/fixtures/localcli/storage_core_path_list.out");
  std::string devText = host.root.ReadFile("/.emuhost/fixtures/localcli/storage_core_device_list.out");
  std::string pathText = host.root.ReadFile("/.emuhost/fixtures/localcli/storage_core_path_list.out");
  EXPECT_EQ(ide_device_values(devText), Sed(dev, kDeviceSed));
  EXPECT_EQ(ide_path_values(pathText), Sed(path, kPathSed));
  // Lines the filters must drop or cut.
  std::string odd = "   Queue Full Sample Size: 0\n   Model: a: b  \t\n   Other: x\n   UID: a__b___c\r\n";
  EXPECT_EQ(ide_device_values(odd), "b\n");
  EXPECT_EQ(ide_path_values(odd), "a;b;c\n");
  EXPECT_EQ(ide_count_ata_disks(devText), 2);
  EXPECT_EQ(ide_count_ata_disks("   Display Name: local ata disk (T10.ATA_x)\n"), 1);

  std::vector<SataDisk> records(2, SataDisk{});
  ASSERT_TRUE(ide_parse_device_values(ide_device_values(devText), records));
  ASSERT_TRUE(ide_parse_path_values(ide_path_values(pathText), records));
  EXPECT_STREQ(records[0].serial, "S5A1NE0R900001");
  EXPECT_EQ(records[0].ssd, 1u);
  EXPECT_EQ(records[0].controller, 1u);
  EXPECT_EQ(records[0].disk, 1u);
  EXPECT_STREQ(records[0].pathState, "active");
  EXPECT_STREQ(records[1].model, "ZH4000SATAHDD");
  EXPECT_EQ(records[1].ssd, 0u);
  EXPECT_EQ(records[1].disk, 4u);  // target 3
  EXPECT_STREQ(records[1].fwrev, "ZH01");
}

// Two more SATA disks whose 40-character model and 20-character serial fill
// their device names: no run of '_' parts model from serial in their UIDs.
void FourSataDisks(rapidjson::Document& d) {
  TwoSataDisks(d);
  auto& a = d.GetAllocator();
  const std::string model = "ZS3840SATAENTERPRISEMIXEDUSE0123456789AB";
  int target = 1;
  for (const char* serial : {"S6ZZNF0TA00001234567", "S6ZZNF0TA00001234568"}) {
    rapidjson::Value ssd(rapidjson::kObjectType);
    ssd.AddMember("target", target++, a);
    ssd.AddMember("kind", "sata", a).AddMember("pci", "0000:00:17.0", a);
    ssd.AddMember("name", rapidjson::Value(("t10.ATA_____" + model + serial).c_str(), a), a);
    ssd.AddMember("serial", rapidjson::Value(serial, a), a).AddMember("model", rapidjson::Value(model.c_str(), a), a);
    ssd.AddMember("firmware", "ZX01", a).AddMember("sectors", uint64_t(7501476528ull), a);
    d["disks"]["list"].PushBack(ssd, a);
  }
}

// Every counted disk finds its own record by its device name, serial part
// or none; no path lands on another disk's record.
TEST(IdeParse, EveryCountedDiskHasItsPathByDeviceName) {
  testbed::DescribedHost host(FourSataDisks);
  std::string devText = host.root.ReadFile("/.emuhost/fixtures/localcli/storage_core_device_list.out");
  std::string pathText = host.root.ReadFile("/.emuhost/fixtures/localcli/storage_core_path_list.out");
  ASSERT_EQ(ide_count_ata_disks(devText), 4);
  std::vector<SataDisk> records(4, SataDisk{});
  ASSERT_TRUE(ide_parse_device_values(ide_device_values(devText), records));
  std::vector<std::string> unmatched;
  ASSERT_TRUE(ide_parse_path_values(ide_path_values(pathText), records, &unmatched));
  EXPECT_TRUE(unmatched.empty());
  struct {
    const char* serial;
    unsigned disk;
  } want[] = {{"S5A1NE0R900001", 1}, {"ZC1AB2CD", 4}, {"", 2}, {"", 3}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(records[i].serial, want[i].serial) << records[i].deviceName;
    EXPECT_EQ(records[i].controller, 1u) << records[i].deviceName;
    EXPECT_EQ(records[i].disk, want[i].disk) << records[i].deviceName;
    EXPECT_STREQ(records[i].pathState, "active") << records[i].deviceName;
  }
  // A path naming no record, by name or by serial, is reported.
  ASSERT_TRUE(ide_parse_path_values("sata.vmhba0-sata.0:7-t10.ATA;M9;NOPE;\nvmhba0\nactive\nsata.0:7\n", records,
                                    &unmatched));
  EXPECT_EQ(unmatched, std::vector<std::string>{"NOPE"});
}

TEST(IdeParse, PathsAndTheirDisks) {
  struct Case {
    const char* target;
    bool ok;
    unsigned host, disk;
  } targets[] = {{"sata.0:3", true, 0, 3}, {"sata.12:3", true, 12, 3}, {"sata0:3", false, 0, 0},
                 {"sata.-1:0", false, 0, 0}, {"sata.4294967296:0", false, 0, 0}, {"sata.0:-3", false, 0, 0},
                 {"sata.2147483646:0", true, 2147483646, 0}, {"sata.2147483647:0", false, 0, 0}};
  for (const auto& c : targets) {
    unsigned h = 99, d = 99;
    ASSERT_EQ(ide_target_numbers(c.target, &h, &d), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.target;
      EXPECT_EQ(d, c.disk) << c.target;
    }
  }
  auto disk = [](const char* name) {
    SataDisk d{};
    std::snprintf(d.deviceName, sizeof d.deviceName, "%s", name);
    return d;
  };
  std::vector<SataDisk> r = {disk("t10.ATA_____M1____SER1__"), disk("t10.ATA_____M2____SER2__")};
  // A path of no known serial is skipped; a UID without a serial part names
  // no disk (never the first one); a host 12 target gives controller 13; a
  // negative host is no path.
  ASSERT_TRUE(ide_parse_path_values("sata.vmhba0-sata.0:0-t10.ATA;M9;NOPE;\nvmhba0\nactive\nsata.0:0\n"
                                    "sata.vmhba0-sata.-1:0-t10.ATA;M1;SER1;\nvmhba0\nactive\nsata.-1:0\n"
                                    "sata.vmhba0-sata.0:5-t10.ATA;LONGMODELNAME\nvmhba0\nactive\nsata.0:5\n"
                                    "pcie.vmhba2-pcie.0:0-t10.NVMe;X;Y\nvmhba2\nactive\npcie.0:0\n"
                                    "sata.vmhba0-sata.12:3-t10.ATA;M2;SER2;\nvmhba0\nactive\nsata.12:3\n",
                                    r));
  EXPECT_EQ(r[0].controller, 0u);
  EXPECT_STREQ(r[0].serial, "");
  EXPECT_EQ(r[1].controller, 13u);
  EXPECT_EQ(r[1].disk, 4u);
  // Output that ends inside a path or a device fails the whole list.
  EXPECT_FALSE(ide_parse_path_values("sata.vmhba0-sata.0:0-t10.ATA;M1;SER1;\nvmhba0\n", r));
  EXPECT_FALSE(ide_parse_path_values("sata.vmhba0-sata.0:0-t10.ATA;M1;SER1;\nvmhba0\nactive\nnodot\n", r));
  std::vector<SataDisk> dev(1, SataDisk{});
  EXPECT_FALSE(ide_parse_device_values("100\n/vmfs/devices/disks/t10.ATA_x\nM\n", dev));
  // A device list naming more ATA disks than the table holds: the rest dropped.
  ASSERT_TRUE(ide_parse_device_values("1\n/d/t10.ATA_a\nMa\nRa\nyes\n1\n/d/t10.ATA_b\nMb\nRb\ntrue\n", dev));
  EXPECT_STREQ(dev[0].deviceName, "t10.ATA_a");
  EXPECT_EQ(dev[0].ssd, 0u);  // anything but "true"
  // A value line ends at its first CR and is read to 511 characters.
  std::string longPath = "/" + std::string(300, 'a') + "/t10.ATA_" + std::string(300, 'b');
  ASSERT_TRUE(ide_parse_device_values("1\n" + longPath + "\nM\nR\ntrue\rno\n", dev));
  EXPECT_EQ(std::strlen(dev[0].deviceName), 511 - 302u);
  EXPECT_EQ(dev[0].ssd, 1u);

  // A later build: matched records take the fresh state, the others are dead.
  std::vector<SataDisk> kept = {disk("a"), disk("b")};
  kept[0].controller = kept[1].controller = 1, kept[0].disk = 1, kept[1].disk = 2;
  std::vector<SataDisk> fresh = kept;
  std::snprintf(fresh[0].pathState, sizeof fresh[0].pathState, "standby");
  fresh[1].controller = 0;
  ide_merge_paths(kept, fresh);
  EXPECT_STREQ(kept[0].pathState, "standby");
  EXPECT_STREQ(kept[1].pathState, "dead");
}

TEST(IdeParse, EnduranceWearAndRemainingHours) {
  EnduranceFilter f;
  EXPECT_EQ(ide_filter_endurance(f, 255), -1);  // a failed read is no reading
  EXPECT_EQ(ide_filter_endurance(f, 10), 10);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(ide_filter_endurance(f, 11), 10) << i;
  EXPECT_EQ(ide_filter_endurance(f, 11), 11);  // the fifth reading of 11
  EXPECT_EQ(ide_filter_endurance(f, 255), 11);
  ide_filter_endurance(f, 12);
  EXPECT_EQ(ide_filter_endurance(f, 11), 11);  // back to the value: the run ends
  for (int v : {20, 20, 20, 20}) ide_filter_endurance(f, v);
  EXPECT_EQ(ide_filter_endurance(f, 12), 11);  // five readings, the last not their average

  struct {
    long used, wear;
  } wear[] = {{3, 2}, {94, 2}, {95, 4}, {96, 4}, {97, 4}, {98, 5}, {99, 5}, {100, 6}, {150, 6}};
  for (auto w : wear) EXPECT_EQ(ide_wear_status(w.used), w.wear) << w.used;

  struct {
    long hours, used, remaining;
  } rem[] = {{1000, 50, 1000}, {12873, 3, 416227}, {1000, 100, 0}, {1000, 120, 0}, {0, 50, -1},
             {1000, 0, -1},    {-1, 50, -1},       {1000, -1, -1}, {65535, 5, -1}, {1000, 40000, -1}};
  for (auto r : rem) EXPECT_EQ(ide_remaining_hours(r.hours, r.used), r.remaining) << r.hours << " " << r.used;

  EXPECT_EQ(ide_location_bay("SATA Drive Box 1 Bay 3"), 3);
  EXPECT_EQ(ide_location_bay("Port=1:Box=3:Bay=1"), -1);
  EXPECT_EQ(ide_location_bay("SATA Drive Box 1 Bay 3 extra"), -1);
}

}  // namespace
