/*
 * Holds the requests that await an answer, resends them when they fall due and pairs incoming
 * responses with them. The event loop asks for descriptors and the earliest due time, then calls
 * handle_events() and handle_timeouts(). An entry with a callback leaves the list before the
 * callback runs; one without stays after its answer so that the waiting caller can fetch it. The
 * stack ids_ names the requests being waited for, and is_done() looks only at its top.
 */
#include "msgqueue.h"

#include <cstring>

#include "uxsnmp.h"

namespace Quorvel {

// Duplicates the target and copies the encoded message, so a resend does not depend on the
// caller's objects and repeats the same bytes.
CSNMPMessage::CSNMPMessage(uint64_t id, Snmp* session, int socket, const SnmpTarget& target, const Pdu& pdu,
                           const unsigned char* message, uint64_t length, const UdpAddress& destination,
                           const RequestPeer& peer, snmp_callback callback, void* data)
    : id_(id), session_(session), socket_(socket), target_(target.duplicate()), pdu_(pdu),
      message_(message, message + length), destination_(destination), peer_(peer),
      callback_(callback), data_(data) {
  pdu_.set_error_status(0);
  pdu_.set_error_index(0);
  pdu_.set_request_id(id);
  reset_due_time();
}

void CSNMPMessage::reset_due_time() {
  due_.refresh();
  // The timeout is in hundredths of a second: 100 becomes 1000 ms.
  due_ += int64_t(target_->get_timeout()) * 10;
}

int CSNMPMessage::get_response(Pdu& pdu) const {
  pdu = pdu_;
  return status_;
}

// The response replaces the stored request Pdu, and received_ stops further resends.
void CSNMPMessage::set_response(const Pdu& pdu, int status) {
  pdu_ = pdu;
  status_ = status;
  received_ = 1;
}

int CSNMPMessage::notify(int reason) {
  if (!callback_) return 1;
  snmp_callback cb = callback_;
  // Cleared before the call, so a second notify(), even from inside the callback, returns 1 and
  // does not call it again.
  callback_ = nullptr;
  cb(reason, session_, pdu_, *target_, data_);
  return 0;
}

int CSNMPMessage::retry() {
  if (received_) {
    // An answered entry may still be waiting for its caller. Moving its due time on keeps
    // handle_timeouts() from finding it overdue again and again.
    reset_due_time();
    return 0;
  }
  if (target_->get_retries() <= 0) {
    notify(-5);
    return -5;
  }
  // The retry is used up before the send, so a failed send costs one too. With 2 retries the
  // message is resent at the first two due times and the third reports -5.
  target_->set_retries(target_->get_retries() - 1);
  reset_due_time();
  if (udp_send_message(socket_, destination_, message_.data(), message_.size()) != 0) return -22;
  return 0;
}

// The bottom 0 means that no request is waited for, and it keeps ids_.back() valid in is_done().
CSNMPMessageQueue::CSNMPMessageQueue() { ids_.push_back(0); }

CSNMPMessageQueue::~CSNMPMessageQueue() = default;

CSNMPMessage* CSNMPMessageQueue::add(uint64_t id, Snmp* session, int socket, const SnmpTarget& target,
                                     const Pdu& pdu, const unsigned char* message, uint64_t length,
                                     const UdpAddress& destination, const RequestPeer& peer,
                                     snmp_callback callback, void* data) {
  entries_.push_front(std::make_unique<CSNMPMessage>(id, session, socket, target, pdu, message, length,
                                                     destination, peer, callback, data));
  ++count_;
  // The queue keeps ownership; the pointer is good only until the entry is removed.
  return entries_.front().get();
}

CSNMPMessage* CSNMPMessageQueue::find(uint64_t id) {
  for (auto& e : entries_)
    if (e->request_id() == id) return e.get();
  return nullptr;
}

// Drops the entry without running its callback; -14 means that no entry has the id.
int CSNMPMessageQueue::remove_by_id(uint64_t id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->request_id() == id) {
      entries_.erase(it);
      --count_;
      return 0;
    }
  }
  return -14;
}

void CSNMPMessageQueue::remove_by_socket(int socket) {
  // Each entry leaves the list before its callback runs, so a callback that
  // cancels or sends does not disturb the walk.
  for (;;) {
    // The search starts again from the front each time, because the callback may have erased the
    // entry an old iterator pointed to.
    auto it = entries_.begin();
    while (it != entries_.end() && (*it)->socket() != socket) ++it;
    if (it == entries_.end()) return;
    std::unique_ptr<CSNMPMessage> m = std::move(*it);
    entries_.erase(it);
    --count_;
    m->notify(-8);
  }
}

void CSNMPMessageQueue::push_id(uint64_t id) { ids_.push_back(id); }

uint64_t CSNMPMessageQueue::pop_id() {
  // The bottom 0 stays.
  if (ids_.size() <= 1) return 0;
  uint64_t id = ids_.back();
  ids_.pop_back();
  return id;
}

int CSNMPMessageQueue::next_timeout(MsecTime& due) {
  // An empty queue leaves `due` untouched.
  if (entries_.empty()) return 1;
  MsecTime best;
  best.set_infinite();
  for (auto& e : entries_)
    if (e->due_time() < best) best = e->due_time();
  due = best;
  return 0;
}

void CSNMPMessageQueue::fill_fd_sets(int& bound, fd_set& readfds, fd_set&, fd_set&) {
  for (auto& e : entries_) add_fd(e->socket(), readfds, bound);
}

int CSNMPMessageQueue::handle_events(int bound, const fd_set& readfds, const fd_set&, const fd_set&) {
  int own = 0;
  fd_set mine, w, x;
  FD_ZERO(&mine);
  FD_ZERO(&w);
  FD_ZERO(&x);
  // The ready set can also hold descriptors of other queues, so the queue's own are gathered
  // first. This copy also stays stable while callbacks change the entries.
  fill_fd_sets(own, mine, w, x);
  if (bound > FD_SETSIZE) bound = FD_SETSIZE;
  for (int fd = 0; fd < bound && fd < own; ++fd) {
    if (!FD_ISSET(fd, &mine) || !FD_ISSET(fd, &readfds)) continue;
    Pdu response;
    // An id still 0 after the receive marks a response that cannot be matched, and it is skipped
    // below.
    response.set_request_id(0);
    RequestPeer from;
    int status = udp_receive_response(fd, response, &from);
    if (status == -22 || status == -1) continue;  // nothing usable was read
    uint64_t id = response.get_request_id();
    if (id == 0) continue;
    auto it = entries_.begin();
    while (it != entries_.end() && (*it)->request_id() != id) ++it;
    if (it == entries_.end()) continue;
    CSNMPMessage* m = it->get();
    // Taken only from the request's own peer on the request's socket, with
    // the request's version and community.
    const RequestPeer& want = m->peer();
    // On a mismatch the datagram is dropped and the request goes on waiting. The received() test
    // keeps a repeated answer from replacing the first.
    if (m->socket() != fd || m->received() || from.address.sin_addr.s_addr != want.address.sin_addr.s_addr ||
        from.address.sin_port != want.address.sin_port || from.version != want.version ||
        from.community != want.community)
      continue;
    m->set_response(response, status);
    // Without a callback the entry stays queued with its answer, and is_done() then reports it to
    // the waiting loop.
    if (m->has_callback()) {
      std::unique_ptr<CSNMPMessage> owned = std::move(*it);
      entries_.erase(it);
      --count_;
      owned->notify(-6);
    }
  }
  return 0;
}

// Handles the most overdue entry first and searches afresh each round, since a callback may have
// changed the list. The pass ends when the earliest due time lies after `now`.
int CSNMPMessageQueue::handle_timeouts(const MsecTime& now) {
  for (;;) {
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (best == entries_.end() || (*it)->due_time() < (*best)->due_time()) best = it;
    if (best == entries_.end() || (*best)->due_time() > now) return 0;
    CSNMPMessage* m = best->get();
    if (!m->received() && m->retries_left() <= 0) {
      // Timed out: the entry leaves the queue before its callback runs.
      std::unique_ptr<CSNMPMessage> owned = std::move(*best);
      entries_.erase(best);
      --count_;
      // With no answer and no retries left, retry() takes its time-out branch and calls the
      // callback with -5.
      owned->retry();
      continue;
    }
    int rc = m->retry();
    // A failed resend ends the pass; other overdue entries wait for the next call.
    if (rc != 0) return rc;
  }
}

int CSNMPMessageQueue::is_done() {
  uint64_t top = ids_.back();
  if (top == 0) return 0;
  CSNMPMessage* m = find(top);
  // An entry that has gone, for example after a time-out, counts as done; otherwise the loop would
  // wait for an answer that can no longer be matched.
  if (!m) return 1;
  return m->received() ? 1 : 0;
}

}  // namespace Quorvel
