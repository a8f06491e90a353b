// Fuzz target: the boot module's event log reader on an arbitrary log LUN
// image: a first scan (with and without a stamp file), then a later scan of
// the image with its first half blanked, and the event split.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "separse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) size = 65536;
  SplitBootLogEvents(data, size);
  BootLogState state;
  BrennockRecord rec;
  InitBrennockRecord(&rec, BootModuleFound{});
  ScanBootLog(state, rec, data, size, std::nullopt);
  std::vector<uint8_t> later(data, data + size);
  for (size_t i = 0; i < later.size() / 2; ++i) later[i] = 0;
  ScanBootLog(state, rec, later.data(), later.size(), std::nullopt);

  BootLogState restarted;
  std::string stamp(reinterpret_cast<const char*>(data), size < 20 ? size : 20);
  ScanBootLog(restarted, rec, data, size, stamp);
  return 0;
}
