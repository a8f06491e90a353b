// The NIC module's registration and its scalars: the "xrtNic" group, the
// logical interfaces' overall condition and ifNumber.
#include "xrtNic.h"

#include "nicdata.h"
#include "nictables.h"
#include "wqslog.h"
#include "xrtHost.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

namespace {

// Registers the NIC module with the SNMP agent and answers its scalars. Control starts in
// init_xrtNic, which opens the library, registers the tables and scalars and marks the module
// present at the end. The handlers keep no state: they pass each request to the modscalars
// helpers, and two of them supply a lambda that fetches one number at the time of asking. Shutdown
// and the link check are forwarded to the xrtnic namespace.
int xrtNic_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reg, netsnmp_agent_request_info* reqinfo,
                   netsnmp_request_info* requests) {
  return modscalars::HandleRevisionScalars(reg, reqinfo, requests, kNicStatus, "xrtNic_handler", "xrtNic_handler");
}

int xrtNicIfLogMapOverallCondition_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reg,
                                           netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  const char* name = "xrtNicIfLogMapOverallCondition_handler";
  return modscalars::HandleScalarGroup(reg, reqinfo, requests, name, name, [](oid n, ColumnAnswer& a) {
    long v = 0;
    // 2 is also the last arc of kOverallConditionOid, as 1 in the next handler is of kIfNumberOid.
    // A wrong number returns false with no error set, unlike a failed read.
    if (n != 2) return false;
    if (xrtnic::get_xrtNicIfLogMapOverallCondition(&v) != 0) {
      a.error = SNMP_ERR_GENERR;
      return false;
    }
    a.Int(v);
    return true;
  });
}

int interfaceIfNumber_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reg,
                              netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  const char* name = "interfaceIfNumber_handler";
  return modscalars::HandleScalarGroup(reg, reqinfo, requests, name, name, [](oid n, ColumnAnswer& a) {
    if (n != 1) return false;
    // The count doubles as the status: a negative value becomes genErr, while 0 is a valid answer.
    long v = xrtnic::get_interfaceIfNumber();
    if (v < 0) {
      a.error = SNMP_ERR_GENERR;
      return false;
    }
    a.Int(v);
    return true;
  });
}

const oid kXrtNicOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 1};
const oid kOverallConditionOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 2, 2, 2};  // beside xrtNicIfLogMapTable (.1)
const oid kIfNumberOid[] = {1, 3, 6, 1, 2, 1, 2, 1};                      // beside ifTable (.2)

}  // namespace

void init_xrtNic() {
  debug_message("xrtNic: Initializing\n");
  kNicStatus.SetRevision();
  kNicStatus.SetCondition(2);
  // The library comes up before the first table or scalar is registered; deinit_xrtNic closes it
  // again.
  xrtnic::InitLibXrtNic();
  xrtnic::initialize_table_xrtNicIfPhysAdapterTable();
  xrtnic::initialize_table_xrtNicIfLogMapTable();
  DEBUGMSGTL(("xrtNic", "Initializing xrtNicIfLogMapOverallCondition\n"));
  modscalars::RegisterScalar("xrtNicIfLogMapOverallCondition", xrtNicIfLogMapOverallCondition_handler,
                             kOverallConditionOid, OID_LENGTH(kOverallConditionOid));
  xrtnic::initialize_table_interfaceTable();
  DEBUGMSGTL(("xrtNic", "Initializing interfaceIfNumber\n"));
  modscalars::RegisterScalar("interfaceIfNumber", interfaceIfNumber_handler, kIfNumberOid, OID_LENGTH(kIfNumberOid));
  xrtnic::initialize_table_ipAddrTable();
  xrtnic::initialize_table_ipAddressTable();
  xrtnic::initialize_table_ipRouteTable();
  xrtnic::initialize_table_ipv6AddrTable();
  modscalars::RegisterRevisionScalars("xrtNic", xrtNic_handler, kXrtNicOid, OID_LENGTH(kXrtNicOid));
  // Set last, once everything above has been registered.
  kNicStatus.SetPresent();
}

void deinit_xrtNic() { xrtnic::DeinitLibXrtNic(); }

void check_nic_link_status() { xrtnic::check_nic_link_status(); }
