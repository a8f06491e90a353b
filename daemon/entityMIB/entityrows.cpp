#include "entityrows.h"

#include "tablereg.h"

namespace entity {

int HandleOneRow(const OneRowTable& t, netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return handle_table_get<void>(t.name, reqinfo, requests,
                                [&](void* row, unsigned column, Answer& a) { return t.fill(row, column, a); });
}

int LoadOneRow(const OneRowTable& t, netsnmp_cache* cache, void* magic) {
  if (!cache || !magic) {
    snmp_log(LOG_ERR, "invalid cache for %s_cache_load\n", t.name);
    return -1;
  }
  return t.load(static_cast<netsnmp_container*>(magic));
}

void FreeOneRow(const OneRowTable& t, netsnmp_cache* cache, void* magic) {
  if (!cache || !magic) {
    snmp_log(LOG_ERR, "invalid cache in %s_cache_free\n", t.name);
    return;
  }
  CONTAINER_CLEAR(static_cast<netsnmp_container*>(magic), [](void* row, void* table) {
    static_cast<const OneRowTable*>(table)->free(row);
  }, const_cast<OneRowTable*>(&t));
}

void RegisterOneRowTable(const OneRowTable& t, Netsnmp_Node_Handler* handler, NetsnmpCacheLoad* load,
                         NetsnmpCacheFree* free) {
  register_cached_table({t.name, t.root, t.rootLen, 1, t.maxColumn, cache_timeout_seconds(t.seconds),
                         NETSNMP_CACHE_DONT_INVALIDATE_ON_SET, handler, load, free, {ASN_INTEGER}});
}

}  // namespace entity
