// Registration and request handling of the module's four tables and its
// scalar. Every table is read-only over the table-container and cache
// helpers; a row's instance is its own full index.
#include "xrtSe.h"

#include <cstdlib>

#include "data_access/pci_vmware.h"
#include "data_access/pcie_disk.h"
#include "data_access/serows.h"
#include "data_access/setrap.h"
#include "data_access/usb_vmware.h"
#include "modscalars.h"
#include "tablereg.h"

namespace {

// Each table OID stops at the table node. An instance adds the entry sub-identifier 1, the column
// and the row's index, so column 4 of the slot table is answered below ...13.1.1.4.
const oid kSlotOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 13, 1};
const oid kFuncOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 13, 2};
const oid kDiskOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 23, 1};
// Parent of the scalars, not a scalar itself: sub-identifier 2 below it, with instance 0, is the
// overall condition at ...23.2.2.0.
const oid kDiskScalarOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 23, 2};
const oid kUsbOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 15, 1};

// A NUL-ended text in a field of the given size.
void SetField(ColumnAnswer& a, const char* s, size_t size) { a.Bytes(s, strnlen(s, size)); }

// The lambda fills the answer for one row and one column and returns true, or returns false where
// the column has no value. Column 7 lies inside the registered range but has no case, so a walk
// shows nothing for it.
int xrtSePciSlotTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                              netsnmp_request_info* requests) {
  return handle_table_get<PciSlotRow>(
      "xrtSePciSlotTable", reqinfo, requests, [](const PciSlotRow* row, unsigned col, ColumnAnswer& a) {
        const PciSlotRow& e = *row;
        switch (col) {
          // Carries the segment group above the bus number. For an empty slot, 0xFFFF and 0xFF
          // make 0xFFFF00FF, which a signed INTEGER shows as -65281; the row index holds the same
          // value without its top bit, 2147418367.
          case 1: a.Int(e.busNumber); return true;
          case 2: a.Int(e.device); return true;
          case 3: a.Int(e.slot); return true;
          // Sent with its stored length because it is not always text: a fitted slot gives vendor
          // and device as "144DA824", an empty one eight 0xFF bytes.
          case 4: a.Bytes(e.ids, e.idsLen); return true;
          case 5: a.Bytes(e.name, e.nameLen); return true;
          case 6: a.Int(e.width); return true;
          case 8: a.Int(e.hotPlugState); return true;
          case 9: a.Int(e.slotKind); return true;
          case 10: a.Int(e.occupancy); return true;
          case 11: a.Int(e.attention); return true;
          case 12: a.Int(e.maxSpeed); return true;
          case 13: a.Int(e.currentSpeed); return true;
          default: return false;
        }
      }, SNMP_NOSUCHINSTANCE);
}

// Same scheme as the slot table, but a row stands for a PCI function, whether or not it sits in a
// slot of its own.
int xrtSePciFunctTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                               netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return handle_table_get<PciFuncRow>(
      "xrtSePciFunctTable", reqinfo, requests, [](const PciFuncRow* row, unsigned col, ColumnAnswer& a) {
        const PciFuncRow& e = *row;
        switch (col) {
          case 1: a.Int(e.busNumber); return true;
          case 2: a.Int(e.device); return true;
          case 3: a.Int(e.function); return true;
          // Three raw bytes, lowest first: an NVMe controller, class 01 08 02, answers 02 08 01.
          // The fixed length keeps a zero byte from ending the value early.
          case 4: a.Bytes(e.classBytes, 3); return true;
          case 5: a.Bytes(e.className, e.classNameLen); return true;
          case 6: a.Int(e.deviceId); return true;
          case 7: a.Int(e.vendorId); return true;
          case 8: a.Int(e.revision); return true;
          case 9: a.Int(e.irq); return true;
          case 10: a.Int(e.status); return true;
          default: return false;
        }
      }, SNMP_NOSUCHINSTANCE);
}

// Answers from the stored row only; no drive is queried here. The row's values are those of the
// last pass that updated it.
int xrtSePcieDiskTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                               netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return handle_table_get<PcieDiskRow>(
      "xrtSePcieDiskTable", reqinfo, requests, [](const PcieDiskRow* row, unsigned col, ColumnAnswer& a) {
        const PcieDiskRow& e = *row;
        switch (col) {
          // A disk with no known PCI function serves 0 in columns 1 to 3, while its index reads
          // 65535.255.255.n. These columns therefore cannot be used to rebuild the index.
          case 1: a.Int(e.bus); return true;
          case 2: a.Int(e.device); return true;
          case 3: a.Int(e.function); return true;
          case 4: a.Bytes(e.model, e.modelLen); return true;
          case 5: a.Bytes(e.firmware, e.firmwareLen); return true;
          case 6: a.Bytes(e.serial, e.serialLen); return true;
          // Whole units of 1048576 bytes, rounded down: 195312500 sectors of 4096 bytes give
          // 762939.
          case 7: a.U32(e.sizeMb); return true;
          case 8: a.Int(e.condition); return true;
          case 9: a.Int(e.temperature); return true;
          case 10: a.Int(e.threshold); return true;
          case 11: a.Bytes(e.location, e.locationLen); return true;
          case 12: a.Bytes(e.adapter, e.adapterLen); return true;
          case 13: a.Int(e.wear); return true;
          case 14: a.Counter(e.powerOnHours); return true;
          case 15: a.U32(e.percentUsed); return true;
          default: return false;
        }
      }, SNMP_NOSUCHINSTANCE);
}

// The row wraps one boot module record, and the cases pick the encoding that fits each field:
// integers, bounded text, or byte strings with one byte per card.
int xrtSeUSBPortTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                              netsnmp_request_info* requests) {
  return handle_table_get<UsbPortRow>(
      "xrtSeUSBPortTable", reqinfo, requests, [](const UsbPortRow* row, unsigned col, ColumnAnswer& a) {
        const BrennockRecord& e = row->rec;
        // Card values are binary and need their own length. Four read errors on card 1 and none on
        // card 0 answer 00 04, which NUL-ended text would cut to nothing.
        auto bytes = [&](const CardBytes& b) { a.Bytes(b.b, b.len); };
        switch (col) {
          case 1: a.Int(e.index); return true;
          case 2: a.Int(e.col2); return true;
          // Answered with empty text, so the column still appears in a walk, unlike one that falls
          // to the default case.
          case 3: a.Text(""); return true;
          case 4: a.Int(e.col4); return true;
          // The field size bounds the search for the NUL, so a path that fills the whole field is
          // sent in full and nothing beyond it is read.
          case 5: SetField(a, e.devPath, sizeof e.devPath); return true;
          case 6: a.Int(e.size); return true;
          case 7: SetField(a, e.vendor, sizeof e.vendor); return true;
          case 8: SetField(a, e.product, sizeof e.product); return true;
          case 9: SetField(a, e.firmware, sizeof e.firmware); return true;
          case 10: SetField(a, e.serial, sizeof e.serial); return true;
          case 11: SetField(a, e.partNumber, sizeof e.partNumber); return true;
          case 12: a.Int(e.cards); return true;
          case 13: bytes(e.readErrors); return true;
          case 14: bytes(e.writeErrors); return true;
          case 15: bytes(e.readLimits); return true;
          case 16: bytes(e.writeLimits); return true;
          case 17: a.Int(e.condition); return true;
          case 18: a.Int(e.col18); return true;
          case 19: a.Int(e.failedCard); return true;
          case 20: a.Int(e.errorCard); return true;
          case 21: a.Int(e.redundancy); return true;
          case 22: bytes(e.present); return true;
          default: return false;
        }
      }, SNMP_NOSUCHINSTANCE);
}

// The loads give 0: a table whose host listing failed stays valid with the
// rows it holds.
const TableCache kSlotCache{"xrtSePciSlotTable", LoadAnswerZero<pcislot_container_load>, FreeRow<PciSlotRow>};
// These descriptors are template arguments of table_cache_load and table_cache_free below and so
// must be objects with static storage. The type given to FreeRow has to be the row type the load
// creates.
const TableCache kFuncCache{"xrtSePciFunctTable", LoadAnswerZero<pcifunc_load>, FreeRow<PciFuncRow>};
const TableCache kDiskCache{"xrtSePcieDiskTable", LoadAnswerZero<netsnmp_arch_pcie_disk_container_load>,
                            FreeRow<PcieDiskRow>};
const TableCache kUsbCache{"xrtSeUSBPortTable", LoadAnswerZero<netsnmp_arch_usbport_container_load>,
                           FreeRow<UsbPortRow>};

// A container's debug name after registration.
void Rename(netsnmp_container* c, const char* name) {
  // Registration can give no container, and then there is nothing to rename.
  if (!c) return;
  // The old name is released with free(), so the new one must be a heap copy too; a string literal
  // here would break the next release.
  SNMP_FREE(c->container_name);
  c->container_name = strdup(name);
}

// The rows carry as many INTEGER index sub-identifiers as are registered, so
// that a GET of every walked instance finds its row.
std::vector<u_char> Integers(size_t n) { return std::vector<u_char>(n, ASN_INTEGER); }

// The five index parts are segment group, bus, device, function and slot number: 0.193.0.0.12 is
// the device at 0000:c1:00.0 in slot 12. The slot number tells apart empty slots, which have no
// PCI address of their own.
void initialize_table_xrtSePciSlotTable() {
  Rename(register_cached_table({kSlotCache.name, kSlotOid, OID_LENGTH(kSlotOid), 1, 13, 1200, kCacheNoInvalidateOnSet,
                                xrtSePciSlotTable_handler, table_cache_load<kSlotCache>, table_cache_free<kSlotCache>,
                                Integers(5)}),
         "PciSlotTable container");
}

void initialize_table_xrtSePciFunctTable() {
  Rename(register_cached_table({kFuncCache.name, kFuncOid, OID_LENGTH(kFuncOid), 1, 10, 1200, kCacheNoInvalidateOnSet,
                                xrtSePciFunctTable_handler, table_cache_load<kFuncCache>,
                                table_cache_free<kFuncCache>, Integers(4)}),
         "PciFuncTable container");
}

// Also four index parts. A disk whose adapter has no known PCI address is keyed by the adapter's
// number instead, vmhba9 as 65535.255.255.9, so that several such disks keep separate rows.
void initialize_table_xrtSePcieDiskTable() {
  Rename(register_cached_table({kDiskCache.name, kDiskOid, OID_LENGTH(kDiskOid), 1, 15, 120, kCachePersistentRows,
                                xrtSePcieDiskTable_handler, table_cache_load<kDiskCache>,
                                table_cache_free<kDiskCache>, Integers(4)}),
         "PcieDiskTable container");
}

// One index part is enough: the boot module's row is instance 1, as in ...15.1.1.17.1.
void initialize_table_xrtSeUSBPortTable() {
  Rename(register_cached_table({kUsbCache.name, kUsbOid, OID_LENGTH(kUsbOid), 1, 22, 60, kCacheNoInvalidateOnSet,
                                xrtSeUSBPortTable_handler, table_cache_load<kUsbCache>, table_cache_free<kUsbCache>,
                                Integers(1)}),
         "USBPortTable container");
}

// The condition is asked from the disk module at each request instead of being read from a table
// row. One failed disk, condition 3, makes the whole answer 3.
int xrtSePcieDisk_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reginfo,
                          netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  auto answer = [](oid which, ColumnAnswer& a) {
    if (which != 2) return false;
    a.Int(pcie_disk_overall_condition());
    return true;
  };
  return modscalars::HandleScalarGroup(reginfo, reqinfo, requests, "xrtSePciDisk_handler", "xrtSePcieDisk_handler",
                                       answer);
}

// The range 2 to 2 registers a single scalar and must agree with the one sub-identifier that the
// handler's lambda accepts.
void init_xrtSePcieDisk() {
  modscalars::RegisterScalarGroup("xrtSePcieDisk", xrtSePcieDisk_handler, kDiskScalarOid, OID_LENGTH(kDiskScalarOid),
                                  2, 2);
}

// The disk module is reset before the table and the scalar are registered, since both answer from
// its state.
void init_xrtSePcieDiskTable() {
  pcie_disk_reset();
  initialize_table_xrtSePcieDiskTable();
  init_xrtSePcieDisk();
}

}  // namespace

// The trap hold comes first, because a disk already in a bad state raises its trap during start-up
// and that trap must follow coldStart. The PCI data is set up before the tables that are built
// from it.
void init_xrtStdPciTable() {
  se_trap_hold_for_startup();
  pci_vmware_init();
  initialize_table_xrtSePciSlotTable();
  initialize_table_xrtSePciFunctTable();
  init_xrtSePcieDiskTable();
}

// Counterpart of the pci_vmware_init() call in init_xrtStdPciTable().
void deinit_xrtStdPciTable() { pci_vmware_deinit(); }

// Takes the trap hold itself, so it does not depend on the PCI init having run. The boot module's
// log can hold events to report as soon as discovery reads it.
void init_xrtSeUSBPortTable() {
  se_trap_hold_for_startup();
  initialize_table_xrtSeUSBPortTable();
}
