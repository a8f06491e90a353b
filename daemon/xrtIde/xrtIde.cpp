/*
 * Serves the IDE/SATA branch of the MIB through net-snmp: the revision and condition scalars, a
 * controller table and a disk table. The handlers only copy fields of cached rows into the answer;
 * the rows themselves come from the two container loads, which the table caches call.
 * Initialization registers the scalars, then the tables, and loads the disks once. After that,
 * check_ide_drv_status has to be called periodically, and at most once a minute it forces a reload
 * of the disk table, independent of any request.
 */
#include "xrtIde.h"

#include <ctime>

#include "platform/clock.h"
#include "ide_vmware.h"
#include "modscalars.h"
#include "tablereg.h"
#include "xrtHost.h"

namespace {

constexpr int kCheckSeconds = 60;

const oid kScalarsOid[] = {1, 3, 6, 1, 4, 1, 232, 14, 1};
const oid kControllerOid[] = {1, 3, 6, 1, 4, 1, 232, 14, 2, 3, 1};
const oid kDiskOid[] = {1, 3, 6, 1, 4, 1, 232, 14, 2, 4, 1};
constexpr const char* kControllerTable = "xrtIdeControllerTable";
constexpr const char* kDiskTable = "xrtIdeAtaDiskTable";

// Zero lets the first call of check_ide_drv_status do a check at once.
time_t g_nextCheck = 0;

int xrtIde_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reginfo, netsnmp_agent_request_info* reqinfo,
                   netsnmp_request_info* requests) {
  return modscalars::HandleRevisionScalars(reginfo, reqinfo, requests, kIdeStatus, "xrtIde_handlery",
                                           "xrtIde_handler");
}

int xrtIdeControllerTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                                  netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return handle_table_get<IdeControllerRow>(
      kControllerTable, reqinfo, requests, [](const IdeControllerRow* row, unsigned column, ColumnAnswer& a) {
        const IdeControllerRow& e = *row;
        // Each column has to lie within the range given at registration, 1 to 10 here, so a new
        // column needs a change in both places. False tells handle_table_get that the column is
        // not served.
        switch (column) {
          case 1: a.Int(e.index); break;
          case 2: a.Int(e.overallCondition); break;
          case 3: a.Bytes(e.model, e.modelLen); break;
          case 4: a.Bytes(e.firmwareRev, e.firmwareRevLen); break;
          case 5: a.Int(e.slot); break;
          case 6: a.Int(e.status); break;
          case 7: a.Int(e.condition); break;
          case 8: a.Bytes(e.serialNumber, e.serialNumberLen); break;
          case 9: a.Bytes(e.location, e.locationLen); break;
          case 10: a.Bytes(e.pciLocation, e.pciLocationLen); break;
          default: return false;
        }
        return true;
      });
}

// A Counter32 or Gauge32 column: -1 (not read) reads 4294967295.
void SetUnsigned(ColumnAnswer& a, u_char type, long v) { snmp_set_var_typed_integer(a.vb, type, long(uint32_t(v))); }

int xrtIdeAtaDiskTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                               netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return handle_table_get<AtaDiskRow>(
      kDiskTable, reqinfo, requests, [](const AtaDiskRow* row, unsigned column, ColumnAnswer& a) {
        const AtaDiskRow& e = *row;
        switch (column) {
          case 1: a.Int(e.controller); break;
          case 2: a.Int(e.disk); break;
          case 3: a.Bytes(e.model, e.modelLen); break;
          case 4: a.Bytes(e.fwrev, e.fwrevLen); break;
          case 5: a.Bytes(e.serial, e.serialLen); break;
          case 6: a.Int(e.status); break;
          case 7: a.Int(e.condition); break;
          case 8: a.Int(e.capacityMb); break;
          case 9: a.Int(e.statusSource); break;
          case 10: a.Int(e.smartEnabled); break;
          case 11: a.Int(e.transferMode); break;
          case 12: a.Int(e.locationNumber); break;
          case 13: a.Int(e.channel); break;
          case 14: a.Int(e.number); break;
          case 15: a.Bytes(e.devicePath, e.devicePathLen); break;
          case 16: a.Int(e.diskType); break;
          case 17: a.Int(e.sataVersion); break;
          case 18: a.Int(e.media); break;
          case 19: a.Int(e.wearStatus); break;
          // The counter and gauge columns go through SetUnsigned because Int would lose their type
          // and the unsigned reading of -1.
          case 20: SetUnsigned(a, ASN_COUNTER, e.powerOnHours); break;
          case 21: SetUnsigned(a, ASN_GAUGE, e.enduranceUsed); break;
          case 22: SetUnsigned(a, ASN_COUNTER, e.remainingHours); break;
          case 23: SetUnsigned(a, ASN_GAUGE, e.currentTemp); break;
          case 24: SetUnsigned(a, ASN_GAUGE, e.maxOperatingTemp); break;
          case 25: SetUnsigned(a, ASN_GAUGE, e.maxOperatingTemp2); break;
          case 26: SetUnsigned(a, ASN_GAUGE, e.overLimitTemp); break;
          case 27: a.Bytes(e.location, e.locationLen); break;
          case 28: SetUnsigned(a, ASN_COUNTER, e.capacityHigh); break;
          case 29: SetUnsigned(a, ASN_COUNTER, e.capacityLow); break;
          default: return false;
        }
        return true;
      });
}

// The loads give 0 whatever the listing gave: a table stays valid with the
// rows it holds.
const TableCache kControllerCache{kControllerTable, LoadAnswerZero<netsnmp_arch_idecntlr_container_load>,
                                  FreeRow<IdeControllerRow>};
const TableCache kDiskCache{kDiskTable, LoadAnswerZero<netsnmp_arch_idedisk_container_load>, FreeRow<AtaDiskRow>};

void initialize_table_xrtIdeControllerTable() {
  register_cached_table({kControllerTable, kControllerOid, OID_LENGTH(kControllerOid), 1, 10, 300,
                         kCacheKeptRows | kCachePreload, xrtIdeControllerTable_handler,
                         table_cache_load<kControllerCache>, table_cache_free<kControllerCache>});
}

void initialize_table_xrtIdeAtaDiskTable() {
  // The two index types stand for controller and disk, in that order, which makes 1.6 the row of
  // disk 6 on controller 1.
  netsnmp_container* container = register_cached_table(
      {kDiskTable, kDiskOid, OID_LENGTH(kDiskOid), 1, 29, 60, kCachePersistentRows, xrtIdeAtaDiskTable_handler,
       table_cache_load<kDiskCache>, table_cache_free<kDiskCache>, {ASN_INTEGER, ASN_INTEGER}});
  // This table is registered without kCachePreload, so its first rows are loaded here. A null
  // container means there is nothing to fill, and the load is skipped.
  if (container) netsnmp_arch_idedisk_container_load(container);
}

}  // namespace

void init_xrtIde() {
  kIdeStatus.SetRevision();
  modscalars::RegisterRevisionScalars("xrtIde", xrtIde_handler, kScalarsOid, OID_LENGTH(kScalarsOid));
  initialize_table_xrtIdeControllerTable();
  initialize_table_xrtIdeAtaDiskTable();
  // Both condition bytes read ok until the next disk load.
  kIdeStatus.SetLoaded();
  // Has to stay after the table set-up: the first disk load has run by then, and whatever
  // condition it found gives way to 2 until the next one.
  kIdeStatus.SetHealth(2);
}

int check_ide_drv_status() {
  time_t now = qvsrv::clk::Wall();
  if (now < g_nextCheck) return 0;
  // The next time is set before the work, so the minute counts from the start of a check: one
  // begun at 1000 allows the next at 1060, however long the reload takes.
  g_nextCheck = now + kCheckSeconds;
  // Comes before the reload, so that the load which follows runs as a forced refresh.
  ide_force_refresh();
  reload_cached_table(kDiskOid, OID_LENGTH(kDiskOid));
  return 0;
}

void xrtIde_deinit() { ide_data_deinit(); }
