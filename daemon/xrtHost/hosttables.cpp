// The host module's five tables: file systems ("df"), running software in the
// vendor and host-resources forms ("ps -cCu"), software versions and
// installed software (the software inventory and the module list).
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "hostdeps.h"
#include "hostparse.h"
#include "tablereg.h"
#include "hosttables.h"
#include "platform/cmdrun.h"

namespace xrthost {

namespace {

using RowHead = RowIndex<1, oid>;

// One row per line of "df". The head comes first in this and the other row types because
// net-snmp's table containers compare rows by the index structure at their start.
struct FsEntry {
  RowHead head;
  long index;
  char descr[256];
  // Length of descr after any cut by Copy; 0 makes the handler answer no such instance for the
  // description columns.
  size_t descrLen;
  long totalMb, usedMb, percent, unitsTotal, unitsUsed, status;
};

// Only the index, the name and the world id differ between rows; SwRunHandler answers the other
// columns with constants.
struct SwRunEntry {
  RowHead head;
  long index;
  char name[256];
  // The world id as decimal text, since column 14 is a string; 32 bytes hold any 64-bit value with
  // its sign and terminator.
  char widText[32];
};

// Here the index is the world id itself, not a running number. Longer texts are cut by Copy: names
// to 63 characters, paths and parameters to 127.
struct HrSwRunEntry {
  RowHead head;
  long index;
  char name[64];
  char path[128];
  char params[128];
  long type, status;
};

struct SwVerEntry {
  RowHead head;
  long index;
  long status, category;
  char name[256];
  char descr[512];
  // Binary date and time, with the year in the first two bytes, high byte first: 07 E7 05 11 0A 14
  // 1E 00 is 2023-05-17 10:20:30.
  uint8_t date[8];
  char path[256];
  char version[256];
};

struct HrSwInstEntry {
  RowHead head;
  long index;
  char name[64];
  long type;
  uint8_t date[8];
};

// The index passed here becomes the row's key in the container. Loaders also store it in the row's
// own index field, which is what column 1 serves, so the two must be given the same value.
template <class E>
E* NewEntry(long index) {
  return NewRow<E>({index});
}

// Cuts src to size - 1 bytes and always terminates dst, so a 64-byte field takes at most 63
// characters. The size must be at least 1, as size - 1 would wrap around for 0.
void Copy(char* dst, size_t size, std::string_view src) {
  size_t n = std::min(src.size(), size - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Keeps a value within the 32-bit range of an SNMP INTEGER: 4294967296 megabytes becomes
// 2147483647 instead of wrapping to 0.
long ClampInt32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : long(v); }

// Writes to out only when the command succeeded; on failure the caller's string keeps its old
// content.
bool RunHostCommand(const std::vector<std::string>& argv, std::string* out) {
  qvsrv::cmd::Result r;
  if (qvsrv::cmd::Run(argv, r) != 0) return false;
  *out = std::move(r.out);
  return true;
}

// The object identifier 0.0, the usual null value, served in column 3 of both host-resources
// tables.
const oid kZeroZero[] = {0, 0};

// The common part of the request handlers: a missing row is no such instance.
template <class E, class Fill>
int HandleRows(const char* table, netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests, Fill fill) {
  return handle_table_get<E>(table, reqinfo, requests, fill, SNMP_NOSUCHINSTANCE);
}

// ---- xrtHoFileSysTable ---------------------------------------------------

int FsysHandler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                netsnmp_request_info* requests) {
  // The captureless fill maps a column number to a field. Its cases have to cover the column range
  // that RegisterHostTables gives for the table.
  return HandleRows<FsEntry>("xrtHoFileSysTable", reqinfo, requests, [](FsEntry* row, unsigned col, auto& a) {
    const FsEntry& e = *row;
    switch (col) {
      case 1: a.Int(e.index); break;
      case 2:
      case 9:
        // An empty description is reported as a missing instance, not as an empty string.
        if (e.descrLen == 0) return a.NoInstance();
        a.Bytes(e.descr, e.descrLen);
        break;
      case 3: a.Int(e.totalMb); break;
      case 4: a.Int(e.usedMb); break;
      case 5: a.Int(e.percent); break;
      case 6: a.Int(e.unitsTotal); break;
      case 7: a.Int(e.unitsUsed); break;
      case 8: a.Int(e.status); break;
      default: return false;
    }
    return true;
  });
}

// ---- xrtHoSWRunningTable and hrSWRunTable ----------------------------------

int SwRunHandler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                 netsnmp_request_info* requests) {
  // Columns 1, 2 and 14 come from the row. The others are fixed: empty text, 1 or 2, the same for
  // every process.
  return HandleRows<SwRunEntry>("xrtHoSWRunningTable", reqinfo, requests, [](SwRunEntry* row, unsigned col, auto& a) {
    const SwRunEntry& e = *row;
    switch (col) {
      case 1: a.Int(e.index); break;
      case 2: a.Text(e.name); break;
      case 3:
      case 4:
      case 5:
      case 11: a.Text(""); break;
      case 6:
      case 8:
      case 9:
      case 10:
      case 13:
      case 15: a.Int(1); break;
      case 7:
      case 12: a.Int(2); break;
      case 14: a.Text(e.widText); break;
      default: return false;
    }
    return true;
  });
}

int HrSwRunHandler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                   netsnmp_request_info* requests) {
  return HandleRows<HrSwRunEntry>("hrSWRunTable", reqinfo, requests, [](HrSwRunEntry* row, unsigned col, auto& a) {
    const HrSwRunEntry& e = *row;
    switch (col) {
      case 1: a.Int(e.index); break;
      case 2: a.Text(e.name); break;
      case 3: a.Oid(kZeroZero, OID_LENGTH(kZeroZero)); break;
      case 4: a.Text(e.path); break;
      case 5: a.Text(e.params); break;
      case 6: a.Int(e.type); break;
      case 7: a.Int(e.status); break;
      default: return false;
    }
    return true;
  });
}

// ---- xrtHoSwVerTable and hrSWInstalledTable --------------------------------

int SwVerHandler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                 netsnmp_request_info* requests) {
  return HandleRows<SwVerEntry>("xrtHoSwVerTable", reqinfo, requests, [](SwVerEntry* row, unsigned col, auto& a) {
    const SwVerEntry& e = *row;
    switch (col) {
      case 1: a.Int(e.index); break;
      case 2: a.Int(e.status); break;
      case 3: a.Int(e.category); break;
      case 4: a.Text(e.name); break;
      case 5: a.Text(e.descr); break;
      // Sent by length because the date holds zero bytes, which would end a text value early.
      case 6: a.Bytes(e.date, sizeof e.date); break;
      case 7: a.Text(e.path); break;
      // Both columns serve the same version string.
      case 8:
      case 9: a.Text(e.version); break;
      default: return false;
    }
    return true;
  });
}

int HrSwInstHandler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                    netsnmp_request_info* requests) {
  return HandleRows<HrSwInstEntry>("hrSWInstalledTable", reqinfo, requests,
                                   [](HrSwInstEntry* row, unsigned col, auto& a) {
                                     const HrSwInstEntry& e = *row;
                                     switch (col) {
                                       case 1: a.Int(e.index); break;
                                       case 2: a.Text(e.name); break;
                                       case 3:
                                         a.Oid(kZeroZero, OID_LENGTH(kZeroZero));
                                         break;
                                       case 4: a.Int(e.type); break;
                                       case 5: a.Bytes(e.date, sizeof e.date); break;
                                       default: return false;
                                     }
                                     return true;
                                   });
}

// These name the table nodes. The entry (1), the column and the row index follow, so column 3 of
// file system row 0 is 1.3.6.1.4.1.232.11.2.4.1.1.3.0.
const oid kFsOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 4, 1};
const oid kSwRunOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 6, 1};
const oid kHrSwRunOid[] = {1, 3, 6, 1, 2, 1, 25, 4, 2};
const oid kSwVerOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 7, 2};
const oid kHrSwInstOid[] = {1, 3, 6, 1, 2, 1, 25, 6, 3};

constexpr int kNoInvalidateOnSet = NETSNMP_CACHE_DONT_INVALIDATE_ON_SET;
// Preloading fills the cache while the table is being registered, so the data a loader reads must
// be ready by then.
constexpr int kPreload = NETSNMP_CACHE_PRELOAD;

}  // namespace

// ---- loaders -----------------------------------------------------------------

int xrthost_arch_fsys_container_load(netsnmp_container* container) {
  std::string out;
  if (!RunHostCommand({"/bin/df"}, &out)) {
    std::fprintf(stderr, "filesys_table: Unable to popen \n");
    return -1;
  }
  // File system rows count from 0, unlike the running software and software version tables, which
  // start at 1.
  long index = 0;
  for (const FsRow& row : ParseDf(out)) {
    DEBUGMSGTL(("filesys", "%s\n", row.description.c_str()));
    DEBUGMSGTL(("filesys", "Values: bytes[%lld], used[%lld], avail[%lld]\n", (long long)row.sizeBytes,
                (long long)row.usedBytes, (long long)row.availBytes));
    FsEntry* e = NewEntry<FsEntry>(index);
    if (!e) {
      std::fprintf(stderr, "Unable to allocate an entry for filesys table !!\n");
      // Drops the rows already inserted, so a failed load leaves no partial table behind.
      EmptyContainer<FsEntry>(container);
      return -1;
    }
    DEBUGMSGTL(("filesys", "index %ld\n", index));
    e->index = index++;
    Copy(e->descr, sizeof e->descr, row.description);
    // Measured on the copy, not on row.description, so that the length never exceeds what descr
    // holds.
    e->descrLen = std::strlen(e->descr);
    // Whole megabytes, rounded down and then clamped: 1099511627776 bytes give 1048576.
    e->totalMb = ClampInt32(row.sizeBytes / 1048576);
    e->usedMb = ClampInt32(row.usedBytes / 1024 / 1024);
    e->percent = row.percentUsed;
    // The unit columns carry the fixed value -1, and status is 2 for every file system.
    e->unitsTotal = -1;
    e->unitsUsed = -1;
    e->status = 2;
    InsertRow(container, e);
  }
  DEBUGMSGTL(("filesys", "loaded %d entries for filesys info \n", int(CONTAINER_SIZE(container))));
  return 0;
}

int netsnmp_arch_swrun_container_load(netsnmp_container* container) {
  std::vector<WorldRow> rows;
  std::string out;
  if (!RunHostCommand({"/bin/ps", "-cCu"}, &out)) {
    debug_message("swrun: Unable to popen\n");
    return -1;
  }
  // Parsing comes before any insertion, so an unexpected listing fails the load without adding a
  // row.
  if (!ParseWorlds(out, &rows)) {
    debug_message("swrun: Unexpected contents in popen buffer.  netsnmp_arch_swrun_container_load() Failed.\n");
    return -1;
  }
  // Numbers follow the order of the listing and restart at 1 on each load, so a world may get a
  // different index after a reload. The world id in widText is what identifies it.
  long index = 1;
  for (const WorldRow& w : rows) {
    SwRunEntry* e = NewEntry<SwRunEntry>(index);
    if (!e) {
      EmptyContainer<SwRunEntry>(container);
      return -1;
    }
    e->index = index++;
    Copy(e->name, sizeof e->name, w.name);
    std::snprintf(e->widText, sizeof e->widText, "%ld", w.worldId);
    InsertRow(container, e);
  }
  debug_message("swrun: loaded %d sw running entries into the container\n", int(CONTAINER_SIZE(container)));
  return 0;
}

int netsnmp_arch_hrSWRun_container_load(netsnmp_container* container) {
  std::vector<WorldRow> rows;
  std::string out;
  // Runs the listing again instead of sharing the result of the other running software table. The
  // two tables have separate caches and may show different moments.
  if (!RunHostCommand({"/bin/ps", "-cCu"}, &out)) {
    snmp_log(LOG_ERR, "hrSWRun_container: Unable to popen\n");
    return -1;
  }
  if (!ParseWorlds(out, &rows)) {
    debug_message("hrSWRun: Unexpected contents in popen buffer.  netsnmp_arch_hrSWRun_container_load() Failed.\n");
    return -1;
  }
  for (const WorldRow& w : rows) {
    // Keyed by world id, so a world keeps its index across reloads and the indexes may have gaps.
    HrSwRunEntry* e = NewEntry<HrSwRunEntry>(w.worldId);
    if (!e) {
      debug_message("hrSWRun: Unable to allocate entry for hrSWRun container");
      EmptyContainer<HrSwRunEntry>(container);
      return -1;
    }
    e->index = w.worldId;
    Copy(e->name, sizeof e->name, w.name);
    Copy(e->path, sizeof e->path, w.path);
    Copy(e->params, sizeof e->params, w.params);
    // Fixed for all rows; in the host-resources MIB these values mean an application that is
    // running.
    e->type = 4;
    e->status = 1;
    InsertRow(container, e);
  }
  debug_message("hrswrun: loaded %d sw running entries into the container\n", int(CONTAINER_SIZE(container)));
  return 0;
}

int xrtHoSwVerTbl(netsnmp_container* container) {
  // The lock covers the whole walk over the shared inventory, because sw points into it. If it
  // can't be taken, the load still returns 0 and adds no rows.
  if (lock_sw_table() != 0) {
    debug_message("xrtHoSwVerTbl: lock_swtbl_mutex() returned ERROR.\n");
    return 0;
  }
  int count = 0;
  const SwInstalledEntry* sw = get_software_installed_table(&count);
  if (sw && count > 0)
    debug_message("xrtHoSwVerTbl: Get SW Installed Table successful! swcount is [%d]\n", count);
  long index = 1;
  for (int i = 0; sw && i < count; ++i) {
    const SwInstalledEntry& p = sw[i];
    // Skipped before the index advances, so the numbers stay without gaps: an excluded package
    // ahead of elxnet still leaves elxnet as row 1.
    if (IsExcludedFromSwVer(p.name)) continue;
    SwVerEntry* e = NewEntry<SwVerEntry>(index);
    // Leaves the loop rather than the function, so that the unlock below is still reached; the
    // rows built so far are kept.
    if (!e) break;
    e->index = index++;
    Copy(e->name, sizeof e->name, p.name);
    debug_message("xrtHoSwVerTblswver: Name[%s], length[%d] \n", e->name, int(std::strlen(e->name)));
    Copy(e->version, sizeof e->version, p.version);
    // The summary is preferred; the description stands in when the summary is empty.
    Copy(e->descr, sizeof e->descr, p.summary[0] ? p.summary : p.description);
    debug_message("xrtHoSwVerTbl: releaseDate is [%s]\n", p.releaseDate);
    // An empty release date also gives a full value: 00 00 01 01 00 00 00 00, that is month 1 and
    // day 1 of year 0.
    auto date = ReleaseDateToDateAndTime(p.releaseDate);
    std::memcpy(e->date, date.data(), sizeof e->date);
    // First guess from name and vendor alone; the module list below may replace status and
    // category, but not the path.
    SwVerClass cls = ClassifySwVer(p.name, p.vendor);
    e->status = cls.status;
    e->category = cls.category;
    Copy(e->path, sizeof e->path, cls.path);
    InsertRow(container, e);
  }
  // The rows hold their own copies by now, so the inventory is not kept locked while localcli
  // runs.
  unlock_sw_table();

  std::string out;
  // The module list only refines rows that exist already. If the command fails, they keep the
  // values from ClassifySwVer and the load still succeeds.
  if (!RunHostCommand({"/sbin/localcli", "system", "module", "list"}, &out)) {
    debug_message("swver: swver_table_container_load: Unable to popen \n");
  } else {
    for (const std::string& module : ParseModuleList(out)) {
      for (auto* e = static_cast<SwVerEntry*>(CONTAINER_FIRST(container)); e;
           e = static_cast<SwVerEntry*>(CONTAINER_NEXT(container, e))) {
        // A module matches when its name occurs anywhere in the package name, with case respected.
        // Only the first matching row in container order is marked, so one module changes at most
        // one package.
        if (std::strstr(e->name, module.c_str())) {
          e->status = 2;
          e->category = 2;
          break;
        }
      }
    }
  }
  debug_message("xrtHoSwVerTbl: loaded %d xrtHoSwVerTbl entries for ESXi \n", int(CONTAINER_SIZE(container)));
  return 0;
}

int hrSWInst(netsnmp_container* container) {
  if (lock_sw_table() != 0) {
    debug_message("hrSWInst: lock_swtbl_mutex() returned ERROR.\n");
    return 0;
  }
  int count = 0;
  const SwInstalledEntry* sw = get_software_installed_table(&count);
  // The index is the position in the inventory plus 1. No package is filtered out, so the numbers
  // differ from xrtHoSwVerTable: lpfc can be row 3 here and row 2 there.
  for (int i = 0; sw && i < count; ++i) {
    const SwInstalledEntry& p = sw[i];
    HrSwInstEntry* e = NewEntry<HrSwInstEntry>(i + 1);
    // Going on leaves a gap at this number, while later packages keep the index of their inventory
    // position.
    if (!e) continue;
    e->index = i + 1;
    std::string_view name(p.name);
    // Reduces the name to its first word: "  lpfc driver" becomes "lpfc". A name of blanks only
    // becomes empty, and one without a later blank is kept whole, as find_first_of then returns
    // npos.
    size_t start = name.find_first_not_of(" \t");
    name = start == std::string_view::npos ? std::string_view() : name.substr(start);
    Copy(e->name, sizeof e->name, name.substr(0, name.find_first_of(" \t")));
    // Classified by the full inventory name, not by the shortened one in the row.
    e->type = HrSwInstalledType(p.name, p.vendor);
    auto date = ReleaseDateToDateAndTime(p.releaseDate);
    std::memcpy(e->date, date.data(), sizeof e->date);
    InsertRow(container, e);
  }
  unlock_sw_table();
  debug_message("hrSWInst: loaded %d hrSWInstalled entries for ESXi \n", int(CONTAINER_SIZE(container)));
  return 0;
}

// Each entry ties a loader to the matching FreeRow; the row type must be the one the loader
// creates. They are passed as template arguments below, which gives every table its own plain
// callback functions.
const TableCache kFsCache{"xrtHoFileSysTable", xrthost_arch_fsys_container_load, FreeRow<FsEntry>};
const TableCache kSwVerCache{"xrtHoSwVerTable", xrtHoSwVerTbl, FreeRow<SwVerEntry>};
const TableCache kHrSwInstCache{"hrSWInstalledTable", hrSWInst, FreeRow<HrSwInstEntry>};
const TableCache kSwRunCache{"xrtHoSWRunningTable", netsnmp_arch_swrun_container_load, FreeRow<SwRunEntry>};
const TableCache kHrSwRunCache{"hrSWRunTable", netsnmp_arch_hrSWRun_container_load, FreeRow<HrSwRunEntry>};

void RegisterHostTables() {
  // The numbers are first column, last column and cache timeout in seconds. The two software
  // inventory tables are preloaded and expire after 15 seconds; the other three load on demand and
  // last 120.
  const CachedTableSpec tables[] = {
      {kFsCache.name, kFsOid, OID_LENGTH(kFsOid), 1, 9, 120, kNoInvalidateOnSet, FsysHandler,
       table_cache_load<kFsCache>, table_cache_free<kFsCache>},
      {kSwVerCache.name, kSwVerOid, OID_LENGTH(kSwVerOid), 1, 9, 15, kNoInvalidateOnSet | kPreload, SwVerHandler,
       table_cache_load<kSwVerCache>, table_cache_free<kSwVerCache>},
      {kHrSwInstCache.name, kHrSwInstOid, OID_LENGTH(kHrSwInstOid), 1, 5, 15, kNoInvalidateOnSet | kPreload,
       HrSwInstHandler, table_cache_load<kHrSwInstCache>, table_cache_free<kHrSwInstCache>},
      {kSwRunCache.name, kSwRunOid, OID_LENGTH(kSwRunOid), 1, 15, 120, kNoInvalidateOnSet, SwRunHandler,
       table_cache_load<kSwRunCache>, table_cache_free<kSwRunCache>},
      {kHrSwRunCache.name, kHrSwRunOid, OID_LENGTH(kHrSwRunOid), 1, 7, 120, kNoInvalidateOnSet, HrSwRunHandler,
       table_cache_load<kHrSwRunCache>, table_cache_free<kHrSwRunCache>},
  };
  // No result is looked at here, so the loop goes on to the next table after one that could not be
  // registered.
  for (const auto& t : tables) register_cached_table(t);
}

}  // namespace xrthost
