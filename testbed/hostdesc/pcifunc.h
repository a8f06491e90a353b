// Test bed: the PCI functions of the emulated host as the description states
// them ("pci.functions" and the controller's own "kep.pci"), shared by the
// areas that derive from them (the PCI listing, SMBIOS slots and correlation
// records, disk nodes).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hostdesc.h"

namespace testbed {

struct PciFunction {
  int segment = 0, bus = 0, device = 0, function = 0;
  int vendorId = 0, deviceId = 0, subVendorId = 0, subDeviceId = 0;
  int classCode = 0;  // base class << 8 | sub-class
  int progIf = 0, revision = 0, irq = 255;
  int physicalSlot = 255;  // 255: none
  std::string vendorName, deviceName, className, vmkernelName, module, slotDescription;
  const rapidjson::Value* json = nullptr;  // the description's object, for area-specific members

  std::string Address() const;  // "SSSS:BB:DD.F"
  int DevFn() const { return (device << 3 | function) & 0xFF; }
};

// A number given as a JSON integer or as a text ("0x1f", "31").
int64_t DescNum(const rapidjson::Value& obj, const char* key, int64_t def = 0);
// "SSSS:BB:DD.F"; false for anything else.
bool ParsePciAddress(const std::string& text, int* segment, int* bus, int* device, int* function);

// Every function of the description in address order; throws on a malformed
// address or id list.
std::vector<PciFunction> DescPciFunctions(const HostDesc& desc);

}  // namespace testbed

namespace testbed {
// "hardware pci list" as the host prints it; ESXi 7 adds the VMkernel name line.
std::string PciListing(const std::vector<PciFunction>& functions, bool vmkernelNameLine);
}  // namespace testbed
