// Gauge32 values.
#pragma once
#include "integer.h"

namespace Quorvel {

// Adds no fields: number, validity and text buffer are inherited, so only the tag, the accepted
// syntaxes and the virtual answers differ from SnmpUInt32.
class Gauge32 : public SnmpUInt32 {
 public:
  Gauge32() { smival_.syntax = sNMP_SYNTAX_GAUGE32; }
  Gauge32(unsigned long value);  // NOLINT: implicit by design
  Gauge32(const Gauge32& other);
  ~Gauge32() override = default;

  Gauge32& operator=(unsigned long value);
  Gauge32& operator=(const Gauge32& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;

  const char* to_text() override;
  uint32_t syntax_code() const override { return sNMP_SYNTAX_GAUGE32; }
  // Allocates a new object that the caller must delete.
  SnmpSyntax* duplicate() const override { return new Gauge32(*this); }
};

}  // namespace Quorvel
