// The module's data access in this process on emulated hosts: slot and
// function rows from the PCI snapshot, and NVMe passes through the
// management library stand-in with the traps they raise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "describedhost.h"
#include "nvme_vmware.h"
#include "pci_vmware.h"
#include "pcie_disk.h"
#include "serows.h"
#include "setrap.h"
#include "usb_vmware.h"

namespace {

using Doc = rapidjson::Document;

rapidjson::Value Obj(Doc& d, std::initializer_list<std::pair<const char*, rapidjson::Value>> members) {
  rapidjson::Value o(rapidjson::kObjectType);
  for (auto& [k, v] : members) o.AddMember(rapidjson::Value(k, d.GetAllocator()), rapidjson::Value(v, d.GetAllocator()), d.GetAllocator());
  return o;
}
rapidjson::Value S(Doc& d, const char* s) { return rapidjson::Value(s, d.GetAllocator()); }
rapidjson::Value I(int v) { return rapidjson::Value(v); }

void AddFunction(Doc& d, rapidjson::Value f) { d["pci"]["functions"].PushBack(f, d.GetAllocator()); }

// The PCI database and the module's snapshot of a described host.
struct Snapshot {
  testbed::DescribedHost host;
  explicit Snapshot(const testbed::DescribedHost::Change& change) : host(change) {
    netsnmp_container_init_list();
    SmBiosInit();
    init_pci_library();
    pci_vmware_init();
  }
  ~Snapshot() {
    pci_vmware_deinit();
    deinit_pci_library();
    SmBiosDeinit();
  }
  template <class Row>
  std::map<std::vector<oid>, Row> Load(void (*load)(netsnmp_container*)) {
    netsnmp_container* c = netsnmp_container_find("table_container");
    load(c);
    std::map<std::vector<oid>, Row> rows;
    auto it = CONTAINER_ITERATOR(c);
    for (void* p = ITERATOR_FIRST(it); p; p = ITERATOR_NEXT(it)) {
      auto* r = static_cast<Row*>(p);
      rows[std::vector<oid>(r->head.arcs, r->head.arcs + r->head.key.len)] = *r;
    }
    ITERATOR_RELEASE(it);
    EmptyContainer<Row>(c);
    CONTAINER_FREE(c);
    return rows;
  }
};

TEST(PciData, ClassNamesSlotKindsAndWidths) {
  EXPECT_STREQ(get_pci_class_name(1, 6), "SATA Contrller");
  EXPECT_STREQ(get_pci_class_name(1, 8), "SSD Controller");
  EXPECT_STREQ(get_pci_class_name(1, 9), "Storage Controller");
  EXPECT_STREQ(get_pci_class_name(2, 4), "Network Controller");
  EXPECT_STREQ(get_pci_class_name(0x0C, 3), "USB Controller");
  EXPECT_STREQ(get_pci_class_name(8, 0), "Base System Peripheral");
  EXPECT_STREQ(get_pci_class_name(0x11, 5), "Signal Processing Controller");
  EXPECT_STREQ(get_pci_class_name(0x12, 0), "Other");
  for (auto [type, kind] : std::vector<std::pair<int, long>>{
           {0x1F, 2}, {0x20, 6}, {0x27, 6}, {0x28, 2}, {9, 6}, {0xA4, 2}, {0xA5, 6}, {0xB6, 6}})
    EXPECT_EQ(set_slot_kind(type), kind) << type;
  SmbSlotInfo slots[3] = {};
  std::snprintf(slots[0].designation, sizeof slots[0].designation, "OCP 3.0 Slot 14");
  slots[0].id = 14, slots[0].busDataWidth = 0x0D;
  std::snprintf(slots[1].designation, sizeof slots[1].designation, "PCI-E Slot 2");
  slots[1].id = 2, slots[1].busDataWidth = 0x08;
  std::snprintf(slots[2].designation, sizeof slots[2].designation, "NVMe Drive Port 1");
  slots[2].id = 12, slots[2].busDataWidth = 0x0B;
  EXPECT_EQ(get_slot_bus_width(slots, 3, 14), 11);
  EXPECT_EQ(get_slot_bus_width(slots, 3, 2), 6);
  EXPECT_EQ(get_slot_bus_width(slots, 3, 12), 2);  // no slot kind in the designation
  EXPECT_EQ(get_slot_bus_width(slots, 3, 7), 2);
  EXPECT_EQ(get_slot_bus_width(slots, 0, 2), 2);
}

TEST(PciData, SlotAndFunctionRowsOfTheSnapshot) {
  Snapshot s([](Doc& d) {
    // A two-function card of the maker in slot 3 (subsystem ids served).
    for (const char* addr : {"0000:20:00.0", "0000:20:00.1"})
      AddFunction(d, Obj(d, {{"address", S(d, addr)}, {"ids", S(d, "14e4:16d7 103c:22fa")}, {"class", S(d, "0x0200")},
                             {"physical_slot", I(3)}, {"slot_description", S(d, "PCI-E Slot 3")}}));
    auto& fns = d["pci"]["functions"];
    fns[fns.Size() - 2].AddMember(
        "smbios", Obj(d, {{"slot", Obj(d, {{"id", I(3)}, {"type", S(d, "0xA5")}, {"width", S(d, "0x08")},
                                           {"designation", S(d, "PCI-E Slot 3")}, {"usage", I(3)}})}}),
        d.GetAllocator());
    // A SATA controller whose two functions are both sub class 6.
    for (const char* addr : {"0000:30:00.0", "0000:30:00.1"})
      AddFunction(d, Obj(d, {{"address", S(d, addr)}, {"ids", S(d, "8086:a186 1590:00e5")}, {"class", S(d, "0x0106")}}));
    // The embedded controller with its two fixed names.
    AddFunction(d, Obj(d, {{"address", S(d, "0000:40:00.1")}, {"ids", S(d, "103c:193f 103c:00e4")},
                           {"class", S(d, "0x0104")}}));
    // Empty slots: available gives a row, in use none.
    auto& empty = d["smbios"]["empty_slots"];
    empty.PushBack(Obj(d, {{"id", I(5)}, {"designation", S(d, "PCI-E Slot 5")}, {"usage", I(4)}}), d.GetAllocator());
    empty.PushBack(Obj(d, {{"id", I(6)}, {"designation", S(d, "Mezzanine Slot 6")}, {"width", S(d, "0x0B")}}),
                   d.GetAllocator());
    empty.PushBack(Obj(d, {{"id", I(7)}, {"designation", S(d, "Riser 7")}}), d.GetAllocator());
  });
  auto slots = s.Load<PciSlotRow>(pcislot_container_load);
  auto funcs = s.Load<PciFuncRow>(pcifunc_load);
  int n = 0;
  pci_vmware_devices(&n);
  EXPECT_EQ(funcs.size(), size_t(n));

  using K = std::vector<oid>;
  ASSERT_EQ(slots.count(K{0, 0x20, 0, 0, 3}), 1u);
  EXPECT_EQ(slots.count(K{0, 0x20, 0, 1, 3}), 0u);  // one slot row for the card
  EXPECT_EQ(funcs.count(K{0, 0x20, 0, 1}), 1u);
  const PciFuncRow& nic = funcs[K{0, 0x20, 0, 0}];
  EXPECT_EQ(nic.deviceId, 0x22fa);
  EXPECT_EQ(nic.vendorId, 0x103c);
  EXPECT_EQ(std::string(nic.className), "Ethernet Controller");
  EXPECT_EQ(slots.count(K{0, 0x30, 0, 0, 0}), 1u);
  EXPECT_EQ(slots.count(K{0, 0x30, 0, 1, 0}), 1u);  // both sub class 6 functions
  EXPECT_EQ(std::string(funcs[K{0, 0x30, 0, 1}].className), "SATA Contrller");
  const PciSlotRow& corbrey = slots[K{0, 0x40, 0, 1, 0}];
  EXPECT_EQ(std::string(corbrey.name), "ZEV Corbrey S100i SR Vyr10");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(corbrey.ids), 8), "103C193F");
  // Slot 3's record says available but names the card's function 0: the
  // function's row stays, with the slot's width and kind.
  const PciSlotRow& card = slots[K{0, 0x20, 0, 0, 3}];
  EXPECT_NE(std::string(card.name), "(Empty)");
  EXPECT_EQ(card.width, 6);
  EXPECT_EQ(card.slotKind, 6);
  EXPECT_EQ(card.hotPlugState, 0);
  const PciSlotRow& mezz = slots[K{0xFFFF, 0x7FFF00FF, 31, 7, 6}];
  EXPECT_EQ(std::string(mezz.name), "(Empty)");
  EXPECT_EQ(mezz.width, 9);
  EXPECT_EQ(mezz.hotPlugState, 2);
  EXPECT_EQ(mezz.occupancy, 2);
  EXPECT_EQ(slots.count(K{0xFFFF, 0x7FFF00FF, 31, 7, 5}), 0u);  // in use
  EXPECT_EQ(slots.count(K{0xFFFF, 0x7FFF00FF, 31, 7, 7}), 0u);  // no PCI or Mezzanine in its name
}

TEST(PciData, NoFunctionsNoRowsNotEvenEmptySlots) {
  Snapshot s([](Doc& d) {
    d["pci"]["functions"].SetArray();
    d["kep"]["pci"].SetArray();
  });
  EXPECT_TRUE(s.Load<PciSlotRow>(pcislot_container_load).empty());
  EXPECT_TRUE(s.Load<PciFuncRow>(pcifunc_load).empty());
}

// ---- NVMe passes ------------------------------------------------------------

rapidjson::Value& Disk(Doc& d, const char* pci) {
  for (auto& x : d["disks"]["list"].GetArray())
    if (x.HasMember("pci") && std::string(pci) == x["pci"].GetString()) return x;
  throw std::runtime_error(pci);
}

void Put(Doc& d, rapidjson::Value& o, const char* k, rapidjson::Value v) {
  o.RemoveMember(k);
  o.AddMember(rapidjson::Value(k, d.GetAllocator()), v, d.GetAllocator());
}

rapidjson::Value Passes(Doc& d, const char* key, std::vector<std::pair<int, int>> values) {
  rapidjson::Value a(rapidjson::kArrayType);
  for (auto [pass, v] : values) a.PushBack(Obj(d, {{"pass", I(pass)}, {key, I(v)}}), d.GetAllocator());
  return a;
}

struct NvmeBed : Snapshot {
  netsnmp_container* c = nullptr;
  explicit NvmeBed(const testbed::DescribedHost::Change& change) : Snapshot(change) {
    qvsrv::clk::SetManualForTesting(true);
    pcie_disk_reset();
    se_trap_take_for_testing();
    c = netsnmp_container_find("table_container");
  }
  ~NvmeBed() {
    EmptyContainer<PcieDiskRow>(c);
    CONTAINER_FREE(c);
    qvsrv::clk::SetManualForTesting(false);
  }
  // One refresh; the traps it raised.
  std::vector<int> Pass() {
    qvsrv::clk::AdvanceForTesting(121000);
    netsnmp_arch_pcie_disk_container_load(c);
    return se_trap_take_for_testing();
  }
  std::map<std::string, PcieDiskRow> Rows() {
    std::map<std::string, PcieDiskRow> rows;
    auto it = CONTAINER_ITERATOR(c);
    for (void* p = ITERATOR_FIRST(it); p; p = ITERATOR_NEXT(it)) {
      auto* r = static_cast<PcieDiskRow*>(p);
      rows[r->adapter] = *r;
    }
    ITERATOR_RELEASE(it);
    return rows;
  }
};

TEST(NvmeData, DiscoveryCases) {
  NvmeBed b([](Doc& d) {
    // The excluded RAID controller listed as an NVMe adapter.
    AddFunction(d, Obj(d, {{"address", S(d, "0000:40:00.0")}, {"ids", S(d, "1b4b:2241 1590:0100")},
                           {"class", S(d, "0x0104")}, {"vmkernel_name", S(d, "vmhba1")}}));
    // A drive whose slot description gives the bay (":12.0"), no SMBIOS location.
    AddFunction(d, Obj(d, {{"address", S(d, "0000:50:00.0")}, {"ids", S(d, "144d:a824 1590:0101")},
                           {"class", S(d, "0x0108")}, {"vmkernel_name", S(d, "vmhba5")},
                           {"slot_description", S(d, "NVMe Drive :12.0")}}));
    auto& a = d.GetAllocator();
    auto& list = d["disks"]["list"];
    auto disk = [&](const char* pci, const char* serial) {
      list.PushBack(Obj(d, {{"kind", S(d, "nvme")}, {"pci", S(d, pci)}, {"serial", S(d, serial)},
                            {"model", S(d, "ZN0800")}, {"firmware", S(d, "ZV01")}, {"sectors", I(1000000)}}),
                    a);
      return list.Size() - 1;
    };
    disk("0000:40:00.0", "RAID");
    auto bay = disk("0000:50:00.0", "BAY12");
    Put(d, list[bay], "endurance_used", I(100));  // worn out: wear 6, failed
    // Disk 1: one pass at exactly the threshold, then above it.
    Put(d, Disk(d, "0000:c1:00.0"), "passes", Passes(d, "temperature", {{1, 70}, {2, 71}}));
    // Disk 2: offline.
    Put(d, Disk(d, "0000:c2:00.0"), "online", rapidjson::Value(false));
  });
  EXPECT_EQ(b.Pass(), (std::vector<int>{1017, 1018}));  // the worn-out drive, new: condition and wear
  auto rows = b.Rows();
  EXPECT_EQ(rows.size(), 2u);  // no RAID controller, no offline drive
  ASSERT_EQ(rows.count("vmhba5"), 1u);
  EXPECT_EQ(std::string(rows["vmhba5"].location), "Bay 11e");
  EXPECT_EQ(rows["vmhba5"].wear, 6);
  EXPECT_EQ(rows["vmhba5"].condition, 3);
  EXPECT_EQ(rows["vmhba2"].temperature, 70);
  EXPECT_EQ(rows["vmhba2"].condition, 2);  // at the threshold: not over it
  EXPECT_EQ(pcie_disk_overall_condition(), 3);
  // From exactly the threshold to above it: 1017 and 1015.
  EXPECT_EQ(b.Pass(), (std::vector<int>{1017, 1015}));
  EXPECT_TRUE(b.Pass().empty());
  // Every drive gone: no rows, and no failed disk left in the overall condition.
  auto& list = b.host.desc.Doc()["disks"]["list"];
  for (rapidjson::SizeType i = list.Size(); i-- > 0;)
    if (std::string(list[i]["kind"].GetString()) == "nvme") list.Erase(&list[i]);
  b.host.Apply();
  EXPECT_TRUE(b.Pass().empty());
  EXPECT_TRUE(b.Rows().empty());
  EXPECT_EQ(pcie_disk_overall_condition(), 2);
}

TEST(NvmeData, FailedReadsAndAFailedList) {
  NvmeBed b([](Doc& d) {
    auto& one = Disk(d, "0000:c1:00.0");
    Put(d, one, "temperature", I(80));
    rapidjson::Value fail(rapidjson::kArrayType);
    fail.PushBack("threshold", d.GetAllocator());
    Put(d, one, "fail", std::move(fail));
    // Disk 2: the whole adapter list fails from pass 2 on.
    rapidjson::Value p(rapidjson::kArrayType);
    p.PushBack(Obj(d, {{"pass", I(2)}, {"fail", S(d, "list")}}), d.GetAllocator());
    Put(d, Disk(d, "0000:c2:00.0"), "passes", std::move(p));
  });
  EXPECT_TRUE(b.Pass().empty());
  auto rows = b.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["vmhba2"].condition, 2);  // no threshold read: not failed at 80 degrees
  EXPECT_EQ(rows["vmhba2"].threshold, 0);
  EXPECT_EQ(pcie_disk_overall_condition(), 2);
  EXPECT_TRUE(b.Pass().empty());  // the list cannot be read: rows stay
  EXPECT_EQ(b.Rows().size(), 2u);
}

TEST(UsbData, NoBootModuleNoRowNoJob) {
  testbed::DescribedHost host([](Doc& d) { d.RemoveMember("boot_module"); });
  netsnmp_arch_usb_init();
  EXPECT_EQ(usb_brennock_record(), nullptr);
  netsnmp_container_init_list();
  netsnmp_container* c = netsnmp_container_find("table_container");
  EXPECT_EQ(netsnmp_arch_usbport_container_load(c), 0);
  EXPECT_EQ(CONTAINER_SIZE(c), 0u);
  CONTAINER_FREE(c);
  EXPECT_EQ(check_usb_device_events(), 0);
}

}  // namespace
