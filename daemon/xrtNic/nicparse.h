// Parsers of the host's network listings ("localcli network nic list", the
// standard and distributed vSwitch lists, the VMkernel interface, IPv4, IPv6
// and route listings). Pure functions over one command's whole output, so a
// count and the records it counts always come from the same run. Every field
// is cut to the width the NIC module keeps.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xrtnic {

// One line of the NIC list (after its two heading lines): name, PCI address,
// driver, administrative status, link status, speed, duplex, MAC and MTU; the
// description is the rest of the line. Lines with fewer words or a MTU that
// is not a number are not NICs.
struct NicListLine {
  std::string name;  // at most 127 characters
  std::string pci;   // at most 15
  std::string driver, admin, link, duplex, mac, description;
  long speed = 0;
  long mtu = 0;
};
std::vector<NicListLine> ParseNicList(std::string_view out);

// One virtual switch of a standard or distributed switch listing. Blocks are
// read by key ("Name:", "MTU:", "Uplinks:"), not by line position.
struct VswitchInfo {
  std::string name;                  // at most 63 characters
  int mtu = 0;
  bool uplinkLine = false;           // the block has an "Uplinks:" line
  std::vector<std::string> uplinks;  // at most 32, each at most 127 characters
};
std::vector<VswitchInfo> ParseVswitchList(std::string_view out);

// "localcli network ip interface ipv4 get": name, address, netmask,
// broadcast, address type.
struct Ipv4Line {
  std::string name;  // at most 127
  std::string address, netmask, broadcast, type;  // at most 256 each
};
std::vector<Ipv4Line> ParseIpv4Get(std::string_view out);

// "localcli network ip interface ipv6 address list": interface, address,
// prefix length, type, status.
struct Ipv6Line {
  std::string iface;    // at most 127
  std::string address;  // at most 255
  long prefix = 0;
  std::string type, status;
};
std::vector<Ipv6Line> ParseIpv6List(std::string_view out);

// "localcli network ip interface list": each interface block's name, portset
// and VDS name.
struct VmkInterface {
  std::string name, portset, vds;  // at most 127 each
};
std::vector<VmkInterface> ParseIpInterfaceList(std::string_view out);

// "localcli network ip route ipv4 list": network ("default" read as
// 0.0.0.0), netmask, gateway, interface.
struct RouteLine {
  std::string network, netmask, gateway, iface;  // at most 256 each
};
std::vector<RouteLine> ParseRouteList(std::string_view out);

// A PCI address "SSSS:BB:DD.F" or "BB:DD.F" (hex): 0, or -1 (outputs 0, -1,
// -1, -1) for anything else.
int getSegBusDevFunc(const char* text, int* segment, int* bus, int* device, int* function);
// A dotted IPv4 address as its four bytes in network order; false (0) for
// anything else.
bool ParseIpv4Address(std::string_view text, uint8_t out[4]);
// An IPv6 address in text notation, with or without a zone ("fe80::1%vmk0"),
// as its 16 bytes; the zone is not part of them. False (zeros) for anything
// else.
bool ParseIpv6Address(std::string_view text, uint8_t out[16]);
// "aa:bb:cc:dd:ee:ff" as six bytes; false (zeros) for anything else.
bool ParseMacAddress(std::string_view text, uint8_t out[6]);
// The code of a speed and duplex (3 full, 2 half) pair.
int SpeedDuplexCode(bool autoNegotiated, uint32_t speedMbps, int duplexState);

}  // namespace xrtnic
