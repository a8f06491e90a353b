/*
 * Runs four event queues from one event loop. Each round gathers descriptors and the earliest
 * deadline from the queues that have entries, waits with poll, hands ready descriptors back to the
 * queues and then lets them handle time-outs. wait_events may block, poll_events does not, and
 * both run_event_loop and wait_for_response are built on wait_events. All of them share the single
 * list returned by event_queue_list().
 */
#include "eventlist.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "msgqueue.h"
#include "notifyqueue.h"
#include "platform/clock.h"
#include "userdefined.h"
#include "usertimeout.h"

namespace Quorvel {

EventQueueList::EventQueueList() {
  message_queue_ = new CSNMPMessageQueue;
  add_queue(message_queue_);
  notify_queue_ = new CNotifyEventQueue;
  add_queue(notify_queue_);
  fd_callback_queue_ = new CUDEventQueue;
  add_queue(fd_callback_queue_);
  timer_callback_queue_ = new CUTEventQueue;
  add_queue(timer_callback_queue_);
}

EventQueueList::~EventQueueList() { queues_.clear(); }

void EventQueueList::add_queue(CEvents* queue) {
  // Adding at the front means queues are visited in reverse order of creation: timer callbacks
  // first, messages last.
  queues_.emplace_front(queue);
  ++queue_count_;
}

int EventQueueList::earliest_timeout(MsecTime& out) {
  // Infinite is the starting value for the minimum, and also the answer when no queue has a
  // deadline.
  out.set_infinite();
  for (auto& q : queues_) {
    if (q->entry_count() == 0) continue;
    MsecTime t;
    if (q->next_timeout(t) == 0 && t < out) out = t;
  }
  return 0;
}

void EventQueueList::collect_fd_sets(int& bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds) {
  bound = 0;
  FD_ZERO(&readfds);
  FD_ZERO(&writefds);
  FD_ZERO(&exceptfds);
  for (auto& q : queues_)
    if (q->entry_count() != 0) q->fill_fd_sets(bound, readfds, writefds, exceptfds);
}

int EventQueueList::dispatch_ready(int bound, const fd_set& readfds, const fd_set& writefds,
                                   const fd_set& exceptfds) {
  int rc = 0;
  for (auto& q : queues_)
    if (q->entry_count() != 0) rc = q->handle_events(bound, readfds, writefds, exceptfds);
  return rc;
}

int EventQueueList::dispatch_timeouts(const MsecTime& now) {
  int rc = 0;
  for (auto& q : queues_)
    if (q->entry_count() != 0) rc = q->handle_timeouts(now);
  return rc;
}

int EventQueueList::is_finished() {
  if (exit_requests_ > 0) {
    // Each exit request is used up by one positive answer, so one request ends one loop.
    --exit_requests_;
    return 1;
  }
  for (auto& q : queues_) {
    if (q->entry_count() == 0) continue;
    if (int d = q->is_done()) return d;
  }
  return 0;
}

EventQueueList& event_queue_list() {
  static EventQueueList list;
  return list;
}

CSNMPMessageQueue* message_queue() { return event_queue_list().message_queue(); }
CNotifyEventQueue* notify_queue() { return event_queue_list().notify_queue(); }
CUDEventQueue* fd_callback_queue() { return event_queue_list().fd_callback_queue(); }
CUTEventQueue* timer_callback_queue() { return event_queue_list().timer_callback_queue(); }

// Gives poll the interface of select: the sets are replaced by the ready descriptors, and the
// result is their number, 0 on time-out or -1 on error, when the sets stay unchanged. A descriptor
// ready in several sets counts once.
int wait_fd_sets(int bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds, int64_t timeout_ms) {
  // FD_ISSET is undefined for descriptors of FD_SETSIZE or more.
  if (bound > FD_SETSIZE) bound = FD_SETSIZE;
  std::vector<pollfd> fds;
  for (int fd = 0; fd < bound; ++fd) {
    short ev = 0;
    if (FD_ISSET(fd, &readfds)) ev |= POLLIN;
    if (FD_ISSET(fd, &writefds)) ev |= POLLOUT;
    if (FD_ISSET(fd, &exceptfds)) ev |= POLLPRI;
    if (ev) fds.push_back(pollfd{fd, ev, 0});
  }
  // Any negative time waits without limit; a longer one than int can hold is shortened.
  int t = timeout_ms < 0 ? -1 : (timeout_ms > INT_MAX ? INT_MAX : int(timeout_ms));
  int rc;
  do {
    rc = qvsrv::clk::Poll(fds.data(), nfds_t(fds.size()), t);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  fd_set r, w, e;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_ZERO(&e);
  int ready = 0;
  for (const pollfd& p : fds) {
    // select reports a closed descriptor as EBADF, so this does too.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    bool any = false;
    // Errors and hang-ups count as ready, so that the owner meets them on its next read or write.
    if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLERR | POLLHUP))) FD_SET(p.fd, &r), any = true;
    if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLERR | POLLHUP))) FD_SET(p.fd, &w), any = true;
    if ((p.events & POLLPRI) && (p.revents & POLLPRI)) FD_SET(p.fd, &e), any = true;
    if (any) ++ready;
  }
  readfds = r;
  writefds = w;
  exceptfds = e;
  return ready;
}

namespace {
constexpr int kMaxPollPasses = 64;
}  // namespace

int poll_events() {
  EventQueueList& list = event_queue_list();
  MsecTime now;
  // Repeats while descriptors are ready, up to a bound, so that a descriptor
  // that stays ready (never read, or in error) cannot hold the loop for ever.
  for (int pass = 0; pass < kMaxPollPasses; ++pass) {
    int bound;
    fd_set r, w, e;
    list.collect_fd_sets(bound, r, w, e);
    int n = wait_fd_sets(bound, r, w, e, 0);
    // Refreshed after dispatch-free waiting so that deadlines are compared with the current time.
    now.refresh();
    if (n <= 0) break;
    list.dispatch_ready(bound, r, w, e);
  }
  // Comes after the descriptors, so an answer that has already arrived is handled before deadlines
  // are examined.
  list.dispatch_timeouts(now);
  return 0;
}

int wait_events() {
  EventQueueList& list = event_queue_list();
  MsecTime now;
  MsecTime due;
  list.earliest_timeout(due);
  int64_t timeout = due.ms_after(now);  // -1 when nothing is due: block until a descriptor
  int bound;
  fd_set r, w, e;
  list.collect_fd_sets(bound, r, w, e);
  // The result is not needed: poll_events collects the sets again and polls them with no wait.
  wait_fd_sets(bound, r, w, e, timeout);
  return poll_events();
}

int run_event_loop() {
  for (;;) {
    wait_events();
    if (int f = event_queue_list().is_finished()) return f;
  }
}

// Other queues are served during the wait as well, so unrelated callbacks can run before this
// returns. The result is -5 if the message is no longer queued.
int wait_for_response(uint64_t request_id, Pdu& pdu) {
  CSNMPMessageQueue* mq = message_queue();
  mq->push_id(request_id);
  // Blocks until the answer, the next retry or the time-out: nothing spins.
  while (!mq->is_done()) {
    yield_hook();
    wait_events();
  }
  mq->pop_id();
  CSNMPMessage* m = mq->find(request_id);
  if (!m) return -5;
  // The status is fetched before removal, after which m is not used.
  int status = m->get_response(pdu);
  mq->remove_by_id(request_id);
  return status;
}

int64_t time_to_next_event() {
  MsecTime now;
  MsecTime t = now;
  event_queue_list().earliest_timeout(t);
  if (t.is_infinite()) return INT64_MAX;
  // Converts to hundredths of a second, rounding down: 250 ms gives 25, 9 ms gives 0.
  return t.ms_after(now) / 10;
}

void get_event_fd_sets(int& bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds) {
  event_queue_list().collect_fd_sets(bound, readfds, writefds, exceptfds);
}

void request_event_loop_exit() { event_queue_list().request_loop_exit(); }

int yield_hook() { return 0; }

}  // namespace Quorvel
