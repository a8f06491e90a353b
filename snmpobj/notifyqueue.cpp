/*
 * Shares one UDP socket among the sessions that want SNMP traps and passes what arrives to their
 * callbacks. The first registration opens and binds the socket, and removing the last one closes
 * it. When the read set marks the socket, handle_events reads one notification and offers it to
 * the registered sessions, whose target and trap filters decide whether the callback runs. The
 * listening address is process-wide and read at bind time, so a change has no effect on a socket
 * that is already open.
 */
#include "notifyqueue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace Quorvel {
namespace {

struct Listen {
  uint32_t ip = INADDR_ANY;
  uint16_t port = 162;
};

Listen& L() {
  static Listen l;
  return l;
}

}  // namespace

void CNotifyEventQueue::set_listen_address(uint32_t ipv4_host_order, uint16_t port) {
  L().ip = ipv4_host_order;
  L().port = port;
}

CNotifyEvent::CNotifyEvent(Snmp* session, const OidCollection& trap_ids, const TargetCollection& targets,
                           const AddressCollection& addresses)
    : session_(session), targets_(targets), trap_ids_(trap_ids), addresses_(addresses) {}

bool CNotifyEvent::passes_filter(const Oid& trap_id, const CTarget& sender) const {
  // An empty target list accepts any sender and an empty trap list any trap; when both are filled,
  // both must match.
  if (targets_.size() > 0) {
    GenAddress from;
    sender.get_address(from);
    if (!from.is_valid()) return false;
    IpAddress fromIp(from);
    OctetStr fromCommunity;
    sender.get_read_community(fromCommunity);
    bool matched = false;
    for (int i = 0; i < targets_.size() && !matched; ++i) {
      const CTarget* t = targets_.get(i);
      GenAddress a;
      t->get_address(a);
      if (!a.is_valid()) continue;
      IpAddress ip(a);
      if (!ip.is_valid() || !(ip == fromIp)) continue;
      OctetStr c;
      t->get_read_community(c);
      // Lengths are tested first, so "public" does not match "public1", and two empty communities
      // match without handing their pointers to memcmp.
      matched = c.length() == fromCommunity.length() &&
                (c.length() == 0 || std::memcmp(c.data(), fromCommunity.data(), c.length()) == 0);
    }
    if (!matched) return false;
  }
  // Identifiers must be equal, not just share a prefix: a filter of 1.3.6.1.6.3.1.1.5 does not let
  // 1.3.6.1.6.3.1.1.5.3 through.
  if (trap_ids_.size() > 0) {
    for (int i = 0; i < trap_ids_.size(); ++i)
      if (*trap_ids_.get(i) == trap_id) return true;
    return false;
  }
  return true;
}

void CNotifyEvent::dispatch(CTarget& sender, Pdu& pdu, int receive_status) {
  Oid trap_id;
  pdu.get_trap_id(trap_id);
  if (!session_ || !session_->notify_callback()) return;
  if (!passes_filter(trap_id, sender)) return;
  // No member is touched after the callback returns, so the callback may remove this registration
  // and thereby destroy the object.
  session_->notify_callback()(receive_status == -22 ? -22 : -7, session_, pdu, sender,
                              session_->notify_callback_data());
}

CNotifyEventQueue::~CNotifyEventQueue() {
  registrations_.clear();
  if (fd_ >= 0) ::close(fd_);
}

int CNotifyEventQueue::add_registration(Snmp* session, const OidCollection& trap_ids,
                                        const TargetCollection& targets, const AddressCollection& addresses) {
  if (registrations_.empty() && fd_ < 0) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -22;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(L().ip);
    sa.sin_port = htons(L().port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // Reported before close, which could overwrite errno.
      perror("bind");
      ::close(fd);
      return -21;
    }
    fd_ = fd;
  }
  registrations_.push_front(std::make_unique<CNotifyEvent>(session, trap_ids, targets, addresses));
  ++count_;
  return 0;
}

void CNotifyEventQueue::remove_registration(Snmp* session) {
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    if ((*it)->session() == session) {
      registrations_.erase(it);
      --count_;
      break;
    }
  }
  if (count_ <= 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

CNotifyEvent* CNotifyEventQueue::find_registration(Snmp* session) {
  for (auto& r : registrations_)
    if (r->session() == session) return r.get();
  return nullptr;
}

void CNotifyEventQueue::fill_fd_sets(int& bound, fd_set& readfds, fd_set&, fd_set&) {
  if (fd_ >= 0) add_fd(fd_, readfds, bound);
}

int CNotifyEventQueue::handle_events(int bound, const fd_set& readfds, const fd_set&, const fd_set&) {
  // FD_ISSET is undefined for descriptors of FD_SETSIZE or more, so the range tests must come
  // first.
  if (fd_ < 0 || fd_ >= bound || fd_ >= FD_SETSIZE || !FD_ISSET(fd_, &readfds)) return 0;
  Pdu pdu;
  CTarget sender;
  int rc = udp_receive_notification(fd_, pdu, sender);
  if (rc != 0 && rc != -22) return rc;
  // A callback may unregister sessions: dispatch from the sessions taken first.
  std::vector<Snmp*> sessions;
  for (auto& r : registrations_) sessions.push_back(r->session());
  // The lookup is repeated for each session because an earlier callback may have destroyed its
  // registration. Sessions registered during this loop miss the current notification.
  for (Snmp* s : sessions)
    if (CNotifyEvent* r = find_registration(s)) r->dispatch(sender, pdu, rc);
  return rc;
}

}  // namespace Quorvel
