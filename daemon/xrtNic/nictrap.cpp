/*
 * Turns the facts of one NIC link change into an SNMP binding list and sends it as an
 * enterprise-specific trap. BuildTrap copies the facts into a list that no longer depends on them,
 * so building and sending can happen at different times. SendTrap gives that list to the test sink
 * if one is set, otherwise to the agent, and does not free it on either path.
 */
#include "nictrap.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "wqslog.h"

namespace xrtnic {

namespace {

std::function<void(int, const netsnmp_variable_list*)> g_sink;

// net-snmp appends at the tail and copies both name and value, so callers may pass locals and the
// order of calls is the order on the wire.
void Add(netsnmp_variable_list** vars, std::vector<oid> name, u_char type, const void* value, size_t len) {
  snmp_varlist_add_variable(vars, name.data(), name.size(), type, value, len);
}
void AddInt(netsnmp_variable_list** vars, std::vector<oid> name, long v) {
  Add(vars, std::move(name), ASN_INTEGER, &v, sizeof v);
}
void AddText(netsnmp_variable_list** vars, std::vector<oid> name, const std::string& s) {
  Add(vars, std::move(name), ASN_OCTET_STR, s.data(), s.size());
}

}  // namespace

PendingTrap BuildTrap(const TrapFacts& f) {
  PendingTrap t;
  t.specific = f.specific;
  // 18011 gives the values 8 and 2 below; any other specific gives 16 and 4.
  bool restored = f.specific == 18011;
  oid n = oid(f.index);
  netsnmp_variable_list* v = nullptr;
  AddText(&v, {1, 3, 6, 1, 2, 1, 1, 5, 0}, f.hostName);
  AddInt(&v, {1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1, 0}, restored ? 8 : 16);
  // The binding order matters: the sink in nicdata_test.cpp reads the NIC index from the end of
  // the third binding's name.
  AddInt(&v, {1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 5, n}, f.slot);
  AddInt(&v, {1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 10, n}, f.port);
  AddText(&v, {1, 3, 6, 1, 4, 1, 232, 2, 2, 4, 17, 0}, f.systemId);
  AddInt(&v, {1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 14, n}, restored ? 2 : 4);
  // The instance is bus and devfn, not the NIC index: bus 2 with devfn 0 ends the name in .2.0.
  // The masks keep each part within one byte.
  AddText(&v, {1, 3, 6, 1, 4, 1, 232, 1, 2, 13, 1, 1, 5, oid(f.bus & 0xFF), oid(f.devfn & 0xFF)}, f.productName);
  AddText(&v, {1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 32, n}, f.partNumber);
  // An address text that is not dotted IPv4 is sent as 0.0.0.0.
  uint8_t a[4] = {0, 0, 0, 0};
  struct in_addr in;
  if (f.ipv4.size() <= 15 && inet_pton(AF_INET, f.ipv4.c_str(), &in) == 1) std::memcpy(a, &in, 4);
  Add(&v, {1, 3, 6, 1, 2, 1, 4, 20, 1, 1, a[0], a[1], a[2], a[3]}, ASN_IPADDRESS, a, 4);
  AddText(&v, {1, 3, 6, 1, 4, 1, 232, 18, 2, 2, 1, 1, 20, n}, f.ipv6);
  t.vars = v;
  return t;
}

void SendTrap(int specific, netsnmp_variable_list* vars) {
  if (!vars) return;
  if (g_sink) {
    g_sink(specific, vars);
    return;
  }
  // With this enterprise, specific 18012 goes out as trap OID 1.3.6.1.4.1.232.0.18012.
  static const oid enterprise[] = {1, 3, 6, 1, 4, 1, 232};
  debug_message("xrtNic: calling netsnmp_send_trap...\n");
  netsnmp_send_traps(SNMP_TRAP_ENTERPRISESPECIFIC, specific, enterprise, OID_LENGTH(enterprise), vars, nullptr, 0);
  debug_message("xrtNic: returned from netsnmp_send_trap; call snmp_free_varbind()....\n");
}

void SetTrapSinkForTesting(std::function<void(int, const netsnmp_variable_list*)> sink) { g_sink = std::move(sink); }

}  // namespace xrtnic
