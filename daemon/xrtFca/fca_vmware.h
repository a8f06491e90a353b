// The Fibre Channel data layer: one record per adapter port, filled from the
// HBA API wrapper, the vendor extension that gives an adapter's PCI identity,
// the PCI database and SMBIOS, with port states corrected from the host's
// adapter list; the rows of xrtFcaHostCntlrTable and trap 16028.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cstdint>

#include "hbaapi.h"
#include "tablereg.h"

struct FcHbaEntry {
  uint32_t adapterNumber;
  HBA_HANDLE adapterHandle;
  char adapterName[128];
  char manufacturer[128], serialNumber[128], model[128];
  char modelDescription[256];
  uint8_t nodeWWN[8];
  char nodeWWNText[128];
  char driverVersion[64], optionRomVersion[64], firmwareVersion[64];
  uint32_t numberOfPorts;
  char driverName[64];
  uint32_t slotNumber;
  uint32_t subsystemId;
  uint8_t bus, devFunc, segment, pciKnown;
  uint8_t portWWN[8];
  char portWWNText[128];
  uint32_t portState;
  int32_t firstSeenPortState;
  uint32_t portIndex;
};

struct FcaHostCntlrRow {
  RowIndex<1, oid> head;
  long index, slot, model, status, condition;
  char nodeWWN[16];
  size_t nodeWWNLen;
  char spare1[32];
  size_t spare1Len;
  char spare2[32];
  size_t spare2Len;
  long conditionCopy;
  char serial[128];
  size_t serialLen;
  char location[256];
  size_t locationLen;
  char portWWN[16];
  size_t portWWNLen;
  char firmware[256];
  size_t firmwareLen;
  char optionRom[256];
  size_t optionRomLen;
  char pciLocation[256];
  size_t pciLocationLen;
  long lastStatus;
};

// The most ports one adapter's records take: a vendor reporting more is
// refused (its adapter keeps a single record), so that the table stays
// within kHbaMaxAdapters * kFcMaxPortsPerAdapter records.
constexpr uint32_t kFcMaxPortsPerAdapter = 64;

// The vendor extension's output (2200 bytes).
constexpr size_t kTesselBufferSize = 2200;

void xrtFca_init_table();
void xrtFca_init();
void count_fca_entries();
void updateFcHbaTable();
int openAdapter(FcHbaEntry* e);
void closeAdapter(HBA_HANDLE handle);
int getFcHbaData(FcHbaEntry* e);
int getFcPortData(FcHbaEntry* e);
int getPciSlotNum(FcHbaEntry* e);
int getTesselPCIInfo(void* library, HBA_UINT32 vendorHandle, uint32_t* subsystemId, uint8_t* bus, uint8_t* devFunc,
                     uint8_t* segment, char* message);
void check_OS_FC_link();
int netsnmp_arch_fcahc_container_load(netsnmp_container* container);
void send_fca_trap(const FcaHostCntlrRow* row, long condition);
void xrtFca_data_deinit();

// The table and counts, for tests.
const FcHbaEntry* fca_records(uint32_t* count);
