/*
 * Stores signed and unsigned SNMP integers in smival_, each with a validity flag and a text buffer
 * of its own. Assigning a native number or an object of the same class makes the value valid.
 * Assigning through the SnmpSyntax base checks the source's validity and syntax first, and a
 * refused source leaves the target invalid with its old number still stored.
 */
#include "integer.h"

#include <cstdio>

namespace Quorvel {
namespace {

const uint32_t kIntAccepts[] = {sNMP_SYNTAX_INT32, sNMP_SYNTAX_CNTR32, sNMP_SYNTAX_TIMETICKS, sNMP_SYNTAX_UINT32,
                                0};

// Stops at the 0 that ends the list, so every list passed in must carry one.
bool accepts(const uint32_t* list, uint32_t syntax) {
  for (; *list; ++list)
    if (*list == syntax) return true;
  return false;
}

}  // namespace

SnmpInt32::SnmpInt32() { smival_.syntax = sNMP_SYNTAX_INT32; }

SnmpInt32::SnmpInt32(long value) {
  smival_.syntax = sNMP_SYNTAX_INT32;
  smival_.s_number = value;
}

SnmpInt32::SnmpInt32(const SnmpInt32& other) : SnmpSyntax() {
  smival_.syntax = sNMP_SYNTAX_INT32;
  smival_.s_number = other.smival_.s_number;
}

SnmpInt32& SnmpInt32::operator=(long value) {
  smival_.s_number = value;
  valid_ = 1;
  return *this;
}

SnmpInt32& SnmpInt32::operator=(const SnmpInt32& other) {
  smival_.s_number = other.smival_.s_number;
  valid_ = 1;
  return *this;
}

SnmpSyntax& SnmpInt32::operator=(const SnmpSyntax& other) {
  // Must come before valid_ is cleared: on self-assignment the source would otherwise look invalid
  // and the value would be lost.
  if (this == &other) return *this;
  valid_ = 0;
  if (other.is_valid() && accepts(kIntAccepts, other.syntax_code())) {
    const SmiValue& v = other.smi();
    // An INT32 source keeps its number in s_number, the other accepted syntaxes in u_number, so
    // the source's syntax decides which field is read.
    smival_.s_number = other.syntax_code() == sNMP_SYNTAX_INT32 ? v.s_number : int64_t(v.u_number);
    valid_ = 1;
  }
  return *this;
}

const char* SnmpInt32::to_text() {
  std::snprintf(text_, sizeof text_, "%ld", long(smival_.s_number));
  return text_;
}

SnmpUInt32::SnmpUInt32() { smival_.syntax = sNMP_SYNTAX_UINT32; }

SnmpUInt32::SnmpUInt32(unsigned long value) {
  smival_.syntax = sNMP_SYNTAX_UINT32;
  smival_.u_number = value;
}

// Takes over the source's tag as well as its number, which is why Gauge32 sets its own tag after
// calling this.
SnmpUInt32::SnmpUInt32(const SnmpUInt32& other) : SnmpSyntax() {
  smival_.syntax = other.smival_.syntax;
  smival_.u_number = other.smival_.u_number;
}

SnmpUInt32& SnmpUInt32::operator=(unsigned long value) {
  smival_.u_number = value;
  valid_ = 1;
  return *this;
}

SnmpUInt32& SnmpUInt32::operator=(const SnmpUInt32& other) {
  // Only the number is copied; the tag of the target stays as its own class set it.
  smival_.u_number = other.smival_.u_number;
  valid_ = 1;
  return *this;
}

// Derived classes pass their own list here, so the self-assignment and validity rules live in one
// place.
void SnmpUInt32::assign_from(const SnmpSyntax& other, const uint32_t* accepted) {
  if (this == &other) return;
  valid_ = 0;
  if (other.is_valid() && accepts(accepted, other.syntax_code())) {
    const SmiValue& v = other.smi();
    smival_.u_number = other.syntax_code() == sNMP_SYNTAX_INT32 ? uint64_t(v.s_number) : v.u_number;
    valid_ = 1;
  }
}

SnmpSyntax& SnmpUInt32::operator=(const SnmpSyntax& other) {
  assign_from(other, kIntAccepts);
  return *this;
}

const char* SnmpUInt32::to_text() {
  // The text lives in the object and the next call overwrites it. The largest 32-bit number,
  // 4294967295, needs 10 of the 14 usable characters.
  std::snprintf(text_, sizeof text_, "%lu", static_cast<unsigned long>(smival_.u_number));
  return text_;
}

}  // namespace Quorvel
