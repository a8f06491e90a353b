// The module's enterprise-specific traps (generic 6, enterprise
// 1.3.6.1.4.1.232). A trap raised during start-up (before the daemon's
// coldStart) or inside an agent pass (a table load answering a request) is
// held and sent from a one-shot alarm of the next agent pass, in order; a
// main-loop job sends its traps when its work is done. Each trap is followed
// by an agent pass that reads the master's answer.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <string>
#include <vector>

#include "trappass.h"

// From module init until the first agent pass: traps are held.
void se_trap_hold_for_startup();
// Takes the bindings; sends now or holds them (see above).
void se_trap_raise(int specificCode, netsnmp_variable_list* vars);
// A main-loop job: traps raised while the scope lives are sent when it ends,
// each followed by an agent pass.
class SeJobScope {
 public:
  SeJobScope();
  ~SeJobScope();
  SeJobScope(const SeJobScope&) = delete;
  SeJobScope& operator=(const SeJobScope&) = delete;
};
// Traps held and not yet sent.
size_t se_trap_pending();
// Tests: the codes of the held traps, which are dropped.
std::vector<int> se_trap_take_for_testing();

// The two bindings every trap begins with: sysName.0 (the node name) and
// 1.3.6.1.4.1.232.11.2.11.1.0 = (condition & 7) << 2.
netsnmp_variable_list* se_trap_head(long condition);
void se_trap_add_int(netsnmp_variable_list** vars, const oid* name, size_t len, long value);
void se_trap_add_text(netsnmp_variable_list** vars, const oid* name, size_t len, const void* text, size_t n);
