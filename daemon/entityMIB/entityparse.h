// Parsers of what the entity MIB module reads from the host: the host SNMP
// agent's configuration as "localcli --formatter=xml system snmp get" prints
// it (one element a line), the agent address that the interface-management
// script prints, and the BIOS release date. Pure functions over one
// command's whole output.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace entity {

constexpr size_t kTokenMax = 127;

struct SnmpAgentConfig {
  bool xml = false;             // the first line names "xml"; nothing else is read otherwise
  bool communityFound = false;  // a first community is configured (its text is not kept)
  bool enabled = false;         // the line after the "enable" field's line holds "true"
  std::string engineId;         // the engine ID text ("" when none)
  bool usersExist = false;      // a "users" list with a first entry
};
SnmpAgentConfig ParseSnmpAgentConfig(std::string_view out);

struct AgentAddress {
  bool found = false;
  bool ipv6 = false;
  std::string address;  // without the quotes, 'u' prefixes and list punctuation
};
// The IPv4 address of the first "IPv4" line that holds "Address"; else, on
// the line after it, the first IPv6 entry that is not link-local.
AgentAddress ParseAgentAddress(std::string_view out);

// "MM/DD/YYYY" as the eight octets of a DateAndTime (time of day 0); a text
// of another form gives eight zero octets, the standard's unknown date.
std::array<uint8_t, 8> BiosDateToDateAndTime(std::string_view text);

}  // namespace entity
