/*
 * Keeps a count of hundredths of a second in the 32-bit range and renders it as days and clock
 * time. Numbers and other syntax objects are stored through the base class first and range-checked
 * afterwards, so a wide value is seen whole before it is refused. Copies from another TimeTicks
 * take over its validity instead of being checked again.
 */
#include "timetick.h"

#include <cstdio>
#include <cstring>

namespace Quorvel {
namespace {
const uint32_t kAccepts[] = {sNMP_SYNTAX_INT32, sNMP_SYNTAX_CNTR32, sNMP_SYNTAX_TIMETICKS, sNMP_SYNTAX_UINT32, 0};
}  // namespace

TimeTicks::TimeTicks(unsigned long value) : SnmpUInt32(value) {
  smival_.syntax = sNMP_SYNTAX_TIMETICKS;
  refuse_wide();
}

TimeTicks::TimeTicks(const TimeTicks& other) : SnmpUInt32(other) {
  smival_.syntax = sNMP_SYNTAX_TIMETICKS;
  // Copied explicitly so that a copy of a refused value stays invalid and does not pass for a real
  // 0.
  valid_ = other.valid_;
}

TimeTicks& TimeTicks::operator=(unsigned long value) {
  SnmpUInt32::operator=(value);
  refuse_wide();
  return *this;
}

TimeTicks& TimeTicks::operator=(const TimeTicks& other) {
  SnmpUInt32::operator=(other);
  valid_ = other.valid_;
  return *this;
}

SnmpSyntax& TimeTicks::operator=(const SnmpSyntax& other) {
  assign_from(other, kAccepts);
  refuse_wide();
  return *this;
}

// TimeTicks are 32 bits on the wire: a wider value is refused (the object
// becomes invalid, value 0), never cut.
void TimeTicks::refuse_wide() {
  // 4294967295 is kept; 4294967296 becomes 0 with the object invalid.
  if (smival_.u_number > 0xFFFFFFFFu) {
    smival_.u_number = 0;
    valid_ = 0;
  }
}

const char* TimeTicks::to_text() {
  uint64_t v = smival_.u_number;
  // A day is 8640000 hundredths, an hour 360000 and a minute 6000. For 9006101 that gives 1 day
  // and 366101 left over, hence "1 day 1:01:01.01".
  uint64_t days = v / 8640000;
  uint64_t r = v % 8640000;
  unsigned long hours = r / 360000, minutes = (r % 360000) / 6000, seconds = (r % 6000) / 100,
                hundredths = r % 100;
  char text[80];
  if (v < 8640000)
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu.%02lu", hours, minutes, seconds, hundredths);
  else if (days == 1)
    std::snprintf(text, sizeof text, "1 day %lu:%02lu:%02lu.%02lu", hours, minutes, seconds, hundredths);
  else
    std::snprintf(text, sizeof text, "%lu days, %lu:%02lu:%02lu.%02lu", static_cast<unsigned long>(days), hours,
                  minutes, seconds, hundredths);
  // The text is cut to the object's area.
  size_t n = std::strlen(text);
  if (n >= sizeof ticks_text_) n = sizeof ticks_text_ - 1;
  std::memcpy(ticks_text_, text, n);
  ticks_text_[n] = '\0';
  return ticks_text_;
}

}  // namespace Quorvel
