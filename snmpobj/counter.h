// Counter32 values (and, for convenience, the rest of the integer family).
#pragma once
#include "ctr64.h"
#include "gauge.h"
#include "integer.h"
#include "timetick.h"

namespace Quorvel {

class Counter32 : public SnmpUInt32 {
 public:
  Counter32() { smival_.syntax = sNMP_SYNTAX_CNTR32; }
  Counter32(unsigned long value);  // NOLINT: implicit by design
  Counter32(const Counter32& other);
  ~Counter32() override = default;

  Counter32& operator=(unsigned long value);
  Counter32& operator=(const Counter32& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;

  const char* to_text() override;
  uint32_t syntax_code() const override { return sNMP_SYNTAX_CNTR32; }
  SnmpSyntax* duplicate() const override { return new Counter32(*this); }
};

}  // namespace Quorvel
