// The NIC module's picture of the host's network adapters: the module state
// (NicMibVars), one physical record (IfPhys) and one logical record (IfLog)
// per NIC, the controller's virtual USB NIC, the IPv4/IPv6 interface and
// route records, the module's data lock and the readers that fill them. All
// of it is reached between lock_mibvar_mutex and unlock_mibvar_mutex.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "nicmgmt.h"

namespace xrtnic {

struct IfPhys {
  uint16_t VendorId = 0, DeviceId = 0, SubsystemVendorId = 0, SubsystemId = 0;
  std::string InterfaceName;  // whole, as the NIC list gives it: the library and the uplinks know it so
  int32_t Index = 0, IfNumber = 0, Role = 255;
  uint8_t MacAddress[6] = {};
  int32_t Slot = -1, DevFn = 0, IoAddress = 0, Irq = 0, Dma = -1;
  uint32_t MemoryAddress = 0;
  int32_t Port = -1, VirtualPort = -1, Segment = 0, Bus = 0;
  int32_t DuplexState = 0;
  int32_t Condition = 0, State = 0, Status = 0;
  int32_t StatsValid = 1, AutoNegotiated = 0, SpeedDuplexCode = 1;
  uint32_t Counters[16] = {};  // 1..15 used
  std::string HwLocation, PciAddressText;
  uint32_t SpeedMbps = 0;
  std::string PartNumber = "UNKNOWN";
  uint32_t InOctets = 0, OutOctets = 0;
  std::string ProductName = "EMPTY";
  int32_t HwRevision = -1;
  std::string FirmwareVersion;
  int32_t Mtu = 0;
  int32_t LinkStatus = 0;  // 0 not yet read, 1 up, 2 down, 4 unknown
  uint32_t InUcastPkts = 0, InNUcastPkts = 0, OutUcastPkts = 0, OutNUcastPkts = 0, InDiscards = 0, OutDiscards = 0;
  int32_t LinkSeenUp = -1;
  uint64_t LastChange = 0;
  std::string DriverName, DriverVersion;
  std::string BusInfo;  // PCI address text of the NIC list
  int32_t NicSegment = 0, NicBus = -1, NicDevice = -1, NicFunction = -1;
  bool AdminUp = true;  // the NIC list's administrative status
  bool Listed = true;   // still in the NIC list at the last rebuild
  int32_t LinkReadFailures = 0;  // link reads that failed in a row
};

struct IfLog {
  std::string Name;
  int32_t Index = 0;
  uint8_t IfNumber[4] = {};
  std::string Description;
  int32_t GroupType = 2, AdapterCount = 1, SwitchedPort = 0;
  uint8_t MapPhysicalAdapters[16] = {};
  uint8_t MacAddress[6] = {};
  int32_t MapType = 2, Condition = 0, Status = 0, Collisions = 0;
  std::string PciAddressText;
  uint32_t SpeedMbps = 0;
  std::string Ipv4Address, Ipv6List, Ipv4Netmask, Ipv4Broadcast;
  int32_t Ipv4Origin = 2, Ipv6Origin = 2;
};

// One VMkernel interface's IPv4 address with its switch and uplinks.
struct Ipv4Record {
  uint8_t address[4] = {}, netmask[4] = {};
  std::string name, vswitch;
  std::vector<std::string> uplinks;  // at most 32
  std::vector<int32_t> uplinkIfIndex;
  int32_t broadcastFlag = 0, reassemblySize = 0;
  int32_t ipv4Origin = 2, ipv6Origin = 2, ipv6Prefix = 0;
  std::string ipv4Text, ipv6List, netmaskText, broadcastText;  // the IPv6 list at most 255 characters
};

struct Ipv6Record {
  std::string text;
  uint8_t address[16] = {};
  bool valid = false;  // the text is IPv6 notation
  std::string name, vswitch;
  std::vector<std::string> uplinks;
  std::vector<int32_t> uplinkIfIndex;
  int32_t addressLength = 0, prefix = 0, type = 3, status = 5;
};

// One IPv4 route: destination, netmask, next hop (network order), interface
// index, type, protocol, age, metrics.
struct RouteRecord {
  uint8_t dest[4] = {}, mask[4] = {}, nextHop[4] = {};
  int32_t ifIndex = 0, type = 1, proto = 1, age = 0;
  int32_t metric[5] = {-1, -1, -1, -1, -1};
};

struct NicMibVars {
  int32_t MibCondition = 2, MapOverallCondition = 2;
  int32_t NumLogicalNics = 0, NumPhysNics = 0;
  std::vector<IfLog> IfLogArray;
  std::vector<IfPhys> IfPhysArray;
  std::vector<Ipv4Record> Ipv4InterfaceArray;
  std::vector<Ipv6Record> Ipv6AddressArray;
  std::vector<RouteRecord> RouteArray;
  int32_t FirstScan = 1;
  int64_t NextRecache = 0;  // monotonic ms; 0 forces a rebuild
};

// The controller's virtual USB NIC ("vusb" in the NIC list).
struct VnicBlock {
  bool vnicenabled = false;
  IfLog log;
  IfPhys phys;
};

// The interface index of the first uplink that has one (an uplink missing
// from the NIC list has 0); 0 when none has.
int32_t FirstUplinkIfIndex(const std::vector<int32_t>& uplinkIfIndex);

// Lock: 0, or an error number (EDEADLK when this thread already holds it).
// The unlock hands the link traps raised while the lock was held to the
// agent's next alarm; the link check sends them itself when it is done.
int lock_mibvar_mutex();
int unlock_mibvar_mutex();
NicMibVars& get_NicMibVars();
bool DataValid();
int InitLibXrtNic();
int DeinitLibXrtNic();

// The rebuild (at most every 60 s, at once when NextRecache is 0); the
// caller holds the lock.
NicMibVars& iGetLogicalInfo();
// The virtual NIC as the last rebuild read it from the NIC list (a table
// load or ifNumber runs no command of its own).
VnicBlock& get_vnic_info();
const VnicBlock& last_vnic_info();
uint64_t get_nic_last_change(const std::string& name);

// The NIC PCI list (network functions of the PCI database).
int getPciIdsByAddress(const char* text, uint16_t* vendor, uint16_t* device, uint16_t* subVendor, uint16_t* subId);
int getPciIrq(int segment, int bus, int device, int function);
int get_pci_boardname(int segment, int bus, int device, int function, std::string* out);
int getPciSlotByDevFn(int segment, int bus, int devfn);
int getPciPortNumber(int segment, int bus, int device, int function, int* port);
int getNicPortNumber(const char* pciText, int* port);

// The periodic link check (rotation slot 0, every 30 s).
int check_nic_link_status();
// Queues trap 18011 or 18012 for the NIC at that position; sent after unlock.
int send_xrtnic_trap(int specific, int position);
int get_xrtNicIfLogMapOverallCondition(long* value);

// Tests: forget every record (the next lock sets the module up again).
void ResetNicModuleForTesting();

}  // namespace xrtnic
