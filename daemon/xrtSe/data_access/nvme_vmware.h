// NVMe disk discovery: the adapters the NVMe driver reports, where each sits
// on the PCI bus (the storage adapter list and the PCI snapshot), its bay and
// location, and what the drive reports through admin commands (identify,
// SMART / health log, temperature threshold).
#pragma once
#include <cstdint>

constexpr int kMaxNvmeAdapters = 64;
constexpr int kMaxNvmeDisks = 63;

#pragma pack(push, 1)
struct NvmeAdapterEntry {
  char name[32];
  char signature[32];
  uint64_t status;  // 1: online
  uint8_t unused[8];
};

struct NvmeAdapterList {
  uint32_t count;
  uint32_t reserved;
  NvmeAdapterEntry entries[kMaxNvmeAdapters];
};

struct NvmePassthruRecord {
  uint8_t command[64];     // submission queue entry
  uint8_t completion[16];  // completion queue entry (dword 0 at 0, status at 14)
  uint8_t namespaceSelector;
  uint8_t direction;  // 1: from the device
  uint8_t reserved[2];
  uint32_t commandStatus;
  uint32_t dataLength;
  uint32_t metadataLength;
  uint64_t timeoutUs;
  uint64_t dataAddress;
  uint64_t metadataAddress;
};
#pragma pack(pop)
static_assert(sizeof(NvmeAdapterEntry) == 80, "adapter entry");
static_assert(sizeof(NvmePassthruRecord) == 120, "pass-through record");

struct NvmeDiskRecord {
  int32_t segment, bus, device, function;
  bool addressKnown;  // the adapter's PCI function was found
  char adapter[256], model[256], serial[256], firmware[256], location[256];
  uint64_t sizeMb;
  int64_t temperature, threshold;
  bool thresholdKnown;
  int64_t condition;  // 0 adapter not online, 2 ok, 3 failed
  int64_t wear;
  uint64_t powerOnHours;
  int64_t percentUsed;
};

struct NvmeHandle;

// Builds the current list; -1 when the adapter list could not be read (the
// caller keeps its previous list), else the disk count. *overall receives
// the largest condition of the online disks, 2 when there is none.
int get_nvme_disks(NvmeDiskRecord* list, int* overall);

int Nvme_GetAdapterList(NvmeAdapterList* list);
NvmeHandle* Nvme_Open(const NvmeAdapterList* list, const char* name);
void Nvme_Close(NvmeHandle* handle);
int Nvme_Ioctl(NvmeHandle* handle, uint32_t code, NvmePassthruRecord* record);
int Nvme_AdminPassthru(NvmeHandle* handle, NvmePassthruRecord* record);
int Nvme_Identify(NvmeHandle* handle, int ns, uint8_t* buffer4096);

int get_nvme_device_info(NvmeHandle* handle, NvmeDiskRecord* disk);
int get_nvme_device_log(NvmeHandle* handle, NvmeDiskRecord* disk);
int get_nvme_device_temp_threshold(NvmeHandle* handle, NvmeDiskRecord* disk);
bool is_excluded_nvme_controller(int subsystemVendorId, int vendorId, int deviceId);
