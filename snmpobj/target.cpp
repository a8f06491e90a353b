/*
 * Builds targets that carry an address, two communities, a time-out and a retry count. One
 * process-wide record of defaults feeds the constructors, and each target copies what it needs, so
 * changing a default leaves existing targets as they are. Validity follows the address alone: the
 * constructors that take an address and set_address work it out again, and export_values hands out
 * nothing while it is unset.
 */
#include "target.h"

#include <string>

namespace Quorvel {
namespace {

struct Defaults {
  uint64_t timeout = 100;
  int retries = 1;
  std::string community = "public";
};

// Created on the first call, so a target built during the start-up of other static objects already
// finds its defaults.
Defaults& D() {
  static Defaults d;
  return d;
}

}  // namespace

SnmpTarget::SnmpTarget() : timeout_(D().timeout), retries_(D().retries) {}

void SnmpTarget::set_default_timeout(uint64_t hundredths) { D().timeout = hundredths; }
void SnmpTarget::set_default_retries(int retries) { D().retries = retries; }
uint64_t SnmpTarget::default_timeout() { return D().timeout; }
int SnmpTarget::default_retries() { return D().retries; }

void CTarget::set_default_community(const char* text) { D().community = text ? text : ""; }
// Points into the shared string, so the text must be used or copied before the next
// set_default_community.
const char* CTarget::default_community() { return D().community.c_str(); }

// The base class leaves valid_ at 0, so this target exports nothing until set_address brings a
// valid address.
CTarget::CTarget() : read_(default_community()), write_(default_community()) {}

CTarget::CTarget(const Address& address)
    : read_(default_community()), write_(default_community()), address_(address) {
  valid_ = address_.is_valid() ? 1 : 0;
}

CTarget::CTarget(const Address& address, const char* read_community, const char* write_community)
    : read_(read_community), write_(write_community), address_(address) {
  valid_ = address_.is_valid() ? 1 : 0;
}

CTarget::CTarget(const Address& address, const OctetStr& read_community, const OctetStr& write_community)
    : read_(read_community), write_(write_community), address_(address) {
  valid_ = address_.is_valid() ? 1 : 0;
}

CTarget::~CTarget() = default;

bool CTarget::operator==(const CTarget& other) const {
  return read_ == other.read_ && write_ == other.write_ && address_ == other.address_ &&
         timeout_ == other.timeout_ && retries_ == other.retries_;
}

SnmpTarget* CTarget::duplicate() const { return new CTarget(*this); }

int CTarget::export_values(OctetStr& read_community, OctetStr& write_community, GenAddress& address,
                           uint64_t& timeout, int& retries, unsigned char& version) const {
  if (!is_valid()) return 0;
  read_community = read_;
  write_community = write_;
  address = address_;
  timeout = timeout_;
  retries = retries_;
  version = static_cast<unsigned char>(version_);
  return 1;
}

// Reports 1 for an invalid target too, unlike export_values; the caller has to check the address
// itself.
int CTarget::get_address(GenAddress& address) const {
  address = address_;
  return 1;
}

int CTarget::set_address(const GenAddress& address) {
  // An invalid address is stored as well: it replaces the old one and makes the target invalid,
  // and the result is then 0.
  address_ = static_cast<const SnmpSyntax&>(address);
  valid_ = address_.is_valid() ? 1 : 0;
  return int(valid_);
}

void CTarget::set_read_community(const char* text) { read_ = text; }
void CTarget::set_read_community(const OctetStr& community) { read_ = community; }
void CTarget::get_read_community(OctetStr& out) const { out = read_; }
const char* CTarget::read_community_text() { return read_.to_text(); }
void CTarget::set_write_community(const char* text) { write_ = text; }
void CTarget::set_write_community(const OctetStr& community) { write_ = community; }
void CTarget::get_write_community(OctetStr& out) const { out = write_; }
const char* CTarget::write_community_text() { return write_.to_text(); }

}  // namespace Quorvel
