// Application descriptors in the library's event loop.
#pragma once
#include <cstdint>
#include <list>
#include <memory>

#include "msectime.h"

namespace Quorvel {

// Single bits, so they can be joined: ud_read | ud_write is 3 and watches for both.
enum : uint64_t { ud_read = 1, ud_write = 2, ud_exception = 4 };

// Receives the data pointer and descriptor given at registration, and the id that remove needs.
typedef void (*ud_callback)(void* data, int fd, uint64_t id);

// One registration. It keeps the data pointer as given and does not free it, so the application
// must keep the target alive while the entry exists.
class CUDEvent {
 public:
  CUDEvent(uint64_t id, int fd, uint64_t mask, ud_callback cb, void* data)
      : id_(id), fd_(fd), mask_(mask), callback_(cb), data_(data) {}
  // 1 when there is no callback, else 0.
  int call() const;
  uint64_t id() const { return id_; }
  int fd() const { return fd_; }
  uint64_t mask() const { return mask_; }

 private:
  uint64_t id_;
  int fd_;
  uint64_t mask_;
  ud_callback callback_;
  void* data_;
};

// Owns the registrations and offers them to the event loop through the CEvents interface.
class CUDEventQueue : public CEvents {
 public:
  uint64_t add(int fd, uint64_t mask, ud_callback cb, void* data);
  // An id that is not held is ignored, so removing twice does no harm.
  void remove(uint64_t id);

  int next_timeout(MsecTime& due) override;
  void fill_fd_sets(int& bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds) override;
  int entry_count() override { return int(count_); }
  int handle_events(int bound, const fd_set& readfds, const fd_set& writefds,
                    const fd_set& exceptfds) override;
  int handle_timeouts(const MsecTime&) override { return 0; }
  int is_done() override { return 0; }

 private:
  // Returns a pointer into the list, or null; it dangles once that entry is removed.
  CUDEvent* find(uint64_t id);
  std::list<std::unique_ptr<CUDEvent>> entries_;
  // Kept in step with the list by add and remove, and reported by entry_count.
  uint32_t count_ = 0;
  // The last id given, from which the search for the next one starts.
  uint64_t ids_ = 0;
};

// Process-wide entry points over the library's descriptor queue.
uint64_t add_user_descriptor_event(int fd, uint64_t mask, ud_callback cb, void* data);
void remove_user_descriptor_event(uint64_t id);

}  // namespace Quorvel
