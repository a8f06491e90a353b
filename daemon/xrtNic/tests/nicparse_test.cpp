// The network listing parsers on ESXi-shaped output and on the edge cases
// that once read past a field or a line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nicparse.h"

namespace xrtnic {
namespace {

TEST(NicParse, NicListSkipsHeadingsAndShortLines) {
  // Of the five rows, three survive: "broken" ends before its MTU column, and vmnic9's MTU is a
  // word instead of a number. vmnic1 shows that a missing description alone does not drop a row.
  const char* out =
      "Name    PCI Device    Driver  Admin Status  Link Status  Speed  Duplex  MAC Address         MTU  Description\n"
      "------  ------------  ------  ------------  -----------  -----  ------  -----------------  ----  -----------\n"
      "vmnic0  0000:02:00.0  ntg3    Up            Up            1000  Full    94:40:c9:10:00:01  1500  Broadcom NetXtreme\n"
      "vmnic1  0000:02:00.1  ntg3    Up            Down             0  Half    94:40:c9:10:00:02  1500\n"
      "vusb0   Pseudo        cdce    Up            Up             100  Full    a0:36:9f:00:00:99  1500  ZEV Kep Virtual NIC\n"
      "broken  0000:03:00.0  x\n"
      "vmnic9  0000:09:00.0  x       Up            Up            1000  Full    00:00:00:00:00:09  mtu   not a number\n";
  auto n = ParseNicList(out);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].name, "vmnic0");
  EXPECT_EQ(n[0].pci, "0000:02:00.0");
  EXPECT_EQ(n[0].speed, 1000);
  EXPECT_EQ(n[0].mtu, 1500);
  EXPECT_EQ(n[0].description, "Broadcom NetXtreme");
  EXPECT_EQ(n[1].link, "Down");
  EXPECT_EQ(n[1].description, "");
  // The PCI column is kept as plain text here; it is getSegBusDevFunc that refuses "Pseudo".
  EXPECT_EQ(n[2].pci, "Pseudo");
  EXPECT_TRUE(ParseNicList("Name  PCI\n----  ---\n").empty());
  // A name longer than any field is cut, never read past.
  std::string longName(500, 'x');
  // The two "h" lines take the places of the heading and its rule. Cutting the 500-character words
  // must not shift the later columns, or the row would fail on its MTU.
  auto cut = ParseNicList("h\nh\n" + longName + " " + longName + " d Up Up 1 Full m 1500\n");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].name.size(), 127u);
  EXPECT_EQ(cut[0].pci.size(), 15u);
  // Words are parted by spaces, tabs and NULs only; a line is read whole,
  // however long.
  std::string odd = "h\nh\nvmnic7";
  // The NUL is appended as a character because a C string literal would end there. The vertical
  // tab counts as white space for isspace, so splitting with that would break "p\vci" in two and
  // move every later column. The carriage return after 1500 must not spoil the number.
  odd += '\0';
  odd += "p\vci d Up Up 10 Full m" + std::string(1100, ' ') + "1500\r\n";
  auto o = ParseNicList(odd);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].name, "vmnic7");
  EXPECT_EQ(o[0].pci, "p\vci");
  EXPECT_EQ(o[0].mtu, 1500);
  // A number is at most 20 characters.
  auto w = ParseNicList("h\nh\nvmnic8 p d Up Up 10 Full m 00000000000000001500\n"
                        "vmnic9 p d Up Up 10 Full m 000000000000000001500\n");
  // vmnic8's MTU has exactly 20 digits and vmnic9's has 21. Both would come to 1500, so it is the
  // length alone that drops the second row.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].mtu, 1500);
}

TEST(NicParse, VswitchBlocksAreReadByKey) {
  const char* standard =
      "vSwitch0\n   Name: vSwitch0\n   Class: cswitch\n   Num Ports: 2560\n   MTU: 1500\n"
      "   Uplinks: vmnic1, vmnic0\n   Portgroups: VM Network\n\n"
      "vSwitch1\n   Name: vSwitch1\n   MTU: 9000\n   Uplinks: \n\n"
      "vSwitch2\n   Name: vSwitch2\n   MTU: 1500\n";
  auto s = ParseVswitchList(standard);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "vSwitch0");
  EXPECT_EQ(s[0].mtu, 1500);
  // The listed order is kept, not sorted: the interface index of an address comes from the first
  // uplink that is a known NIC.
  EXPECT_EQ(s[0].uplinks, (std::vector<std::string>{"vmnic1", "vmnic0"}));
  // uplinkLine tells an "Uplinks:" key with nothing after it (vSwitch1) from a block without the
  // key (vSwitch2); the uplink vector is empty in both.
  EXPECT_TRUE(s[1].uplinkLine);
  EXPECT_TRUE(s[1].uplinks.empty());
  EXPECT_FALSE(s[2].uplinkLine);
  // A distributed switch whose name comes before its MTU, with port lines.
  const char* dvs =
      "dvs-prod\n   Name: dvs-prod\n   VDS ID: 50 1e\n   MTU: 9000\n   Uplinks: vmnic2, vmnic3\n   DVPort:\n"
      "         Client: vmnic2\n         In Use: true\n";
  // The deeper "Client: vmnic2" line under DVPort must neither open a second block nor add a third
  // uplink.
  auto d = ParseVswitchList(dvs);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].name, "dvs-prod");
  EXPECT_EQ(d[0].mtu, 9000);
  EXPECT_EQ(d[0].uplinks.size(), 2u);
  // At most 32 uplinks of at most 127 characters.
  std::string many = "s\n   Uplinks: ";
  // Each of the 40 names is 200 characters long, so both limits are passed at once. The text also
  // ends in a separator with no newline, and the block must still be returned.
  for (int i = 0; i < 40; ++i) many += std::string(200, 'u') + ", ";
  auto m = ParseVswitchList(many);
  ASSERT_EQ(m[0].uplinks.size(), 32u);
  EXPECT_EQ(m[0].uplinks[0].size(), 127u);
}

TEST(NicParse, IpListings) {
  auto v4 = ParseIpv4Get(
      "Name  IPv4 Address  IPv4 Netmask   IPv4 Broadcast  Address Type  Gateway   DHCP DNS\n"
      "----  ------------  -------------  --------------  ------------  --------  --------\n"
      "vmk0  10.0.0.5      255.255.255.0  10.0.0.255      STATIC        10.0.0.1  false\n"
      "vmk1  short\n");
  // The vmk1 line has only two words, too few for a row, and is dropped.
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].address, "10.0.0.5");
  EXPECT_EQ(v4[0].type, "STATIC");
  auto v6 = ParseIpv6List(
      "Interface  Address  Netmask  Type  Status\n---------  -------  -------  ----  ------\n"
      "vmk0  fe80::250:56ff:fe00:1  64  STATIC  PREFERRED\n"
      "vmk0  2001:db8::1  999  STATIC  PREFERRED\n"
      "vmk1  2001:db8::2  64  AUTOCONF\n");
  // Prefix 999 is beyond the 128 bits of an IPv6 address, so that row goes. The vmk1 row lacks
  // only its last column and stays with an empty status.
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[0].prefix, 64);
  EXPECT_EQ(v6[1].status, "");
  auto k = ParseIpInterfaceList(
      "vmk0\n   Name: vmk0\n   MAC Address: 00:50:56:00:00:01\n   Enabled: true\n   Portset: vSwitch0\n"
      "   Portgroup: Management Network\n   VDS Name: N/A\n\nvmk1\n   Name: vmk1\n   Portset: DvsPortset-0\n"
      "   VDS Name: dvs-prod\n");
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].portset, "vSwitch0");
  // "N/A" comes back as listed, not as an empty string, so a caller has to expect that text where
  // no distributed switch is named.
  EXPECT_EQ(k[0].vds, "N/A");
  EXPECT_EQ(k[1].vds, "dvs-prod");
  auto r = ParseRouteList(
      "Network   Netmask        Gateway   Interface  Source\n--------  -------  -------  ---------  ------\n"
      "default   0.0.0.0        10.0.0.1  vmk0       MANUAL\n10.0.0.0  255.255.255.0  0.0.0.0  vmk0  MANUAL\nbad line\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].network, "0.0.0.0");
  EXPECT_EQ(r[0].gateway, "10.0.0.1");
  EXPECT_EQ(r[1].iface, "vmk0");
  EXPECT_TRUE(ParseRouteList("Network Netmask\n------- -------\n").empty());
}

TEST(NicParse, PciAddressesAndCodes) {
  // Parts are hexadecimal, and an absent segment reads as 0. A failure gives segment 0 and -1 for
  // the rest, even when some parts were readable: "0000:3b:zz.1" must not leave bus 0x3b behind.
  struct {
    const char* text;
    int rc, s, b, d, f;
  } cases[] = {
      {"0000:3b:00.1", 0, 0, 0x3b, 0, 1}, {"3b:00.1", 0, 0, 0x3b, 0, 1},  {"0001:ff:1f.7", 0, 1, 0xff, 0x1f, 7},
      {"3b00.1", -1, 0, -1, -1, -1},      {"Pseudo", -1, 0, -1, -1, -1}, {"0:0:0:0.0", -1, 0, -1, -1, -1},
      {"0000:3b:00", -1, 0, -1, -1, -1},  {"", -1, 0, -1, -1, -1},       {"0000:3b:zz.1", -1, 0, -1, -1, -1},
  };
  for (const auto& c : cases) {
    // Left unset on purpose: the expected values for a refused text hold only if the function
    // writes all four outputs itself.
    int s, b, d, f;
    EXPECT_EQ(getSegBusDevFunc(c.text, &s, &b, &d, &f), c.rc) << c.text;
    EXPECT_EQ(s, c.s) << c.text;
    EXPECT_EQ(b, c.b) << c.text;
    EXPECT_EQ(d, c.d) << c.text;
    EXPECT_EQ(f, c.f) << c.text;
  }
  uint8_t mac[6];
  EXPECT_TRUE(ParseMacAddress("94:40:c9:10:00:0a", mac));
  EXPECT_EQ(mac[5], 0x0a);
  // Five groups are refused; a MAC address needs all six.
  EXPECT_FALSE(ParseMacAddress("94:40:c9:10:00", mac));
  // IPv6 texts: a zone is read off and kept out of the bytes; what is no
  // address gives false and zeros, never "::" taken for it.
  struct {
    const char* text;
    // ok is what separates "::" from a refused text, since both leave sixteen zero bytes.
    bool ok;
    uint8_t first, last;
  } v6[] = {
      {"fe80::250:56ff:fe00:1", true, 0xfe, 0x01}, {"fe80::1%vmk0", true, 0xfe, 0x01},
      {"fe80::2%vmk0", true, 0xfe, 0x02},          {"2001:db8::1%1", true, 0x20, 0x01},
      {"::", true, 0, 0},                          {"::ffff:10.0.0.5", true, 0, 5},
      {"fe80::1%", false, 0, 0},                   {"%vmk0", false, 0, 0},
      {"fe80::1%vmk0%vmk1", false, 0, 0},          {"not-an-address", false, 0, 0},
      {"fe80::1::2", false, 0, 0},                 {"10.0.0.5", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : v6) {
    uint8_t a[16];
    // The 0xAA fill shows that the zeros after a failure are written by the parser and were not
    // there before.
    std::memset(a, 0xAA, sizeof a);
    EXPECT_EQ(ParseIpv6Address(c.text, a), c.ok) << c.text;
    EXPECT_EQ(a[0], c.first) << c.text;
    EXPECT_EQ(a[15], c.last) << c.text;
    if (!c.ok) {
      for (uint8_t b : a) EXPECT_EQ(b, 0) << c.text;
    }
  }
  uint8_t zoned[16], plain[16];
  ASSERT_TRUE(ParseIpv6Address("fe80::9640:c9ff:fe10:1%vmk0", zoned));
  ASSERT_TRUE(ParseIpv6Address("fe80::9640:c9ff:fe10:1", plain));
  // The zone must leave no trace in the bytes, because the address tables use them as the row
  // index.
  EXPECT_EQ(std::memcmp(zoned, plain, 16), 0);
  // An overlong text is refused outright; cutting it to fit could turn it into some other address.
  EXPECT_FALSE(ParseIpv6Address(std::string(300, 'f') + "::1%vmk0", zoned));
  uint8_t ip[4];
  EXPECT_TRUE(ParseIpv4Address("10.0.0.5", ip));
  EXPECT_EQ(ip[3], 5);
  // Three parts are not enough, although inet_aton would accept this short form.
  EXPECT_FALSE(ParseIpv4Address("10.0.0", ip));
  // Speed and duplex codes (3 full, 2 half).
  struct {
    uint32_t speed;
    int duplex, code;
  } codes[] = {{25000, 3, 10}, {1000, 2, 1}, {10, 2, 3}, {100, 2, 5}, {0, 3, 1},      {9, 3, 1},   {10, 3, 4},
               {100, 3, 6},    {1000, 3, 8}, {10000, 3, 9}, {40000, 3, 11}, {100000, 3, 12}, {1000, 1, 1}};
  // A pair without a code of its own gives 1: speeds 0 and 9, 1000 at half duplex, and 1000 with
  // duplex 1. The same speed can differ by duplex, as 100 gives 6 at full and 5 at half.
  for (const auto& c : codes) EXPECT_EQ(SpeedDuplexCode(false, c.speed, c.duplex), c.code) << c.speed;
  // With the first argument true the result is 2, where the same speed and duplex gave 8 above.
  EXPECT_EQ(SpeedDuplexCode(true, 1000, 3), 2);
}

}  // namespace
}  // namespace xrtnic
