// Address values, the generic address and the resolver seam.
#include <gtest/gtest.h>
#include <netdb.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "octet.h"

using namespace Quorvel;

namespace {

// A resolver that knows two names and records every question.
std::vector<std::string> g_asked;

// Answers in network byte order, as the address goes on the wire. "later" stands for a temporary
// failure, so a test can tell its code from that of an unknown name.
int StubForward(const char* name, uint32_t* out) {
  g_asked.push_back(name);
  if (std::strcmp(name, "traphost") == 0) {
    *out = htonl(0x0A000005);  // 10.0.0.5
    return 0;
  }
  if (std::strcmp(name, "later") == 0) return TRY_AGAIN;
  return HOST_NOT_FOUND;
}

// Returns a longer name than the one StubForward accepts, which shows a test whether a host name
// came from the original text or from a reverse lookup.
int StubReverse(uint32_t addr, char* name, size_t size) {
  if (addr == htonl(0x0A000005)) {
    snprintf(name, size, "traphost.example");
    return 0;
  }
  return HOST_NOT_FOUND;
}

// Swaps in the stub resolver around each test, so results do not depend on the machine's name
// service. The previous resolver is put back afterwards, since it is shared by the whole process.
class Addresses : public ::testing::Test {
 protected:
  void SetUp() override {
    g_asked.clear();
    old_ = set_resolver(Resolver{StubForward, StubReverse});
  }
  void TearDown() override { set_resolver(old_); }
  Resolver old_{};
};

}  // namespace

TEST_F(Addresses, IpAddressTexts) {
  struct Case {
    const char* in;
    bool valid;
    const char* text;
  } cases[] = {
      {"10.1.2.3", true, "10.1.2.3"},
      {" 10.1.2.3 junk", true, "10.1.2.3"},
      {"10.1.2", false, ""},
      {"10.1.2.3.4", false, ""},
      {"10.01.2.3", true, "10.1.2.3"},
      {"10.00.2.3", false, ""},
      {"10.1.2.256", false, ""},
      {"0.0.0.0", true, "0.0.0.0"},
      {"10.1..2", false, ""},
      {"                    10.1.2.3   ", false, ""},  // 31 characters
      // Numeric forms the C library would read differently never reach the resolver.
      {"4294967295", false, ""},
      {"162", false, ""},
      {"00", false, ""},
      {"0x0a.1.2.3", false, ""},
      {"10.1.0x2", false, ""},
      {"traphost", true, "10.0.0.5"},
      {"nohost", false, ""},
      {"bad;name", false, ""},
      {"", false, ""},
  };
  for (auto& c : cases) {
    IpAddress a(c.in);
    EXPECT_EQ(a.is_valid(), c.valid) << c.in;
    EXPECT_STREQ(a.to_text(), c.text) << c.in;
    // The syntax and kind stay those of an IP address even when the text was refused; a GenAddress
    // instead falls back to the null syntax.
    EXPECT_EQ(a.syntax_code(), 64u);
    EXPECT_EQ(a.address_kind(), kind_ip);
  }
  // Only the two names were asked.
  EXPECT_EQ(g_asked, (std::vector<std::string>{"traphost", "nohost"}));
  IpAddress none(static_cast<const char*>(nullptr));
  EXPECT_FALSE(none.is_valid());
}

TEST_F(Addresses, HostNamesAndMask) {
  IpAddress named("traphost");
  int status = -1;
  // The name is the one given in the text; a reverse lookup would have returned
  // "traphost.example".
  EXPECT_STREQ(named.host_name(status), "traphost");
  EXPECT_EQ(status, 0);
  IpAddress failed("later");
  EXPECT_FALSE(failed.is_valid());
  // The code of the failed forward lookup is kept in the object and handed out here, so the caller
  // can tell a temporary failure from an unknown host.
  failed.host_name(status);
  EXPECT_EQ(status, TRY_AGAIN);
  IpAddress reverse("10.0.0.5");
  EXPECT_STREQ(reverse.host_name(status), "traphost.example");
  EXPECT_EQ(status, 0);
  IpAddress unknown("10.9.9.9");
  EXPECT_EQ(unknown.lookup_host_name(), HOST_NOT_FOUND);
  EXPECT_EQ(IpAddress("0.0.0.0").lookup_host_name(), -1);
  EXPECT_EQ(IpAddress().lookup_host_name(), -1);
  IpAddress m("10.1.2.3");
  // The mask works bit by bit in place: 255.255 keeps 10.1 and 0.0 clears 2.3.
  m.apply_mask(IpAddress("255.255.0.0"));
  EXPECT_STREQ(m.to_text(), "10.1.0.0");
}

// Either ':' or '/' may introduce the port, but the text form prints '/'. A missing port means 0,
// while a bad one makes the whole address invalid: 70000 must not wrap round to 4464.
TEST_F(Addresses, UdpAddressPorts) {
  struct Case {
    const char* in;
    bool valid;
    const char* text;
    unsigned port;
  } cases[] = {
      {"10.1.2.3:162", true, "10.1.2.3/162", 162},
      {"10.1.2.3/162", true, "10.1.2.3/162", 162},
      {"10.1.2.3", true, "10.1.2.3/0", 0},
      {"traphost:1162", true, "10.0.0.5/1162", 1162},
      {"10.1.2.3:70000", false, "", 0},
      {"10.1.2.3:-1", false, "", 0},
      {"10.1.2.3:abc", false, "", 0},
      {"10.1.2.3:", false, "", 0},
      {"10.1.2.3:16x", false, "", 0},
      {"10.1.2.3:65535", true, "10.1.2.3/65535", 65535},
  };
  for (auto& c : cases) {
    UdpAddress a(c.in);
    EXPECT_EQ(a.is_valid(), c.valid) << c.in;
    EXPECT_STREQ(a.to_text(), c.text) << c.in;
    EXPECT_EQ(a.port(), c.port) << c.in;
  }
  UdpAddress u("10.1.2.3:162");
  // The value travels as an octet string of four address bytes and two port bytes, high byte
  // first: 162 gives 0 and 162.
  EXPECT_EQ(u.syntax_code(), 4u);
  EXPECT_EQ(u.byte_length(), 6u);
  EXPECT_EQ(u[4], 0);
  EXPECT_EQ(u[5], 162);
  // Changing the port must also renew the text, even though no text was asked for before.
  u.set_port(1162);
  EXPECT_STREQ(u.to_text(), "10.1.2.3/1162");
  UdpAddress fromIp(IpAddress("10.1.2.3"));
  EXPECT_STREQ(fromIp.to_text(), "10.1.2.3/0");
  // An index past the six bytes reads the first byte instead of memory beyond the value.
  EXPECT_EQ(u[40], u[0]);
}

TEST_F(Addresses, IpxAndMac) {
  IpxAddress x("0000000a:00000e7faabb");
  EXPECT_TRUE(x.is_valid());
  EXPECT_STREQ(x.to_text(), "0000000a-00000e7faabb");
  // Upper-case digits, '.' as the separator and a '-' inside the node part are accepted; '+' and
  // non-hex letters are not.
  EXPECT_TRUE(IpxAddress("0000000A.00000E-7FAABB").is_valid());
  EXPECT_FALSE(IpxAddress("0000000a+00000e7faabb").is_valid());
  EXPECT_FALSE(IpxAddress("0000000g:00000e7faabb").is_valid());
  EXPECT_FALSE(IpxAddress("         0000000a:00000e7faabb").is_valid());  // 30 characters
  IpxSockAddress s("0000000a:00000e7faabb/5");
  EXPECT_TRUE(s.is_valid());
  EXPECT_EQ(s.socket(), 5);
  EXPECT_STREQ(s.to_text(), "0000000a-00000e7faabb/5");
  // The text was already produced with socket 5, so this catches a stale copy.
  s.set_socket(6);
  EXPECT_STREQ(s.to_text(), "0000000a-00000e7faabb/6");
  MacAddress mx;
  // The MAC address is the six-byte node part; the network number 0000000a is left out.
  EXPECT_EQ(x.to_mac(mx), 1);
  EXPECT_STREQ(mx.to_text(), "00:00:0e:7f:aa:bb");

  MacAddress m("00:0E:7F:AA:BB:CC");
  EXPECT_TRUE(m.is_valid());
  EXPECT_STREQ(m.to_text(), "00:0e:7f:aa:bb:cc");
  // The six bytes are taken as three 16-bit words, high byte first, and weighted: 14 * 19 + 32682
  // * 13 + 48076 * 7 = 761664.
  EXPECT_EQ(m.hash_value(), uint32_t((0x000E) * 19 + (0x7FAA) * 13 + (0xBBCC) * 7));
  EXPECT_FALSE(MacAddress("00-0E-7F-AA-BB-CC").is_valid());
  EXPECT_FALSE(MacAddress("              00:0e:7f:aa:bb:cc").is_valid());  // 31 characters
}

// The shape of the text decides the kind: a port turns an IP address into a UDP one, and a socket
// turns an IPX address into an IPX socket one. Text that fits no kind leaves the null syntax, 5.
TEST_F(Addresses, GenAddressKinds) {
  struct Case {
    const char* in;
    int kind;
    uint32_t syntax;
    const char* text;
  } cases[] = {
      {"10.1.2.3", kind_ip, 64, "10.1.2.3"},
      {"10.1.2.3/162", kind_udp, 4, "10.1.2.3/162"},
      {"00:0e:7f:aa:bb:cc", kind_mac, 4, "00:0e:7f:aa:bb:cc"},
      {"00:50:56:aa:bb:cc", kind_mac, 4, "00:50:56:aa:bb:cc"},
      {"0000000a:00000e7faabb", kind_ipx, 4, "0000000a-00000e7faabb"},
      {"0000000a:00000e7faabb/9", kind_ipxsock, 4, "0000000a-00000e7faabb/9"},
      {"traphost", kind_ip, 64, "10.0.0.5"},
      {"", kind_invalid, 5, ""},
      {"10.1.2", kind_invalid, 5, ""},
  };
  for (auto& c : cases) {
    GenAddress g(c.in);
    EXPECT_EQ(g.address_kind(), c.kind) << c.in;
    EXPECT_EQ(g.syntax_code(), c.syntax) << c.in;
    EXPECT_STREQ(g.to_text(), c.text) << c.in;
    EXPECT_EQ(g.is_valid(), c.kind != kind_invalid) << c.in;
  }
  // Conversions by kind.
  GenAddress udp("10.1.2.3/162");
  // Converting to a plain IP address drops the port, and the opposite direction supplies port 0.
  // Kinds with nothing in common, such as IP and MAC, give an invalid result.
  EXPECT_STREQ(IpAddress(udp).to_text(), "10.1.2.3");
  EXPECT_EQ(UdpAddress(udp).port(), 162);
  GenAddress ip("10.1.2.3");
  EXPECT_STREQ(UdpAddress(ip).to_text(), "10.1.2.3/0");
  EXPECT_FALSE(MacAddress(ip).is_valid());
  GenAddress mac("00:0e:7f:aa:bb:cc");
  EXPECT_FALSE(IpAddress(mac).is_valid());
  EXPECT_TRUE(MacAddress(mac).is_valid());
  // Wrapping a GenAddress copies its inner address, not the wrapper.
  const Address& asBase = udp;
  // Passing the base reference selects the constructor that takes an Address, not the copy
  // constructor, so the unwrapping itself is tested.
  GenAddress again(asBase);
  EXPECT_EQ(again.address_kind(), kind_udp);
  EXPECT_STREQ(again.to_text(), "10.1.2.3/162");
  GenAddress fromInvalid{IpAddress("junk!")};
  EXPECT_FALSE(fromInvalid.is_valid());
}

TEST_F(Addresses, AssignmentFromValues) {
  const unsigned char six[] = {10, 1, 2, 3, 0, 162};
  GenAddress g;
  // Six bytes could be a UDP or a MAC address, and an octet string does not say which; the generic
  // address settles on UDP, with 0 and 162 as the port.
  g = static_cast<const SnmpSyntax&>(OctetStr(six, 6));
  EXPECT_EQ(g.address_kind(), kind_udp);  // never a MAC address
  EXPECT_STREQ(g.to_text(), "10.1.2.3/162");
  g = static_cast<const SnmpSyntax&>(IpAddress("10.9.8.7"));
  EXPECT_EQ(g.address_kind(), kind_ip);
  const unsigned char seven[7] = {};
  // No kind has seven bytes. The IP address held before must be gone, not kept, after the failed
  // assignment.
  g = static_cast<const SnmpSyntax&>(OctetStr(seven, 7));
  EXPECT_FALSE(g.is_valid());
  EXPECT_EQ(g.syntax_code(), 5u);
  g = static_cast<const SnmpSyntax&>(GenAddress("10.1.2.3"));
  EXPECT_EQ(g.address_kind(), kind_ip);

  IpAddress ip("1.1.1.1");
  const unsigned char four[] = {10, 1, 2, 4};
  ip = static_cast<const SnmpSyntax&>(OctetStr(four, 4));
  EXPECT_STREQ(ip.to_text(), "10.1.2.4");
  // Seven characters are not four address bytes, so the old value and its text are cleared.
  ip = static_cast<const SnmpSyntax&>(OctetStr("toolong"));
  EXPECT_FALSE(ip.is_valid());
  EXPECT_STREQ(ip.to_text(), "");

  UdpAddress u;
  u = static_cast<const SnmpSyntax&>(IpAddress("10.1.2.3"));
  EXPECT_STREQ(u.to_text(), "10.1.2.3/0");
  MacAddress m;
  // The same six bytes that gave a UDP address above become a MAC address here, because the
  // receiving class decides; 162 prints as a2.
  m = static_cast<const SnmpSyntax&>(OctetStr(six, 6));
  EXPECT_STREQ(m.to_text(), "0a:01:02:03:00:a2");
}

TEST_F(Addresses, Comparisons) {
  IpAddress a("10.1.2.3");
  EXPECT_TRUE(a == "10.1.2.3");
  EXPECT_TRUE(IpAddress("10.0.0.1") < IpAddress("9.0.0.1"));  // text order
  IpAddress invalid;
  // A null text counts as equal to an invalid address and below a valid one, so each operator has
  // a defined answer for it.
  EXPECT_TRUE(invalid == static_cast<const char*>(nullptr));
  EXPECT_FALSE(a == static_cast<const char*>(nullptr));
  EXPECT_TRUE(a > static_cast<const char*>(nullptr));
  EXPECT_TRUE(a >= static_cast<const char*>(nullptr));
  EXPECT_FALSE(a < static_cast<const char*>(nullptr));
  EXPECT_TRUE(invalid <= static_cast<const char*>(nullptr));
  // A generic address compares by the address it holds, so the wrapper makes no difference.
  EXPECT_TRUE(GenAddress("10.1.2.3") == a);
}
