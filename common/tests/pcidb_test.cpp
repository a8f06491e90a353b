// The PCI device database on the emulated host: the listing of both layouts,
// names from Debian's pci.ids (checked against lspci naming the same ids from
// the same file), slots from SMBIOS, the catalogue rows; and the lookup rules
// on small databases.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/cmdrun.h"
#include "describedhost.h"
#include "platform/hostroot.h"
#include "lspcidump.h"
#include "pcidb.h"
#include "smbiosrecords.h"

namespace {

std::vector<PciDeviceInfo> All() {
  std::vector<PciDeviceInfo> v(size_t(get_pci_device_count(0)));
  if (v.empty() || getPciDeviceInfo(v.data(), int(v.size()), 0) != 0) return {};
  return v;
}

const PciDeviceInfo* At(const std::vector<PciDeviceInfo>& v, int bus, int dev, int fn) {
  for (const auto& d : v)
    if (d.bus == bus && d.device == dev && d.function == fn) return &d;
  return nullptr;
}

struct Library {
  Library() {
    deinit_pci_library();
    SmBiosDeinit();
    SmBiosInit();
    rc = init_pci_library();
  }
  ~Library() {
    deinit_pci_library();
    SmBiosDeinit();
  }
  int rc;
};

// lspci's names ("vendor", "device") for one function's ids, from a config
// space dump and the same database file.
std::map<std::string, std::pair<std::string, std::string>> LspciNames(const std::vector<PciDeviceInfo>& devs,
                                                                        const std::string& db) {
  std::string dump;
  for (const auto& d : devs) {
    uint8_t cfg[64] = {};
    cfg[0] = uint8_t(d.vendorId), cfg[1] = uint8_t(d.vendorId >> 8), cfg[2] = uint8_t(d.deviceId),
    cfg[3] = uint8_t(d.deviceId >> 8);
    cfg[10] = uint8_t(d.subClassCode), cfg[11] = uint8_t(d.classCode);
    char address[32];
    std::snprintf(address, sizeof address, "%04x:%02x:%02x.%d", d.segment, d.bus, d.device, d.function);
    dump += testbed::LspciDumpRecord(address, cfg);
  }
  char path[] = "/tmp/pcidb-dump-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, dump.data(), dump.size()), ssize_t(dump.size()));
  close(fd);
  // lspci is the machine's own program: run it by full path, outside the host root.
  std::string cmd = "/usr/bin/lspci -mm -D -F " + std::string(path) + " -i " + db;
  std::map<std::string, std::pair<std::string, std::string>> out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[1024];
  while (p && fgets(buf, sizeof buf, p)) {
    std::vector<std::string> q;
    for (char* s = std::strchr(buf, '"'); s; s = std::strchr(s, '"')) {
      char* e = std::strchr(s + 1, '"');
      if (!e) break;
      q.emplace_back(s + 1, e);
      s = e + 1;
    }
    if (q.size() >= 3) out[std::string(buf, 12)] = {q[1], q[2]};
  }
  if (p) pclose(p);
  unlink(path);
  return out;
}

TEST(PciDb, EmulatedHostFunctionsNamedFromDebiansDatabase) {
  testbed::DescribedHost host;
  Library lib;
  EXPECT_EQ(lib.rc, 0);
  EXPECT_EQ(init_pci_library(), -1);
  auto v = All();
  ASSERT_EQ(v.size(), 12u);  // bridges are not listed
  EXPECT_EQ(get_pci_device_count(2), 4);
  EXPECT_EQ(get_pci_device_count(6), 0);

  auto names = LspciNames(v, "/usr/share/misc/pci.ids");
  ASSERT_EQ(names.size(), v.size());
  for (const auto& d : v) {
    const auto& l = names[std::string("0") + d.addressText].first.empty()
                        ? names[std::string(d.addressText + 1)]
                        : names[std::string("0") + d.addressText];
    EXPECT_EQ(d.vendorName, l.first) << d.addressText;
    EXPECT_EQ(d.status, 0x10);
    EXPECT_EQ(d.reserved, 0);
  }
  // Storage and USB functions are named without their subsystem.
  for (auto [bus, dev] : {std::pair{0, 0x14}, std::pair{0, 0x17}}) {
    const PciDeviceInfo* d = At(v, bus, dev, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->productName, names[std::string(d->addressText + 1)].second);
  }
  // The maker's own functions gain the maker's prefix from the hwdata files.
  const PciDeviceInfo* kep = At(v, 1, 0, 0);
  ASSERT_TRUE(kep);
  EXPECT_EQ(std::string(kep->productName).rfind("QV ", 0), 0u) << kep->productName;

  // NICs: the SMBIOS device name, else the product table's name.
  const PciDeviceInfo* lom = At(v, 2, 0, 1);
  const PciDeviceInfo* x710 = At(v, 0x12, 0, 1);
  ASSERT_TRUE(lom && x710);
  EXPECT_STREQ(lom->productName, "Embedded LOM 1 Port 1");
  EXPECT_STREQ(x710->productName, "QV Ethernet 10Gb 2-port SFP+ X710 Adapter");
  EXPECT_STREQ(x710->vmkernelName, "vmnic3");
  EXPECT_STREQ(x710->driverName, "i40en");
  EXPECT_STREQ(x710->addressText, "00000:12:00.1");
  EXPECT_STREQ(x710->revisionText, "02");
  EXPECT_STREQ(x710->slotDescription, "PCI-E Slot 1");
  EXPECT_EQ(x710->slot, 1);
  EXPECT_EQ(x710->slotType, 0xB6);
  EXPECT_EQ(lom->slot, 0);
  EXPECT_EQ(lom->slotType, 1);
  // Fibre Channel: the model table's name.
  const PciDeviceInfo* fc = At(v, 0x37, 0, 0);
  ASSERT_TRUE(fc);
  EXPECT_STREQ(fc->productName, "ZF3200 32Gb 2-port Fibre Channel Host Bus Adapter");
  EXPECT_EQ(fc->slotType, 0xB9);

  int slot = -7;
  EXPECT_EQ(get_pci_slot_number(0, 0xc2, 0, 0, &slot), 0);
  EXPECT_EQ(slot, 13);
  slot = -7;
  EXPECT_EQ(get_pci_slot_number(0, 0xc2, 0, 1, &slot), -1);
  EXPECT_EQ(slot, -7);

  std::vector<PciDeviceInfo> nics(4);
  EXPECT_EQ(getPciDeviceInfo(nics.data(), 3, 2), 0);
  EXPECT_EQ(nics[2].bus, 0x12);
  EXPECT_EQ(nics[3].bus, 0);  // not copied past the count
  EXPECT_EQ(getPciDeviceInfo(nics.data(), 0, 0), -1);
  deinit_pci_library();
  EXPECT_EQ(getPciDeviceInfo(nics.data(), 1, 0), -1);
  EXPECT_EQ(get_pci_device_count(0), 0);
}

TEST(PciDb, CatalogueRows) {
  testbed::DescribedHost host;
  ASSERT_GT(load_pci_catalogue(), 0);
  const NicProductEntry* n = find_nic_product(0x14e4, 0x165f, 0x1590, 0x122e8);  // ids taken as 16 bits
  ASSERT_TRUE(n);
  EXPECT_STREQ(n->optionPartNumber, "X10001-Z21");
  EXPECT_EQ(find_nic_product(0x14e4, 0x165f, 0x1590, 0x22e9), nullptr);
  char name[135];
  uint32_t conv = 7;
  EXPECT_EQ(get_fca_cntlr_model(0x12345678, name, &conv), 18);
  EXPECT_STREQ(name, "Generic FCHBA Model");
  EXPECT_EQ(conv, 7u);
  EXPECT_EQ(get_fca_cntlr_model(0x3348u << 16 | 0x103c, name, &conv), 7);
  EXPECT_EQ(conv, 1u);
  EXPECT_EQ(get_fca_cntlr_model(0x0201u << 16 | 0x1590, nullptr, &conv), 40);
  EXPECT_EQ(conv, 0u);
}

// A host of chosen functions with its own small databases.
void Functions(rapidjson::Document& d, const std::vector<std::pair<const char*, const char*>>& fns, const char* os = "7.0.3") {
  auto& a = d.GetAllocator();
  rapidjson::Value list(rapidjson::kArrayType);
  int bus = 0x40;
  for (auto [ids, cls] : fns) {
    rapidjson::Value f(rapidjson::kObjectType);
    char addr[32];
    std::snprintf(addr, sizeof addr, "0000:%02x:00.0", bus++);
    f.AddMember("address", rapidjson::Value(addr, a), a);
    f.AddMember("ids", rapidjson::Value(ids, a), a);
    f.AddMember("class", rapidjson::Value(cls, a), a);
    f.AddMember("device_name", "Listing Name", a);
    list.PushBack(f, a);
  }
  d["pci"]["functions"] = list;
  d["kep"]["pci"].SetArray();
  d["databases"]["hwdata"].SetArray();
  d["databases"]["etc_vmware"].SetBool(false);
  d["os"]["version"].SetString(os, a);
}

TEST(PciDb, LookupRulesOnSmallDatabases) {
  testbed::DescribedHost host([](rapidjson::Document& d) {
    Functions(d, {{"1111:0002 1590:0001", "0x0200"},   // subsystem line under another device only
                  {"1111:0001 8086:0003", "0x0200"},   // device id equal to a subsystem id
                  {"103c:4444 103c:0000", "0x0880"},   // maker's vendor: prefix from hwdata
                  {"103c:5555 103c:0000", "0x0880"},   // same name from /etc/vmware: no prefix
                  {"1000:10e2 1590:3381", "0x0104"},   // own database
                  {"2222:0001 0000:0000", "0x0c03"},   // unknown device: listing name
                  {"8086:0a0a 8086:7777", "0x0107"},   // newest hwdata file wins
                  {"1111:0001 8086:0001", "0x0200"}},  // subsystem line under the next device only
              "8.0.2");
  });
  host.root.WriteFile("/usr/share/hwdata/default.pciids.d/a.ids",
                      "# comment\n1111  Vendor One\n\t0001  Dev One\n\t\t1590 0001  Wrong Subsystem\n\t0002  Dev Two\n"
                      "\t\t8086 0001  Not A Device\n103c  Maker\n\t4444  Controller\n8086  Intel A\n\t0a0a  Old\n");
  host.root.WriteFile("/usr/share/hwdata/default.pciids.d/b.ids", "8086  Intel B\n\t0a0a  New\n\t\t8086 7777  Newest Sub\n");
  host.root.WriteFile("/etc/vmware/pci.ids", "103c  Maker\n\t5555  Bridge Chip\n2222  Two\n");
  Library lib;
  auto v = All();
  ASSERT_EQ(v.size(), 8u);
  const char* want[][2] = {{"Vendor One", "Dev Two"},
                           {"Vendor One", "Dev One"},
                           {"Maker", "QV Controller"},
                           {"Maker", "Bridge Chip"},
                           {"Broadcom / LSI", "MegaRAID 12GSAS/PCIe Secure SAS39xx (Zev SR932i-p Storage Controller)"},
                           {"Two", "Listing Name"},
                           {"Intel B", "Newest Sub"},
                           {"Vendor One", "Dev One"}};
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_STREQ(v[i].vendorName, want[i][0]) << i;
    EXPECT_STREQ(v[i].productName, want[i][1]) << i;
    EXPECT_STREQ(v[i].vmkernelName, "") << i;  // an 8.x listing has no VMkernel name line
  }
}

TEST(PciDb, ListingEdges) {
  // Only bridges: nothing listed, every copy refused.
  testbed::DescribedHost bridges([](rapidjson::Document& d) {
    Functions(d, {{"8086:2020 1590:0000", "0x0600"}, {"8086:a190 1590:0000", "0x0604"}});
  });
  {
    Library lib;
    PciDeviceInfo one;
    EXPECT_EQ(get_pci_device_count(0), 0);
    EXPECT_EQ(getPciDeviceInfo(&one, 1, 0), -1);
  }
  // Slot numbers from the listing when no SMBIOS slot matches; a device name in angle brackets.
  const char* block =
      "0000:05:00.0\n   Address: 0000:05:00.0\n   Segment: 0x0000\n   Bus: 0x05\n   Slot: 0x00\n   Function: 0x1\n"
      "   VMkernel Name: vmhba9\n   Vendor Name: V\n   Device Name: <class> System peripheral\n   x\n   x\n"
      "   Vendor ID: 0x2222\n   Device ID: 0x0001\n   SubVendor ID: 0x0000\n   SubDevice ID: 0x0000\n"
      "   Device Class: 0x0880\n   x\n   Programming Interface: 0x00\n   Revision ID: 0x0a\n   x\n   IRQ: 300\n"
      "   x\n   x\n   x\n   x\n   x\n   Module Name: drv\n   x\n   Physical Slot: %d\n   Slot Description: %s\n";
  struct {
    int physical;
    const char* desc;
    int slot;
  } slots[] = {{255, "PCI-E Slot 3", 3}, {255, "Riser slot 4", 4}, {6, "PCI-E Slot 3", 6}, {255, "", 0}, {511, "none", 0}};
  for (const auto& s : slots) {
    char text[2048];
    std::snprintf(text, sizeof text, block, s.physical, s.desc);
    PciDeviceInfo d[2];
    ASSERT_EQ(count_pci_listing(text), 1);
    ASSERT_EQ(parse_pci_listing(text, true, d, 2), 1);
    EXPECT_EQ(d[0].slot, s.slot) << s.desc;
    EXPECT_STREQ(d[0].slotDescription, s.desc);
    EXPECT_STREQ(d[0].productName, "System peripheral");
    EXPECT_EQ(d[0].function, 1);
    EXPECT_EQ(d[0].irq, 300 & 0xFF);
    EXPECT_STREQ(d[0].vmkernelName, "vmhba9");
  }
  // A listing cut anywhere never reads past its end and fills what it can.
  char text[2048];
  std::snprintf(text, sizeof text, block, 255, "PCI-E Slot 3");
  for (size_t cut = 0; cut < std::strlen(text); cut += 7) {
    std::string part(text, cut);
    PciDeviceInfo d[2];
    EXPECT_LE(parse_pci_listing(part.c_str(), true, d, 2), 1);
  }
}

}  // namespace
