// PCI device database: the host's PCI functions from the host's listing,
// named from the PCI ID databases (pci.ids format), with slot numbers and
// types from SMBIOS and the maker's NIC product and Fibre Channel model
// tables. Built once at start-up.
#pragma once
#include <cstddef>
#include <cstdint>

struct PciDeviceInfo {
  int32_t segment, bus, device, function;
  int32_t classCode, subClassCode, progIf;
  int32_t deviceId, vendorId, revisionId;
  int32_t reserved;  // 0
  int32_t subsystemId, subsystemVendorId;
  char vendorName[128];
  char productName[128];
  char revisionText[32];  // "%02x" of the revision
  int32_t slot;           // physical slot, 0 when none
  int32_t slotType;       // SMBIOS slot type; 1 without a slot, 0 when no slot record matches
  int32_t irq;
  int32_t status;  // 0x0010
  uint32_t bar[6];
  uint32_t spare[12];
  char vmkernelName[128];
  char addressText[18];  // "0" + the listing's address
  char driverName[128];
  char slotDescription[128];
};

struct PciSlotEntry {
  int32_t segment, bus, devfn, slot;
};

// A row of the maker's NIC product table.
struct NicProductEntry {
  uint32_t vendorId, deviceId, subsystemVendorId, subsystemId;
  char brand[16];
  char optionPartNumber[32];
  char sparePartNumber[32];
  char text4[32], text5[32], text6[32];  // unused columns
  uint32_t nameLength;
  char productName[128];
};

// A row of the maker's Fibre Channel model table.
struct FcaModelEntry {
  uint64_t key;  // subsystem id << 16 | subsystem vendor id
  uint32_t modelTextLength;
  char modelText[32];
  uint8_t modelCode;
  char productName[135];
};

// -1 when already initialised; else builds the list and returns 0 when the
// SMBIOS slot table has an entry, -1 when not.
int init_pci_library();
int deinit_pci_library();
// Class 0: every listed function; else those of that base class.
int get_pci_device_count(int classCode);
// Copies up to count records (all classes for class <= 0) into out; 0, or -1.
int getPciDeviceInfo(PciDeviceInfo* out, int count, int classCode);
int get_pci_slot_number(int segment, int bus, int device, int function, int* slot);
const NicProductEntry* find_nic_product(uint32_t vendorId, uint32_t deviceId, uint32_t subsystemVendorId,
                                        uint32_t subsystemId);
// The model code for the key; "Generic FCHBA Model" and 18 when no row has it.
uint8_t get_fca_cntlr_model(uint32_t key, char* name, uint32_t* converged);

// The catalogue tables ("/opt/wqsdv/data/nic_products.txt" and
// "fca_models.txt"); loaded by init_pci_library, or on first use.
int load_pci_catalogue();

// The listing parser on a captured listing (the same steps init_pci_library
// runs on the command's output); the records filled.
int parse_pci_listing(const char* text, bool vmkernelNameLine, PciDeviceInfo* out, int capacity);
// One lookup in a database given as text (the pci.ids reader's steps): 1 when
// vendor and device were found; names of up to 127 characters.
int pci_ids_lookup_text(const char* text, size_t length, int vendor, int device, int subVendor, int subDevice,
                        char* vendorName, char* productName);
// Counts the non-bridge functions of a listing.
int count_pci_listing(const char* text);
