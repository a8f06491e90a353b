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

constexpr int kMibEntry = 72;  // the NIC module's four bytes of the 80-byte status array

// The object number of a scalar GET (the sub-identifier before the ".0" that
// the scalar helpers append to the root), answered by value(number, &v): 0
// value, 1 no such object, -1 error.
template <class Value>
int HandleScalar(const char* name, netsnmp_handler_registration* reg, netsnmp_agent_request_info* reqinfo,
                 netsnmp_request_info* requests, Value value) {
  if (reqinfo->mode != MODE_GET) {
    snmp_log(LOG_ERR, "unknown mode (%d) in %s\n", reqinfo->mode, name);
    return SNMP_ERR_GENERR;
  }
  for (netsnmp_request_info* r = requests; r; r = r->next) {
    if (r->processed) continue;
    const netsnmp_variable_list* vb = r->requestvb;
    // The scalar helper has appended the object number and ".0" to the root.
    unsigned long n = reg->rootoid_len >= 2 && vb->name_length >= reg->rootoid_len ? vb->name[reg->rootoid_len - 2] : 0;
    long v = 0;
    int rc = value(n, &v);
    if (rc == 1) {
      snmp_log(LOG_ERR, "unknown object (%lu) in %s\n", n, name);
      netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
    } else if (rc < 0) {
      netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
    } else {
      snmp_set_var_typed_integer(r->requestvb, ASN_INTEGER, v);
    }
  }
  return SNMP_ERR_NOERROR;
}

int xrtNic_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reg, netsnmp_agent_request_info* reqinfo,
                   netsnmp_request_info* requests) {
  return HandleScalar("xrtNic_handler", reg, reqinfo, requests, [](unsigned long n, long* v) {
    switch (n) {
      case 1: *v = 1; return 0;
      case 2: *v = 45; return 0;
      case 3: *v = xrtHostMibHealthStatusArray[14]; return 0;
      default: return 1;
    }
  });
}

int xrtNicIfLogMapOverallCondition_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reg,
                                           netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return HandleScalar("xrtNicIfLogMapOverallCondition_handler", reg, reqinfo, requests, [](unsigned long n, long* v) {
    if (n != 2) return 1;
    return xrtnic::get_xrtNicIfLogMapOverallCondition(v) == 0 ? 0 : -1;
  });
}

int interfaceIfNumber_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reg,
                              netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return HandleScalar("interfaceIfNumber_handler", reg, reqinfo, requests, [](unsigned long n, long* v) {
    if (n != 1) return 1;
    *v = xrtnic::get_interfaceIfNumber();
    return *v < 0 ? -1 : 0;
  });
}

void RegisterScalars(const char* name, Netsnmp_Node_Handler* handler, const oid* root, size_t len, oid first,
                     oid last) {
  netsnmp_handler_registration* reg = netsnmp_create_handler_registration(name, handler, root, len, HANDLER_CAN_RONLY);
  if (!reg || netsnmp_register_scalar_group(reg, first, last) != MIB_REGISTERED_OK)
    snmp_log(LOG_ERR, "%s registration failed\n", name);
}

// A lone scalar whose group also holds a table is registered at its own
// OID: a group registration around the table is split by the library, and
// every piece is registered again under the group's OID when the sub-agent
// reconnects, which the master refuses as duplicates.
void RegisterScalar(const char* name, Netsnmp_Node_Handler* handler, const oid* object, size_t len) {
  netsnmp_handler_registration* reg = netsnmp_create_handler_registration(name, handler, object, len, HANDLER_CAN_RONLY);
  if (!reg || netsnmp_register_scalar(reg) != MIB_REGISTERED_OK) snmp_log(LOG_ERR, "%s registration failed\n", name);
}

const oid kXrtNicOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 1};
const oid kOverallConditionOid[] = {1, 3, 6, 1, 4, 1, 232, 18, 2, 2, 2};  // beside xrtNicIfLogMapTable (.1)
const oid kIfNumberOid[] = {1, 3, 6, 1, 2, 1, 2, 1};                      // beside ifTable (.2)

}  // namespace

void init_xrtNic() {
  debug_message("xrtNic: Initializing\n");
  xrtHostMibStatusArray[kMibEntry + 1] = 2;
  xrtHostMibStatusArray[kMibEntry + 2] = 1;
  xrtHostMibStatusArray[kMibEntry + 3] = 45;
  xrtHostMibHealthStatusArray[14] = 2;
  xrtnic::InitLibXrtNic();
  xrtnic::initialize_table_xrtNicIfPhysAdapterTable();
  xrtnic::initialize_table_xrtNicIfLogMapTable();
  DEBUGMSGTL(("xrtNic", "Initializing xrtNicIfLogMapOverallCondition\n"));
  RegisterScalar("xrtNicIfLogMapOverallCondition", xrtNicIfLogMapOverallCondition_handler, kOverallConditionOid,
                 OID_LENGTH(kOverallConditionOid));
  xrtnic::initialize_table_interfaceTable();
  DEBUGMSGTL(("xrtNic", "Initializing interfaceIfNumber\n"));
  RegisterScalar("interfaceIfNumber", interfaceIfNumber_handler, kIfNumberOid, OID_LENGTH(kIfNumberOid));
  xrtnic::initialize_table_ipAddrTable();
  xrtnic::initialize_table_ipAddressTable();
  xrtnic::initialize_table_ipRouteTable();
  xrtnic::initialize_table_ipv6AddrTable();
  RegisterScalars("xrtNic", xrtNic_handler, kXrtNicOid, OID_LENGTH(kXrtNicOid), 1, 3);
  xrtHostMibStatusArray[kMibEntry] = 1;
}

void deinit_xrtNic() { xrtnic::DeinitLibXrtNic(); }

void check_nic_link_status() { xrtnic::check_nic_link_status(); }
