// Rows of the system expansion module's tables. Every row begins with its
// container key of up to five index values, kept as unsigned 32-bit
// sub-identifiers.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cstddef>
#include <cstdint>

#include "separse.h"
#include "tablereg.h"

using SeRowHead = RowIndex<5>;

struct PciSlotRow {
  SeRowHead head;
  long busNumber;  // column 1: (segment << 16) | bus
  long device;     // 2
  long slot;       // 3
  uint8_t ids[8];  // 4
  size_t idsLen;
  char name[256];  // 5
  size_t nameLen;
  long width;      // 6
  long unserved7;  // 7 is not served
  long hotPlugState;  // 8
  long slotKind;      // 9
  long occupancy;     // 10
  long attention;     // 11
  long maxSpeed;      // 12
  long currentSpeed;  // 13
};

struct PciFuncRow {
  SeRowHead head;
  long busNumber;  // 1
  long device;     // 2
  long function;   // 3
  uint8_t classBytes[3];  // 4: programming interface, sub class, base class
  char className[82];     // 5
  size_t classNameLen;
  long deviceId;  // 6
  long vendorId;  // 7
  long revision;  // 8
  long irq;       // 9
  long status;    // 10
};

struct PcieDiskRow {
  SeRowHead head;
  long bus, device, function;  // 1-3
  char model[256];             // 4
  size_t modelLen;
  char firmware[256];  // 5
  size_t firmwareLen;
  char serial[256];  // 6
  size_t serialLen;
  unsigned long sizeMb;  // 7 (Gauge32)
  long condition;        // 8
  long temperature;      // 9
  long threshold;        // 10
  char location[256];    // 11
  size_t locationLen;
  char adapter[256];  // 12
  size_t adapterLen;
  long wear;                  // 13
  unsigned long powerOnHours; // 14 (Counter32)
  unsigned long percentUsed;  // 15 (Gauge32)
  bool thresholdKnown;
  long prevCondition, prevWear, prevTemperature;
};

struct UsbPortRow {
  SeRowHead head;
  BrennockRecord rec;
};
