// The common part of the GET handlers of the MIB modules' container tables.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "tablereg.h"

namespace mibrows {

inline void SetText(netsnmp_variable_list* vb, const char* s, size_t len) {
  snmp_set_var_typed_value(vb, ASN_OCTET_STR, s, len);
}
inline void SetNumber(netsnmp_variable_list* vb, u_char type, long v) { snmp_set_var_typed_integer(vb, type, v); }

// GET only (other modes succeed doing nothing). fill(row, column, vb)
// answers a column and returns SNMP_ERR_NOERROR, or the request's error
// (SNMP_NOSUCHOBJECT for a column the table does not have). A request
// without row or table information gets an empty value (and missingRow as
// its error when the row is missing, unless 0).
template <class E, class Fill>
int HandleGet(const char* table, netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests, Fill fill,
              int missingRow = 0) {
  if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
  for (netsnmp_request_info* r = requests; r; r = r->next) {
    if (r->processed) continue;
    E* e = static_cast<E*>(netsnmp_container_table_extract_context(r));
    netsnmp_table_request_info* info = netsnmp_extract_table_info(r);
    if (!e || !info) {
      snmp_log(LOG_ERR, "could not extract table entry or info for %s\n", table);
      snmp_set_var_typed_value(r->requestvb, ASN_NULL, nullptr, 0);
      if (!e && missingRow) netsnmp_set_request_error(reqinfo, r, missingRow);
      continue;
    }
    int answer = fill(*e, info->colnum, r->requestvb);
    if (answer != SNMP_ERR_NOERROR) netsnmp_set_request_error(reqinfo, r, answer);
  }
  return SNMP_ERR_NOERROR;
}

}  // namespace mibrows
