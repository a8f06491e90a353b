/*
 * Collects the NVMe disks of an ESXi host into the caller's records through the VMkernel
 * management interface. get_nvme_disks drives the work: it fetches the adapter list, writes the
 * adapter names reported by localcli into the shared PCI snapshot, and looks each adapter up there
 * by name. Online adapters are then opened, asked for identity, health log and temperature
 * threshold, and closed. The names must be in the snapshot before the lookup, or a disk gets a
 * placeholder address.
 */
#include "nvme_vmware.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "listing.h"
#include "pci_vmware.h"
#include "separse.h"
#include "smbiosrecords.h"
#include "tablereg.h"
#include "vmkmgmt.h"
#include "wqslog.h"

// Owned by the caller from Nvme_Open until Nvme_Close; mgmt is an open management session for that
// whole time.
struct NvmeHandle {
  char name[33];
  VmkMgmtHandle mgmt;
};

namespace {

constexpr uint32_t kSignatureVersion = 0x01000000;
constexpr uint64_t kListCallback = 16, kPassthruCallback = 17;
constexpr uint32_t kAdminPassthru = 1;

// The signature keeps the callbacks pointer instead of a copy, so the array has to outlive it;
// both tables below are static for that reason.
VmkMgmtApiSignature Signature(const char* name, const VmkMgmtCallbackInfo* callbacks, uint32_t n) {
  VmkMgmtApiSignature s{};
  s.version = kSignatureVersion;
  std::snprintf(s.name, sizeof s.name, "%.*s", int(sizeof s.name - 1), name);  // the field keeps its NUL
  std::snprintf(s.vendor, sizeof s.vendor, "%s", "VMware");
  s.numCallbacks = n;
  s.callbacks = callbacks;
  return s;
}

// Each entry gives the callback number, its parameter count and the parameter sizes in bytes. They
// describe the pointers passed at the invoke: a 4-byte count with the entry array here, a 4-byte
// code with the passthrough record below. A change in those layouts has to be repeated here.
const VmkMgmtCallbackInfo kGlobalCallbacks[] = {{kListCallback, 2, {4, 5120, 0, 0}}};
const VmkMgmtCallbackInfo kAdapterCallbacks[] = {{kListCallback, 2, {4, 208, 0, 0}},
                                                 {kPassthruCallback, 2, {4, 120, 0, 0}}};

// Writes the lowest byte first whatever the host's byte order: 0x007F0002 becomes 02 00 7F 00.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Fills the NVMe submission entry by byte offset: the namespace is dword 1 (byte 4) and cdw10 is
// dword 10 (byte 40). The record holds only the address of data, so the buffer must stay alive
// until the command has been invoked. The timeout is in microseconds, here 2 s.
NvmePassthruRecord Command(uint8_t opcode, uint32_t nsid, uint32_t cdw10, void* data, uint32_t length) {
  NvmePassthruRecord r{};
  r.command[0] = opcode;
  PutLe32(r.command + 4, nsid);
  PutLe32(r.command + 40, cdw10);
  r.direction = 1;
  r.dataLength = length;
  r.timeoutUs = 2000000;
  r.dataAddress = uint64_t(reinterpret_cast<uintptr_t>(data));
  return r;
}

// Takes either sign, so -5 and 5 give the same text.
const char* ErrorText(int rc) { return std::strerror(rc < 0 ? -rc : rc); }

// Name and address lines of the storage adapter list.
int build_hba_address_table(HbaAddressEntry* table) {
  std::string adapters;
  if (!listing::Run({"/sbin/localcli", "storage", "core", "adapter", "list"}, &adapters)) {
    debug_message("pcie_disk: %s, FAILED to read hba info!\n", "build_hba_address_table");
    return -1;
  }
  return ParseAdapterList(adapters, table, kMaxNvmeAdapters);
}

// Changes the shared snapshot in place, which is how get_nvme_pci_info can later search by adapter
// name. All four address parts must agree, and the first matching device takes the name.
void update_pciaddress_table(const HbaAddressEntry* table, int count) {
  int n = 0;
  PciDeviceInfo* devs = pci_vmware_devices(&n);
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < n; ++k) {
      PciDeviceInfo& d = devs[k];
      if (uint32_t(d.segment) != table[i].segment || uint32_t(d.bus) != table[i].bus ||
          uint32_t(d.device) != table[i].device || uint32_t(d.function) != table[i].function)
        continue;
      CopyText(d.vmkernelName, sizeof d.vmkernelName, table[i].hbaName);
      debug_message("pcie_disk: %s hit pcidevname:%s, hbaname:%s slot:%s\n", "update_pciaddress_table", d.vmkernelName,
                    table[i].hbaName, d.slotDescription);
      break;
    }
}

struct PciInfo {
  int segment = 0, bus = 0, device = 0, function = 0, bay = 0, subVendor = 0, vendor = 0, deviceId = 0;
  bool found = false;
};

PciInfo get_nvme_pci_info(const char* adapter) {
  PciInfo p;
  int n = 0;
  PciDeviceInfo* devs = pci_vmware_devices(&n);
  // Runs from the end, so if two devices carry the same name the later one wins.
  for (int k = n - 1; k >= 0; --k) {
    const PciDeviceInfo& d = devs[k];
    if (std::strcmp(d.vmkernelName, adapter) != 0) continue;
    debug_message("pcie_disk: %s found matching nvme device %s\n", "get_nvme_pci_info", adapter);
    p.found = true;
    p.segment = d.segment, p.bus = d.bus, p.device = d.device, p.function = d.function;
    p.subVendor = d.subsystemVendorId, p.vendor = d.vendorId, p.deviceId = d.deviceId;
    int raw = 0, x = 0, y = 0;
    bool got = false;
    // The number after "bdf", or else after the first colon, is one above the bay: "bdf 3:0.0"
    // gives raw 3 and bay 2. The colon form is tried only when "bdf" is absent. A raw value of 0
    // or below, or no match, leaves bay at 0.
    if (const char* b = std::strstr(d.slotDescription, "bdf")) got = std::sscanf(b, "bdf %d:%d.%d", &raw, &x, &y) >= 1;
    else if (const char* c = std::strchr(d.slotDescription, ':')) got = std::sscanf(c, ":%d.%d", &raw, &x) >= 1;
    if (got) debug_message("pcie_disk:get_nvme_pci_info() - raw baynum is [%d].", raw);
    if (got && raw > 0) p.bay = raw - 1;
    break;
  }
  return p;
}

// The lookup always asks for function 0; the function argument appears only in the messages. The
// returned string is owned here and freed after the copy.
bool get_nvme_uefi_loc(int segment, int bus, int device, int function, char* out, size_t size) {
  char* loc = SmbGetPciLocation(segment, bus, device, 0);
  if (!loc) {
    debug_message("pcie_disk: %s: NVMe drive segment:%x bus:%x device:%x func:%x Location from smbios is NULL.\n",
                  "get_nvme_uefi_loc", segment, bus, device, function);
    return false;
  }
  debug_message("pcie_disk: %s segment: %x bus:%x device:%x func:%x Location from smbios is [%s].\n",
                "get_nvme_uefi_loc", segment, bus, device, function, loc);
  std::snprintf(out, size, "%.127s", loc);
  std::free(loc);
  return true;
}

// The row key of an adapter whose PCI function is not known: segment 0xFFFF,
// bus and device 0xFF, and the adapter's number, so that such disks never
// share a row.
void UnknownAddress(NvmeDiskRecord* d, int position) {
  int number = -1;
  // "vmhba3" gives 3. A name without a usable number gives 256 plus the list position, so position
  // 2 becomes 258, apart from low adapter numbers.
  if (std::sscanf(d->adapter, "vmhba%d", &number) != 1 || number < 0) number = 256 + position;
  d->segment = 0xFFFF, d->bus = 0xFF, d->device = 0xFF, d->function = number;
}

}  // namespace

// All three ids must match. The zeroed ids of an adapter that was not found never do, so such an
// adapter stays in the list.
bool is_excluded_nvme_controller(int subsystemVendorId, int vendorId, int deviceId) {
  return subsystemVendorId == 0x1590 && vendorId == 0x1B4B && deviceId == 0x2241;
}

int Nvme_GetAdapterList(NvmeAdapterList* list) {
  std::memset(list, 0, sizeof *list);
  VmkMgmtApiSignature sig = Signature("nvmeMgmt", kGlobalCallbacks, 1);
  VmkMgmtHandle h = nullptr;
  int rc = vmk_MgmtUserInit(&sig, 0, &h);
  if (rc != 0) return rc;
  rc = vmk_MgmtUserCallbackInvokeInt(h, 0, kListCallback, &list->count, list->entries);
  // The session is closed even when the call failed, and the call's own error takes precedence
  // over the one from closing.
  int rc2 = vmk_MgmtUserDestroy(h);
  // Later loops index entries up to count, so it must not exceed the array.
  if (list->count > kMaxNvmeAdapters) list->count = kMaxNvmeAdapters;
  return rc != 0 ? rc : rc2;
}

// Finds the adapter's entry by name, because its signature string is needed to open the session.
// Null means an unknown name, no memory or a refused session; nothing is left allocated then.
NvmeHandle* Nvme_Open(const NvmeAdapterList* list, const char* name) {
  const NvmeAdapterEntry* e = nullptr;
  for (uint32_t i = 0; i < list->count && !e; ++i)
    if (strncmp(list->entries[i].name, name, sizeof list->entries[i].name) == 0) e = &list->entries[i];
  if (!e) return nullptr;
  auto* h = new (std::nothrow) NvmeHandle{};
  if (!h) return nullptr;
  std::snprintf(h->name, sizeof h->name, "%.32s", name);
  char signame[33];
  std::snprintf(signame, sizeof signame, "%.32s", e->signature);
  VmkMgmtApiSignature sig = Signature(signame, kAdapterCallbacks, 2);
  if (vmk_MgmtUserInit(&sig, 0, &h->mgmt) != 0) {
    delete h;
    return nullptr;
  }
  return h;
}

void Nvme_Close(NvmeHandle* handle) {
  if (!handle) return;
  vmk_MgmtUserDestroy(handle->mgmt);
  delete handle;
}

// The record is both input and output: the status and completion bytes are read from it after the
// call.
int Nvme_Ioctl(NvmeHandle* handle, uint32_t code, NvmePassthruRecord* record) {
  return vmk_MgmtUserCallbackInvokeInt(handle->mgmt, 0, kPassthruCallback, &code, record);
}

int Nvme_AdminPassthru(NvmeHandle* handle, NvmePassthruRecord* record) {
  int rc = Nvme_Ioctl(handle, kAdminPassthru, record);
  // Zero requires both the call and the command to have succeeded; a nonzero result may come from
  // either.
  return rc != 0 ? rc : int(record->commandStatus);
}

// A namespace of -1 selects the controller page (cdw10 of 1, namespace 0); other values select
// that namespace's page. The buffer must hold 4096 bytes.
int Nvme_Identify(NvmeHandle* handle, int ns, uint8_t* buffer) {
  bool controller = ns == -1;
  NvmePassthruRecord r = Command(0x06, controller ? 0 : uint32_t(ns), controller ? 1 : 0, buffer, 4096);
  r.namespaceSelector = 0xFF;
  return Nvme_AdminPassthru(handle, &r);
}

int get_nvme_device_info(NvmeHandle* handle, NvmeDiskRecord* disk) {
  debug_message("pcie_disk:  wqshelper: get_nvme_device_info() - call Nvme_Identify() for Controller Info...\n");
  uint8_t page[4096] = {};
  int rc = Nvme_Identify(handle, -1, page);
  if (rc != 0) {
    debug_message("pcie_disk: Failed to get controller info, %s.\n", ErrorText(rc));
    return rc;
  }
  debug_message("pcie_disk:  Successful getting controller info!\n");
  NvmeIdentity id = ParseIdentifyController(page, sizeof page);
  CopyText(disk->serial, sizeof disk->serial, id.serial);
  CopyText(disk->model, sizeof disk->model, id.model);
  CopyText(disk->firmware, sizeof disk->firmware, id.firmware);
  debug_message("pcie_disk: %s: SERIALNUM is [%s], MODEL is [%s], FWREV is [%s]\n", "get_nvme_device_info",
                disk->serial, disk->model, disk->firmware);
  // The page is reused, so it is cleared to keep controller data out of the namespace parse. If
  // the second identify fails, the serial, model and firmware already stored remain.
  std::memset(page, 0, sizeof page);
  rc = Nvme_Identify(handle, 1, page);
  if (rc != 0) {
    debug_message("pcie_disk: Failed to get identify data for namespace %d, %s.", 1, ErrorText(rc));
    return rc;
  }
  debug_message("pcie_disk: Successful get identify data for namespace %d!\n", 1);
  disk->sizeMb = ParseNamespaceSizeMb(page, sizeof page);
  return rc;
}

int get_nvme_device_log(NvmeHandle* handle, NvmeDiskRecord* disk) {
  debug_message("pcie_disk: wqshelper: get_nvme_device_log() - call Nvme_AdminPassthru() for GET_LOG_PAGE...\n");
  uint8_t page[512] = {};
  // The low byte of cdw10, 2, picks the SMART/health page. The upper half, 0x7F, is a zero-based
  // dword count: 128 dwords of 4 bytes fill the 512-byte page. Namespace 0xFFFFFFFF asks for the
  // whole controller.
  NvmePassthruRecord r = Command(0x02, 0xFFFFFFFF, 0x007F0002, page, sizeof page);
  int rc = Nvme_AdminPassthru(handle, &r);
  if (rc != 0) {
    debug_message("pcie_disk: Failed to get log info, [0x%x]  [%s].\n", unsigned(rc), ErrorText(rc));
  } else {
    debug_message("pcie_disk: Successful get log info!\n");
    NvmeHealth h = ParseHealthLog(page, sizeof page);
    disk->temperature = h.temperature;
    disk->percentUsed = h.percentUsed;
    disk->powerOnHours = h.powerOnHours;
    if (h.criticalWarning) disk->condition = 3;
  }
  disk->wear = NvmeWearStatus(disk->percentUsed);
  return rc;
}

int get_nvme_device_temp_threshold(NvmeHandle* handle, NvmeDiskRecord* disk) {
  debug_message("pcie_disk:  get_nvme_device_temp_threshold() - call Nvme_AdminPassthru() for GET FEATURES...\n");
  // Feature 4 is the temperature threshold. It needs no data buffer, as the value comes back in
  // the first completion dword.
  NvmePassthruRecord r = Command(0x0A, 0, 4, nullptr, 0);
  int rc = Nvme_AdminPassthru(handle, &r);
  if (rc == 0) {
    debug_message("pcie_disk:  Successful get feature info, Temperature Threshold!\n");
    uint32_t dw0 = uint32_t(r.completion[0]) | uint32_t(r.completion[1]) << 8;
    // The drive reports kelvin: bytes 57 01 make 0x0157, or 343, which is stored as 70 degrees
    // Celsius.
    disk->threshold = int64_t(dw0 & 0xFFFF) - 273;
    disk->thresholdKnown = true;
  } else {
    debug_message("pcie_disk:  Failed to get feature info, Temperature Threshold.\n");
  }
  return rc;
}

// The list must have room for kMaxNvmeDisks records, since all of them are cleared. Returns the
// number of records filled, or -1 on failure, in which case overall is not written.
int get_nvme_disks(NvmeDiskRecord* list, int* overall) {
  debug_message("pcie_disk:  get_nvme_disks() - call Nvme_GetAdapterList()...\n");
  auto* adapters = new (std::nothrow) NvmeAdapterList;
  if (!adapters || Nvme_GetAdapterList(adapters) != 0) {
    debug_message("pcie_disk:  get_nvme_disks(): FAILED to initialize NVMe.\n");
    delete adapters;
    return -1;
  }
  std::memset(list, 0, sizeof(NvmeDiskRecord) * kMaxNvmeDisks);
  int count = int(adapters->count) > kMaxNvmeDisks ? kMaxNvmeDisks : int(adapters->count);
  debug_message("pcie_disk: %s: Found [%d] NVMe disks.\n", "get_nvme_disks", count);
  auto* hba = new (std::nothrow) HbaAddressEntry[kMaxNvmeAdapters];
  if (!hba) {
    debug_message("pcie_disk:  %s FAILED to malloc for hbaname_pciaddress_tbl\n", "get_nvme_disks");
    delete adapters;
    return -1;
  }
  int lines = build_hba_address_table(hba);
  // A failed adapter listing does not end the scan: it counts as zero lines and no names are
  // added.
  update_pciaddress_table(hba, lines > 0 ? lines : 0);
  debug_message("pcie_disk: %s starting looping...\n", "get_nvme_disks");
  // The overall condition starts at 2 and can only rise; offline disks, with condition 0, do not
  // lower it.
  int candidate = 2, filled = 0;
  int listed = int(adapters->count);
  for (int i = 0; i < listed && filled < kMaxNvmeDisks; ++i) {
    const NvmeAdapterEntry& e = adapters->entries[i];
    char name[33];
    std::snprintf(name, sizeof name, "%.32s", e.name);
    PciInfo p = get_nvme_pci_info(name);
    // Excluded controllers take no slot in the list, so filled can lag behind i.
    if (is_excluded_nvme_controller(p.subVendor, p.vendor, p.deviceId)) {
      --count;
      continue;
    }
    NvmeDiskRecord& d = list[filled++];
    CopyText(d.adapter, sizeof d.adapter, name);
    d.addressKnown = p.found;
    if (p.found) d.segment = p.segment, d.bus = p.bus, d.device = p.device, d.function = p.function;
    else UnknownAddress(&d, i);
    // The address is set before this check, so an offline disk still has its row key.
    if (e.status != 1) {
      d.condition = 0;
      DEBUGMSGTL(("pcie_disk", "[%s] is currently offline.  Skip.\n", name));
      continue;
    }
    d.condition = 2;
    debug_message("pcie_disk: %s get_nvme_disks() - call Nvme_Open()...\n", name);
    NvmeHandle* h = Nvme_Open(adapters, name);
    if (!h) {
      debug_message("pcie_disk:  Invalid argument: vmhba not found or vmhba not an NVM Express controller (adapter "
                    "index %d).\n", i);
      continue;
    }
    debug_message("pcie_disk: %s Get Info for NVMe disk [%d]...\n", name, i + 1);
    // Each query fills its own fields, so one that fails leaves the others' results in place. All
    // must run before the condition is settled below.
    get_nvme_device_info(h, &d);
    get_nvme_device_log(h, &d);
    get_nvme_device_temp_threshold(h, &d);
    // An unknown threshold (a failed read) is no over-temperature.
    if ((d.thresholdKnown && d.temperature > d.threshold) || d.wear == 6) d.condition = 3;
    if (d.condition > candidate) candidate = int(d.condition);
    Nvme_Close(h);
    // Without a found PCI function the address is only a placeholder, so SMBIOS is not asked.
    if (!p.found || !get_nvme_uefi_loc(d.segment, d.bus, d.device, d.function, d.location, sizeof d.location))
      std::snprintf(d.location, sizeof d.location, "Bay %de", p.bay);
    debug_message("pcie_disk: %s: SERIALNUM is [%s], MODEL is [%s], FWREV is [%s] loc is [%s]\n", "get_nvme_disks",
                  d.serial, d.model, d.firmware, d.location);
  }
  delete[] hba;
  delete adapters;
  if (count <= 0) debug_message("pcie_disk: %s: Final NVMe disk count is [%d].\n", "get_nvme_disks", 0);
  *overall = candidate;
  // The result is the number of filled records; count serves only the messages.
  return filled;
}
