// The NIC module's data: set-up and lock, the NIC PCI list, NIC discovery and
// the virtual NIC, the rebuild of the physical and logical records with their
// link evaluation and conditions, the IP and route records, the periodic link
// check and the link traps.
#include "nicdata.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hostinfo.h"
#include "listing.h"
#include "nicparse.h"
#include "nictrap.h"
#include "pcidb.h"
#include "platform/clock.h"
#include "smbiosrecords.h"
#include "trappass.h"
#include "wqslog.h"
#include "xrtHost.h"
#include "xrtNic.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace xrtnic {

namespace {

// Milliseconds on the monotonic clock. A rebuild is reused for 60 s and links are checked every 30
// s; a link change found by the check cuts the 60 s short by setting NextRecache to 0.
constexpr int64_t kRecacheMs = 60000, kLinkScanMs = 30000;

struct NicPciEntry {
  PciDeviceInfo info;
  // Position of the function within its device, counted from 0. getPciPortNumber adds 1, and -1
  // means that no position was given.
  int32_t PortIndex = -1;
};

// Also tells whether g_mutex exists: it is false exactly between InitLibXrtNic and
// DeinitLibXrtNic.
bool g_needsInit = true;
bool g_dataValid = false;
pthread_mutex_t g_mutex;
NicMibVars g_vars;
VnicBlock g_vnic;
std::vector<NicPciEntry> g_pciList;
int g_nicDeviceCount = 0;
// True while a rebuild may judge link changes. It is set for the first scan and for a rebuild
// forced with NextRecache 0, and cleared at the end of the rebuild; a rebuild that merely falls
// due leaves conditions alone and raises no traps.
bool g_statusRemap = false;
int64_t g_timeToScan = 0;
// Traps raised under the lock wait here until unlock_mibvar_mutex moves them to g_outbox, which
// does the sending.
std::vector<PendingTrap> g_pendingTraps;
TrapQueue g_outbox(SendTrap);

std::string Cut(const std::string& s, size_t n) { return s.substr(0, n); }

bool RunLocalcli(std::initializer_list<const char*> args, std::string* out) {
  std::vector<std::string> argv = {"/sbin/localcli"};
  for (const char* a : args) argv.push_back(a);
  return listing::Run(argv, out);
}

// The pointer leads into g_pciList and is good until that list is rebuilt or cleared.
const NicPciEntry* FindPci(int segment, int bus, int device, int function) {
  for (const auto& e : g_pciList)
    if (e.info.segment == segment && e.info.bus == bus && e.info.device == device && e.info.function == function)
      return &e;
  return nullptr;
}

// Numbers the functions of each device in list order, which relies on the functions of one device
// standing next to each other. Functions 0 and 1 of a card get positions 0 and 1, and the next
// device starts at 0 again. On a failed or empty query the list stays empty and the lookups report
// "not found".
void BuildNicPciList() {
  g_pciList.clear();
  int count = get_pci_device_count(2);
  if (count <= 0) return;
  std::vector<PciDeviceInfo> records(static_cast<size_t>(count));
  if (getPciDeviceInfo(records.data(), count, 2) != 0) return;
  const NicPciEntry* base = nullptr;
  size_t baseAt = 0;
  bool haveBase = false;
  for (const auto& r : records) {
    NicPciEntry e;
    e.info = r;
    if (!g_pciList.empty()) {
      const auto& prev = g_pciList.back().info;
      if (prev.segment == r.segment && prev.bus == r.bus && prev.device == r.device) {
        e.PortIndex = g_pciList.back().PortIndex + 1;
        // The base entry is remembered by position and looked up anew each time, because push_back
        // may move the vector's storage. A device whose first listed function is not 0 has no
        // base, and its subsystem id stays as read.
        base = haveBase ? &g_pciList[baseAt] : nullptr;
        if (base && base->info.vendorId == 0x8086 && r.vendorId == 0x8086 && r.subsystemId == 0)
          e.info.subsystemId = base->info.subsystemId;
        g_pciList.push_back(e);
        continue;
      }
    }
    e.PortIndex = 0;
    haveBase = r.function == 0;
    baseAt = g_pciList.size();
    g_pciList.push_back(e);
  }
}

// The NIC list's physical NICs ("vusb" and the one ionic_en device left out)
// and the virtual NIC line, from one run; *ran is false when the listing
// could not be run.
std::vector<NicListLine> ReadNicList(NicListLine* vusb, bool* haveVusb, bool* ran = nullptr) {
  std::string out;
  *haveVusb = false;
  if (ran) *ran = false;
  if (!RunLocalcli({"network", "nic", "list"}, &out)) {
    debug_message("getNicDevices(): Unable to popen fp \n");
    return {};
  }
  if (ran) *ran = true;
  std::vector<NicListLine> nics;
  for (auto& n : ParseNicList(out)) {
    if (n.name.find("vusb") != std::string::npos) {
      // The first "vusb" line wins; further ones are dropped, and none of them counts as a
      // physical NIC.
      if (!*haveVusb) *vusb = n, *haveVusb = true;
      continue;
    }
    uint16_t v = 0, d = 0, sv = 0, si = 0;
    // The ids come from g_pciList, so that list has to be built before NICs are read. A device
    // that is not found there is kept, since v and d mean something only after a successful
    // lookup.
    if (n.driver.rfind("ionic_en", 0) == 0 && getPciIdsByAddress(n.pci.c_str(), &v, &d, &sv, &si) == 0 &&
        v == 0x1dd8 && d == 0x1004)
      continue;
    nics.push_back(std::move(n));
  }
  return nics;
}

void FillLog(IfLog& l, const IfPhys& p, int index);

// The virtual NIC block from a NIC list line (or its absence).
void SetVnic(const NicListLine* line) {
  debug_message("xrtNic: get_vnic_info(): Start:  vnicenabled = [%d]\n", int(g_vnic.vnicenabled));
  // Without a line only the flag is cleared; the record of the last virtual NIC stays in place, so
  // readers have to look at vnicenabled first.
  if (!line) {
    if (g_vnic.vnicenabled) debug_message("xrtNic: get_vnic_info(): vusb device NOT detected.  vnic is NOT enabled.\n");
    g_vnic.vnicenabled = false;
    return;
  }
  g_vnic.vnicenabled = true;
  IfPhys& p = g_vnic.phys;
  // Starts from an empty record, so that nothing of an earlier device survives when a read below
  // fails.
  p = IfPhys();
  p.InterfaceName = line->name;
  p.BusInfo = Cut(line->pci, 15);
  p.Mtu = int32_t(line->mtu);
  getSegBusDevFunc(p.BusInfo.c_str(), &p.NicSegment, &p.NicBus, &p.NicDevice, &p.NicFunction);
  p.AdminUp = strcasecmp(line->admin.c_str(), "up") == 0;
  size_t zev = line->description.find("ZEV");
  if (zev != std::string::npos) {
    char name[72] = {};
    std::snprintf(name, sizeof name, "%.63s", line->description.c_str() + zev);
    trim_non_alnum(name, int(sizeof name - 1));
    p.ProductName = name;
  }
  // The virtual NIC is numbered right after the physical ones: with 4 of them it gets 5.
  // NumPhysNics therefore has to be set before this call, as both callers see to.
  p.Index = p.IfNumber = g_vars.NumPhysNics + 1;
  debug_message("xrtNic: get_vnic_info(): NumPhysNics [%d]  iIndex [%d]\n", g_vars.NumPhysNics, p.Index);
  p.Slot = 0, p.DevFn = 0, p.HwLocation = "Embedded", p.PartNumber = "N/A", p.Port = 1;
  p.SpeedDuplexCode = 1;
  EthtoolInfo e;
  if (get_ethtool_info_native_common(p.InterfaceName, p.BusInfo, &e) == 0) {
    p.SpeedMbps = e.link_speed;
    p.DriverName = e.driver;
    p.DriverVersion = e.driver_version;
    debug_message("xrtNic: getvnicinfo: %s driver is %s, version %s\n", p.InterfaceName.c_str(), p.DriverName.c_str(),
                  p.DriverVersion.c_str());
    p.PciAddressText = e.bus_info;
    int s, b, d, f;
    if (getSegBusDevFunc(e.bus_info.c_str(), &s, &b, &d, &f) == 0) {
      // Device and function packed into one byte, as PCI does it: device 3, function 1 gives 3 * 8
      // + 1 = 25. getPciSlotByDevFn takes it apart again.
      p.Segment = s, p.Bus = b, p.DevFn = (d << 3 | (f & 7)) & 0xFF;
      getPciIdsByAddress(e.bus_info.c_str(), &p.VendorId, &p.DeviceId, &p.SubsystemVendorId, &p.SubsystemId);
      p.Irq = getPciIrq(s, b, d, f);
    }
    std::memcpy(p.MacAddress, e.mac, 6);
    debug_message("xrtNic: getvnicinfo: linkStatus from get_ethtool is [%d]\n", e.link_status);
  }
  // The virtual NIC is reported as up and ok whatever link status was read above, which is merely
  // logged. It takes no part in EvaluateLink and raises no link traps.
  p.DuplexState = 3, p.Condition = p.State = p.Status = 2, p.LinkSeenUp = 1, p.LinkStatus = 1;
  // Last, because the logical record copies condition, MAC address, speed and PCI address from the
  // finished physical one.
  FillLog(g_vnic.log, p, p.Index);
  debug_message("xrtNic: get_vnic_info(): Found vusb device! vnic enabled!\n");
}

// ---- IP and route records ---------------------------------------------------

// Appends words to a list of at most 255 characters while the list is
// shorter than 214 characters and the whole word fits.
bool AppendToList(std::string& list, const std::string& words) {
  // A list of 213 characters still takes a word of up to 41, as 213 + 1 + 41 = 255; at 214 it is
  // closed even to short ones. False means that nothing was added, and callers use that to tell
  // whether the address was placed.
  if (words.empty() || list.size() >= 214) return false;
  size_t need = words.size() + (list.empty() ? 0 : 1);
  if (list.size() + need > 255) return false;
  if (!list.empty()) list += ' ';
  list += words;
  return true;
}

struct SwitchEntry {
  std::string name;
  int mtu = 0;
  std::vector<std::string> uplinks;
};

// The switch table, rebuilt from nothing on every pass.
std::vector<SwitchEntry> ReadSwitches() {
  std::vector<SwitchEntry> table;
  debug_message("xrtNic: update_vmnic_names() START.\n");
  for (bool dvs : {false, true}) {
    std::string out;
    bool ok = dvs ? RunLocalcli({"network", "vswitch", "dvs", "vmware", "list"}, &out)
                  : RunLocalcli({"network", "vswitch", "standard", "list"}, &out);
    if (!ok) {
      debug_message("xrtNic: update_vmnic_names(): Unable to popen \n");
      // Without the standard switches the table is given up and returned empty. If the distributed
      // ones cannot be listed, the standard ones already read are kept.
      if (!dvs) return table;
      continue;
    }
    for (auto& s : ParseVswitchList(out)) {
      if (table.size() >= 256) break;
      // Skips a switch whose uplink line is present but empty. One without such a line passes and
      // is stored with no uplinks.
      if (s.uplinkLine && s.uplinks.empty()) {
        debug_message(dvs ? "xrtNic: No uplinks found.  Check next dvSwitch entry.\n"
                          : "xrtNic: No uplinks found.  Check next vSwitch entry.\n");
        continue;
      }
      debug_message(dvs ? "xrtNic: Total uplinks for dvswitch [%s] is [%d].\n"
                        : "xrtNic: Total uplinks for vsw [%s] is [%d].\n",
                    s.name.c_str(), int(s.uplinks.size()));
      table.push_back({s.name, s.mtu, s.uplinks});
    }
  }
  return table;
}

// IPv4 records get their uplinks by switch name, then IPv6 records copy them from an IPv4 record
// on the same switch. The order of the two loops matters, and an IPv6 record on a switch without
// an IPv4 record gets no uplinks.
void update_vmnic_names(std::vector<Ipv4Record>& v4, std::vector<Ipv6Record>& v6) {
  std::vector<SwitchEntry> table = ReadSwitches();
  for (auto& r : v4)
    for (const auto& s : table)
      if (!r.vswitch.empty() && s.name == r.vswitch) {
        debug_message("xrtNic: Matched vswname [%s] in ipAddrTbl with vSwitch Tbl.\n", s.name.c_str());
        r.uplinks = s.uplinks;
        // Keeps one index per uplink. updateIpAddrIfIndex writes by the uplinks' positions, so the
        // two vectors must have the same length.
        r.uplinkIfIndex.assign(r.uplinks.size(), 0);
        r.reassemblySize = s.mtu;
        break;
      }
  for (auto& a : v6)
    for (const auto& r : v4)
      if (!a.vswitch.empty() && r.vswitch == a.vswitch) {
        a.uplinks = r.uplinks;
        a.uplinkIfIndex.assign(a.uplinks.size(), 0);
        break;
      }
}

std::vector<Ipv6Record> ReadIpv6(const std::vector<Ipv6Line>& lines) {
  std::vector<Ipv6Record> list;
  for (const auto& l : lines) {
    Ipv6Record a;
    a.name = l.iface;
    a.text = l.address;
    a.prefix = int32_t(l.prefix);
    // The texts are compared exactly: an address type other than STATIC counts as 3, a status
    // other than PREFERRED as 5.
    a.type = l.type == "STATIC" ? 2 : 3;
    a.status = l.status == "PREFERRED" ? 1 : 5;
    // A text that is no address gives no row.
    a.valid = ParseIpv6Address(a.text, a.address);
    a.addressLength = a.valid ? 16 : 0;
    list.push_back(std::move(a));
  }
  return list;
}

// Builds the IPv4 and IPv6 records in local vectors and moves them into v at the end. A listing
// that cannot be run leaves its text empty and so adds no records or details, while the remaining
// steps still run. The interface indexes of the uplinks stay 0 until updateIpAddrIfIndex has run.
void RefreshIp(NicMibVars& v) {
  std::string v6out, v4out, ifout;
  if (!RunLocalcli({"network", "ip", "interface", "ipv6", "address", "list"}, &v6out))
    debug_message("xrtNic: update_ipv6_addrs(): Unable to popen\n");
  const std::vector<Ipv6Line> v6lines = ParseIpv6List(v6out);
  std::vector<Ipv6Record> v6 = ReadIpv6(v6lines);
  std::vector<Ipv4Record> v4;
  if (!RunLocalcli({"network", "ip", "interface", "ipv4", "get"}, &v4out))
    debug_message("xrtNic: update_ipAddressTable(): Unable to popen\n");
  for (const auto& l : ParseIpv4Get(v4out)) {
    Ipv4Record r;
    r.name = l.name;
    r.ipv4Text = l.address;
    r.netmaskText = l.netmask;
    r.broadcastText = l.broadcast;
    r.ipv4Origin = l.type == "DHCP" ? 1 : 2;
    debug_message("xrtNic: update_ipAddressTable: [%s] ipv4addr is %s, netmask is %s, brdcast is %s\n",
                  r.name.c_str(), r.ipv4Text.c_str(), r.netmaskText.c_str(), r.broadcastText.c_str());
    if (!r.ipv4Text.empty()) {
      ParseIpv4Address(r.ipv4Text, r.address);
      ParseIpv4Address(r.netmaskText, r.netmask);
      size_t dot = r.broadcastText.rfind('.');
      // Keeps the lowest bit of the broadcast address, taken from its last number: 255 gives 1,
      // 254 gives 0.
      if (dot != std::string::npos) r.broadcastFlag = std::atoi(r.broadcastText.c_str() + dot + 1) & 1;
    }
    v4.push_back(std::move(r));
  }
  // IPv6 addresses into the IPv4 records of their interface.
  for (const auto& l : v6lines)
    for (auto& r : v4)
      if (r.name == l.iface && AppendToList(r.ipv6List, l.address)) {
        // Reached only if the address fitted into the list, so prefix and origin describe the last
        // address that was added.
        r.ipv6Prefix = int32_t(l.prefix);
        r.ipv6Origin = l.type == "DHCP" ? 1 : 2;
        break;
      }
  // The switch of each interface.
  if (!RunLocalcli({"network", "ip", "interface", "list"}, &ifout))
    debug_message("xrtNic: update_vswitch_names(): Unable to popen \n");
  for (const auto& k : ParseIpInterfaceList(ifout))
    for (auto& r : v4)
      if (r.name == k.name) {
        // An interface on a distributed switch names it in the vds field; an empty field or "N/A"
        // means a standard switch, whose name is in portset.
        bool dvs = !k.vds.empty() && k.vds != "N/A";
        debug_message(dvs ? "xrtNic: update_vswitch_names(): Detected dvswitch \n"
                          : "xrtNic: update_vswitch_names(): Detected standard vswitch \n");
        r.vswitch = dvs ? k.vds : k.portset;
        break;
      }
  for (auto& a : v6)
    for (const auto& r : v4)
      if (r.name == a.name) {
        a.vswitch = r.vswitch;
        break;
      }
  // Needs the switch names of both kinds of record, so it has to come after the two loops that
  // fill them.
  update_vmnic_names(v4, v6);
  v.Ipv4InterfaceArray = std::move(v4);
  v.Ipv6AddressArray = std::move(v6);
}

// Turns uplink names into interface indexes. It has to run after the physical records were loaded,
// since iLoadPhysStruct assigns Index. A name without a NIC gives 0, which FirstUplinkIfIndex
// passes over.
void updateIpAddrIfIndex(NicMibVars& v) {
  debug_message("xrtNic: updateIpAddrIfIndex() start.\n");
  auto indexOf = [&](const std::string& name) {
    for (const auto& p : v.IfPhysArray)
      if (p.InterfaceName == name) return p.Index;
    return 0;
  };
  for (auto& r : v.Ipv4InterfaceArray)
    for (size_t i = 0; i < r.uplinks.size(); ++i) r.uplinkIfIndex[i] = indexOf(r.uplinks[i]);
  for (auto& a : v.Ipv6AddressArray)
    for (size_t i = 0; i < a.uplinks.size(); ++i) a.uplinkIfIndex[i] = indexOf(a.uplinks[i]);
}

// Rebuilds the routes from nothing, so a failed listing leaves none. It reads the uplink indexes
// of the IPv4 records and therefore runs after updateIpAddrIfIndex.
void RefreshRoutes(NicMibVars& v) {
  std::string out;
  v.RouteArray.clear();
  if (!RunLocalcli({"network", "ip", "route", "ipv4", "list"}, &out)) {
    debug_message("xrtnic: vmw_get_route_info(): Unable to popen \n");
    return;
  }
  for (const auto& l : ParseRouteList(out)) {
    RouteRecord r;
    ParseIpv4Address(l.network, r.dest);
    ParseIpv4Address(l.netmask, r.mask);
    uint8_t gw[4];
    // A gateway that is all zeros or no address at all marks a direct route; its next hop is then
    // the interface's own address. A route whose interface has no IPv4 record keeps its default
    // index.
    bool viaGateway = ParseIpv4Address(l.gateway, gw) && (gw[0] | gw[1] | gw[2] | gw[3]);
    if (viaGateway) std::memcpy(r.nextHop, gw, 4);
    for (const auto& ip : v.Ipv4InterfaceArray)
      if (ip.name == l.iface) {
        if (!viaGateway) std::memcpy(r.nextHop, ip.address, 4);
        r.ifIndex = FirstUplinkIfIndex(ip.uplinkIfIndex);
        break;
      }
    r.type = viaGateway ? 4 : 3;  // indirect or direct
    v.RouteArray.push_back(r);
  }
}

// The NIC's IP summary: the first IPv4 record with the NIC among its
// uplinks, with the IPv6 lists of the later ones appended while they fit.
struct IpSummary {
  // The defaults are what a NIC without any IP record reports: empty IPv4 texts and "N/A" for the
  // IPv6 list.
  std::string ipv4, netmask, broadcast, ipv6List, ipv6ListOrNA = "N/A";
  int32_t ipv4Origin = 2, ipv6Origin = 2, ipv6Prefix = 0;
};

IpSummary vmw_get_ip(const std::string& nic, const NicMibVars& v) {
  IpSummary s;
  bool found = false;
  for (const auto& r : v.Ipv4InterfaceArray) {
    if (std::find(r.uplinks.begin(), r.uplinks.end(), nic) == r.uplinks.end()) continue;
    if (!found) {
      found = true;
      s.ipv4 = Cut(r.ipv4Text, 31), s.netmask = Cut(r.netmaskText, 31), s.broadcast = Cut(r.broadcastText, 31);
      s.ipv4Origin = r.ipv4Origin, s.ipv6Origin = r.ipv6Origin, s.ipv6Prefix = r.ipv6Prefix;
      s.ipv6List = s.ipv6ListOrNA = r.ipv6List;
      if (s.ipv6ListOrNA.empty()) s.ipv6ListOrNA = "N/A";
      continue;
    }
    if (r.ipv6List.empty()) continue;
    // The placeholder has to go before an address is appended; otherwise the list would read "N/A"
    // followed by the address.
    if (s.ipv6ListOrNA == "N/A") s.ipv6ListOrNA.clear();
    AppendToList(s.ipv6List, r.ipv6List);
    AppendToList(s.ipv6ListOrNA, r.ipv6List);
    if (s.ipv6ListOrNA.empty()) s.ipv6ListOrNA = "N/A";
  }
  return s;
}

// ---- physical and logical records ---------------------------------------------

void FillLog(IfLog& l, const IfPhys& p, int index) {
  l = IfLog();
  l.Index = index;
  std::memcpy(l.IfNumber, &p.IfNumber, 4);
  l.Name = p.InterfaceName;
  // This byte links the logical record to its NIC. send_xrtnic_trap finds the record by comparing
  // it with the position plus one, cut to a byte in the same way.
  l.MapPhysicalAdapters[0] = uint8_t(index);
  DEBUGMSGTL(("xrtNic", " map_phys_adapters [%x], pIfLog->MapPhysicalAdapters[0] = [%x]\n", unsigned(index),
              unsigned(l.MapPhysicalAdapters[0])));
  l.Description = "Logical Interface for " + Cut(p.InterfaceName, 234);
  l.SwitchedPort = p.Condition == 2;
  std::memcpy(l.MacAddress, p.MacAddress, 6);
  // Looks through the IP records in g_vars, so RefreshIp has to come before the NIC loop of a
  // rebuild.
  IpSummary s = vmw_get_ip(p.InterfaceName, g_vars);
  l.Ipv6List = s.ipv6ListOrNA;
  if (s.ipv6ListOrNA.rfind("N/A", 0) != 0) l.Ipv6Origin = s.ipv6Origin;
  l.Ipv4Address = s.ipv4;
  if (!s.ipv4.empty()) l.Ipv4Origin = s.ipv4Origin;
  l.Ipv4Netmask = s.netmask;
  l.Ipv4Broadcast = s.broadcast;
  l.Condition = p.Condition;
  // Condition 2 gives status 2, condition 4 gives 5, and the others give 1.
  l.Status = p.Condition == 2 ? 2 : p.Condition == 4 ? 5 : 1;
  l.PciAddressText = p.PciAddressText;
  l.SpeedMbps = p.SpeedMbps;
}

// Numbers NICs that share one PCI function, where the function cannot tell ports apart. It looks
// at earlier entries only, whose Port has been set in the same pass: the first such NIC gets 1,
// the second 2. The records must therefore be loaded in order.
int get_Mellanox_port(size_t position, const IfPhys& me) {
  int port = 1;
  for (size_t i = 0; i < position; ++i) {
    const IfPhys& o = g_vars.IfPhysArray[i];
    if (o.VendorId == 0x15b3 && o.NicSegment == me.NicSegment && o.NicBus == me.NicBus &&
        o.NicDevice == me.NicDevice && o.NicFunction == me.NicFunction)
      port = o.Port + 1;
  }
  debug_message("getMellanox_port() return port number [%d].\n", port);
  return port;
}

// Counts a NIC's failed link reads in a row: true once it stays unreadable
// (a second failed read) or has left the NIC list, when its link is taken
// as down; one failed read is a transient failure.
bool StaysUnreadable(IfPhys& p, bool read) {
  if (read) {
    p.LinkReadFailures = 0;
    return false;
  }
  if (p.LinkReadFailures < INT32_MAX) ++p.LinkReadFailures;
  return p.LinkReadFailures >= 2 || !p.Listed;
}

void EvaluateLink(IfPhys& p, int position, int cur) {
  if (!g_statusRemap) {
    p.State = p.Status == 2 ? 2 : p.Status == 4 ? 4 : 1;
    return;
  }
  debug_message("xrtNic:  inside statusRemap set;  checking for link status chg...\n");
  // LinkSeenUp is -1 until the first reading. A port first read as down keeps condition 1 and
  // raises no trap until it comes up. Say it reads 2, 2, 1, 2: the first two change nothing, the 1
  // sends 18011 and gives condition 2, and the last 2 sends 18012 and gives condition 4.
  if (p.LinkSeenUp == -1) p.LinkSeenUp = cur;
  if (p.LinkSeenUp != 1) {
    if (cur != 1) {
      p.LinkStatus = p.LinkSeenUp;
      p.Condition = p.Status = p.State = 1;
      return;
    }
    p.LinkSeenUp = 1;
  }
  if (cur != p.LinkStatus) {
    // A saved status of 0 means nothing has been recorded yet, so the first reading is taken over
    // without a trap.
    if (p.LinkStatus == 0) {
      p.LinkStatus = cur;
    } else {
      p.LinkStatus = cur;
      if (cur == 1) {
        debug_message("xrtNic: Sending Connectivity Restored Trap [18011] for %s\n", p.InterfaceName.c_str());
        send_xrtnic_trap(18011, position);
      } else {
        debug_message("xrtNic: Sending Connectivity Lost Trap [18012] for %s\n", p.InterfaceName.c_str());
        send_xrtnic_trap(18012, position);
      }
      p.LastChange = get_uptime_ticks();
    }
  }
  int c = p.LinkStatus == 1 ? 2 : p.LinkStatus == 2 ? 4 : 1;
  if (c == 1) p.LinkStatus = 4;
  p.Condition = p.Status = p.State = c;
}

void iLoadPhysStruct(size_t n, IfPhys& p) {
  debug_message("xrtNic: iLoadPhysStruct() start:  statusRemap [%d]\n", int(g_statusRemap));
  // These fields start from defaults on each load, so a failed read does not show old speed or
  // firmware. The link state, MAC address, driver and PCI ids are not reset and keep the values of
  // the last good read.
  p.HwRevision = -1, p.FirmwareVersion.clear(), p.Segment = 0, p.Bus = 0, p.SpeedMbps = 0, p.Slot = -1, p.DevFn = 0;
  p.AutoNegotiated = 0, p.SpeedDuplexCode = 1, p.MemoryAddress = 0, p.Port = -1, p.VirtualPort = -1;
  p.HwLocation.clear();
  if (p.InterfaceName.find("vusb") != std::string::npos) {
    p.HwLocation = "Embedded", p.PartNumber = "N/A";
  } else {
    p.ProductName = "EMPTY", p.PartNumber = "UNKNOWN";
  }
  p.IfNumber = int32_t(n + 1), p.Role = 255, p.Dma = -1, p.IoAddress = 0;
  debug_message("xrtNic: calling get_ethtool_info_native_common\n");
  EthtoolInfo e;
  int rc = get_ethtool_info_native_common(p.InterfaceName, p.BusInfo, &e);
  debug_message("xrtNic: iLoadPhysStruct() after ethtool_info_native() function call, rc = %d ...\n", rc);
  // A link that cannot be read keeps its saved state through one failed
  // read; a NIC that stays unreadable is down.
  int cur = p.LinkStatus == 1 || p.LinkStatus == 2 ? p.LinkStatus : 2;
  // The failure is counted only when links are judged in this rebuild; the short circuit keeps
  // ordinary rebuilds from using up the one tolerated failure.
  if (rc != 0 && g_statusRemap && StaysUnreadable(p, false)) cur = 2;
  if (rc == 0) {
    StaysUnreadable(p, true);
    p.DriverName = e.driver, p.DriverVersion = e.driver_version;
    debug_message("xrtNic: %s driver is %s, version %s\n", p.InterfaceName.c_str(), p.DriverName.c_str(),
                  p.DriverVersion.c_str());
    p.PciAddressText = e.bus_info;
    int s, b, d, f;
    if (getSegBusDevFunc(e.bus_info.c_str(), &s, &b, &d, &f) == 0) {
      p.Segment = s, p.Bus = b, p.DevFn = (d << 3 | (f & 7)) & 0xFF;
      p.Irq = getPciIrq(s, b, d, f);
    }
    getPciIdsByAddress(e.bus_info.c_str(), &p.VendorId, &p.DeviceId, &p.SubsystemVendorId, &p.SubsystemId);
    if (g_statusRemap) cur = e.link_status;
    p.DuplexState = e.duplexFull ? 3 : 2;
    // The port is settled in steps, a later one replacing an earlier: the function's position in
    // the PCI list, then the count among NICs sharing a function, then for vendor 0x1dd8 the
    // number from SMBIOS if it is above 0.
    int port = -1;
    if (getNicPortNumber(p.BusInfo.c_str(), &port) == 0) p.Port = port;
    if (p.VendorId == 0x15b3 && p.DriverName.find("nmlx4") != std::string::npos) p.Port = get_Mellanox_port(n, p);
    if (p.VendorId == 0x1dd8) {
      debug_message("xrtNic: Detected Pensando NIC...\n");
      int smb = SmbGetNicPortNum(p.NicSegment, p.NicBus, (p.NicDevice << 3) | (p.NicFunction & 7));
      debug_message("xrtNic: Pensando NIC port from SmBios is [%d]\n", smb);
      if (smb > 0) p.Port = smb;
    }
    const char* fw = SmbGetFwVersion(p.NicSegment, p.NicBus, p.NicDevice, 0);
    // A version text from SMBIOS that contains "0.0.0" counts as not filled in, and the version
    // read from the driver is used in its place.
    if (fw && *fw && !std::strstr(fw, "0.0.0")) {
      p.FirmwareVersion = Cut(fw, 256);
      debug_message("xrtNic: FW Version from smbios is [%s].\n", p.FirmwareVersion.c_str());
    } else {
      p.FirmwareVersion = e.fw_version;
      debug_message("xrtNic: FW Version from NIC Mgmt API is [%s].\n", p.FirmwareVersion.c_str());
    }
    if (p.SpeedMbps == 0) p.SpeedMbps = e.link_speed;
    std::memcpy(p.MacAddress, e.mac, 6);
  }
  p.Index = int32_t(n + 1);
  if (p.Segment >= 0 && p.Bus >= 0 && p.DevFn >= 0) {
    int slot = getPciSlotByDevFn(p.Segment, p.Bus, p.DevFn);
    if (slot != -1) {
      p.Slot = slot;
      p.HwLocation = "Slot " + std::to_string(slot);
    }
  }
  debug_message("xrtNic, %s : for PCI Segment [%x] Bus [%x] Dev [%x] Func [0]\n", p.InterfaceName.c_str(),
                unsigned(p.NicSegment), unsigned(p.NicBus), unsigned(p.NicDevice));
  const NicProductEntry* product = find_nic_product(p.VendorId, p.DeviceId, p.SubsystemVendorId, p.SubsystemId);
  const char* smbName = SmbGetPciName(p.NicSegment, p.NicBus, p.NicDevice, 0);
  const char* smbPart = SmbGetPartNumber(p.NicSegment, p.NicBus, p.NicDevice, 0);
  // "Unknown" is a filler text in SMBIOS and must not hide a part number from the product table.
  bool smbPartOk = smbPart && *smbPart && std::strcmp(smbPart, "Unknown") != 0;
  auto partFromTable = [&] {
    if (smbPartOk) p.PartNumber = Cut(smbPart, 256);
    else if (product) {
      p.PartNumber = Cut(product->optionPartNumber, sizeof product->optionPartNumber);
      debug_message("xrtNic: %s pnic_hw_db part_num = [%s]\n", p.InterfaceName.c_str(), p.PartNumber.c_str());
    }
  };
  // The name is taken from SMBIOS unless it is the generic "Network Controller", then from the
  // product table by PCI ids, then from the PCI library's board name. If none of them has one,
  // "EMPTY" from above stays.
  if (smbName && *smbName && std::strcmp(smbName, "Network Controller") != 0) {
    char name[257] = {};
    std::snprintf(name, sizeof name, "%s", smbName);
    if (p.VendorId == 0x1dd8) cut_at_paren(name, int(sizeof name - 1));
    p.ProductName = name;
    partFromTable();
  } else if (product) {
    p.ProductName = Cut(product->productName, sizeof product->productName);
    debug_message("xrtNic: pnic_hw_db product_name = [%s]\n", p.ProductName.c_str());
    partFromTable();
  } else {
    std::string board;
    if (get_pci_boardname(p.NicSegment, p.NicBus, p.NicDevice, p.NicFunction, &board) == 0) {
      p.ProductName = board;
      debug_message("xrtNic: get_pci_boardname() product_name = [%s]\n", p.ProductName.c_str());
    }
    if (smbPartOk) p.PartNumber = Cut(smbPart, 256);
  }
  p.SpeedDuplexCode = SpeedDuplexCode(p.AutoNegotiated != 0, p.SpeedMbps, p.DuplexState);
  // Has to follow the steps above: a trap raised in here copies slot, port, bus, product name and
  // part number from this record.
  EvaluateLink(p, int(n), cur);
  p.StatsValid = 1;

  NicStats st;
  st.Name = p.InterfaceName;
  // A failed read may have filled in part of the values, so the block is replaced by a fresh one
  // before it is used.
  if (vmw_get_stat_values_native_common(&st) != 0) st = NicStats();
  const uint32_t* w = st.word;
  p.InOctets = w[1], p.OutOctets = w[2];
  p.Counters[1] = w[3], p.Counters[2] = w[4];
  // Counters 3 and 4 are sums whose parts are also served singly: words 5 to 8 as counters 9, 10,
  // 13 and 12, and words 9 to 12 as counters 5, 6, 14 and 15. The sums are 32 bits wide and wrap
  // like the counters themselves.
  p.Counters[3] = w[5] + w[6] + w[7] + w[8];
  p.Counters[4] = w[9] + w[10] + w[11] + w[12];
  p.Counters[5] = w[9], p.Counters[6] = w[10], p.Counters[7] = w[13], p.Counters[8] = w[14];
  p.Counters[9] = w[5], p.Counters[10] = w[6], p.Counters[11] = w[15], p.Counters[12] = w[8];
  p.Counters[13] = w[7], p.Counters[14] = w[11], p.Counters[15] = w[12];
  p.InUcastPkts = w[16], p.InNUcastPkts = w[17], p.OutUcastPkts = w[18], p.OutNUcastPkts = w[19];
  p.InDiscards = w[20], p.OutDiscards = w[21];
}

// A NIC's condition folded into an overall condition (2 ok, 3 degraded, 4
// failed; 1 only for a NIC whose link has been up).
void Fold(int32_t& overall, const IfPhys& p) {
  // The result does not depend on the order of the NICs: conditions 4, 3 and 2 give 4, as do 3, 2
  // and 4. A port that has not had a link yet has condition 1 and is passed over, so an unused
  // port leaves the whole at 2.
  if (p.Condition == 2) return;
  if (p.Condition == 4) overall = 4;
  else if (p.Condition == 3) overall = overall == 4 ? 4 : 3;
  else if (p.Condition == 1 && overall != 3 && overall != 4 && p.LinkSeenUp == 1) overall = 1;
}

bool FirstScan(NicMibVars& v) {
  // Cleared first, so the scan runs once per set-up. The NICs it finds fix the size and order of
  // both arrays and with them the interface indexes.
  v.FirstScan = 0;
  g_statusRemap = true;
  NicListLine vusb;
  bool haveVusb = false;
  std::vector<NicListLine> nics = ReadNicList(&vusb, &haveVusb);
  g_nicDeviceCount = int(nics.size());
  debug_message("xrtNic: getNicDevices:  Total NIC Devices Found from NIC list is (%d)\n", g_nicDeviceCount);
  debug_message("xrtNic: iNicProcFileCount is %d\n", g_nicDeviceCount);
  // Set before SetVnic, which derives the virtual NIC's index from it.
  v.NumPhysNics = v.NumLogicalNics = g_nicDeviceCount;
  debug_message("xrtNic:  NumPhysNics [%d]  \n", v.NumPhysNics);
  SetVnic(haveVusb ? &vusb : nullptr);
  v.IfPhysArray.assign(nics.size(), IfPhys());
  v.IfLogArray.assign(nics.size(), IfLog());
  for (size_t i = 0; i < nics.size(); ++i) {
    IfPhys& p = v.IfPhysArray[i];
    p.InterfaceName = nics[i].name;
    p.BusInfo = Cut(nics[i].pci, 15);
    p.Mtu = int32_t(nics[i].mtu);
    p.AdminUp = strcasecmp(nics[i].admin.c_str(), "up") == 0;
    getSegBusDevFunc(p.BusInfo.c_str(), &p.NicSegment, &p.NicBus, &p.NicDevice, &p.NicFunction);
    // Marks the link as not read yet, so that EvaluateLink takes the first reading as its starting
    // point.
    p.LinkSeenUp = -1;
    debug_message("xrtNic: pIfPhys->InterfaceName is [%s], segment=%x bdfStr is [%s] bdf[%x:%x:%x]\n",
                  p.InterfaceName.c_str(), unsigned(p.NicSegment), p.BusInfo.c_str(), unsigned(p.NicBus),
                  unsigned(p.NicDevice), unsigned(p.NicFunction));
  }
  g_dataValid = true;
  return true;
}

// The NIC list of a later rebuild: which physical NICs it still lists (the
// NIC set itself stays as the first scan found it).
void MarkListed(NicMibVars& v, const std::vector<NicListLine>& nics) {
  for (auto& p : v.IfPhysArray) {
    // A NIC that has gone is marked but not removed, so the indexes of the others do not shift.
    // The mark makes StaysUnreadable give up on it at the first failed read.
    p.Listed = false;
    for (const auto& n : nics)
      if (n.name == p.InterfaceName) {
        p.Listed = true;
        break;
      }
  }
}

}  // namespace

int32_t FirstUplinkIfIndex(const std::vector<int32_t>& uplinkIfIndex) {
  // 0 stands for an uplink without a known NIC: {0, 3, 4} gives 3, and a list without a match
  // gives 0.
  for (int32_t i : uplinkIfIndex)
    if (i != 0) return i;
  return 0;
}

// ---- lock and set-up --------------------------------------------------------

int InitLibXrtNic() {
  debug_message("xrtNic: InitLibXrtNic() start...\n");
  if (!g_needsInit) return 0;
  g_needsInit = false;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // With this type a second lock by the thread that already holds the mutex returns an error
  // instead of hanging, so callers have to check the result of lock_mibvar_mutex.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&g_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  g_vars = NicMibVars();
  g_vnic = VnicBlock();
  g_dataValid = false;
  g_nicDeviceCount = 0;
  g_timeToScan = 0;
  kNicStatus.SetCondition(2);
  // Has to be there before the first rebuild, because the NIC filter and the id, slot and port
  // lookups search this list.
  BuildNicPciList();
  return 0;
}

int DeinitLibXrtNic() {
  if (g_needsInit) return 0;
  g_pciList.clear();
  g_vars = NicMibVars();
  g_vnic = VnicBlock();
  g_needsInit = true;
  g_dataValid = false;
  // The mutex must not be held here by any thread; destroying a locked one is undefined. The next
  // lock_mibvar_mutex sets everything up again.
  pthread_mutex_destroy(&g_mutex);
  g_outbox.Clear();
  NicMgmtUnload();
  return 0;
}

int lock_mibvar_mutex() {
  // The first lock does the set-up, so users of the module need no separate call before it.
  if (g_needsInit && InitLibXrtNic() != 0)
    snmp_log(LOG_ERR, "ERROR: lock_mibvar_mutex(): xrtnic InitLibXrtNic failed %s,%d\n", __FILE__, __LINE__);
  return pthread_mutex_lock(&g_mutex);
}

int unlock_mibvar_mutex() {
  std::vector<PendingTrap> traps;
  // Swapped out while the lock is still held, so that no other thread can add to the list
  // meanwhile and each trap is taken once.
  traps.swap(g_pendingTraps);
  int rc = pthread_mutex_unlock(&g_mutex);
  // Traps raised while the data were held leave outside the lock, each
  // followed by an agent pass: from the agent's next alarm, since the unlock
  // may be inside the agent's answer to a request, or at the end of the link
  // check.
  for (auto& t : traps) g_outbox.Add(t.specific, t.vars);
  g_outbox.SendLater();
  return rc;
}

NicMibVars& get_NicMibVars() { return g_vars; }
bool DataValid() { return g_dataValid; }

// The caller must hold the lock, also while it uses the returned reference. Within 60 s of the
// last rebuild the data are returned as they are. A rebuild runs in a fixed order: NIC list, IP
// records, physical and logical records, interface indexes, then routes, each step using the
// results of earlier ones.
NicMibVars& iGetLogicalInfo() {
  NicMibVars& v = g_vars;
  int64_t now = qvsrv::clk::MonoMs();
  if (v.NextRecache != 0 && now < v.NextRecache) return v;
  debug_message("xrtNic2: pStrGetNicMibVariables() start inside iTimeToRecache...\n");
  // 0 means a forced rebuild, after a link change or at the start, and only then are the links
  // judged and traps raised.
  if (v.NextRecache == 0) g_statusRemap = true;
  v.NextRecache = now + kRecacheMs;
  // The NIC list, read once per rebuild: the first scan's finds the NICs,
  // a later one tells which have left and gives the virtual NIC.
  NicListLine vusb;
  bool haveVusb = false, listRan = false;  // a later rebuild's listing
  if (v.FirstScan) {
    FirstScan(v);
  } else {
    std::vector<NicListLine> nics = ReadNicList(&vusb, &haveVusb, &listRan);
    // A listing that could not be run comes back empty. Marking from it would make each NIC look
    // removed, and a single failed read would then count as a lost link.
    if (listRan) MarkListed(v, nics);
  }
  RefreshIp(v);
  v.MapOverallCondition = 2;
  size_t loaded = 0;
  for (size_t n = 0; n < size_t(g_nicDeviceCount) && n < v.IfPhysArray.size(); ++n, ++loaded) {
    IfPhys& p = v.IfPhysArray[n];
    iLoadPhysStruct(n, p);
    FillLog(v.IfLogArray[n], p, int(n + 1));
    Fold(v.MapOverallCondition, p);
  }
  // Cleared after the loop, so that the next rebuild judges links only if it is forced again.
  g_statusRemap = false;
  v.NumPhysNics = v.NumLogicalNics = int32_t(loaded);
  debug_message("xrtNic:  NumPhysNics [%d]  \n", v.NumPhysNics);
  v.MibCondition = 2;
  for (const auto& p : v.IfPhysArray) Fold(v.MibCondition, p);
  kNicStatus.SetCondition(v.MibCondition);
  debug_message("xrtNic2: xrtHostMibHealthStatusArray status for NIC is [%02d]...\n", v.MibCondition);
  updateIpAddrIfIndex(v);
  RefreshRoutes(v);
  // No listing leaves the virtual NIC as it was.
  if (listRan) SetVnic(haveVusb ? &vusb : nullptr);
  return v;
}

VnicBlock& get_vnic_info() {
  debug_message("xrtNic: get_vnic_info(): Done\n");
  return g_vnic;
}

const VnicBlock& last_vnic_info() { return g_vnic; }

uint64_t get_nic_last_change(const std::string& name) {
  for (const auto& p : g_vars.IfPhysArray)
    if (p.InterfaceName == name) return p.LastChange;
  return 0;
}

// ---- NIC PCI list lookups ------------------------------------------------------

int getPciIdsByAddress(const char* text, uint16_t* vendor, uint16_t* device, uint16_t* subVendor, uint16_t* subId) {
  int s, b, d, f;
  if (!text || !*text || getSegBusDevFunc(text, &s, &b, &d, &f) != 0) return 1;
  const NicPciEntry* e = FindPci(s, b, d, f);
  if (!e) return 1;
  *vendor = uint16_t(e->info.vendorId), *device = uint16_t(e->info.deviceId);
  *subVendor = uint16_t(e->info.subsystemVendorId), *subId = uint16_t(e->info.subsystemId);
  return 0;
}

int getPciIrq(int segment, int bus, int device, int function) {
  const NicPciEntry* e = FindPci(segment, bus, device, function);
  // 255 is PCI's mark for "no interrupt line" and is reported as 0, the same as a device that is
  // not listed.
  return !e || e->info.irq == 255 ? 0 : e->info.irq;
}

int get_pci_boardname(int segment, int bus, int device, int function, std::string* out) {
  const NicPciEntry* e = FindPci(segment, bus, device, function);
  if (!e || !out) return 1;
  *out = std::string(e->info.productName, strnlen(e->info.productName, sizeof e->info.productName));
  return 0;
}

int getPciSlotByDevFn(int segment, int bus, int devfn) {
  // Undoes the packing of device and function: 25 gives device 3 and function 1.
  const NicPciEntry* e = FindPci(segment, bus, (devfn >> 3) & 0x1F, devfn & 7);
  return e ? e->info.slot : -1;
}

int getPciPortNumber(int segment, int bus, int device, int function, int* port) {
  const NicPciEntry* e = FindPci(segment, bus, device, function);
  // Ports count from 1, so position 0 becomes port 1. For an unlisted device *port is left alone
  // and the result is still 0, which is why getNicPortNumber presets -1 and looks the device up
  // first.
  if (e) *port = e->PortIndex == -1 ? -1 : e->PortIndex + 1;
  return 0;
}

int getNicPortNumber(const char* pciText, int* port) {
  *port = -1;
  int s, b, d, f;
  if (getSegBusDevFunc(pciText, &s, &b, &d, &f) != 0 || !FindPci(s, b, d, f)) return -1;
  getPciPortNumber(s, b, d, f, port);
  return 0;
}

// ---- link check and traps ------------------------------------------------------

int check_nic_link_status() {
  int64_t now = qvsrv::clk::MonoMs();
  // 0 makes the first call scan at once; calls that come before the time is up return without
  // touching the lock.
  if (g_timeToScan != 0 && now < g_timeToScan) return 0;
  debug_message("xrtNic2: check_nic_link_status() inside timeToScan...\n");
  g_timeToScan = now + kLinkScanMs;
  if (lock_mibvar_mutex() != 0) return 0;
  if (!g_dataValid) {
    debug_message("xrtNic2: check_nic_link_status().  NicMibVars not yet initialized.  Try to initialize...\n");
    iGetLogicalInfo();
    if (!g_dataValid) {
      debug_message("xrtNic2: check_nic_link_status().  NicMibVars STILL NOT initialized after call to "
                    "pstrGetNicMibVariables(). Try again later...\n");
      unlock_mibvar_mutex();
      return 0;
    }
  }
  NicMibVars& v = g_vars;
  for (int i = 0; i < v.NumPhysNics && size_t(i) < v.IfPhysArray.size(); ++i) {
    IfPhys& p = v.IfPhysArray[size_t(i)];
    debug_message("xrtNic2: native nic cmn [%d]. acquiring status \n", i);
    bool read = false;
    int cur = get_phys_link_status_native_common(p.InterfaceName, p.LinkStatus, &read);
    if (StaysUnreadable(p, read)) cur = 2;
    debug_message("xrtNic2: physNic[%d] current linkStatus is [%d]\n", i, cur);
    debug_message("xrtNic2: physNic[%d] saved   linkStatus is [%d]\n", i, p.LinkStatus);
    if (cur != p.LinkStatus) {
      debug_message("xrtNic2: Detected at least one link status changed or iLoop [%d].\n", i);
      debug_message("xrtNic: statusChange Detected.\n");
      // Setting 0 forces a rebuild that judges the links and raises the traps. It goes through all
      // NICs, so the loop can stop at the first change it meets.
      v.NextRecache = 0;
      iGetLogicalInfo();
      break;
    }
  }
  unlock_mibvar_mutex();
  // Sends what the unlock has just queued now rather than from the agent's next alarm. It has to
  // come after the unlock, so that no trap is sent while the data are locked.
  g_outbox.Send();
  return 0;
}

// Collects the facts and queues a trap; nothing is sent here. The caller holds the lock, and the
// trap leaves after unlock_mibvar_mutex. Numbers other than 18011 and 18012 are ignored with 0, a
// position outside the array gives 1.
int send_xrtnic_trap(int specific, int position) {
  if (specific != 18011 && specific != 18012) return 0;
  debug_message("xrtNic: send_xrtnic_trap(): physNicIndex [%d]\n", position);
  if (position < 0 || size_t(position) >= g_vars.IfPhysArray.size()) {
    debug_message("xrtNic: send_xrtnic_trap(): physNicIndex is < 0!!!\n");
    return 1;
  }
  const IfPhys& p = g_vars.IfPhysArray[size_t(position)];
  TrapFacts f;
  f.specific = specific;
  f.index = position + 1;
  f.slot = p.Slot, f.port = p.Port, f.bus = p.Bus, f.devfn = p.DevFn;
  f.productName = Cut(p.ProductName, 255);
  f.partNumber = Cut(p.PartNumber, 255);
  void* records = nullptr;
  int count = 0;
  f.systemId = "Not Available";
  if (getSmBiosRecordsByType(195, &records, &count) == 0 && count > 0) {
    const auto* id = static_cast<const SmbSystemIdInfo*>(records);
    f.systemId = std::string(id->serverSystemIdStr, strnlen(id->serverSystemIdStr, 22));
  }
  // The record buffer belongs to this function. It starts as null, and free accepts null, so the
  // call also suits a lookup that found nothing.
  std::free(records);
  f.ipv4 = f.ipv6 = "0.0.0.0";
  // During a rebuild this is still the logical record of the rebuild before, since FillLog runs
  // after the link was judged. Without an address the defaults above stay.
  for (const auto& l : g_vars.IfLogArray)
    if (l.MapPhysicalAdapters[0] == uint8_t(position + 1)) {
      if (!l.Ipv4Address.empty()) f.ipv4 = Cut(l.Ipv4Address, 40);
      if (!l.Ipv6List.empty()) f.ipv6 = Cut(l.Ipv6List, 40);
      break;
    }
  struct utsname u = {};
  if (uname(&u) == 0) f.hostName = u.nodename;
  g_pendingTraps.push_back(BuildTrap(f));
  return 0;
}

int get_xrtNicIfLogMapOverallCondition(long* value) {
  // If the lock fails, -1 is returned and *value is left alone. The value is copied while the lock
  // is held, so a failed unlock is merely logged.
  if (lock_mibvar_mutex() != 0) return -1;
  *value = iGetLogicalInfo().MapOverallCondition;
  if (unlock_mibvar_mutex() != 0)
    DEBUGMSGTL(("xrtnic:arch", "get_xrtNicIfLogMapOverallCondition: unlock_mibvar_mutex failed.\n"));
  return 0;
}

void ResetNicModuleForTesting() {
  DeinitLibXrtNic();
  // DeinitLibXrtNic leaves this list alone. The varbinds are owned by its entries until they pass
  // to g_outbox, so they have to be freed before the list is cleared.
  for (auto& t : g_pendingTraps) snmp_free_varbind(t.vars);
  g_pendingTraps.clear();
  // Repeated here because DeinitLibXrtNic returns early, without clearing the outbox, when the
  // module is not set up.
  g_outbox.Clear();
}

}  // namespace xrtnic
