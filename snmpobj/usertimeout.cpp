/*
 * Runs application callbacks once after a delay. Adding a timer turns the delay into a due time,
 * next_timeout reports the earliest one so the loop knows how long it may wait, and
 * handle_timeouts fires what has come due, in order of due time. A fired timer leaves the queue
 * before its callback runs.
 */
#include "usertimeout.h"

#include <vector>

#include "eventlist.h"

namespace Quorvel {

int CUTEvent::call() const {
  if (!callback_) return 1;
  callback_(data_, id_);
  return 0;
}

uint64_t CUTEventQueue::add(int64_t ms, ut_callback cb, void* data) {
  auto held = [this](uint64_t id) {
    for (auto& e : entries_)
      if (e->id() == id) return true;
    return false;
  };
  // Skips 0 and ids still held, which matters if the counter wraps.
  uint64_t id = ids_ + 1;
  while (id == 0 || held(id)) ++id;
  ids_ = id;
  MsecTime due;
  // A negative delay counts as 0, making the timer due at once.
  due += ms < 0 ? 0 : ms;
  entries_.push_front(std::make_unique<CUTEvent>(id, due, cb, data));
  ++count_;
  return id;
}

void CUTEventQueue::remove(uint64_t id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->id() == id) {
      entries_.erase(it);
      --count_;
      return;
    }
  }
}

int CUTEventQueue::next_timeout(MsecTime& due) {
  // With no timers the result is 1 and the caller's due time is left untouched.
  if (entries_.empty()) return 1;
  MsecTime best;
  best.set_infinite();
  for (auto& e : entries_)
    if (e->due() < best) best = e->due();
  due = best;
  return 0;
}

int CUTEventQueue::handle_events(int, const fd_set&, const fd_set&, const fd_set&) {
  // Descriptors play no part here, so the sets are ignored and the timers are checked against a
  // fresh time.
  return handle_timeouts(MsecTime());
}

int CUTEventQueue::handle_timeouts(const MsecTime& now) {
  // Only timers present at the start of the pass fire in it, so a callback
  // that adds a 0 ms timer does not keep the pass going.
  std::vector<uint64_t> present;
  for (auto& e : entries_) present.push_back(e->id());
  auto inPass = [&](uint64_t id) {
    for (uint64_t p : present)
      if (p == id) return true;
    return false;
  };
  for (;;) {
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!inPass((*it)->id())) continue;
      // The strict comparison keeps the first entry found on a tie. New timers go to the front, so
      // of two with the same due time the newer fires first.
      if (best == entries_.end() || (*it)->due() < (*best)->due()) best = it;
    }
    // best is the earliest timer of the pass, so if it is not yet due, none of the others is.
    if (best == entries_.end() || (*best)->due() > now) break;
    // Taken out before the call: the callback may remove its own id.
    std::unique_ptr<CUTEvent> ev = std::move(*best);
    // The moved-from list entry is now null and must be gone before the callback runs, since add,
    // remove and the next search read the id of every entry.
    entries_.erase(best);
    --count_;
    ev->call();
  }
  return 0;
}

uint64_t add_user_timer_event(int64_t ms, ut_callback cb, void* data) {
  return timer_callback_queue()->add(ms, cb, data);
}

void remove_user_timer_event(uint64_t id) { timer_callback_queue()->remove(id); }

}  // namespace Quorvel
