// OBJECT IDENTIFIER values and the standard trap identifiers.
#pragma once
#include <cstdint>

#include "smival.h"

namespace Quorvel {

class Oid : public SnmpSyntax {
 public:
  Oid();
  Oid(const char* dotted);  // NOLINT: implicit by design
  Oid(const unsigned long* ids, int count);
  Oid(const Oid& other);
  ~Oid() override;

  Oid& operator=(const Oid& other);
  Oid& operator=(const char* dotted);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;
  void set_data(const unsigned long* ids, unsigned long count);

  unsigned long length() const { return smival_.length; }
  uint64_t& operator[](int i) { return smival_.ids[i]; }
  const uint64_t& operator[](int i) const { return smival_.ids[i]; }
  // The count and the array together.
  const SmiValue& sub_id_array() const { return smival_; }
  const uint64_t* ids() const { return smival_.ids; }

  // Dotted text of all, of the last n, or of n from the 1-based position start.
  const char* to_text() override;
  const char* to_text_last(unsigned long n);
  const char* to_text_range(unsigned long start, unsigned long n);

  Oid& operator+=(const Oid& other);
  // Appends dotted text (one leading '.' dropped); text that does not parse
  // leaves the object empty and invalid.
  Oid& operator+=(const char* dotted);
  Oid& operator+=(unsigned long id);
  // Removes the last n sub-identifiers (nothing for 0 or more than the length).
  void trim(unsigned long n = 1);

  int compare_first(unsigned long n, const Oid& other) const;
  int compare_last(unsigned long n, const Oid& other) const;

  uint32_t syntax_code() const override { return sNMP_SYNTAX_OID; }
  SnmpSyntax* duplicate() const override { return new Oid(*this); }
  bool is_valid() const override { return smival_.ids != nullptr; }

 private:
  // Identifiers of up to kInline sub-identifiers live in the object itself.
  static constexpr uint32_t kInline = 16;
  bool on_heap() const { return smival_.ids && smival_.ids != inline_; }
  // Storage for `count` sub-identifiers (contents undefined).
  uint64_t* storage(uint64_t count);
  void clear();
  void set_ids(const uint64_t* ids, uint64_t count);
  const char* format(uint64_t first, uint64_t count);
  char* text_ = nullptr;
  uint64_t capacity_ = 0;  // of the heap array
  uint64_t inline_[kInline];
};

bool operator==(const Oid& a, const Oid& b);
bool operator!=(const Oid& a, const Oid& b);
bool operator<(const Oid& a, const Oid& b);
bool operator<=(const Oid& a, const Oid& b);
bool operator>(const Oid& a, const Oid& b);
bool operator>=(const Oid& a, const Oid& b);
bool operator==(const Oid& a, const char* b);
bool operator!=(const Oid& a, const char* b);
bool operator<(const Oid& a, const char* b);
bool operator<=(const Oid& a, const char* b);
bool operator>(const Oid& a, const char* b);
bool operator>=(const Oid& a, const char* b);

// Parses dotted text into a new array of sub-identifiers: the count, or -1
// (nothing allocated) for text that does not parse or a sub-identifier above
// 4294967295.
long parse_dotted_oid(const char* text, uint64_t** out);

// Standard trap identifiers.
class snmpTrapsOid : public Oid {
 public:
  snmpTrapsOid() : Oid("1.3.6.1.6.3.1.1.5") {}
};
class coldStartOid : public snmpTrapsOid {
 public:
  coldStartOid() { *this += ".1"; }
};
class warmStartOid : public snmpTrapsOid {
 public:
  warmStartOid() { *this += ".2"; }
};
class linkDownOid : public snmpTrapsOid {
 public:
  linkDownOid() { *this += ".3"; }
};
class linkUpOid : public snmpTrapsOid {
 public:
  linkUpOid() { *this += ".4"; }
};
class authenticationFailureOid : public snmpTrapsOid {
 public:
  authenticationFailureOid() { *this += ".5"; }
};
class egpNeighborLossOid : public snmpTrapsOid {
 public:
  egpNeighborLossOid() { *this += ".6"; }
};
class snmpTrapEnterpriseOid : public Oid {
 public:
  snmpTrapEnterpriseOid() : Oid("1.3.6.1.6.3.1.1.4.3.0") {}
};

// The library's constant objects (built on first use).
const Oid& coldStart();
const Oid& warmStart();
const Oid& linkDown();
const Oid& linkUp();
const Oid& authenticationFailure();
const Oid& egpNeighborLoss();
const Oid& snmpTrapEnterprise();
const Oid& snmpTraps();
// sysUpTime.0 and snmpTrapOID.0, the first two bindings of SNMPv2 notifications.
const Oid& sysUpTime0();
const Oid& snmpTrapOid0();

}  // namespace Quorvel
