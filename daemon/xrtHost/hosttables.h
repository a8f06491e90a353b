// The host module's tables and their loaders (each fills a table's container
// from one run of its command).
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

namespace xrthost {

// Registers xrtHoFileSysTable, xrtHoSwVerTable, hrSWInstalledTable,
// xrtHoSWRunningTable and hrSWRunTable, in that order.
void RegisterHostTables();

int xrthost_arch_fsys_container_load(netsnmp_container* container);
int netsnmp_arch_swrun_container_load(netsnmp_container* container);
int netsnmp_arch_hrSWRun_container_load(netsnmp_container* container);
int xrtHoSwVerTbl(netsnmp_container* container);
int hrSWInst(netsnmp_container* container);

}  // namespace xrthost
