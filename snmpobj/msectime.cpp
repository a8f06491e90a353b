/*
 * Does the time arithmetic behind the event queues' due times. A value is held as seconds plus
 * milliseconds, and each change by an offset goes through normalise(), which brings the
 * milliseconds back to 0..999. The infinite value is left alone by arithmetic and handled first in
 * comparisons, so a search for the earliest due time can start from it.
 */
#include "msectime.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"

namespace Quorvel {

MsecTime::MsecTime() { refresh(); }

MsecTime::MsecTime(int64_t seconds, int64_t milliseconds) : sec_(seconds), ms_(milliseconds) {
  if (!is_infinite()) normalise();
}

void MsecTime::refresh() {
  int64_t s = 0, us = 0;
  qvsrv::clk::WallTimeval(&s, &us);
  sec_ = s;
  ms_ = us / 1000;
}

void MsecTime::set_from_timeval(const timeval& tv) {
  sec_ = tv.tv_sec;
  ms_ = tv.tv_usec / 1000;
  normalise();
}

int MsecTime::compare(const MsecTime& o) const {
  // Infinite is stored as -1 seconds, so a plain field comparison would sort it before real times
  // instead of after them.
  bool a = is_infinite(), b = o.is_infinite();
  if (a || b) return a == b ? 0 : (a ? 1 : -1);
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (ms_ != o.ms_) return ms_ < o.ms_ ? -1 : 1;
  return 0;
}

// Division truncates towards zero, so a negative remainder has to borrow a second: 5 s and -1500
// ms become 4 s and -500 ms, then 3 s and 500 ms.
void MsecTime::normalise() {
  sec_ += ms_ / 1000;
  ms_ %= 1000;
  if (ms_ < 0) {
    ms_ += 1000;
    sec_ -= 1;
  }
}

MsecTime& MsecTime::operator+=(int64_t ms) {
  if (is_infinite()) return *this;
  ms_ += ms;
  normalise();
  return *this;
}

MsecTime& MsecTime::operator+=(const timeval& tv) {
  return *this += int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

MsecTime& MsecTime::operator-=(int64_t ms) {
  if (is_infinite()) return *this;
  ms_ -= ms;
  normalise();
  return *this;
}

MsecTime& MsecTime::operator-=(const timeval& tv) {
  return *this -= int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void MsecTime::delta_to_timeval(const MsecTime& later, timeval& out) const {
  if (later.is_infinite()) {
    out.tv_sec = 1000000000;
    out.tv_usec = 0;
    return;
  }
  // Also taken when this time is infinite and the other is not, so the result is never negative.
  if (!(later > *this)) {
    out.tv_sec = 0;
    out.tv_usec = 0;
    return;
  }
  int64_t d = later.to_ms() - to_ms();
  out.tv_sec = time_t(d / 1000);
  // The remainder is turned into microseconds: a gap of 1234 ms gives 1 s and 234000 us.
  out.tv_usec = suseconds_t((d % 1000) * 1000);
}

// A default-constructed MsecTime reads the clock, so the span starts at the moment of the call.
void MsecTime::timeval_until(timeval& out) const { MsecTime().delta_to_timeval(*this, out); }

int64_t MsecTime::ms_after(const MsecTime& from) const {
  if (is_infinite()) return -1;
  if (!(*this > from)) return 0;
  return to_ms() - from.to_ms();
}

const char* MsecTime::to_text() {
  time_t t = time_t(sec_);
  struct tm tmv{};
  localtime_r(&t, &tmv);
  char clock[20];
  size_t n = strftime(clock, sizeof clock, "%H:%M:%S.", &tmv);
  // strftime returns 0 when the text does not fit and leaves the buffer undefined; ending it at
  // `n` then gives an empty string.
  clock[n] = 0;
  snprintf(text_, sizeof text_, "%s%.3d", clock, int(ms_));
  return text_;
}

bool add_fd(int fd, fd_set& set, int& bound) {
  // FD_SET with a descriptor outside 0..FD_SETSIZE-1 would write beyond the set.
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  FD_SET(fd, &set);
  if (fd + 1 > bound) bound = fd + 1;
  return true;
}

}  // namespace Quorvel
