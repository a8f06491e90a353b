// The NIC module's tables: the vendor physical adapter and logical map
// tables, ifTable, ipAddrTable, ipv6AddrTable, ipAddressTable and
// ipRouteTable (registration, GET handler, cache callbacks and the loaders
// that copy the NIC records into rows).
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

namespace xrtnic {

void initialize_table_xrtNicIfPhysAdapterTable();
void initialize_table_xrtNicIfLogMapTable();
void initialize_table_interfaceTable();
void initialize_table_ipAddrTable();
void initialize_table_ipAddressTable();
void initialize_table_ipRouteTable();
void initialize_table_ipv6AddrTable();

int netsnmp_arch_ifphys_container_load(netsnmp_container* container);
int netsnmp_arch_iflog_container_load(netsnmp_container* container);
int netsnmp_arch_interface_container_load(netsnmp_container* container);
int netsnmp_arch_ipAddr_container_load(netsnmp_container* container);
int netsnmp_arch_ipv6Addr_container_load(netsnmp_container* container);
int netsnmp_arch_ipAddressTable_container_load(netsnmp_container* container);
int netsnmp_arch_ipRoute_container_load(netsnmp_container* container);

// ifNumber: the rows the interface loader makes; -1 when the data cannot be
// taken.
long get_interfaceIfNumber();

}  // namespace xrtnic
