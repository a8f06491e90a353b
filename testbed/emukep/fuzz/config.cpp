// Fuzz target: the emulated controller's configuration parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emukep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testbed::EmuKepConfig c;
  std::string error;
  testbed::ParseEmuKepConfig(std::string(reinterpret_cast<const char*>(data), size), &c, &error);
  return 0;
}
