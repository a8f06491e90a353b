// What the entity module's two tables share: the one-row registration with
// its GET handler and cache callbacks.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <string>

#include "tablereg.h"

namespace entity {

using RowHead = RowIndex<1>;  // index 1

using Answer = ColumnAnswer;

struct OneRowTable {
  TableCache cache;  // named "entityPhysical", "entityLogical"; its load builds the row afresh
  const oid* root;
  size_t rootLen;
  unsigned maxColumn;
  int seconds;                                   // cache life
  bool (*fill)(void* row, unsigned column, Answer& a);  // false: no such column
};

int HandleOneRow(const OneRowTable& t, netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests);
void RegisterOneRowTable(const OneRowTable& t, Netsnmp_Node_Handler* handler, NetsnmpCacheLoad* load,
                         NetsnmpCacheFree* free);

// Registers a read-only table whose cache empties the container before
// every reload.
template <const OneRowTable* T>
void RegisterOneRow() {
  struct Callbacks {
    static int handler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                       netsnmp_request_info* requests) {
      return HandleOneRow(*T, reqinfo, requests);
    }
    static int load(netsnmp_cache* cache, void* magic) { return load_table_cache(T->cache, cache, magic); }
    static void free(netsnmp_cache* cache, void* magic) { free_table_cache(T->cache, cache, magic); }
  };
  RegisterOneRowTable(*T, Callbacks::handler, Callbacks::load, Callbacks::free);
}

}  // namespace entity
