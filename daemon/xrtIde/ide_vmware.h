// The IDE/SATA data layer: the embedded SATA controller from the PCI
// database, the SATA disk inventory from the host's storage listings, and
// the disk rows of xrtIdeAtaDiskTable from SG_IO queries, SMBIOS and the
// path state, with the disk status and wear traps.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cstdint>

#include "ideparse.h"
#include "pcidb.h"
#include "tablereg.h"

struct IdeControllerRow {
  RowIndex<1, oid> head;
  long index, overallCondition, slot, status, condition;
  char model[80];
  size_t modelLen;
  char firmwareRev[32];
  size_t firmwareRevLen;
  char serialNumber[88];
  size_t serialNumberLen;
  char location[128];
  size_t locationLen;
  char pciLocation[128];
  size_t pciLocationLen;
  uint8_t segment, bus, device, function;
};

struct AtaDiskRow {
  RowIndex<2, oid> head;
  long controller, disk;
  char model[48];
  size_t modelLen;
  char fwrev[16];
  size_t fwrevLen;
  char serial[48];
  size_t serialLen;
  long status, condition, capacityMb, statusSource;
  long smartEnabled, transferMode, locationNumber, channel, number;
  char devicePath[256];
  size_t devicePathLen;
  long diskType, sataVersion, media, wearStatus;
  long powerOnHours, enduranceUsed, remainingHours;  // -1: not read
  long currentTemp, maxOperatingTemp, maxOperatingTemp2, overLimitTemp;
  char location[256];
  size_t locationLen;
  long capacityHigh, capacityLow;
  int32_t previousStatus, previousWearStatus;
  EnduranceFilter endurance;
};

// SATA host discovery (once found, fixed); the number of hosts (0 or 1).
int getSataHosts();
const PciDeviceInfo* sata_host();
int get_SATA_disk_count();
// The kept inventory after a refresh from the device listing that the last
// disk count read and a fresh path listing; null on failure; count out.
SataDisk* get_ide_data(int hosts, int disks, int* count);
void free_ide_data();

// The controller rows: -1 without a SATA host.
int netsnmp_arch_idecntlr_container_load(netsnmp_container* container);
// The disk rows (forced or every 300 s): 0, or -1 without host, disks or
// inventory.
int netsnmp_arch_idedisk_container_load(netsnmp_container* container);
void ide_force_refresh();
void update_snmp_disk_entry(AtaDiskRow* row, const SataDisk* disk);
void calc_remaining_hours(AtaDiskRow* row);
void send_ata_disk_trap(int specific, const AtaDiskRow* row);
void ide_data_deinit();
