// Fuzz target: the host SNMP configuration reader, the agent address reader
// and the BIOS date on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "entityparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = entity::ParseSnmpAgentConfig(text);
  if (c.engineId.size() > entity::kTokenMax || (!c.xml && (c.enabled || c.communityFound))) __builtin_trap();
  auto a = entity::ParseAgentAddress(text);
  if (a.address.size() > entity::kTokenMax || (!a.found && !a.address.empty())) __builtin_trap();
  entity::BiosDateToDateAndTime(text.substr(0, 64));
  return 0;
}
