/*
 * Copies the PCI functions and the SMBIOS type 9 records into one process-wide snapshot, then
 * turns it into rows for two SNMP tables. pci_vmware_init has to run before the loaders, which
 * read the snapshot without refreshing it and add no rows when it holds no functions. The function
 * loader works from the functions alone, while the slot loader adds occupied slots from the
 * functions first and then empty ones from the SMBIOS records. pci_vmware_deinit frees both
 * arrays, so a pointer obtained from pci_vmware_devices must not be used after it.
 */
#include "pci_vmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "serows.h"
#include "wqslog.h"

namespace {

// Owns both arrays, which are released with free. A null pointer goes with a count of 0.
struct Snapshot {
  SmbSlotInfo* slots = nullptr;
  int slotCount = 0;
  PciDeviceInfo* devices = nullptr;
  int deviceCount = 0;
  bool initialised = false;
} g_snap;

// Column 1 of both tables: the low 16 bits of the segment above the bus, as a
// 32-bit INTEGER.
long BusNumber(int segment, int bus) { return long(int32_t(uint32_t(segment) << 16 | uint32_t(bus & 0xFF))); }
// Its index sub-identifier stays an Integer32 (a GET parses the instance as
// INTEGER indexes): segments from 0x8000 (0xFFFF marks an empty slot's
// record) lose their top bit there.
long IndexBus(int segment, int bus) { return long(uint32_t(segment & 0x7FFF) << 16 | uint32_t(bus & 0xFF)); }

// In this and the following name tables the position is the PCI subclass code, so entries must not
// be reordered: subclass 4 under base class 1 gives "RAID Controller".
const char* const kStorage[] = {"SCSI Controller",         "IDE Controller", "Floppy disk controller",
                                "IPI controller",          "RAID Controller", "ATA with ADMA Controller",
                                "SATA Contrller",          "SAS Controller", "SSD Controller"};
const char* const kNetwork[] = {"Ethernet Controller", "Token ring", "FDDI Controller", "ATM controller"};
const char* const kDisplay[] = {"VGA/8514 Compatible Controller", "XGA Controller"};
const char* const kMedia[] = {"Video device", "Audio device"};
const char* const kMemory[] = {"RAM Controller", "Flash memory controller"};
const char* const kBridge[] = {"Host/PCI bridge", "PCI/ISA bridge"};
const char* const kSerial[] = {"Firewire Controller", "ACCESS bus Controller", "SSA Controller", "USB Controller"};

// N is deduced from the table, so the bounds check follows its length. A subclass outside it, such
// as 0x80 under base class 1, gets the general name.
template <size_t N>
const char* Pick(const char* const (&names)[N], int sub, const char* general) {
  return sub >= 0 && size_t(sub) < N ? names[sub] : general;
}

}  // namespace

const char* get_pci_class_name(int baseClass, int subClass) {
  switch (baseClass) {
    case 0x01: return Pick(kStorage, subClass, "Storage Controller");
    case 0x02: return Pick(kNetwork, subClass, "Network Controller");
    case 0x03: return Pick(kDisplay, subClass, "Display Controller");
    case 0x04: return Pick(kMedia, subClass, "Multimedia Device");
    case 0x05: return Pick(kMemory, subClass, "Memory Controller");
    case 0x06: return Pick(kBridge, subClass, "Bridge Device");
    case 0x08: return "Base System Peripheral";
    case 0x0C: return Pick(kSerial, subClass, "Serial Bus Controller");
    case 0x11: return "Signal Processing Controller";
    default: return "Other";
  }
}

// 0xA5 and above, 0x20 to 0x27, and 9 give 6; everything else gives 2, including 0xA4 itself.
long set_slot_kind(int slotType) {
  return slotType > 0xA4 || (slotType >= 0x20 && slotType <= 0x27) || slotType == 9 ? 6 : 2;
}

// The first record with both a matching id and one of the four words in its designation decides.
// No records or no match gives 2.
long get_slot_bus_width(const SmbSlotInfo* slots, int count, int slotNumber) {
  if (count <= 0 || !slots) return 2;
  for (int i = 0; i < count; ++i) {
    const char* d = slots[i].designation;
    bool kind = std::strstr(d, "PCI") || std::strstr(d, "Mezzanine") || std::strstr(d, "OCP") ||
                std::strstr(d, "Storage");
    // The served width is the SMBIOS code less 2, so a code of 10 becomes 8.
    if (kind && slots[i].id == slotNumber) return long(slots[i].busDataWidth) - 2;
  }
  return 2;
}

void pci_vmware_init() {
  if (g_snap.initialised) return;
  void* recs = nullptr;
  int n = 0;
  // On success with at least one record the snapshot takes over the array. In the other branch the
  // buffer is freed here, which is harmless if it is still null.
  if (getSmBiosRecordsByType(9, &recs, &n) == 0 && n > 0) {
    g_snap.slots = static_cast<SmbSlotInfo*>(recs);
    g_snap.slotCount = n;
  } else {
    std::free(recs);
  }
  debug_message("pci_vmware: SmBios returns pRecord %p and %d SYSTEM_SLOT records.\n", static_cast<void*>(g_snap.slots),
                g_snap.slotCount);
  int count = get_pci_device_count(0);
  if (count > 0) {
    auto* tbl = static_cast<PciDeviceInfo*>(std::calloc(size_t(count), sizeof(PciDeviceInfo)));
    // The table is kept only if the fill succeeds; otherwise it is freed and the snapshot stays
    // without devices.
    if (tbl && getPciDeviceInfo(tbl, count, 0) == 0) {
      g_snap.devices = tbl;
      g_snap.deviceCount = count;
    } else {
      std::free(tbl);
    }
  }
  debug_message("pci_vmware: PciCommon returns pciTbl %p and %d pci devices.\n", static_cast<void*>(g_snap.devices),
                g_snap.deviceCount);
  // Set even when both reads gave nothing, so later calls do not retry until pci_vmware_deinit has
  // run.
  g_snap.initialised = true;
}

void pci_vmware_deinit() {
  if (!g_snap.initialised) return;
  std::free(g_snap.devices);
  std::free(g_snap.slots);
  // Resetting everything drops the freed pointers and lets pci_vmware_init build a new snapshot.
  g_snap = Snapshot{};
}

// Hands out the snapshot's own array, not a copy: changes made through it show up in later table
// loads, and the caller must not free it.
PciDeviceInfo* pci_vmware_devices(int* count) {
  if (count) *count = g_snap.devices ? g_snap.deviceCount : 0;
  return g_snap.devices;
}

void pcifunc_load(netsnmp_container* container) {
  debug_message("pci_vmware: pcifunc_load container = %p\n", static_cast<void*>(container));
  if (!g_snap.devices || !container) return;
  for (int i = g_snap.deviceCount - 1; i >= 0; --i) {
    const PciDeviceInfo& d = g_snap.devices[i];
    // The index and the bus column differ for high segments: segment 0x8001, bus 5 is indexed as
    // 0x00010005 but served as the negative 32-bit value 0x80010005.
    auto* row = NewRow<PciFuncRow>({d.segment, IndexBus(d.segment, d.bus), d.device, d.function});
    if (!row) continue;
    row->busNumber = BusNumber(d.segment, d.bus);
    row->device = d.device;
    row->function = d.function;
    // Stored lowest byte first: programming interface, subclass, then base class.
    row->classBytes[0] = uint8_t(d.progIf);
    row->classBytes[1] = uint8_t(d.subClassCode);
    row->classBytes[2] = uint8_t(d.classCode);
    row->classNameLen = CopyText(row->className, sizeof row->className, get_pci_class_name(d.classCode, d.subClassCode));
    // Network functions (base class 2) with one of these two subsystem vendors are reported by
    // subsystem ids instead of the chip's own. Both ids switch together, so the pair stays
    // consistent.
    bool own = d.classCode == 2 && (d.subsystemVendorId == 0x103C || d.subsystemVendorId == 0x0E11);
    row->deviceId = own ? d.subsystemId : d.deviceId;
    row->vendorId = own ? d.subsystemVendorId : d.vendorId;
    row->revision = d.revisionId;
    row->irq = d.irq;
    // Only bit 4 matters here: 0x0290 gives 2 and 0x0280 gives 3.
    row->status = (d.status & 0x10) ? 2 : 3;
    int rc = InsertRow(container, row);
    debug_message("pci_vmware: Func Entry inserted, rc=%d\n", rc);
    debug_message("pci_vmware: Inserted pcidev->seg=%d bus=%x dev=%x func=%x\n", d.segment, d.bus, d.device,
                  d.function);
  }
  debug_message("pci_vmware: loaded %d func entries\n", int(CONTAINER_SIZE(container)));
}

// The device pass must come first, because the second pass looks up its rows to avoid listing a
// slot twice. Without a device snapshot neither pass runs.
void pcislot_container_load(netsnmp_container* container) {
  debug_message("pci_vmware: pcislot_container_load.  container = %p\n", static_cast<void*>(container));
  if (!container) return;
  if (g_snap.devices) {
    for (int i = g_snap.deviceCount - 1; i >= 0; --i) {
      const PciDeviceInfo& d = g_snap.devices[i];
      bool corbrey = d.vendorId == 0x103C && d.deviceId == 0x193F;
      // Function 0 stands for the whole card, so a multi-function card normally gives one row. The
      // exceptions are this one device id and subclass 6, whose other functions also get rows.
      if (d.function != 0 && !corbrey && d.subClassCode != 6) continue;
      auto* row = NewRow<PciSlotRow>({d.segment, IndexBus(d.segment, d.bus), d.device, d.function, d.slot});
      if (!row) continue;
      row->busNumber = BusNumber(d.segment, d.bus);
      row->device = d.device;
      row->slot = d.slot;
      char ids[9];
      // Masking keeps each id to four digits, so the text is exactly 8 characters plus the
      // terminator, which is not copied: 0x103C and 0x193F become "103C193F".
      std::snprintf(ids, sizeof ids, "%04X%04X", unsigned(d.vendorId) & 0xFFFF, unsigned(d.deviceId) & 0xFFFF);
      std::memcpy(row->ids, ids, 8);
      row->idsLen = 8;
      const char* name = d.productName;
      if (corbrey) name = d.subsystemId == 0xE4 ? "ZEV Corbrey S100i SR Vyr10" : "QV Dynamic Corbrey B140i";
      row->nameLen = CopyText(row->name, sizeof row->name, name);
      row->width = get_slot_bus_width(g_snap.slots, g_snap.slotCount, d.slot);
      row->unserved7 = 2;
      row->hotPlugState = 0, row->occupancy = 1, row->attention = 0, row->maxSpeed = -1, row->currentSpeed = 0;
      row->slotKind = set_slot_kind(d.slotType);
      int rc = InsertRow(container, row);
      debug_message("pcislot: load pciDevTbl: CONTAINER_INSERT returns rc=%d for device %x:0x%x:0x%x.0x%x\n", rc,
                    d.segment, d.bus, d.device, d.function);
    }
    for (int i = 0; i < g_snap.slotCount; ++i) {
      const SmbSlotInfo& s = g_snap.slots[i];
      // In SMBIOS, 2 means usage unknown and 3 means available; slots reported as in use are left
      // to the device pass.
      if (s.currentUsage != 2 && s.currentUsage != 3) continue;
      if (!std::strstr(s.designation, "PCI") && !std::strstr(s.designation, "Mezzanine")) continue;
      // The byte packs the device in its upper five bits and the function in the lower three: 0x1A
      // is device 3, function 2.
      int dev = s.devFuncNum >> 3, fn = s.devFuncNum & 7;
      debug_message("pcislot: slotLoad: looking for seg=%x, bus=%x, dev=%x, func=%x, slotId=%x\n", s.segmentGroupNum,
                    s.busNum, dev, fn, s.id);
      // The key must be built from the same five parts in the same order as in the device pass,
      // including the masked bus index, or an occupied slot would be added again as empty.
      auto* old =
          FindRow<PciSlotRow>(container, {s.segmentGroupNum, IndexBus(s.segmentGroupNum, s.busNum), dev, fn, s.id});
      debug_message("pcislot: slotLoad: Old pci entry=%p\n", static_cast<void*>(old));
      if (old) {
        debug_message("pcislot: slotLoad: Entry already added.  Moving on to next pciSlot...\n");
        continue;
      }
      auto* row = NewRow<PciSlotRow>({s.segmentGroupNum, IndexBus(s.segmentGroupNum, s.busNum), dev, fn, s.id});
      if (!row) continue;
      row->busNumber = BusNumber(s.segmentGroupNum, s.busNum);
      row->device = dev;
      row->slot = s.id;
      // All ones stand in for the vendor and device ids, as no device is present to supply them.
      std::memset(row->ids, 0xFF, 8);
      row->idsLen = 8;
      row->nameLen = CopyText(row->name, sizeof row->name, "(Empty)");
      // The record is already at hand, so its width is converted directly with the same
      // subtraction as in get_slot_bus_width.
      row->width = long(s.busDataWidth) - 2;
      row->unserved7 = 2;
      row->hotPlugState = 2, row->occupancy = 2, row->attention = 0, row->maxSpeed = -1, row->currentSpeed = 0;
      row->slotKind = set_slot_kind(s.slotType);
      int rc = InsertRow(container, row);
      debug_message("pcislot: load empty pciSlot: CONTAINER_INSERT returns rc=%d for device 0x%x:0x%x\n", rc, s.busNum,
                    s.devFuncNum);
    }
  }
  debug_message("pcislot: loaded %d slot entries\n", int(CONTAINER_SIZE(container)));
}
