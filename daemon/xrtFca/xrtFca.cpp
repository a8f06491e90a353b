/*
 * Serves the revision scalars and the port table of the Fibre Channel MIB through net-snmp
 * handlers, and decides when the table is scanned again. Initialisation registers both groups and
 * loads the table once, so rows exist before the first periodic check. After that
 * check_FcaHostCntlr_status compares the clock with g_nextScan and forces a reload when the time
 * has come. The loader moves the same deadline, so a load from elsewhere also postpones the
 * periodic one.
 */
#include "xrtFca.h"

#include <ctime>

#include "platform/clock.h"
#include "fca_vmware.h"
#include "modscalars.h"
#include "tablereg.h"
#include "wqslog.h"
#include "xrtHost.h"

namespace {

constexpr int kScanSeconds = 120;

const oid kScalarsOid[] = {1, 3, 6, 1, 4, 1, 232, 16, 1};
const oid kTableOid[] = {1, 3, 6, 1, 4, 1, 232, 16, 2, 7, 1};
constexpr const char* kTable = "xrtFcaHostCntlrTable";

// Wall-clock second from which the next scan is due. It stays 0 until a load or a check moves it,
// so without a first load the first check scans at once.
time_t g_nextScan = 0;

int xrtFibreArray_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reginfo,
                          netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return modscalars::HandleRevisionScalars(reginfo, reqinfo, requests, kFcaStatus, "handle_xrtFcaMibRevMajor",
                                           "xrtFibreArray_handler");
}

int xrtFcaHostCntlrTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                                 netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  // The lambda maps a column number to one field of the row; a column outside 1 to 15 gives false
  // and leaves the answer untouched.
  return handle_table_get<FcaHostCntlrRow>(kTable, reqinfo, requests, [](const FcaHostCntlrRow* row, unsigned column,
                                                                          ColumnAnswer& a) {
    const FcaHostCntlrRow& e = *row;
    switch (column) {
      case 1: a.Int(e.index); break;
      case 2: a.Int(e.slot); break;
      case 3: a.Int(e.model); break;
      case 4: a.Int(e.status); break;
      case 5: a.Int(e.condition); break;
      case 6: a.Bytes(e.nodeWWN, e.nodeWWNLen); break;
      case 7: a.Bytes(e.spare1, e.spare1Len); break;
      case 8: a.Int(e.conditionCopy); break;
      case 9: a.Bytes(e.spare2, e.spare2Len); break;
      case 10: a.Bytes(e.serial, e.serialLen); break;
      case 11: a.Bytes(e.location, e.locationLen); break;
      case 12: a.Bytes(e.portWWN, e.portWWNLen); break;
      case 13: a.Bytes(e.firmware, e.firmwareLen); break;
      case 14: a.Bytes(e.optionRom, e.optionRomLen); break;
      case 15: a.Bytes(e.pciLocation, e.pciLocationLen); break;
      default: return false;
    }
    return true;
  });
}

// Each load moves the next scan on and gives 0 whatever the listing gave.
int LoadAndMoveScan(netsnmp_container* c) {
  // Set before the scan starts, so the interval counts from the start of a load: one that takes 10
  // s leaves 110 s until the next is due.
  g_nextScan = qvsrv::clk::Wall() + kScanSeconds;
  netsnmp_arch_fcahc_container_load(c);
  return 0;
}
const TableCache kCache{kTable, LoadAndMoveScan, FreeRow<FcaHostCntlrRow>};

void initialize_table_xrtFcaHostCntlrTable() {
  CachedTableSpec spec{kTable,
                       kTableOid,
                       OID_LENGTH(kTableOid),
                       1,
                       15,
                       300,
                       kCachePersistentRows,
                       xrtFcaHostCntlrTable_handler,
                       table_cache_load<kCache>,
                       table_cache_free<kCache>};
  netsnmp_container* container = register_cached_table(spec);
  // A failed registration gives no container; loading is then skipped and g_nextScan keeps its 0.
  if (container) LoadAndMoveScan(container);
}

}  // namespace

void init_xrtFibreArray() {
  kFcaStatus.SetRevision();
  kFcaStatus.SetHealth(2);
  modscalars::RegisterRevisionScalars("xrtFca", xrtFibreArray_handler, kScalarsOid, OID_LENGTH(kScalarsOid));
  xrtFca_init_table();
  initialize_table_xrtFcaHostCntlrTable();
  // After the first load: the group's condition byte reads ok until the next.
  kFcaStatus.SetLoaded();
}

int check_FcaHostCntlr_status() {
  time_t now = qvsrv::clk::Wall();
  if (now < g_nextScan) return 0;
  // Moved before the reload as well, so a reload that never reaches the loader is tried again
  // after 120 s and not on every call.
  g_nextScan = now + kScanSeconds;
  reload_cached_table(kTableOid, OID_LENGTH(kTableOid));
  return 0;
}

void xrtFca_deinit() { xrtFca_data_deinit(); }
