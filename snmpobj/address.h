// Address values: IPv4, IPv4 with UDP port, IPX, IPX with socket, MAC, and
// the generic address that wraps whichever kind its text names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "smival.h"

namespace Quorvel {

enum AddressKind { kind_ip = 0, kind_ipx = 1, kind_udp = 2, kind_ipxsock = 3, kind_mac = 4, kind_invalid = 5 };

// Name resolution seam. `forward` maps a host name to an IPv4 address in
// network order and returns 0, or a resolver error code (h_errno style:
// 1 HOST_NOT_FOUND, 2 TRY_AGAIN, 3 NO_RECOVERY, 4 NO_DATA). `reverse` maps an
// address in network order to a name written into `name` (NUL-terminated,
// at most `size` bytes) with the same result codes.
struct Resolver {
  int (*forward)(const char* name, uint32_t* ipv4_net);
  int (*reverse)(uint32_t ipv4_net, char* name, size_t size);
};
// Replaces the resolver (a null member restores the C library's); returns
// the previous one.
Resolver set_resolver(const Resolver& resolver);
Resolver system_resolver();

class GenAddress;

class Address : public SnmpSyntax {
 public:
  static constexpr int kBytes = 40;

  ~Address() override = default;
  bool is_valid() const override { return valid_ != 0; }
  operator const char*() { return to_text(); }
  virtual int address_kind() const = 0;
  virtual uint32_t hash_value() const { return 0; }
  // Byte i of the address; i outside 0 to 39 gives byte 0.
  unsigned char& operator[](int i);
  unsigned char operator[](int i) const;
  const unsigned char* bytes() const { return bytes_; }
  uint32_t byte_length() const { return smival_.length; }

 protected:
  Address();
  Address(const Address& other);
  Address& operator=(const Address& other);
  virtual int parse_text(const char* text) = 0;
  virtual void format_text() = 0;
  // Leading blanks removed and the text cut at the first blank after them.
  static void trim_text(char* text);

  int32_t valid_ = 0;
  unsigned char bytes_[kBytes] = {};
};

// Comparisons by text form (strcmp).
bool operator==(const Address& a, const Address& b);
bool operator!=(const Address& a, const Address& b);
bool operator<(const Address& a, const Address& b);
bool operator<=(const Address& a, const Address& b);
bool operator>(const Address& a, const Address& b);
bool operator>=(const Address& a, const Address& b);
bool operator==(const Address& a, const char* b);
bool operator!=(const Address& a, const char* b);
bool operator<(const Address& a, const char* b);
bool operator<=(const Address& a, const char* b);
bool operator>(const Address& a, const char* b);
bool operator>=(const Address& a, const char* b);

class IpAddress : public Address {
 public:
  IpAddress();
  IpAddress(const char* text);  // NOLINT: implicit by design
  IpAddress(const IpAddress& other);
  explicit IpAddress(const GenAddress& other);
  // From four bytes in network order.
  IpAddress(const unsigned char* bytes, size_t count);
  ~IpAddress() override = default;

  IpAddress& operator=(const IpAddress& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;

  // The host name the address was resolved from, or found by reverse
  // lookup; `status` gets 0 or the resolver's error code.
  const char* host_name(int& status);
  void apply_mask(const IpAddress& mask);
  // 0 and the name kept, -1 for an invalid or 0.0.0.0 address, else the
  // resolver's error code.
  int lookup_host_name();

  const char* to_text() override { return text_; }
  uint32_t syntax_code() const override { return sNMP_SYNTAX_IPADDR; }
  SnmpSyntax* duplicate() const override { return new IpAddress(*this); }
  int address_kind() const override { return kind_ip; }

  // Strict dotted quad; 1 valid (bytes stored), 0 invalid.
  int parse_dotted(const char* text);

 protected:
  int parse_text(const char* text) override;
  void format_text() override;
  // Dotted quad or resolvable host name into bytes 0-3.
  int parse_host(const char* text);

  char text_[80] = {};
  char friendly_[80] = {};
  int32_t friendly_status_ = 0;
};

class UdpAddress : public IpAddress {
 public:
  UdpAddress();
  UdpAddress(const char* text);  // NOLINT: implicit by design
  UdpAddress(const UdpAddress& other);
  UdpAddress(const IpAddress& other);  // NOLINT: port 0
  explicit UdpAddress(const GenAddress& other);
  ~UdpAddress() override = default;

  UdpAddress& operator=(const UdpAddress& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;

  void set_port(uint16_t port);
  uint16_t port() const;

  const char* to_text() override { return udp_text_; }
  uint32_t syntax_code() const override { return sNMP_SYNTAX_OCTETS; }
  SnmpSyntax* duplicate() const override { return new UdpAddress(*this); }
  int address_kind() const override { return kind_udp; }

 protected:
  int parse_text(const char* text) override;
  void format_text() override;

  char udp_text_[80] = {};
};

class MacAddress;

class IpxAddress : public Address {
 public:
  IpxAddress();
  IpxAddress(const char* text);  // NOLINT: implicit by design
  IpxAddress(const IpxAddress& other);
  explicit IpxAddress(const GenAddress& other);
  ~IpxAddress() override = default;

  IpxAddress& operator=(const IpxAddress& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;
  // 1 and the node number as a MAC address, else 0.
  int to_mac(MacAddress& out) const;

  const char* to_text() override { return text_; }
  uint32_t syntax_code() const override { return sNMP_SYNTAX_OCTETS; }
  SnmpSyntax* duplicate() const override { return new IpxAddress(*this); }
  int address_kind() const override { return kind_ipx; }

 protected:
  int parse_text(const char* text) override;
  void format_text() override;

  char separator_ = '-';
  char text_[80] = {};
};

class IpxSockAddress : public IpxAddress {
 public:
  IpxSockAddress();
  IpxSockAddress(const char* text);  // NOLINT: implicit by design
  IpxSockAddress(const IpxSockAddress& other);
  IpxSockAddress(const IpxAddress& other);  // NOLINT: socket 0
  explicit IpxSockAddress(const GenAddress& other);
  ~IpxSockAddress() override = default;

  IpxSockAddress& operator=(const IpxSockAddress& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;

  void set_socket(uint16_t socket);
  uint16_t socket() const;

  const char* to_text() override { return sock_text_; }
  uint32_t syntax_code() const override { return sNMP_SYNTAX_OCTETS; }
  SnmpSyntax* duplicate() const override { return new IpxSockAddress(*this); }
  int address_kind() const override { return kind_ipxsock; }

 protected:
  int parse_text(const char* text) override;
  void format_text() override;

  char sock_text_[80] = {};
};

class MacAddress : public Address {
 public:
  MacAddress();
  MacAddress(const char* text);  // NOLINT: implicit by design
  MacAddress(const MacAddress& other);
  explicit MacAddress(const GenAddress& other);
  ~MacAddress() override = default;

  MacAddress& operator=(const MacAddress& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;

  const char* to_text() override { return text_; }
  uint32_t syntax_code() const override { return sNMP_SYNTAX_OCTETS; }
  SnmpSyntax* duplicate() const override { return new MacAddress(*this); }
  int address_kind() const override { return kind_mac; }
  uint32_t hash_value() const override;

 protected:
  int parse_text(const char* text) override;
  void format_text() override;

  char text_[80] = {};
};

class GenAddress : public Address {
 public:
  GenAddress();
  GenAddress(const char* text);  // NOLINT: implicit by design
  GenAddress(const Address& other);  // NOLINT: wraps a copy of a valid address
  GenAddress(const GenAddress& other);
  ~GenAddress() override;

  GenAddress& operator=(const GenAddress& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;

  // The wrapped address, or none.
  const Address* inner() const { return inner_; }

  const char* to_text() override;
  uint32_t syntax_code() const override { return inner_ ? inner_->syntax_code() : sNMP_SYNTAX_NULL; }
  SnmpSyntax* duplicate() const override { return new GenAddress(*this); }
  int address_kind() const override { return valid_ && inner_ ? inner_->address_kind() : kind_invalid; }
  uint32_t hash_value() const override { return 0; }

 protected:
  int parse_text(const char* text) override;
  void format_text() override;

 private:
  void take(Address* inner);
  void sync();

  Address* inner_ = nullptr;
  char text_[1] = {};
};

}  // namespace Quorvel
