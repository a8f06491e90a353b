// The pci.ids reader on an arbitrary database: vendor, device and subsystem
// lookups with ids taken from the input's first bytes.
#include <cstddef>
#include <cstdint>

#include "pcidb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  auto id = [&](size_t at) { return int(data[at] | data[at + 1] << 8); };
  char vendor[128], product[128];
  const char* text = reinterpret_cast<const char*>(data + 8);
  pci_ids_lookup_text(text, size - 8, id(0), id(2), -1, -1, vendor, product);
  pci_ids_lookup_text(text, size - 8, id(0), id(2), id(4), id(6), vendor, product);
  return 0;
}
