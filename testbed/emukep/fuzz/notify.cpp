// Fuzz target: the head of a host's Notify-PDU, as the proxy reads it for its log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emuproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t uptime = 0;
  std::string trap;
  testbed::EmuNotifyHead(std::vector<uint8_t>(data, data + size), uptime, trap);
  return 0;
}
