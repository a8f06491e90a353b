// The one registration that every MIB module's tables go through: a
// read-only handler registration, the table's container (found by the name
// "<table>:table_container"), the container table helper, a cache with the
// table's time-out and flags holding the container, and the table itself. A
// failed step logs its line at error level, undoes the earlier steps and
// leaves the table absent. Below it, what the modules' tables share: the cache
// callbacks, the GET handler, the row head that is the container's key, and
// the row helpers.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>
#include <vector>

#include "cmdtext.h"

struct CachedTableSpec {
  const char* name;   // e.g. "xrtHoFileSysTable"
  const oid* root;    // the table's OID
  size_t rootLen;
  unsigned minColumn;
  unsigned maxColumn;
  int timeout;        // cache time-out in the daemon's seconds
  int flags;          // the kCache* flags below
  Netsnmp_Node_Handler* handler;
  NetsnmpCacheLoad* load;
  NetsnmpCacheFree* free;
  std::vector<u_char> indexTypes = {ASN_INTEGER};
};

// The cache flags of the modules' tables.
constexpr int kCacheNoInvalidateOnSet = NETSNMP_CACHE_DONT_INVALIDATE_ON_SET;  // 0x01
constexpr int kCachePreload = NETSNMP_CACHE_PRELOAD;                            // 0x10
// Rows kept past expiry and release; the container is emptied before a load.
constexpr int kCacheKeptRows = kCacheNoInvalidateOnSet | NETSNMP_CACHE_DONT_FREE_EXPIRED |
                               NETSNMP_CACHE_DONT_AUTO_RELEASE;  // 0x0d
// Rows the load itself rebuilds: the library never frees them.
constexpr int kCacheRebuiltByLoad = kCacheKeptRows | NETSNMP_CACHE_DONT_FREE_BEFORE_LOAD;  // 0x0f
// Rows that persist from load to load, loaded at once.
constexpr int kCachePersistentRows = kCacheRebuiltByLoad | kCachePreload;  // 0x1f

// The table's container (held by its cache), or nullptr when a step failed.
// The time-out given in the daemon's seconds becomes the library's
// (cache_timeout_seconds).
netsnmp_container* register_cached_table(const CachedTableSpec& spec);

// What a table's cache callbacks do. The container travels as the cache's
// magic: without cache or container the load logs "invalid cache for
// NAME_cache_load" at error level and gives -1, the free logs "invalid cache
// in NAME_cache_free". Otherwise the load gives what load gives, and the free
// frees every row with freeRow. A debug token, when set, gets a "called"
// line at the start of its callback.
struct TableCache {
  const char* name;                    // the table, e.g. "xrtHoFileSysTable"
  int (*load)(netsnmp_container*);     // fills the container
  void (*freeRow)(void* row, void*);   // e.g. FreeRow<Row>
  const char* loadToken = nullptr;
  const char* freeToken = nullptr;
};

int load_table_cache(const TableCache& t, netsnmp_cache* cache, void* magic);
void free_table_cache(const TableCache& t, netsnmp_cache* cache, void* magic);

// The load and free callbacks of a CachedTableSpec, made from a TableCache of
// static storage.
template <const TableCache& T>
int table_cache_load(netsnmp_cache* cache, void* magic) {
  return load_table_cache(T, cache, magic);
}
template <const TableCache& T>
void table_cache_free(netsnmp_cache* cache, void* magic) {
  free_table_cache(T, cache, magic);
}

// A TableCache load that gives 0 whatever Fill gives: a load that could not
// read its source leaves the cache valid with the rows the container holds.
template <auto Fill>
int LoadAnswerZero(netsnmp_container* c) {
  Fill(c);
  return 0;
}

// A periodic check's reload of a table outside its cache's expiry: the
// module's load on the cache's container. False when no cache has that OID.
bool reload_cached_table(const oid* root, size_t rootLen);

// A cache time-out of the daemon's clock in the library's real seconds (at
// least 1): the time itself on a real host, shorter under a fast test clock.
int cache_timeout_seconds(int seconds);

// A column's answer in a table's GET handler.
struct ColumnAnswer {
  netsnmp_variable_list* vb;
  int error = SNMP_NOSUCHOBJECT;  // the request's error when the fill gives false
  void Int(long v) { snmp_set_var_typed_integer(vb, ASN_INTEGER, v); }
  void U32(unsigned long v) { snmp_set_var_typed_integer(vb, ASN_UNSIGNED, long(v)); }
  void Counter(unsigned long v) { snmp_set_var_typed_integer(vb, ASN_COUNTER, long(v)); }
  void Bytes(const void* p, size_t n) { snmp_set_var_typed_value(vb, ASN_OCTET_STR, p, n); }
  void Text(std::string_view s) { Bytes(s.data(), s.size()); }
  void Oid(const oid* o, size_t n) { snmp_set_var_typed_value(vb, ASN_OBJECT_ID, o, n * sizeof(oid)); }
  // A column of the table that this row has no value in: no such instance.
  bool NoInstance() {
    error = SNMP_NOSUCHINSTANCE;
    return false;
  }
};

// The common GET handler of a container table registered read-only (the
// agent refuses a SET as not writable before it reaches here): other modes
// change nothing; fill(row, column, answer) answers a column of a row or
// gives false for a column the table does not have (noSuchObject, unless the
// answer names another error). A request without row or table information
// gets an empty value (and missingRow as its error when the row is missing,
// unless 0).
template <class Row, class Fill>
int handle_table_get(const char* table, netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests,
                     Fill fill, int missingRow = 0) {
  if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
  for (netsnmp_request_info* r = requests; r; r = r->next) {
    if (r->processed) continue;
    auto* row = static_cast<Row*>(netsnmp_container_table_extract_context(r));
    netsnmp_table_request_info* info = netsnmp_extract_table_info(r);
    if (!row || !info) {
      snmp_log(LOG_ERR, "could not extract table entry or info for %s\n", table);
      snmp_set_var_typed_value(r->requestvb, ASN_NULL, nullptr, 0);
      if (!row && missingRow) netsnmp_set_request_error(reqinfo, r, missingRow);
      continue;
    }
    ColumnAnswer a{r->requestvb};
    if (!fill(row, info->colnum, a)) netsnmp_set_request_error(reqinfo, r, a.error);
  }
  return SNMP_ERR_NOERROR;
}

// The head of a container row: the index key the container sorts by, with
// room for up to N index values. Each value is stored through Arc: as an
// unsigned 32-bit sub-identifier by default, as it stands with Arc = oid.
template <size_t N, class Arc = uint32_t>
struct RowIndex {
  netsnmp_index key;
  oid arcs[N];
  void Set(std::initializer_list<long> values) {
    size_t n = 0;
    for (long v : values)
      if (n < N) arcs[n++] = oid(Arc(v));
    key.oids = arcs;
    key.len = n;
  }
};

// A new row (value-initialised, its RowIndex as `head`) of an index; null
// when memory runs out. Rows go back with FreeRow or EmptyContainer.
template <class Row>
Row* NewRow(std::initializer_list<long> index) {
  Row* row = new (std::nothrow) Row();
  if (row) row->head.Set(index);
  return row;
}

template <class Row>
void FreeRow(void* row, void*) {
  delete static_cast<Row*>(row);
}

// Inserts a row into its container; a refused row (an index already there)
// is freed. The container's answer: 0 when inserted.
template <class Row>
int InsertRow(netsnmp_container* c, Row* row) {
  int rc = CONTAINER_INSERT(c, row);
  if (rc != 0) delete row;
  return rc;
}

// Frees every row of a container (none without a container).
template <class Row>
void EmptyContainer(netsnmp_container* c) {
  if (c) CONTAINER_CLEAR(c, FreeRow<Row>, nullptr);
}

// The row of an index in a container, or null.
template <class Row>
Row* FindRow(netsnmp_container* c, std::initializer_list<long> index) {
  decltype(Row::head) probe;
  probe.Set(index);
  return static_cast<Row*>(CONTAINER_FIND(c, &probe.key));
}

// Copies text into a fixed field of size bytes (at most max characters), NUL
// terminated; the length copied. A C text ends at its NUL (none: empty).
using cmdtext::CopyText;
inline size_t CopyText(char* dst, size_t size, const char* src, size_t max = ~size_t(0)) {
  return CopyText(dst, size, src ? std::string_view(src, strnlen(src, std::min(size - 1, max))) : std::string_view(),
                  max);
}
