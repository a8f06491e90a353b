// Millisecond time values and the abstract event queue that the event loop drives.
#pragma once
#include <sys/select.h>
#include <sys/time.h>

#include <cstdint>

namespace Quorvel {

// A point in time with millisecond resolution. Seconds -1 with milliseconds 0
// is "no time" (infinite), later than every real time. The current time comes
// from the clock seam.
class MsecTime {
 public:
  MsecTime();  // the current time
  MsecTime(int64_t seconds, int64_t milliseconds);

  void refresh();
  void set_from_timeval(const timeval& tv);
  int64_t to_ms() const { return sec_ * 1000 + ms_; }
  int64_t seconds() const { return sec_; }
  int64_t milliseconds() const { return ms_; }

  void set_infinite() { sec_ = -1; ms_ = 0; }
  bool is_infinite() const { return sec_ == -1 && ms_ == 0; }

  bool operator<(const MsecTime& o) const { return compare(o) < 0; }
  bool operator<=(const MsecTime& o) const { return compare(o) <= 0; }
  bool operator>(const MsecTime& o) const { return compare(o) > 0; }
  bool operator>=(const MsecTime& o) const { return compare(o) >= 0; }
  bool operator==(const MsecTime& o) const { return compare(o) == 0; }
  bool operator!=(const MsecTime& o) const { return compare(o) != 0; }

  MsecTime& operator+=(int64_t ms);
  MsecTime& operator+=(const timeval& tv);
  MsecTime& operator-=(int64_t ms);
  MsecTime& operator-=(const timeval& tv);

  // Time from this to a later time; zero when the other is not later,
  // 1000000000 s when it is infinite.
  void delta_to_timeval(const MsecTime& later, timeval& out) const;
  // The same from the current time to this.
  void timeval_until(timeval& out) const;
  // Milliseconds from `from` to this: 0 when not later, -1 when this is infinite.
  int64_t ms_after(const MsecTime& from) const;

  // Local time of day "HH:MM:SS.mmm"; the text lives in this object.
  const char* to_text();

 private:
  int compare(const MsecTime& o) const;
  void normalise();

  int64_t sec_ = 0;
  int64_t ms_ = 0;
  char text_[24] = {};
};

// Adds a descriptor to a set and raises the bound; descriptors that a
// descriptor set cannot hold are left out.
bool add_fd(int fd, fd_set& set, int& bound);

// Abstract event queue: the operations that the event queue list calls.
class CEvents {
 public:
  virtual ~CEvents() = default;
  // 0 and the earliest due time written out; non-zero without a due time.
  virtual int next_timeout(MsecTime& due) = 0;
  // Adds the queue's descriptors and raises the bound to the highest plus 1.
  virtual void fill_fd_sets(int& bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds) = 0;
  virtual int entry_count() = 0;
  // Dispatches the descriptors reported ready.
  virtual int handle_events(int bound, const fd_set& readfds, const fd_set& writefds,
                            const fd_set& exceptfds) = 0;
  // Fires what is due at `now`.
  virtual int handle_timeouts(const MsecTime& now) = 0;
  // Non-zero when the queue asks a waiting loop to stop.
  virtual int is_done() = 0;
};

}  // namespace Quorvel
