// One-shot application timers in the library's event loop.
#pragma once
#include <cstdint>
#include <list>
#include <memory>

#include "msectime.h"

namespace Quorvel {

// Receives the data pointer given to add and the id of the timer that fired.
typedef void (*ut_callback)(void* data, uint64_t id);

// One pending timer. The data pointer is neither copied nor freed here, so it must stay usable
// until the timer fires or is removed.
class CUTEvent {
 public:
  CUTEvent(uint64_t id, const MsecTime& due, ut_callback cb, void* data)
      : id_(id), due_(due), callback_(cb), data_(data) {}
  // 1 when there is no callback, else 0.
  int call() const;
  uint64_t id() const { return id_; }
  const MsecTime& due() const { return due_; }

 private:
  uint64_t id_;
  // A point in time, not the delay passed to add.
  MsecTime due_;
  ut_callback callback_;
  void* data_;
};

// Owns the pending timers, which are unsorted: the earliest is searched for when needed.
class CUTEventQueue : public CEvents {
 public:
  uint64_t add(int64_t ms, ut_callback cb, void* data);
  // Does nothing for an id that has already fired or was not given out.
  void remove(uint64_t id);

  int next_timeout(MsecTime& due) override;
  void fill_fd_sets(int&, fd_set&, fd_set&, fd_set&) override {}
  int entry_count() override { return int(count_); }
  int handle_events(int bound, const fd_set& readfds, const fd_set& writefds,
                    const fd_set& exceptfds) override;
  int handle_timeouts(const MsecTime& now) override;
  int is_done() override { return 0; }

 private:
  std::list<std::unique_ptr<CUTEvent>> entries_;
  // Changed together with the list in add, remove and handle_timeouts.
  uint32_t count_ = 0;
  uint64_t ids_ = 0;
};

// The delay is in milliseconds; the returned id can be used to cancel the timer before it fires.
uint64_t add_user_timer_event(int64_t ms, ut_callback cb, void* data);
void remove_user_timer_event(uint64_t id);

}  // namespace Quorvel
