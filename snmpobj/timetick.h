// TimeTicks values: hundredths of a second with a days-and-clock text.
#pragma once
#include "integer.h"

namespace Quorvel {

class TimeTicks : public SnmpUInt32 {
 public:
  TimeTicks() { smival_.syntax = sNMP_SYNTAX_TIMETICKS; }
  // A value above 4294967295 leaves the object invalid.
  TimeTicks(unsigned long value);  // NOLINT: implicit by design
  TimeTicks(const TimeTicks& other);
  ~TimeTicks() override = default;

  TimeTicks& operator=(unsigned long value);
  TimeTicks& operator=(const TimeTicks& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;

  // "H:MM:SS.hh", "1 day H:MM:SS.hh" or "N days, H:MM:SS.hh".
  const char* to_text() override;
  uint32_t syntax_code() const override { return sNMP_SYNTAX_TIMETICKS; }
  SnmpSyntax* duplicate() const override { return new TimeTicks(*this); }

 private:
  void refuse_wide();
  char ticks_text_[30] = {};
};

}  // namespace Quorvel
