// Fuzz target: the module's command-output and driver-page parsers on
// arbitrary input: the storage adapter list, the storage device list, the USB
// device list and the NVMe identify, namespace and health pages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "separse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  HbaAddressEntry entries[64];
  ParseAdapterList(text, entries, 64);
  ParseStorageDeviceList(text);
  ParseUsbDevices(text);
  ParseIdentifyController(data, size);
  ParseNamespaceSizeMb(data, size);
  ParseHealthLog(data, size);
  return 0;
}
