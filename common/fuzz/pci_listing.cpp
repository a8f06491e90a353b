// The PCI listing parser on arbitrary command output, both layouts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pcidb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int n = count_pci_listing(text.c_str());
  std::vector<PciDeviceInfo> out(size_t(n > 0 && n < 64 ? n : 1));
  parse_pci_listing(text.c_str(), true, out.data(), int(out.size()));
  parse_pci_listing(text.c_str(), false, out.data(), int(out.size()));
  return 0;
}
