// Registration of a read-only table behind the table-container and cache
// helpers. A failed step logs its error line, undoes the earlier steps and
// leaves the table absent.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

namespace xrthost {

struct CachedTableSpec {
  const char* name;
  const oid* root;
  size_t rootLen;
  unsigned minColumn;
  unsigned maxColumn;
  int timeout;  // seconds
  int flags;    // NETSNMP_CACHE_* flags
  Netsnmp_Node_Handler* handler;
  NetsnmpCacheLoad* load;
  NetsnmpCacheFree* free;
};

// The table's container (held by the cache), or nullptr when a step failed.
netsnmp_container* RegisterCachedTable(const CachedTableSpec& spec);

}  // namespace xrthost
