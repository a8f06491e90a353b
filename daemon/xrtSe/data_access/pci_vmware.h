// PCI slot and function data: one snapshot of the PCI database's functions
// and the SMBIOS system-slot records, taken at module start; the slot and
// function table loaders build their rows from it. The NVMe layer reads it
// and writes adapter names into its kernel-name texts.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "pcidb.h"
#include "smbiosrecords.h"

void pci_vmware_init();
void pci_vmware_deinit();

void pcifunc_load(netsnmp_container* container);
void pcislot_container_load(netsnmp_container* container);

const char* get_pci_class_name(int baseClass, int subClass);
long get_slot_bus_width(const SmbSlotInfo* slots, int count, int slotNumber);
long set_slot_kind(int slotType);

// The snapshot (null and 0 when there is none).
PciDeviceInfo* pci_vmware_devices(int* count);
