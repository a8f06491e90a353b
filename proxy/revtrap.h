// The reverse proxy's trap side: AgentX Notify-PDUs decoded into SNMP
// version-1 traps for the host's trap targets, the targets read from the
// host's SNMP configuration, and the host's agent address.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vb.h"

namespace proxy {

inline constexpr size_t kMaxTrapTargets = 3;
// The controller announces its reset with this trap.
inline constexpr char kKepResetTrapOid[] = "1.3.6.1.4.1.232.0.6061";

extern std::vector<std::string> trap_target_hosts;
extern std::vector<std::string> trap_target_communities;
extern bool host_snmp_enabled;

// One Notify-PDU as the decoder reads it.
struct DecodedNotify {
  std::string trapId;          // snmpTrapOID.0's value; empty without one
  uint32_t timestamp = 0;      // sysUpTime.0's value
  std::vector<Quorvel::Vb> vbs;
  int bindings = 0;            // bindings walked
  bool complete = true;        // false: a binding did not fit in the bytes or had an unknown type
};

// Decodes the bindings from offset 20, bounded by the bytes given and the
// header's payload length. Names and OID values are rendered whole.
DecodedNotify decode_notify(const uint8_t* pdu, size_t len);
// The dotted text of an AgentX object identifier (prefix rule of RFC 2741).
std::string agentx_oid_text(uint8_t prefix, const uint32_t* ids, size_t n);
const char* agentx_type_name(int type);

// 1 when the trap is the controller's reset trap, else 0 (also when host
// SNMP is off); the trap goes to every target first.
int send_trap_to_host(const uint8_t* pdu, size_t len);
int send_trap_to_targets(const std::string& trapId, uint32_t timestamp, const std::vector<Quorvel::Vb>& vbs);

// Reads "/etc/vmware/snmp.xml": 1 when enabled ("<enable>true"), with up to
// three targets from "<targets>host@port community;...</targets>".
int snmpEnabled();
// Parses the configuration text (snmpEnabled's reader).
int ParseSnmpXml(const std::string& text, std::vector<std::string>* hosts, std::vector<std::string>* communities);

// Fills the agent address of the traps from vmk0's IPv4 address.
void get_host_ipaddress();

}  // namespace proxy
