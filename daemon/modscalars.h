// What the vendor MIB modules share beyond their tables: their bytes in the
// host module's status arrays, the scalar groups (the one of MIB revision and
// condition among them), and the enterprise-specific traps that carry a row's
// columns.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <sys/utsname.h>

#include <cstring>
#include <initializer_list>

#include "tablereg.h"
#include "trappass.h"
#include "xrtHost.h"

namespace modscalars {

// A module's place in the host module's status arrays: the four bytes of the
// MIB status array at 4 x its MIB number (present, condition, revision major
// and minor; none when the MIB number lies beyond the array) and its byte of
// the health status array (none when -1).
struct ModuleStatus {
  int mibNumber;
  unsigned char revMajor, revMinor;
  int healthSlot;

  unsigned char* Group() const {
    size_t at = size_t(mibNumber) * 4;
    return mibNumber >= 0 && at + 4 <= sizeof xrtHostMibStatusArray ? xrtHostMibStatusArray + at : nullptr;
  }
  void SetRevision() const {
    if (unsigned char* g = Group()) g[2] = revMajor, g[3] = revMinor;
  }
  void SetPresent() const {
    if (unsigned char* g = Group()) g[0] = 1;
  }
  // Present with its condition ok.
  void SetLoaded() const {
    if (unsigned char* g = Group()) g[0] = 1, g[1] = 2;
  }
  unsigned char* HealthByte() const {
    return healthSlot >= 0 && size_t(healthSlot) < sizeof xrtHostMibHealthStatusArray
               ? xrtHostMibHealthStatusArray + healthSlot
               : nullptr;
  }
  void SetHealth(long condition) const {
    if (unsigned char* h = HealthByte()) *h = (unsigned char)condition;
  }
  // The module's condition: its group's condition byte and its health byte.
  void SetCondition(long condition) const {
    if (unsigned char* g = Group()) g[1] = (unsigned char)condition;
    SetHealth(condition);
  }
  long Health() const {
    const unsigned char* h = HealthByte();
    return h ? *h : 0;
  }
};

// GET of a scalar group's objects: answer(object, a) sets the value of the
// object (the arc after the group's root) and gives true, or gives false:
// for an object the group lacks (a.error left noSuchObject) "unknown object
// (N) in OBJECTNAME" is logged; the request gets a.error. Another mode logs
// "unknown mode (M) in MODENAME" and gives the general error.
template <class Answer>
int HandleScalarGroup(netsnmp_handler_registration* reginfo, netsnmp_agent_request_info* reqinfo,
                      netsnmp_request_info* requests, const char* modeName, const char* objectName, Answer answer) {
  if (reqinfo->mode != MODE_GET) {
    snmp_log(LOG_ERR, "unknown mode (%d) in %s\n", reqinfo->mode, modeName);
    return SNMP_ERR_GENERR;
  }
  for (netsnmp_request_info* r = requests; r; r = r->next) {
    if (r->processed) continue;
    const netsnmp_variable_list* vb = r->requestvb;
    // The scalar helper has appended the object number and ".0" to the root.
    size_t at = reginfo->rootoid_len - 2;
    oid which = reginfo->rootoid_len >= 2 && vb->name_length > at ? vb->name[at] : 0;
    ColumnAnswer a{r->requestvb};
    if (answer(which, a)) continue;
    if (a.error == SNMP_NOSUCHOBJECT)
      snmp_log(LOG_ERR, "unknown object (%lu) in %s\n", (unsigned long)which, objectName);
    netsnmp_set_request_error(reqinfo, r, a.error);
  }
  return SNMP_ERR_NOERROR;
}

// Registers the read-only scalar group of objects first to last at root;
// "NAME registration failed" when refused.
inline void RegisterScalarGroup(const char* name, Netsnmp_Node_Handler* handler, const oid* root, size_t len,
                                oid first, oid last) {
  netsnmp_handler_registration* reg = netsnmp_create_handler_registration(name, handler, root, len, HANDLER_CAN_RONLY);
  if (!reg || netsnmp_register_scalar_group(reg, first, last) != MIB_REGISTERED_OK)
    snmp_log(LOG_ERR, "%s registration failed\n", name);
}

// Registers one read-only scalar at its own OID. A lone scalar whose group
// also holds a table is registered so: a group registration around the table
// is split by the library, and every piece is registered again under the
// group's OID when the sub-agent reconnects, which the master refuses as
// duplicates.
inline void RegisterScalar(const char* name, Netsnmp_Node_Handler* handler, const oid* object, size_t len) {
  netsnmp_handler_registration* reg = netsnmp_create_handler_registration(name, handler, object, len, HANDLER_CAN_RONLY);
  if (!reg || netsnmp_register_scalar(reg) != MIB_REGISTERED_OK) snmp_log(LOG_ERR, "%s registration failed\n", name);
}

// GET of objects 1 (MIB revision major), 2 (minor) and 3 (condition: the
// module's health byte) of a module's scalar group; the log lines name the
// handler as the module does.
inline int HandleRevisionScalars(netsnmp_handler_registration* reginfo, netsnmp_agent_request_info* reqinfo,
                                 netsnmp_request_info* requests, const ModuleStatus& status, const char* modeName,
                                 const char* objectName) {
  return HandleScalarGroup(reginfo, reqinfo, requests, modeName, objectName, [&](oid which, ColumnAnswer& a) {
    if (which < 1 || which > 3) return false;
    a.Int(which == 1 ? status.revMajor : which == 2 ? status.revMinor : status.Health());
    return true;
  });
}

// Registers the read-only scalar group of objects 1 to 3 at root.
inline void RegisterRevisionScalars(const char* name, Netsnmp_Node_Handler* handler, const oid* root, size_t len) {
  RegisterScalarGroup(name, handler, root, len, 1, 3);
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
