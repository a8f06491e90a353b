// The PCIe disk table's data: rows kept from pass to pass, updated from the
// NVMe disk list, with traps 1015-1018 when a disk's temperature state,
// condition or wear status changes; and the overall NVMe condition.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

int netsnmp_arch_pcie_disk_container_load(netsnmp_container* container);
// Main-loop job (120 s gate): a forced refresh of the table's container.
int check_nvme_status();
// Removes the rows of disks that are not in the new list.
void remove_missing_nvme_disk(netsnmp_container* container, int n);

long pcie_disk_overall_condition();
void pcie_disk_reset();
