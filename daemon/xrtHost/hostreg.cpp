/*
 * Builds the net-snmp handler chain for one read-only table: a registration, a container for the
 * rows, the container-table helper and a cache in front of it. The container is stored as the
 * cache's magic, which is how the load and free callbacks reach it, and is also returned to the
 * caller. Rows are not created here; the spec's load callback supplies them.
 */
#include "hostreg.h"

#include <string>

namespace xrthost {

netsnmp_container* RegisterCachedTable(const CachedTableSpec& s) {
  netsnmp_handler_registration* reg =
      netsnmp_create_handler_registration(s.name, s.handler, s.root, s.rootLen, HANDLER_CAN_RONLY);
  if (!reg) {
    snmp_log(LOG_ERR, "error creating handler registration for %s\n", s.name);
    return nullptr;
  }
  // The colon makes a lookup list: a container type registered under the table's own name is tried
  // first, then the general table_container.
  std::string find = std::string(s.name) + ":table_container";
  netsnmp_container* container = netsnmp_container_find(find.c_str());
  if (!container) {
    snmp_log(LOG_ERR, "error creating container for %s\n", s.name);
    netsnmp_handler_registration_free(reg);
    return nullptr;
  }
  free(container->container_name);
  container->container_name = strdup((std::string(s.name) + " container").c_str());

  netsnmp_table_registration_info* info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
  if (!info) {
    snmp_log(LOG_ERR, "error allocating table registration for %s\n", s.name);
    CONTAINER_FREE(container);
    netsnmp_handler_registration_free(reg);
    return nullptr;
  }
  // One INTEGER index; the 0 ends the variable argument list.
  netsnmp_table_helper_add_indexes(info, ASN_INTEGER, 0);
  info->min_column = s.minColumn;
  info->max_column = s.maxColumn;

  auto undo = [&]() {
    netsnmp_table_registration_info_free(info);
    CONTAINER_FREE(container);
    netsnmp_handler_registration_free(reg);
  };
  netsnmp_mib_handler* h = netsnmp_container_table_handler_get(info, container, TABLE_CONTAINER_KEY_NETSNMP_INDEX);
  if (!h || netsnmp_inject_handler(reg, h) != SNMPERR_SUCCESS) {
    snmp_log(LOG_ERR, "error injecting container_table handler for %s\n", s.name);
    if (h) netsnmp_handler_free(h);
    undo();
    return nullptr;
  }
  netsnmp_cache* cache = netsnmp_cache_create(s.timeout, s.load, s.free, s.root, s.rootLen);
  if (!cache) {
    snmp_log(LOG_ERR, "error creating cache for %s\n", s.name);
    undo();
    return nullptr;
  }
  // Flags and magic must be set before netsnmp_cache_handler_get, which runs the loader at once
  // under NETSNMP_CACHE_PRELOAD.
  cache->flags = s.flags;
  cache->magic = container;
  h = netsnmp_cache_handler_get(cache);
  if (!h) {
    snmp_log(LOG_ERR, "error creating cache handler for %s\n", s.name);
    netsnmp_cache_free(cache);
    undo();
    return nullptr;
  }
  // Injection puts a handler at the front of the chain, so the cache, injected last, runs first
  // and can load rows before the container helper looks them up.
  if (netsnmp_inject_handler(reg, h) != SNMPERR_SUCCESS) {
    snmp_log(LOG_ERR, "error injecting cache handler for %s\n", s.name);
    netsnmp_handler_free(h);
    undo();
    return nullptr;
  }
  if (netsnmp_register_table(reg, info) != MIB_REGISTERED_OK) {
    // A failed registration frees the registration and its handlers.
    snmp_log(LOG_ERR, "error registering table handler for %s\n", s.name);
    return nullptr;
  }
  return container;
}

}  // namespace xrthost
