// What the vendor MIB modules share beyond their tables: the scalar group of
// MIB revision and condition, and the enterprise-specific traps that carry a row's columns.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <sys/utsname.h>

#include <cstring>
#include <initializer_list>

#include "trappass.h"

namespace modscalars {

// GET of objects 1 (MIB revision major), 2 (minor) and 3 (condition) of a
// module's scalar group; the log lines name the handler as the module does.
inline int HandleRevisionScalars(netsnmp_handler_registration* reginfo, netsnmp_agent_request_info* reqinfo,
                                 netsnmp_request_info* requests, long major, long minor, long condition,
                                 const char* modeName, const char* objectName) {
  if (reqinfo->mode != MODE_GET) {
    snmp_log(LOG_ERR, "unknown mode (%d) in %s\n", reqinfo->mode, modeName);
    return SNMP_ERR_GENERR;
  }
  for (netsnmp_request_info* r = requests; r; r = r->next) {
    oid which = r->requestvb->name[reginfo->rootoid_len - 2];  // the helper appended the object and ".0"
    long value = which == 1 ? major : which == 2 ? minor : condition;
    if (which < 1 || which > 3) {
      snmp_log(LOG_ERR, "unknown object (%lu) in %s\n", (unsigned long)which, objectName);
      netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
      continue;
    }
    snmp_set_var_typed_integer(r->requestvb, ASN_INTEGER, value);
  }
  return SNMP_ERR_NOERROR;
}

// Registers the read-only scalar group of objects 1 to 3 at root.
inline void RegisterRevisionScalars(const char* name, Netsnmp_Node_Handler* handler, const oid* root, size_t len) {
  netsnmp_handler_registration* reg = netsnmp_create_handler_registration(name, handler, root, len, HANDLER_CAN_RONLY);
  if (!reg || netsnmp_register_scalar_group(reg, 1, 3) != MIB_REGISTERED_OK)
    snmp_log(LOG_ERR, "%s registration failed\n", name);
}

// A trap whose bindings begin with sysName.0 and the condition
// (1.3.6.1.4.1.232.11.2.11.1.0, (condition & 7) << 2) and go on with
// columns of one row (column OID: entry.column.index...).
class RowTrap {
 public:
  RowTrap(std::initializer_list<oid> entry, std::initializer_list<long> index, long condition) {
    for (oid o : entry) col_[len_++] = o;
    colAt_ = len_++;
    for (long i : index) col_[len_++] = oid(i);
    static const oid sysName[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    static const oid condOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1, 0};
    struct utsname u = {};
    if (uname(&u) != 0) u.nodename[0] = '\0';
    snmp_varlist_add_variable(&vars_, sysName, OID_LENGTH(sysName), ASN_OCTET_STR, u.nodename,
                              std::strlen(u.nodename));
    long cond = (condition & 7) << 2;
    snmp_varlist_add_variable(&vars_, condOid, OID_LENGTH(condOid), ASN_INTEGER, &cond, sizeof cond);
  }
  ~RowTrap() { snmp_free_varbind(vars_); }
  RowTrap(const RowTrap&) = delete;
  RowTrap& operator=(const RowTrap&) = delete;

  void Text(oid column, const char* s, size_t n) {
    col_[colAt_] = column;
    snmp_varlist_add_variable(&vars_, col_, len_, ASN_OCTET_STR, s, n);
  }
  void Integer(oid column, long v) {
    col_[colAt_] = column;
    snmp_varlist_add_variable(&vars_, col_, len_, ASN_INTEGER, &v, sizeof v);
  }
  // Generic trap 6 with the specific code, enterprise 1.3.6.1.4.1.232, then
  // the agent pass that reads the master's answer.
  void Send(int specific) {
    static const oid enterprise[] = {1, 3, 6, 1, 4, 1, 232};
    netsnmp_send_traps(SNMP_TRAP_ENTERPRISESPECIFIC, specific, enterprise, OID_LENGTH(enterprise), vars_, nullptr, 0);
    wqsd_trap_pass();
  }

 private:
  oid col_[MAX_OID_LEN] = {};
  size_t len_ = 0, colAt_ = 0;
  netsnmp_variable_list* vars_ = nullptr;
};

}  // namespace modscalars
