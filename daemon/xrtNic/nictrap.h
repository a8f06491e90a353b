// The NIC link traps (18011 restored, 18012 lost): their ten bindings, built
// while the NIC data are held, and their sending after the data are released.
#pragma once
#include <functional>
#include <string>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

namespace xrtnic {

struct TrapFacts {
  int specific = 0;
  int index = 0;  // the NIC's table index (position + 1)
  int slot = -1, port = -1, bus = 0, devfn = 0;
  std::string hostName, systemId, productName, partNumber, ipv4, ipv6;
};

struct PendingTrap {
  int specific = 0;
  netsnmp_variable_list* vars = nullptr;
};

PendingTrap BuildTrap(const TrapFacts& f);
// Sends the trap on the agent's sessions (and so to the reverse proxy's
// copy); the caller frees the bindings.
void SendTrap(int specific, netsnmp_variable_list* vars);

// Tests: receive the traps instead of the agent (empty function: the agent).
void SetTrapSinkForTesting(std::function<void(int specific, const netsnmp_variable_list* vars)> sink);

}  // namespace xrtnic
