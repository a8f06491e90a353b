/*
 * Builds a cached, read-only SNMP table and supplies the callbacks that fill and empty it. One
 * container ties the parts together: the table helper looks rows up in it, and the cache carries
 * it as its magic, which the load and free callbacks get back. Registration stacks the handlers so
 * that the cache can refresh the rows before the lookup. A periodic check can also run the load
 * directly, outside the cache's expiry.
 */
#include "tablereg.h"

#include <cstdint>
#include <string>

#include "platform/clock.h"

netsnmp_container* register_cached_table(const CachedTableSpec& s) {
  const char* name = s.name ? s.name : "";
  netsnmp_handler_registration* reg =
      netsnmp_create_handler_registration(name, s.handler, s.root, s.rootLen, HANDLER_CAN_RONLY);
  if (reg == nullptr) {
    snmp_log(LOG_ERR, "error creating handler registration for %s\n", name);
    return nullptr;
  }
  // The library tries the names between colons in turn, so a container type registered under the
  // table's own name wins over the general table_container.
  std::string containerName = std::string(name) + ":table_container";
  netsnmp_container* container = netsnmp_container_find(containerName.c_str());
  if (container == nullptr) {
    snmp_log(LOG_ERR, "error creating container for %s\n", name);
    netsnmp_handler_registration_free(reg);
    return nullptr;
  }
  std::string own = std::string(name) + " container";
  // The container owns its name as heap memory, so the old one is freed and the new one
  // duplicated; own ends with this function.
  SNMP_FREE(container->container_name);
  container->container_name = strdup(own.c_str());

  netsnmp_table_registration_info* info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
  if (info == nullptr) {
    snmp_log(LOG_ERR, "error allocating table registration for %s\n", name);
    CONTAINER_FREE(container);
    netsnmp_handler_registration_free(reg);
    return nullptr;
  }
  for (u_char type : s.indexTypes) netsnmp_table_helper_add_index(info, type);
  info->min_column = s.minColumn;
  info->max_column = s.maxColumn;

  // Handlers injected into the registration are freed with it.
  auto undo = [&] {
    netsnmp_table_registration_info_free(info);
    CONTAINER_FREE(container);
    netsnmp_handler_registration_free(reg);
  };
  netsnmp_mib_handler* tableHandler =
      netsnmp_container_table_handler_get(info, container, TABLE_CONTAINER_KEY_NETSNMP_INDEX);
  if (tableHandler == nullptr || netsnmp_inject_handler(reg, tableHandler) != SNMPERR_SUCCESS) {
    snmp_log(LOG_ERR, "error injecting container_table handler for %s\n", name);
    // This branch serves two failures: no handler was made, or one was made but not injected. The
    // second is not yet part of reg and needs its own free.
    if (tableHandler) netsnmp_handler_free(tableHandler);
    undo();
    return nullptr;
  }
  netsnmp_cache* cache = netsnmp_cache_create(cache_timeout_seconds(s.timeout), s.load, s.free, s.root, s.rootLen);
  if (cache == nullptr) {
    snmp_log(LOG_ERR, "error creating cache for %s\n", name);
    undo();
    return nullptr;
  }
  // Flags and magic must be set before the cache handler is made: with kCachePreload the library
  // runs the load at that point, and without the magic it would be refused as an invalid cache.
  cache->flags = unsigned(s.flags);
  cache->magic = container;
  netsnmp_mib_handler* cacheHandler = netsnmp_cache_handler_get(cache);
  if (cacheHandler == nullptr) {
    snmp_log(LOG_ERR, "error creating cache handler for %s\n", name);
    netsnmp_cache_free(cache);
    undo();
    return nullptr;
  }
  if (netsnmp_inject_handler(reg, cacheHandler) != SNMPERR_SUCCESS) {
    snmp_log(LOG_ERR, "error injecting cache handler for %s\n", name);
    netsnmp_handler_free(cacheHandler);
    undo();
    return nullptr;
  }
  if (netsnmp_register_table(reg, info) != SNMPERR_SUCCESS) {
    // The library has released the registration and its handlers.
    snmp_log(LOG_ERR, "error registering table handler for %s\n", name);
    // undo() would free reg a second time here.
    netsnmp_table_registration_info_free(info);
    CONTAINER_FREE(container);
    return nullptr;
  }
  return container;
}

// A negative result tells the library that the load failed, so the cache is not marked valid.
int load_table_cache(const TableCache& t, netsnmp_cache* cache, void* magic) {
  if (t.loadToken) DEBUGMSGTL((t.loadToken, "called\n"));
  if (!cache || !magic) {
    snmp_log(LOG_ERR, "invalid cache for %s_cache_load\n", t.name);
    return -1;
  }
  return t.load(static_cast<netsnmp_container*>(magic));
}

// Only the rows go; the container stays for the next load.
void free_table_cache(const TableCache& t, netsnmp_cache* cache, void* magic) {
  if (t.freeToken) DEBUGMSGTL((t.freeToken, "called\n"));
  if (!cache || !magic) {
    snmp_log(LOG_ERR, "invalid cache in %s_cache_free\n", t.name);
    return;
  }
  CONTAINER_CLEAR(static_cast<netsnmp_container*>(magic), t.freeRow, nullptr);
}

// Calls the load callback directly, so the library neither empties the container first nor renews
// the cache's expiry. True means that the load ran, not that it succeeded.
bool reload_cached_table(const oid* root, size_t rootLen) {
  netsnmp_cache* cache = netsnmp_cache_find_by_oid(root, rootLen);
  if (cache == nullptr || cache->load_cache == nullptr) return false;
  cache->load_cache(cache, cache->magic);
  return true;
}

// Widens to 64 bits before multiplying, then rounds up: 1500 real ms give 2499 / 1000 = 2 s, and 0
// ms is raised to 1 s.
int cache_timeout_seconds(int seconds) {
  int64_t ms = qvsrv::clk::RealMs(int64_t(seconds) * 1000);
  int64_t real = (ms + 999) / 1000;
  return real < 1 ? 1 : real > INT32_MAX ? INT32_MAX : int(real);
}
