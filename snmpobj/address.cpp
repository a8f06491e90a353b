/*
 * Implements the SNMP address types: IP, UDP (IP plus port), IPX, IPX with socket, MAC, and a
 * generic address that holds one of the others. A text is parsed into bytes_, valid_ records
 * whether that worked, and format_text then rebuilds the cached text, so code that changes the
 * bytes has to call it afterwards. Comparisons work on that text. Host names go through a
 * replaceable resolver shared by the whole process. GenAddress owns its inner address and mirrors
 * its bytes, length and syntax, so the other classes can be built from it.
 */
#include "address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Quorvel {
namespace {

// Gives the first IPv4 address in network byte order. A failure returns a non-zero code even when
// the library sets none, because 0 means success to the callers.
int system_forward(const char* name, uint32_t* ipv4_net) {
  hostent he{};
  hostent* result = nullptr;
  char buf[4096];
  int err = 0;
  if (gethostbyname_r(name, &he, buf, sizeof buf, &result, &err) != 0 || !result) return err ? err : HOST_NOT_FOUND;
  if (result->h_addrtype != AF_INET || result->h_length != 4 || !result->h_addr_list[0]) return NO_DATA;
  std::memcpy(ipv4_net, result->h_addr_list[0], 4);
  return 0;
}

int system_reverse(uint32_t ipv4_net, char* name, size_t size) {
  hostent he{};
  hostent* result = nullptr;
  char buf[4096];
  int err = 0;
  if (gethostbyaddr_r(&ipv4_net, 4, AF_INET, &he, buf, sizeof buf, &result, &err) != 0 || !result ||
      !result->h_name)
    return err ? err : HOST_NOT_FOUND;
  std::snprintf(name, size, "%s", result->h_name);
  return 0;
}

// A function-local static is built on first use, so an address constructed during static
// initialisation already finds a working resolver.
Resolver& current_resolver() {
  static Resolver r{system_forward, system_reverse};
  return r;
}

// Text that the C library would read as a number in one of its IPv4 forms
// (decimal, octal, hex, fewer than four parts) is never a host name.
bool looks_numeric(const char* text) {
  in_addr a{};
  // inet_aton also takes short and hex forms such as "10.1" or "0x7f.1", which the strict dotted
  // parser refuses.
  if (inet_aton(text, &a)) return true;
  for (const char* p = text; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') return false;
  return true;
}

// Letters, digits, '-', '_' and '.', in labels of at most 63 characters.
bool is_host_name(const char* text) {
  size_t n = std::strlen(text);
  // 253 characters is the longest host name that DNS allows in text form.
  if (n == 0 || n > 253) return false;
  size_t label = 0;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '.') {
      // An empty label is refused, as in ".a" or "a..b". A single dot at the end passes, because
      // no character follows it to start this check again.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
    if (label == 0 && c == '-') return false;
    if (++label > 63) return false;
  }
  return true;
}

// A decimal port of 0 to 65535 with nothing else (trailing blanks allowed).
bool parse_port(const char* text, uint16_t* port) {
  const char* p = text;
  unsigned long v = 0;
  int digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + unsigned(*p - '0');
    // Testing inside the loop keeps v small, so a long run of digits cannot overflow it. "65535"
    // passes and "65536" stops at its last digit.
    if (v > 65535) return false;
    ++p;
    ++digits;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (digits == 0 || *p) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must supply at least 2 * pairs characters. On a bad digit, out may already be partly
// written, which is why the parsers decode into a local array first. The pair "1f" gives 1 * 16 +
// 15 = 31.
bool hex_bytes(const char* text, size_t pairs, unsigned char* out) {
  for (size_t i = 0; i < pairs; ++i) {
    int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// to_text is not const, but the comparison operators take const references.
const char* text_of(const Address& a) { return const_cast<Address&>(a).to_text(); }

}  // namespace

// Each null function falls back to the system one, so one direction can be replaced alone. The old
// pair is returned so that the caller can put it back.
Resolver set_resolver(const Resolver& resolver) {
  Resolver old = current_resolver();
  current_resolver().forward = resolver.forward ? resolver.forward : system_forward;
  current_resolver().reverse = resolver.reverse ? resolver.reverse : system_reverse;
  return old;
}

Resolver system_resolver() { return Resolver{system_forward, system_reverse}; }

// ---- Address ----

Address::Address() { smival_.bytes = bytes_; }

Address::Address(const Address& other) : SnmpSyntax() {
  smival_.syntax = other.smival_.syntax;
  smival_.length = other.smival_.length;
  // The pointer must refer to this object's own array; copying the other's pointer would leave it
  // dangling once that object is gone.
  smival_.bytes = bytes_;
  valid_ = other.valid_;
  std::memcpy(bytes_, other.bytes_, kBytes);
}

// Syntax and length are not assigned, since they belong to the class of the target. The cached
// text is not rebuilt here either; the derived operators do that.
Address& Address::operator=(const Address& other) {
  if (this != &other) {
    valid_ = other.valid_;
    std::memcpy(bytes_, other.bytes_, kBytes);
  }
  return *this;
}

// An index out of range gives the first byte instead of reading outside the array.
unsigned char& Address::operator[](int i) { return i >= 0 && i < kBytes ? bytes_[i] : bytes_[0]; }
unsigned char Address::operator[](int i) const { return i >= 0 && i < kBytes ? bytes_[i] : bytes_[0]; }

void Address::trim_text(char* text) {
  char* p = text;
  while (*p == ' ') ++p;
  if (p != text) std::memmove(text, p, std::strlen(p) + 1);
  char* blank = std::strchr(text, ' ');
  if (blank) *blank = '\0';
}

bool operator==(const Address& a, const Address& b) { return std::strcmp(text_of(a), text_of(b)) == 0; }
bool operator!=(const Address& a, const Address& b) { return std::strcmp(text_of(a), text_of(b)) != 0; }
bool operator<(const Address& a, const Address& b) { return std::strcmp(text_of(a), text_of(b)) < 0; }
bool operator<=(const Address& a, const Address& b) { return std::strcmp(text_of(a), text_of(b)) <= 0; }
bool operator>(const Address& a, const Address& b) { return std::strcmp(text_of(a), text_of(b)) > 0; }
bool operator>=(const Address& a, const Address& b) { return std::strcmp(text_of(a), text_of(b)) >= 0; }
// A null text stands for an invalid address. The ordering operators below follow this, so nothing
// is less than null and everything is greater or equal.
bool operator==(const Address& a, const char* b) {
  return b ? std::strcmp(text_of(a), b) == 0 : !a.is_valid();
}
bool operator!=(const Address& a, const char* b) { return !(a == b); }
bool operator<(const Address& a, const char* b) { return b ? std::strcmp(text_of(a), b) < 0 : false; }
bool operator<=(const Address& a, const char* b) {
  return b ? std::strcmp(text_of(a), b) <= 0 : !a.is_valid();
}
bool operator>(const Address& a, const char* b) { return b ? std::strcmp(text_of(a), b) > 0 : a.is_valid(); }
bool operator>=(const Address& a, const char* b) { return b ? std::strcmp(text_of(a), b) >= 0 : true; }

// ---- IpAddress ----

IpAddress::IpAddress() {
  smival_.syntax = sNMP_SYNTAX_IPADDR;
  smival_.length = 4;
}

IpAddress::IpAddress(const char* text) {
  smival_.syntax = sNMP_SYNTAX_IPADDR;
  smival_.length = 4;
  // The qualified calls name this class's own versions, since no derived part exists yet while a
  // base constructor runs.
  valid_ = IpAddress::parse_text(text);
  IpAddress::format_text();
}

IpAddress::IpAddress(const IpAddress& other) : Address(other) {
  smival_.syntax = sNMP_SYNTAX_IPADDR;
  smival_.length = 4;
  // The source may be a UdpAddress with its port in the next two bytes. Those are cleared here,
  // and the UdpAddress copy constructor puts them back for itself.
  std::memset(bytes_ + 4, 0, kBytes - 4);
  std::memcpy(friendly_, other.friendly_, sizeof friendly_);
  friendly_status_ = other.friendly_status_;
  IpAddress::format_text();
}

IpAddress::IpAddress(const GenAddress& other) {
  smival_.syntax = sNMP_SYNTAX_IPADDR;
  smival_.length = 4;
  int kind = other.address_kind();
  // A UDP address starts with the same four IP bytes, so the port is simply left out.
  if (other.is_valid() && (kind == kind_ip || kind == kind_udp)) {
    std::memcpy(bytes_, other.bytes(), 4);
    valid_ = 1;
  }
  IpAddress::format_text();
}

IpAddress::IpAddress(const unsigned char* bytes, size_t count) {
  smival_.syntax = sNMP_SYNTAX_IPADDR;
  smival_.length = 4;
  if (bytes && count == 4) {
    std::memcpy(bytes_, bytes, 4);
    valid_ = 1;
  }
  IpAddress::format_text();
}

IpAddress& IpAddress::operator=(const IpAddress& other) {
  if (this == &other) return *this;
  valid_ = other.valid_;
  // Four bytes are copied, so a port stored behind them in a UdpAddress is not touched.
  std::memcpy(bytes_, other.bytes_, 4);
  std::memcpy(friendly_, other.friendly_, sizeof friendly_);
  friendly_status_ = other.friendly_status_;
  format_text();
  return *this;
}

// Takes a value from another SNMP type if it is exactly four bytes long and has octet or IP
// syntax. Otherwise the address becomes invalid with empty text.
SnmpSyntax& IpAddress::operator=(const SnmpSyntax& other) {
  if (this == &other) return *this;
  valid_ = 0;
  const SmiValue& v = other.smi();
  if (other.is_valid() && (other.syntax_code() == sNMP_SYNTAX_OCTETS || other.syntax_code() == sNMP_SYNTAX_IPADDR) &&
      v.length == 4 && v.bytes) {
    std::memcpy(bytes_, v.bytes, 4);
    // The cached host name belonged to the previous address.
    friendly_[0] = '\0';
    friendly_status_ = 0;
    valid_ = 1;
  }
  format_text();
  return *this;
}

int IpAddress::parse_dotted(const char* text) {
  if (!text || std::strlen(text) > 30) return 0;
  char copy[32];
  std::memcpy(copy, text, std::strlen(text) + 1);
  trim_text(copy);
  size_t n = std::strlen(copy);
  if (n > 15) return 0;
  int dots = 0;
  for (size_t i = 0; i < n; ++i)
    if (copy[i] == '.') ++dots;
  if (dots != 3) return 0;
  unsigned char parts[4] = {};
  int count = 0;
  bool bad = false;
  const char* p = copy;
  while (*p) {
    if (*p == '.') {
      ++p;
      continue;
    }
    const char* start = p;
    while (*p && *p != '.') ++p;
    size_t len = size_t(p - start);
    int value = 0;
    bool digits = len >= 1 && len <= 3;
    for (size_t i = 0; digits && i < len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(start[i]))) digits = false;
      else value = value * 10 + (start[i] - '0');
    }
    if (!digits) return 0;
    // Zero must be a single digit, so "00" is refused. Other leading zeros are accepted and read
    // as decimal: "010" is 10, where inet_aton would read octal 8.
    if ((value >= 1 && value <= 255) || (len == 1 && value == 0)) {
      if (count < 4) parts[count] = static_cast<unsigned char>(value);
    } else {
      bad = true;
    }
    ++count;
  }
  // The count catches empty parts: "1..2.3" has three dots but only three numbers.
  if (bad || count != 4) return 0;
  std::memcpy(bytes_, parts, 4);
  return 1;
}

// Tries dotted text first, so a plain address does not cause a lookup. A name is resolved to its
// address and kept as the friendly name, which spares host_name a reverse lookup later.
int IpAddress::parse_host(const char* text) {
  friendly_[0] = '\0';
  friendly_status_ = 0;
  if (!text) return 0;
  if (parse_dotted(text)) return 1;
  // Only what can be a host name reaches the resolver; malformed numeric
  // text is refused here.
  char name[256];
  if (std::strlen(text) >= sizeof name) return 0;
  std::memcpy(name, text, std::strlen(text) + 1);
  trim_text(name);
  if (!is_host_name(name) || looks_numeric(name)) return 0;
  uint32_t addr = 0;
  int rc = current_resolver().forward(name, &addr);
  if (rc != 0) {
    // The resolver's code is kept for host_name to report.
    friendly_status_ = rc;
    return 0;
  }
  char dotted[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = addr;
  // The resolved address goes through the dotted form so that parse_dotted remains the one place
  // that stores parsed bytes.
  if (!inet_ntop(AF_INET, &in, dotted, sizeof dotted) || !parse_dotted(dotted)) return 0;
  std::snprintf(friendly_, sizeof friendly_, "%.79s", name);
  return 1;
}

int IpAddress::parse_text(const char* text) { return parse_host(text); }

void IpAddress::format_text() {
  if (!valid_) {
    text_[0] = '\0';
    return;
  }
  char* p = text_;
  for (int i = 0; i < 4; ++i) {
    unsigned v = bytes_[i];
    if (i) *p++ = '.';
    if (v >= 100) *p++ = char('0' + v / 100);
    // For 105 this prints 1, then 10 % 10 = 0, then 5. A value of 7 skips both tests and prints
    // one digit.
    if (v >= 10) *p++ = char('0' + v / 10 % 10);
    *p++ = char('0' + v % 10);
  }
  *p = '\0';
}

// Returns -1 without asking the resolver for an invalid address or 0.0.0.0. A failed lookup stores
// its code and leaves the friendly name as it was.
int IpAddress::lookup_host_name() {
  if (!valid_) return -1;
  uint32_t addr;
  std::memcpy(&addr, bytes_, 4);
  if (addr == 0) return -1;
  char name[256] = {};
  int rc = current_resolver().reverse(addr, name, sizeof name);
  if (rc != 0) {
    friendly_status_ = rc;
    return rc;
  }
  std::snprintf(friendly_, sizeof friendly_, "%.79s", name);
  friendly_status_ = 0;
  return 0;
}

const char* IpAddress::host_name(int& status) {
  // The lookup may block on the network. After a failure the name stays empty, so the next call
  // asks again.
  if (friendly_[0] == '\0' && valid_) lookup_host_name();
  status = friendly_status_;
  return friendly_;
}

void IpAddress::apply_mask(const IpAddress& mask) {
  if (valid_ && mask.valid_)
    for (int i = 0; i < 4; ++i) bytes_[i] &= mask.bytes_[i];
  format_text();
}

// ---- UdpAddress ----

UdpAddress::UdpAddress() {
  // Replaces the IP syntax set by the base constructor: a UDP address travels as six octets, four
  // for the IP address and two for the port, high byte first.
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 6;
}

UdpAddress::UdpAddress(const char* text) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 6;
  valid_ = UdpAddress::parse_text(text);
  UdpAddress::format_text();
}

UdpAddress::UdpAddress(const UdpAddress& other) : IpAddress(other) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 6;
  // The base copy constructor cleared these two bytes.
  bytes_[4] = other.bytes_[4];
  bytes_[5] = other.bytes_[5];
  UdpAddress::format_text();
}

// The port is 0, even if the argument is really a UdpAddress, because the base constructor clears
// it.
UdpAddress::UdpAddress(const IpAddress& other) : IpAddress(other) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 6;
  UdpAddress::format_text();
}

UdpAddress::UdpAddress(const GenAddress& other) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 6;
  int kind = other.address_kind();
  if (other.is_valid() && kind == kind_udp) {
    std::memcpy(bytes_, other.bytes(), 6);
    valid_ = 1;
  } else if (other.is_valid() && kind == kind_ip) {
    std::memcpy(bytes_, other.bytes(), 4);
    valid_ = 1;
  }
  UdpAddress::format_text();
}

UdpAddress& UdpAddress::operator=(const UdpAddress& other) {
  if (this == &other) return *this;
  // The base operator may format the text while the old port is still stored, so the text is built
  // again once the port is copied.
  IpAddress::operator=(other);
  bytes_[4] = other.bytes_[4];
  bytes_[5] = other.bytes_[5];
  format_text();
  return *this;
}

SnmpSyntax& UdpAddress::operator=(const SnmpSyntax& other) {
  if (this == &other) return *this;
  valid_ = 0;
  const SmiValue& v = other.smi();
  if (other.is_valid() && v.bytes) {
    if (other.syntax_code() == sNMP_SYNTAX_OCTETS && v.length == 6) {
      std::memcpy(bytes_, v.bytes, 6);
      valid_ = 1;
    } else if (other.syntax_code() == sNMP_SYNTAX_IPADDR && v.length == 4) {
      std::memcpy(bytes_, v.bytes, 4);
      // A plain IP value carries no port, and the old one must not stay with the new address.
      bytes_[4] = bytes_[5] = 0;
      valid_ = 1;
    }
    if (valid_) {
      friendly_[0] = '\0';
      friendly_status_ = 0;
    }
  }
  format_text();
  return *this;
}

int UdpAddress::parse_text(const char* text) {
  if (!text || std::strlen(text) >= 80) return 0;
  char copy[80];
  std::memcpy(copy, text, std::strlen(text) + 1);
  char* sep = std::strchr(copy, ':');
  if (!sep) sep = std::strchr(copy, '/');
  uint16_t port = 0;
  if (sep) {
    *sep = '\0';
    // The port is checked before the host, so a bad port is refused without a name lookup.
    if (!parse_port(sep + 1, &port)) return 0;
  }
  if (!parse_host(copy)) return 0;
  bytes_[4] = static_cast<unsigned char>(port >> 8);
  bytes_[5] = static_cast<unsigned char>(port & 0xFF);
  return 1;
}

void UdpAddress::format_text() {
  IpAddress::format_text();
  if (!valid_) {
    udp_text_[0] = '\0';
    return;
  }
  std::snprintf(udp_text_, sizeof udp_text_, "%.72s/%d", text_, int(port()));
}

// The port is stored even while the address is invalid, but port() returns 0 until it becomes
// valid.
void UdpAddress::set_port(uint16_t p) {
  bytes_[4] = static_cast<unsigned char>(p >> 8);
  bytes_[5] = static_cast<unsigned char>(p & 0xFF);
  format_text();
}

uint16_t UdpAddress::port() const {
  if (!valid_) return 0;
  return static_cast<uint16_t>((bytes_[4] << 8) | bytes_[5]);
}

// ---- IpxAddress ----

IpxAddress::IpxAddress() {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  // An IPX address is a 4-byte network number followed by a 6-byte node number.
  smival_.length = 10;
}

IpxAddress::IpxAddress(const char* text) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 10;
  valid_ = IpxAddress::parse_text(text);
  IpxAddress::format_text();
}

IpxAddress::IpxAddress(const IpxAddress& other) : Address(other) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 10;
  // The source may be an IpxSockAddress; its socket bytes do not belong in a plain IPX address.
  std::memset(bytes_ + 10, 0, kBytes - 10);
  separator_ = other.separator_;
  IpxAddress::format_text();
}

IpxAddress::IpxAddress(const GenAddress& other) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 10;
  int kind = other.address_kind();
  if (other.is_valid() && (kind == kind_ipx || kind == kind_ipxsock)) {
    std::memcpy(bytes_, other.bytes(), 10);
    valid_ = 1;
  }
  IpxAddress::format_text();
}

IpxAddress& IpxAddress::operator=(const IpxAddress& other) {
  if (this == &other) return *this;
  valid_ = other.valid_;
  std::memcpy(bytes_, other.bytes_, 10);
  separator_ = other.separator_;
  format_text();
  return *this;
}

SnmpSyntax& IpxAddress::operator=(const SnmpSyntax& other) {
  if (this == &other) return *this;
  valid_ = 0;
  const SmiValue& v = other.smi();
  if (other.is_valid() && other.syntax_code() == sNMP_SYNTAX_OCTETS && v.length == 10 && v.bytes) {
    std::memcpy(bytes_, v.bytes, 10);
    valid_ = 1;
  }
  format_text();
  return *this;
}

// Reads 8 hex digits, a separator and 12 hex digits, 21 characters in all, such as
// "00000001-0080c7123456". A 22nd character is allowed if it is a hyphen in the middle of the node
// number.
int IpxAddress::parse_text(const char* text) {
  if (!text || std::strlen(text) >= 30) return 0;
  char copy[32];
  std::memcpy(copy, text, std::strlen(text) + 1);
  trim_text(copy);
  size_t n = std::strlen(copy);
  if (n != 21 && n != 22) return 0;
  for (size_t i = 0; i < n; ++i) copy[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(copy[i])));
  if (copy[15] == '-') {
    // Closes the gap over the middle hyphen. With n = 22 this moves 7 bytes: the last six digits
    // and the terminator.
    std::memmove(copy + 15, copy + 16, n - 15);
    --n;
  }
  // Refuses a 22-character text without the middle hyphen, and a 21-character one that lost a
  // character to it.
  if (n != 21) return 0;
  char sep = copy[8];
  if (sep != ' ' && sep != '-' && sep != '.' && sep != ':') return 0;
  unsigned char b[10];
  if (!hex_bytes(copy, 4, b) || !hex_bytes(copy + 9, 6, b + 4)) return 0;
  std::memcpy(bytes_, b, 10);
  separator_ = sep;
  return 1;
}

void IpxAddress::format_text() {
  if (!valid_) {
    text_[0] = '\0';
    return;
  }
  // A hyphen is printed whatever separator was read, so the same address written in two ways still
  // compares equal.
  std::snprintf(text_, sizeof text_, "%02x%02x%02x%02x%c%02x%02x%02x%02x%02x%02x", bytes_[0], bytes_[1], bytes_[2],
                bytes_[3], '-', bytes_[4], bytes_[5], bytes_[6], bytes_[7], bytes_[8], bytes_[9]);
}

// The node number serves as the MAC address, passed on as text through the MAC parser. An invalid
// source returns 0 and leaves out unchanged.
int IpxAddress::to_mac(MacAddress& out) const {
  if (!valid_) return 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes_[4], bytes_[5], bytes_[6], bytes_[7],
                bytes_[8], bytes_[9]);
  MacAddress mac(text);
  out = mac;
  return out.is_valid() ? 1 : 0;
}

// ---- IpxSockAddress ----

IpxSockAddress::IpxSockAddress() {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 12;
}

IpxSockAddress::IpxSockAddress(const char* text) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 12;
  valid_ = IpxSockAddress::parse_text(text);
  IpxSockAddress::format_text();
}

IpxSockAddress::IpxSockAddress(const IpxSockAddress& other) : IpxAddress(other) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 12;
  bytes_[10] = other.bytes_[10];
  bytes_[11] = other.bytes_[11];
  IpxSockAddress::format_text();
}

IpxSockAddress::IpxSockAddress(const IpxAddress& other) : IpxAddress(other) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 12;
  IpxSockAddress::format_text();
}

IpxSockAddress::IpxSockAddress(const GenAddress& other) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 12;
  int kind = other.address_kind();
  if (other.is_valid() && kind == kind_ipxsock) {
    std::memcpy(bytes_, other.bytes(), 12);
    valid_ = 1;
  } else if (other.is_valid() && kind == kind_ipx) {
    std::memcpy(bytes_, other.bytes(), 10);
    valid_ = 1;
  }
  IpxSockAddress::format_text();
}

IpxSockAddress& IpxSockAddress::operator=(const IpxSockAddress& other) {
  if (this == &other) return *this;
  IpxAddress::operator=(other);
  bytes_[10] = other.bytes_[10];
  bytes_[11] = other.bytes_[11];
  format_text();
  return *this;
}

SnmpSyntax& IpxSockAddress::operator=(const SnmpSyntax& other) {
  if (this == &other) return *this;
  valid_ = 0;
  if (other.is_valid() && other.syntax_code() == sNMP_SYNTAX_OCTETS) {
    // to_text is not const, so it is called on a duplicate, which this function owns. The text is
    // parsed before the delete because it may belong to that duplicate.
    SnmpSyntax* copy = other.duplicate();
    IpxSockAddress parsed(copy->to_text());
    delete copy;
    const SmiValue& v = other.smi();
    // Readable address text takes precedence; otherwise a value of exactly 12 octets is taken as
    // raw bytes.
    if (parsed.is_valid()) {
      std::memcpy(bytes_, parsed.bytes_, 12);
      separator_ = parsed.separator_;
      valid_ = 1;
    } else if (v.length == 12 && v.bytes) {
      std::memcpy(bytes_, v.bytes, 12);
      valid_ = 1;
    }
  }
  format_text();
  return *this;
}

// The socket follows a slash and is 0 when left out. For "/1105" the stored bytes are 0x04 and
// 0x51, since 4 * 256 + 81 = 1105.
int IpxSockAddress::parse_text(const char* text) {
  if (!text || std::strlen(text) >= 80) return 0;
  char copy[80];
  std::memcpy(copy, text, std::strlen(text) + 1);
  uint16_t sock = 0;
  char* slash = std::strchr(copy, '/');
  if (slash) {
    *slash = '\0';
    if (!parse_port(slash + 1, &sock)) return 0;
  }
  if (!IpxAddress::parse_text(copy)) return 0;
  bytes_[10] = static_cast<unsigned char>(sock >> 8);
  bytes_[11] = static_cast<unsigned char>(sock & 0xFF);
  return 1;
}

void IpxSockAddress::format_text() {
  IpxAddress::format_text();
  if (!valid_) {
    sock_text_[0] = '\0';
    return;
  }
  std::snprintf(sock_text_, sizeof sock_text_, "%.72s/%d", text_, int(socket()));
}

void IpxSockAddress::set_socket(uint16_t s) {
  bytes_[10] = static_cast<unsigned char>(s >> 8);
  bytes_[11] = static_cast<unsigned char>(s & 0xFF);
  format_text();
}

uint16_t IpxSockAddress::socket() const {
  if (!valid_) return 0;
  return static_cast<uint16_t>((bytes_[10] << 8) | bytes_[11]);
}

// ---- MacAddress ----

MacAddress::MacAddress() {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 6;
}

MacAddress::MacAddress(const char* text) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 6;
  valid_ = MacAddress::parse_text(text);
  MacAddress::format_text();
}

MacAddress::MacAddress(const MacAddress& other) : Address(other) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 6;
  MacAddress::format_text();
}

MacAddress::MacAddress(const GenAddress& other) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  smival_.length = 6;
  if (other.is_valid() && other.address_kind() == kind_mac) {
    std::memcpy(bytes_, other.bytes(), 6);
    valid_ = 1;
  }
  MacAddress::format_text();
}

MacAddress& MacAddress::operator=(const MacAddress& other) {
  if (this == &other) return *this;
  valid_ = other.valid_;
  std::memcpy(bytes_, other.bytes_, 6);
  format_text();
  return *this;
}

// Any valid six-octet value is accepted, including a UDP address, because the two share syntax and
// length.
SnmpSyntax& MacAddress::operator=(const SnmpSyntax& other) {
  if (this == &other) return *this;
  valid_ = 0;
  const SmiValue& v = other.smi();
  if (other.is_valid() && other.syntax_code() == sNMP_SYNTAX_OCTETS && v.length == 6 && v.bytes) {
    std::memcpy(bytes_, v.bytes, 6);
    valid_ = 1;
  }
  format_text();
  return *this;
}

// Needs exactly 17 characters, six pairs of hex digits joined by colons. Single-digit groups such
// as "0:80" are refused.
int MacAddress::parse_text(const char* text) {
  if (!text || std::strlen(text) > 30) return 0;
  char copy[32];
  std::memcpy(copy, text, std::strlen(text) + 1);
  trim_text(copy);
  if (std::strlen(copy) != 17) return 0;
  char digits[13];
  int k = 0;
  for (int i = 0; i < 17; ++i) {
    // The colons stand at 2, 5, 8, 11 and 14, the positions that leave 2 when divided by 3. The
    // other 12 characters are the digits.
    if (i % 3 == 2) {
      if (copy[i] != ':') return 0;
      continue;
    }
    digits[k++] = static_cast<char>(std::tolower(static_cast<unsigned char>(copy[i])));
  }
  digits[12] = '\0';
  unsigned char b[6];
  if (!hex_bytes(digits, 6, b)) return 0;
  std::memcpy(bytes_, b, 6);
  return 1;
}

void MacAddress::format_text() {
  if (!valid_) {
    text_[0] = '\0';
    return;
  }
  std::snprintf(text_, sizeof text_, "%02x:%02x:%02x:%02x:%02x:%02x", bytes_[0], bytes_[1], bytes_[2], bytes_[3],
                bytes_[4], bytes_[5]);
}

// Equal bytes give equal hashes. 00:01:00:02:00:03 gives 1 * 19 + 2 * 13 + 3 * 7 = 66.
uint32_t MacAddress::hash_value() const {
  uint32_t a = uint32_t(bytes_[0]) * 256 + bytes_[1];
  uint32_t b = uint32_t(bytes_[2]) * 256 + bytes_[3];
  uint32_t c = uint32_t(bytes_[4]) * 256 + bytes_[5];
  return a * 19 + b * 13 + c * 7;
}

// ---- GenAddress ----

GenAddress::GenAddress() {
  smival_.syntax = sNMP_SYNTAX_NULL;
  smival_.length = 0;
}

GenAddress::GenAddress(const char* text) {
  smival_.syntax = sNMP_SYNTAX_NULL;
  smival_.length = 0;
  valid_ = GenAddress::parse_text(text);
  sync();
}

GenAddress::GenAddress(const Address& other) {
  smival_.syntax = sNMP_SYNTAX_NULL;
  smival_.length = 0;
  // Another GenAddress is unwrapped and its inner address copied, so wrappers do not nest.
  if (const GenAddress* g = dynamic_cast<const GenAddress*>(&other)) {
    if (g->inner_) take(static_cast<Address*>(g->inner_->duplicate()));
  } else if (other.is_valid()) {
    take(static_cast<Address*>(other.duplicate()));
  }
  sync();
}

GenAddress::GenAddress(const GenAddress& other) : Address() {
  smival_.syntax = sNMP_SYNTAX_NULL;
  smival_.length = 0;
  if (other.inner_) take(static_cast<Address*>(other.inner_->duplicate()));
  sync();
}

GenAddress::~GenAddress() { delete inner_; }

// Takes ownership of inner and deletes the previous one. Call sync afterwards, or the mirrored
// bytes and syntax still describe the old address.
void GenAddress::take(Address* inner) {
  if (inner_ != inner) delete inner_;
  inner_ = inner;
  valid_ = inner_ && inner_->is_valid() ? 1 : 0;
}

void GenAddress::sync() {
  std::memset(bytes_, 0, kBytes);
  if (inner_) {
    smival_.syntax = inner_->syntax_code();
    smival_.length = inner_->byte_length();
    // The bytes are copied here because constructors such as IpAddress(const GenAddress&) read
    // them from the wrapper, not from the inner address.
    std::memcpy(bytes_, inner_->bytes(), kBytes);
  } else {
    smival_.syntax = sNMP_SYNTAX_NULL;
    smival_.length = 0;
    valid_ = 0;
  }
  format_text();
}

GenAddress& GenAddress::operator=(const GenAddress& other) {
  if (this == &other) return *this;
  // The duplicate is made before take deletes the current inner address.
  take(other.inner_ ? static_cast<Address*>(other.inner_->duplicate()) : nullptr);
  sync();
  return *this;
}

// Octets carry no kind, so the length decides. Six octets become a UDP address, not a MAC address,
// although both have that length.
SnmpSyntax& GenAddress::operator=(const SnmpSyntax& other) {
  if (this == &other) return *this;
  if (const GenAddress* g = dynamic_cast<const GenAddress*>(&other)) return *this = *g;
  take(nullptr);
  valid_ = 0;
  if (other.is_valid()) {
    Address* fresh = nullptr;
    if (other.syntax_code() == sNMP_SYNTAX_OCTETS) {
      switch (other.smi().length) {
        case 6: fresh = new UdpAddress; break;
        case 4: fresh = new IpAddress; break;
        case 10: fresh = new IpxAddress; break;
        case 12: fresh = new IpxSockAddress; break;
        default: break;  // no address kind of that length
      }
      // Assigning through the base type uses the chosen class's own conversion from a raw SNMP
      // value.
      if (fresh) *static_cast<SnmpSyntax*>(fresh) = other;
    } else if (other.syntax_code() == sNMP_SYNTAX_IPADDR) {
      fresh = dynamic_cast<Address*>(other.duplicate());
      if (!fresh) {
        fresh = new IpAddress;
        *static_cast<SnmpSyntax*>(fresh) = other;
      }
    }
    take(fresh);
  }
  sync();
  return *this;
}

int GenAddress::parse_text(const char* text) {
  take(nullptr);
  if (!text) return 0;
  {
    IpxSockAddress a(text);
    if (a.is_valid() && a.socket() != 0) take(new IpxSockAddress(a));
  }
  if (!inner_) {
    IpxAddress a(text);
    if (a.is_valid()) take(new IpxAddress(a));
  }
  if (!inner_) {
    UdpAddress a(text);
    if (a.is_valid() && a.port() != 0) take(new UdpAddress(a));
  }
  if (!inner_) {
    IpAddress a(text);
    if (a.is_valid()) take(new IpAddress(a));
  }
  // "00:80:c7:12:34:56" gets this far because the UDP attempt reads "80:c7:12:34:56" as a bad port
  // and the IP attempt finds no host name.
  if (!inner_) {
    MacAddress a(text);
    if (a.is_valid()) take(new MacAddress(a));
  }
  return valid_;
}

// The wrapper's own text stays empty and serves only when there is no inner address; otherwise
// to_text returns the inner one's.
void GenAddress::format_text() { text_[0] = '\0'; }

const char* GenAddress::to_text() { return inner_ ? inner_->to_text() : text_; }

}  // namespace Quorvel
