#include "xrtFca.h"

#include <ctime>

#include "clock.h"
#include "fca_vmware.h"
#include "modscalars.h"
#include "tablereg.h"
#include "wqslog.h"
#include "xrtHost.h"

namespace {

constexpr int kMibNumber = 16;
constexpr int kRevMajor = 1, kRevMinor = 34;
constexpr int kScanSeconds = 120;
constexpr int kHealthSlot = 13;

const oid kScalarsOid[] = {1, 3, 6, 1, 4, 1, 232, 16, 1};
const oid kTableOid[] = {1, 3, 6, 1, 4, 1, 232, 16, 2, 7, 1};
constexpr const char* kTable = "xrtFcaHostCntlrTable";

time_t g_nextScan = 0;

int xrtFibreArray_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reginfo,
                          netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return modscalars::HandleRevisionScalars(reginfo, reqinfo, requests, kRevMajor, kRevMinor,
                                           xrtHostMibHealthStatusArray[kHealthSlot], "handle_xrtFcaMibRevMajor",
                                           "xrtFibreArray_handler");
}

int xrtFcaHostCntlrTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                                 netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return mibrows::HandleGet<FcaHostCntlrRow>(kTable, reqinfo, requests, [](const FcaHostCntlrRow& e, unsigned column,
                                                                            netsnmp_variable_list* vb) {
    using mibrows::SetNumber;
    using mibrows::SetText;
    switch (column) {
      case 1: SetNumber(vb, ASN_INTEGER, e.index); break;
      case 2: SetNumber(vb, ASN_INTEGER, e.slot); break;
      case 3: SetNumber(vb, ASN_INTEGER, e.model); break;
      case 4: SetNumber(vb, ASN_INTEGER, e.status); break;
      case 5: SetNumber(vb, ASN_INTEGER, e.condition); break;
      case 6: SetText(vb, e.nodeWWN, e.nodeWWNLen); break;
      case 7: SetText(vb, e.spare1, e.spare1Len); break;
      case 8: SetNumber(vb, ASN_INTEGER, e.conditionCopy); break;
      case 9: SetText(vb, e.spare2, e.spare2Len); break;
      case 10: SetText(vb, e.serial, e.serialLen); break;
      case 11: SetText(vb, e.location, e.locationLen); break;
      case 12: SetText(vb, e.portWWN, e.portWWNLen); break;
      case 13: SetText(vb, e.firmware, e.firmwareLen); break;
      case 14: SetText(vb, e.optionRom, e.optionRomLen); break;
      case 15: SetText(vb, e.pciLocation, e.pciLocationLen); break;
      default: return int(SNMP_NOSUCHOBJECT);
    }
    return int(SNMP_ERR_NOERROR);
  });
}

int xrtFcaHostCntlrTable_cache_load(netsnmp_cache* cache, void*) {
  netsnmp_container* c = modscalars::CacheContainer(cache, "invalid cache for xrtFcaHostCntlrTable_cache_load\n");
  if (!c) return -1;
  g_nextScan = qvsrv::clk::Wall() + kScanSeconds;
  netsnmp_arch_fcahc_container_load(c);
  return 0;
}

void xrtFcaHostCntlrTable_cache_free(netsnmp_cache* cache, void*) {
  if (netsnmp_container* c = modscalars::CacheContainer(cache, "invalid cache in xrtFcaHostCntlrTable_cache_free\n"))
    EmptyContainer<FcaHostCntlrRow>(c);
}

void initialize_table_xrtFcaHostCntlrTable() {
  CachedTableSpec spec{kTable,
                       kTableOid,
                       OID_LENGTH(kTableOid),
                       1,
                       15,
                       300,
                       0x1f,
                       xrtFcaHostCntlrTable_handler,
                       xrtFcaHostCntlrTable_cache_load,
                       xrtFcaHostCntlrTable_cache_free};
  netsnmp_container* container = register_cached_table(spec);
  if (!container) return;
  g_nextScan = qvsrv::clk::Wall() + kScanSeconds;
  netsnmp_arch_fcahc_container_load(container);
}

}  // namespace

void init_xrtFibreArray() {
  unsigned char* group = xrtHostMibStatusArray + 4 * kMibNumber;
  group[2] = kRevMajor;
  group[3] = kRevMinor;
  xrtHostMibHealthStatusArray[kHealthSlot] = 2;
  modscalars::RegisterRevisionScalars("xrtFca", xrtFibreArray_handler, kScalarsOid, OID_LENGTH(kScalarsOid));
  xrtFca_init_table();
  initialize_table_xrtFcaHostCntlrTable();
  group[0] = 1;
  group[1] = 2;
}

int check_FcaHostCntlr_status() {
  time_t now = qvsrv::clk::Wall();
  if (now < g_nextScan) return 0;
  g_nextScan = now + kScanSeconds;
  reload_cached_table(kTableOid, OID_LENGTH(kTableOid));
  return 0;
}

void xrtFca_deinit() { xrtFca_data_deinit(); }
