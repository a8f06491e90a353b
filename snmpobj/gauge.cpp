/*
 * Specialises the unsigned integer value for Gauge32: it sets the syntax tag and supplies the list
 * of convertible syntaxes, while the number, the validity flag and the conversion stay in
 * SnmpUInt32.
 */
#include "gauge.h"

#include <cstdio>

namespace Quorvel {
namespace {
// The closing 0 ends the scan in assign_from().
const uint32_t kAccepts[] = {sNMP_SYNTAX_INT32,     sNMP_SYNTAX_CNTR32, sNMP_SYNTAX_GAUGE32,
                             sNMP_SYNTAX_TIMETICKS, sNMP_SYNTAX_UINT32, 0};
}  // namespace

// The base constructor tags the value as UINT32, so the tag must be set after it.
Gauge32::Gauge32(unsigned long value) : SnmpUInt32(value) { smival_.syntax = sNMP_SYNTAX_GAUGE32; }

Gauge32::Gauge32(const Gauge32& other) : SnmpUInt32(other) { smival_.syntax = sNMP_SYNTAX_GAUGE32; }

Gauge32& Gauge32::operator=(unsigned long value) {
  SnmpUInt32::operator=(value);
  return *this;
}

Gauge32& Gauge32::operator=(const Gauge32& other) {
  SnmpUInt32::operator=(other);
  return *this;
}

// A source with a syntax outside kAccepts, or an invalid one, leaves this object invalid.
SnmpSyntax& Gauge32::operator=(const SnmpSyntax& other) {
  assign_from(other, kAccepts);
  return *this;
}

const char* Gauge32::to_text() {
  std::snprintf(text_, sizeof text_, "%lu", static_cast<unsigned long>(smival_.u_number));
  return text_;
}

}  // namespace Quorvel
