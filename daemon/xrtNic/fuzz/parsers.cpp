// Fuzz target: the parsers of the host's network listings (NIC list,
// vSwitch lists, VMkernel interface, IPv4, IPv6 and route listings) and the
// PCI address, IPv4, IPv6 and MAC readers on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nicparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  xrtnic::ParseNicList(text);
  xrtnic::ParseVswitchList(text);
  xrtnic::ParseIpv4Get(text);
  xrtnic::ParseIpv6List(text);
  xrtnic::ParseIpInterfaceList(text);
  xrtnic::ParseRouteList(text);
  std::string word(text.substr(0, 64));
  int s, b, d, f;
  xrtnic::getSegBusDevFunc(word.c_str(), &s, &b, &d, &f);
  uint8_t ip[4], mac[6], ip6[16];
  xrtnic::ParseIpv4Address(word, ip);
  xrtnic::ParseIpv6Address(word, ip6);
  xrtnic::ParseMacAddress(word, mac);
  return 0;
}
