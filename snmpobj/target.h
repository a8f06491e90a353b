// Targets: the agent or manager a request or trap goes to, with community
// security, version, time-out and retry count.
#pragma once
#include <cstdint>

#include "address.h"
#include "octet.h"

namespace Quorvel {

class SnmpTarget {
 public:
  virtual ~SnmpTarget() = default;
  virtual SnmpTarget* duplicate() const = 0;
  // 0 and nothing written when the target is invalid; else the values and 1.
  virtual int export_values(OctetStr& read_community, OctetStr& write_community, GenAddress& address,
                            uint64_t& timeout, int& retries, unsigned char& version) const = 0;
  virtual int get_address(GenAddress& address) const = 0;
  virtual int set_address(const GenAddress& address) = 0;
  virtual uint32_t get_version() const = 0;

  bool is_valid() const { return valid_ != 0; }
  void set_timeout(uint64_t hundredths) { timeout_ = hundredths; }
  uint64_t get_timeout() const { return timeout_; }
  void set_retries(int retries) { retries_ = retries; }
  int get_retries() const { return retries_; }

  // Defaults for targets built afterwards: 100 (one second) and 1.
  static void set_default_timeout(uint64_t hundredths);
  static void set_default_retries(int retries);
  static uint64_t default_timeout();
  static int default_retries();

 protected:
  SnmpTarget();
  SnmpTarget(const SnmpTarget&) = default;
  SnmpTarget& operator=(const SnmpTarget&) = default;

  uint32_t valid_ = 0;
  uint64_t timeout_;
  int retries_;
};

class CTarget : public SnmpTarget {
 public:
  CTarget();
  explicit CTarget(const Address& address);
  CTarget(const Address& address, const char* read_community, const char* write_community);
  CTarget(const Address& address, const OctetStr& read_community, const OctetStr& write_community);
  CTarget(const CTarget& other) = default;
  ~CTarget() override;
  CTarget& operator=(const CTarget& other) = default;
  // Communities, address, time-out and retry count; the version is not compared.
  bool operator==(const CTarget& other) const;
  bool operator!=(const CTarget& other) const { return !(*this == other); }

  SnmpTarget* duplicate() const override;
  int export_values(OctetStr& read_community, OctetStr& write_community, GenAddress& address,
                    uint64_t& timeout, int& retries, unsigned char& version) const override;
  int get_address(GenAddress& address) const override;
  int set_address(const GenAddress& address) override;
  uint32_t get_version() const override { return version_; }
  void set_version(uint32_t version) { version_ = version; }

  void set_read_community(const char* text);
  void set_read_community(const OctetStr& community);
  void get_read_community(OctetStr& out) const;
  const char* read_community_text();
  void set_write_community(const char* text);
  void set_write_community(const OctetStr& community);
  void get_write_community(OctetStr& out) const;
  const char* write_community_text();

  // The community that new targets start with ("public" unless changed).
  static void set_default_community(const char* text);
  static const char* default_community();

 private:
  OctetStr read_;
  OctetStr write_;
  GenAddress address_;
  uint32_t version_ = 0;
};

}  // namespace Quorvel
