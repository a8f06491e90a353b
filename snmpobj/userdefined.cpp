/*
 * Lets an application have its own descriptors watched by the event loop and be called back when
 * they are ready. An entry's mask puts its descriptor in the select sets, and once the sets come
 * back, handle_events calls the entries registered for a ready descriptor. Entries stay until they
 * are removed by id.
 */
#include "userdefined.h"

#include <vector>

#include "eventlist.h"

namespace Quorvel {

int CUDEvent::call() const {
  if (!callback_) return 1;
  // Nothing of the entry is used after the callback returns, which matters because the callback
  // may remove, and so destroy, this very entry.
  callback_(data_, fd_, id_);
  return 0;
}

CUDEvent* CUDEventQueue::find(uint64_t id) {
  for (auto& e : entries_)
    if (e->id() == id) return e.get();
  return nullptr;
}

uint64_t CUDEventQueue::add(int fd, uint64_t mask, ud_callback cb, void* data) {
  // Starts after the last id given. If the counter wraps, 0 and ids still held are skipped, so 0
  // is not handed out as an id.
  uint64_t id = ids_ + 1;
  while (id == 0 || find(id)) ++id;
  ids_ = id;
  entries_.push_front(std::make_unique<CUDEvent>(id, fd, mask, cb, data));
  ++count_;
  return id;
}

void CUDEventQueue::remove(uint64_t id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->id() == id) {
      entries_.erase(it);
      --count_;
      return;
    }
  }
}

// Descriptors have no due time, so the argument is left as it was.
int CUDEventQueue::next_timeout(MsecTime&) { return -16; }

void CUDEventQueue::fill_fd_sets(int& bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds) {
  for (auto& e : entries_) {
    if (e->mask() & ud_read) add_fd(e->fd(), readfds, bound);
    if (e->mask() & ud_write) add_fd(e->fd(), writefds, bound);
    if (e->mask() & ud_exception) add_fd(e->fd(), exceptfds, bound);
  }
}

int CUDEventQueue::handle_events(int bound, const fd_set& readfds, const fd_set& writefds,
                                 const fd_set& exceptfds) {
  // FD_ISSET must not be asked about a descriptor at or beyond FD_SETSIZE, as that would read
  // outside the set.
  if (bound > FD_SETSIZE) bound = FD_SETSIZE;
  for (int fd = 0; fd < bound; ++fd) {
    if (!FD_ISSET(fd, &readfds) && !FD_ISSET(fd, &writefds) && !FD_ISSET(fd, &exceptfds)) continue;
    // A callback may add or remove entries: work from the ids taken first.
    std::vector<uint64_t> ids;
    // New entries go to the front of the list, so for one descriptor the newest callback runs
    // first.
    for (auto& e : entries_)
      if (e->fd() == fd) ids.push_back(e->id());
    for (uint64_t id : ids)
      if (CUDEvent* e = find(id)) e->call();
  }
  return 0;
}

uint64_t add_user_descriptor_event(int fd, uint64_t mask, ud_callback cb, void* data) {
  return fd_callback_queue()->add(fd, mask, cb, data);
}

void remove_user_descriptor_event(uint64_t id) { fd_callback_queue()->remove(id); }

}  // namespace Quorvel
