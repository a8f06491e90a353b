// The host SNMP configuration reader.
#include <cstdint>
#include <string>
#include <vector>

#include "revtrap.h"

// Feeds arbitrary bytes to ParseSnmpXml and traps when it yields more than kMaxTrapTargets hosts
// or unequal numbers of hosts and communities.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> hosts, communities;
  proxy::ParseSnmpXml(std::string(reinterpret_cast<const char*>(data), size), &hosts, &communities);
  if (hosts.size() > proxy::kMaxTrapTargets || hosts.size() != communities.size()) __builtin_trap();
  return 0;
}
