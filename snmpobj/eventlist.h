// The process-wide list of event queues and the library's wait loops.
#pragma once
#include <cstdint>
#include <list>
#include <memory>

#include "msectime.h"

namespace Quorvel {

class Pdu;
class CSNMPMessageQueue;
class CNotifyEventQueue;
class CUDEventQueue;
class CUTEventQueue;

class EventQueueList {
 public:
  // Creates the request, notification, descriptor and timer queues.
  EventQueueList();
  ~EventQueueList();
  EventQueueList(const EventQueueList&) = delete;
  EventQueueList& operator=(const EventQueueList&) = delete;

  // Links a queue (owned from now on) right after the head.
  void add_queue(CEvents* queue);
  int earliest_timeout(MsecTime& out);
  void collect_fd_sets(int& bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds);
  int dispatch_ready(int bound, const fd_set& readfds, const fd_set& writefds, const fd_set& exceptfds);
  int dispatch_timeouts(const MsecTime& now);
  int is_finished();
  void request_loop_exit() { ++exit_requests_; }
  int exit_requests() const { return exit_requests_; }
  int queue_count() const { return queue_count_; }

  CSNMPMessageQueue* message_queue() const { return message_queue_; }
  CNotifyEventQueue* notify_queue() const { return notify_queue_; }
  CUDEventQueue* fd_callback_queue() const { return fd_callback_queue_; }
  CUTEventQueue* timer_callback_queue() const { return timer_callback_queue_; }

 private:
  std::list<std::unique_ptr<CEvents>> queues_;
  int queue_count_ = 0;
  int exit_requests_ = 0;
  CSNMPMessageQueue* message_queue_ = nullptr;
  CNotifyEventQueue* notify_queue_ = nullptr;
  CUDEventQueue* fd_callback_queue_ = nullptr;
  CUTEventQueue* timer_callback_queue_ = nullptr;
};

// The process-wide list (built on first use) and its four queues.
EventQueueList& event_queue_list();
CSNMPMessageQueue* message_queue();
CNotifyEventQueue* notify_queue();
CUDEventQueue* fd_callback_queue();
CUTEventQueue* timer_callback_queue();

// Handles whatever is ready now and what is due, without blocking.
int poll_events();
// Blocks until a descriptor is ready or the earliest due time, then polls.
int wait_events();
// Waits and dispatches until a queue or an exit request ends the loop.
int run_event_loop();
// Waits for the answer to one request: its status with the answer copied
// into `pdu`, or -5 when the request queue holds no entry for the id.
int wait_for_response(uint64_t request_id, Pdu& pdu);
// Hundredths of a second to the earliest due time; INT64_MAX without one.
int64_t time_to_next_event();
void get_event_fd_sets(int& bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds);
void request_event_loop_exit();
int yield_hook();

// Waits on the descriptors of the three sets through the clock seam for at
// most `timeout_ms` (-1 for ever); leaves only the ready ones set. Result: the
// number of ready descriptors, 0 on time-out, -1 on failure.
int wait_fd_sets(int bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds, int64_t timeout_ms);

}  // namespace Quorvel
