// The iSCSI module's registration: the scalar group, the four attribute
// tables with their request handlers and cache callbacks.
#include "xrtiScsi.h"

#include "iscsidata.h"
#include "tablereg.h"
#include "xrtHost.h"

namespace {

constexpr int kCacheSeconds = 120;
const oid kZeroDotZero[] = {0, 0};  // the OID columns that are never set

const oid kScalarsOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 1};
const oid kInstanceOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 2, 2, 1};
const oid kPortalOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 2, 3, 1};
const oid kSessionOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 2, 11, 1};
const oid kConnectionOid[] = {1, 3, 6, 1, 4, 1, 232, 169, 2, 12, 1};

using Answer = ColumnAnswer;

int xrtiScsiInstanceAttributesTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                                            netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return handle_table_get<IscsiInstanceRow>(
      "xrtiScsiInstanceAttributesTable", reqinfo, requests, [](const IscsiInstanceRow* row, unsigned col, Answer& a) {
        const IscsiInstanceRow& e = *row;
        switch (col) {
          case 1: a.U32(e.adapterIndex); break;
          case 2: a.Text(e.descr); break;
          case 3:
          case 4: a.Int(0); break;
          case 5: a.Text(e.vendor); break;
          case 6:
          case 12: a.Text(""); break;
          case 7:
          case 8:
          case 9: a.U32(0); break;
          case 10: a.Counter(0); break;
          case 11: a.Oid(kZeroDotZero, 2); break;
          default: return false;
        }
        return true;
      });
}

int xrtiScsiPortalAttributesTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                                          netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return handle_table_get<IscsiPortalRow>(
      "xrtiScsiPortalAttributesTable", reqinfo, requests, [](const IscsiPortalRow* row, unsigned col, Answer& a) {
        const IscsiPortalRow& e = *row;
        switch (col) {
          case 1: a.U32(e.adapterIndex); break;
          case 2: a.U32(e.portalNumber); break;
          case 3: a.Int(1); break;
          case 4: a.Text(""); break;
          case 5: a.Int(e.addressType); break;
          case 6: a.Text(e.address); break;
          case 7: a.Int(6); break;
          case 8:
          case 9:
          case 10: a.Int(0); break;
          case 11:
          case 12: a.Int(3); break;
          case 13: a.Int(2); break;
          default: return false;
        }
        return true;
      });
}

int xrtiScsiSessionAttributesTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                                           netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return handle_table_get<IscsiSessionRow>(
      "xrtiScsiSessionAttributesTable", reqinfo, requests, [](const IscsiSessionRow* row, unsigned col, Answer& a) {
        const IscsiSessionRow& e = *row;
        const iscsi::SessionBlock& v = e.values;
        switch (col) {
          case 1: a.U32(e.adapterIndex); break;
          case 2: a.U32(e.nodeIndex); break;
          case 3: a.U32(e.sessionNumber); break;
          case 4:
          case 13:
          case 15: a.Int(0); break;
          case 5: a.Text(v.adapter); break;
          case 6: a.Text(v.target); break;
          case 7: a.Int(v.tsih); break;
          case 8: a.Text(v.isid); break;
          case 9:
          case 10: a.Text(""); break;
          case 11: a.Int(v.initialR2T); break;
          case 12: a.Int(v.immediateData); break;
          case 14: a.Int(v.maxOutstandingR2T); break;
          case 16: a.Int(v.maxBurstLength); break;
          case 17: a.U32(0); break;
          case 18: a.Oid(kZeroDotZero, 2); break;
          case 19: a.Int(v.dataSequenceInOrder); break;
          case 20: a.Int(v.dataPduInOrder); break;
          case 21: a.Int(v.errorRecoveryLevel); break;
          default: return false;
        }
        return true;
      });
}

int xrtiScsiConnectionAttributesTable_handler(netsnmp_mib_handler*, netsnmp_handler_registration*,
                                              netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  return handle_table_get<IscsiConnectionRow>(
      "xrtiScsiConnectionAttributesTable", reqinfo, requests,
      [](const IscsiConnectionRow* row, unsigned col, Answer& a) {
        const IscsiConnectionRow& e = *row;
        const iscsi::ConnectionBlock& v = e.values;
        switch (col) {
          case 1: a.U32(e.adapterIndex); break;
          case 2: a.U32(e.nodeIndex); break;
          case 3: a.U32(e.sessionNumber); break;
          case 4: a.U32(e.connectionNumber); break;
          case 5: a.Int(v.cid); break;
          case 6: a.Int(v.state); break;
          case 7: a.Int(iscsi::AddressType(v.localAddress)); break;
          case 8: a.Text(v.localAddress); break;
          case 9: a.Int(6); break;
          case 10:
          case 13: a.U32(0); break;
          case 11: a.Int(iscsi::AddressType(v.remoteAddress)); break;
          case 12: a.Text(v.remoteAddress); break;
          case 14: a.Int(v.maxRecvDataSegment); break;
          case 15: a.Int(v.maxXmitDataSegment); break;
          case 16: a.Int(v.headerDigest); break;
          case 17: a.Int(v.dataDigest); break;
          case 18: a.Int(v.ifMarker); break;
          case 19: a.Int(v.ofMarker); break;
          case 20: a.Int(0); break;
          default: return false;
        }
        return true;
      });
}

// Each load leaves a "called" line under "internal:TABLE:_cache_load".
const TableCache kInstanceCache{"xrtiScsiInstanceAttributesTable", iscsiInstance_container_load,
                                FreeRow<IscsiInstanceRow>, "internal:xrtiScsiInstanceAttributesTable:_cache_load"};
const TableCache kPortalCache{"xrtiScsiPortalAttributesTable", iscsiPortal_container_load, FreeRow<IscsiPortalRow>,
                              "internal:xrtiScsiPortalAttributesTable:_cache_load"};
const TableCache kSessionCache{"xrtiScsiSessionAttributesTable", iscsiSession_container_load,
                               FreeRow<IscsiSessionRow>, "internal:xrtiScsiSessionAttributesTable:_cache_load"};
const TableCache kConnectionCache{"xrtiScsiConnectionAttributesTable", iscsiConnection_container_load,
                                  FreeRow<IscsiConnectionRow>,
                                  "internal:xrtiScsiConnectionAttributesTable:_cache_load"};

int xrtiScsi_handler(netsnmp_mib_handler*, netsnmp_handler_registration* reginfo, netsnmp_agent_request_info* reqinfo,
                     netsnmp_request_info* requests) {
  return modscalars::HandleScalarGroup(
      reginfo, reqinfo, requests, "xrtiScsi_handlery", "xrtiScsi_handler", [](oid which, ColumnAnswer& a) {
        switch (which) {
          case 1: a.Int(kIscsiStatus.revMajor); return true;
          case 2: a.Int(kIscsiStatus.revMinor); return true;
          case 3:
            DEBUGMSGTL(("sas:xrtScsi", "xrtHostMibHealthStatusArray for ISCSI = %d\n", int(kIscsiStatus.Health())));
            a.Int(kIscsiStatus.Health());
            return true;
          default: return false;
        }
      });
}

}  // namespace

void init_xrtiScsi() {
  DEBUGMSGTL(("xrtiScsi", "Initializing\n"));
  init_iscsi_data();
  kIscsiStatus.SetHealth(2);
  modscalars::RegisterRevisionScalars("xrtiScsi", xrtiScsi_handler, kScalarsOid, OID_LENGTH(kScalarsOid));

  const u_char u = ASN_UNSIGNED;
  const int seconds = kCacheSeconds;
  // The portal and session tables rebuild their containers in their loads, so
  // that a load that could not read the host keeps the rows it had.
  const CachedTableSpec tables[] = {
      {kInstanceCache.name, kInstanceOid, OID_LENGTH(kInstanceOid), 1, 12, seconds, kCachePersistentRows,
       xrtiScsiInstanceAttributesTable_handler, table_cache_load<kInstanceCache>, table_cache_free<kInstanceCache>,
       {ASN_INTEGER}},
      {kPortalCache.name, kPortalOid, OID_LENGTH(kPortalOid), 1, 13, seconds, kCacheRebuiltByLoad,
       xrtiScsiPortalAttributesTable_handler, table_cache_load<kPortalCache>, table_cache_free<kPortalCache>, {u, u}},
      {kSessionCache.name, kSessionOid, OID_LENGTH(kSessionOid), 1, 21, seconds, kCacheRebuiltByLoad,
       xrtiScsiSessionAttributesTable_handler, table_cache_load<kSessionCache>, table_cache_free<kSessionCache>,
       {u, u, u}},
      {kConnectionCache.name, kConnectionOid, OID_LENGTH(kConnectionOid), 1, 20, seconds, kCachePersistentRows,
       xrtiScsiConnectionAttributesTable_handler, table_cache_load<kConnectionCache>,
       table_cache_free<kConnectionCache>, {u, u, u, u}},
  };
  for (const auto& t : tables) {
    DEBUGMSGTL(("xrtiScsi:init", "initializing table %s\n", t.name));
    register_cached_table(t);
  }
}

void deinit_xrtiScsi() { deinit_iscsi_data(); }
