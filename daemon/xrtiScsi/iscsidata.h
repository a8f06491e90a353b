// The iSCSI module's data access: the adapter, portal, session and connection
// records read from the host (at most once per 120 s, all four together),
// the container loads of the four tables and the connection traps.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "iscsiparse.h"
#include "tablereg.h"

using IscsiRowHead = RowIndex<4>;

struct IscsiInstanceRow {
  IscsiRowHead head;
  uint32_t adapterIndex;
  std::string descr, vendor;
};

struct IscsiPortalRow {
  IscsiRowHead head;
  uint32_t adapterIndex, portalNumber;
  uint32_t addressType;
  std::string address;  // at most 127 characters
};

struct IscsiSessionRow {
  IscsiRowHead head;
  uint32_t adapterIndex, nodeIndex, sessionNumber;
  iscsi::SessionBlock values;  // texts cut to 127, 255 and 127 characters
};

struct IscsiConnectionRow {
  IscsiRowHead head;
  uint32_t adapterIndex, nodeIndex, sessionNumber, connectionNumber;
  iscsi::ConnectionBlock values;  // addresses cut to 127 characters; adapter,
                                  // target and ISID are the load's match keys
};

// Start: counts the adapters and reads all iSCSI data once.
void init_iscsi_data();
void deinit_iscsi_data();

// Container loads (the tables' cache loads): 0 when the container holds the
// host's current rows, -1 when they could not be read (the container then
// keeps its rows and the next request tries again).
int iscsiInstance_container_load(netsnmp_container* container);
int iscsiPortal_container_load(netsnmp_container* container);
int iscsiSession_container_load(netsnmp_container* container);
int iscsiConnection_container_load(netsnmp_container* container);
