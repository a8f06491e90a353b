// The one registration that every MIB module's tables go through: a
// read-only handler registration, the table's container (found by the name
// "<table>:table_container"), the container table helper, a cache with the
// table's time-out and flags holding the container, and the table itself. A
// failed step logs its line at error level, undoes the earlier steps and
// leaves the table absent.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <initializer_list>
#include <vector>

struct CachedTableSpec {
  const char* name;   // e.g. "xrtHoFileSysTable"
  const oid* root;    // the table's OID
  size_t rootLen;
  unsigned minColumn;
  unsigned maxColumn;
  int timeout;        // cache time-out in seconds
  int flags;          // NETSNMP_CACHE_* flags
  Netsnmp_Node_Handler* handler;
  NetsnmpCacheLoad* load;
  NetsnmpCacheFree* free;
  std::vector<u_char> indexTypes = {ASN_INTEGER};
};

// The table's container (held by its cache), or nullptr when a step failed.
netsnmp_container* register_cached_table(const CachedTableSpec& spec);

// A periodic check's reload of a table outside its cache's expiry: the
// module's load on the cache's container. False when no cache has that OID.
bool reload_cached_table(const oid* root, size_t rootLen);
