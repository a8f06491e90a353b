/*
 * Joins a OneRowTable description to the shared table code. Registration passes on its root,
 * columns 1 to maxColumn, cache life and a single integer index; a GET is answered through the
 * description's fill function.
 */
#include "entityrows.h"

#include "tablereg.h"

namespace entity {

int HandleOneRow(const OneRowTable& t, netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return handle_table_get<void>(t.cache.name, reqinfo, requests,
                                [&](void* row, unsigned column, Answer& a) { return t.fill(row, column, a); });
}

void RegisterOneRowTable(const OneRowTable& t, Netsnmp_Node_Handler* handler, NetsnmpCacheLoad* load,
                         NetsnmpCacheFree* free) {
  register_cached_table({t.cache.name, t.root, t.rootLen, 1, t.maxColumn, t.seconds,
                         kCacheNoInvalidateOnSet, handler, load, free, {ASN_INTEGER}});
}

}  // namespace entity
