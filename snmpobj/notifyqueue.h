// Registrations for incoming traps and notifications, and the shared trap socket.
#pragma once
#include <cstdint>
#include <list>
#include <memory>

#include "collect.h"
#include "msectime.h"
#include "uxsnmp.h"

namespace Quorvel {

class CNotifyEvent {
 public:
  CNotifyEvent(Snmp* session, const OidCollection& trap_ids, const TargetCollection& targets,
               const AddressCollection& addresses);
  Snmp* session() const { return session_; }
  const OidCollection& trap_ids() const { return trap_ids_; }
  const TargetCollection& targets() const { return targets_; }
  const AddressCollection& addresses() const { return addresses_; }

  // Sender (address and community) and trap identifier against the filters.
  bool passes_filter(const Oid& trap_id, const CTarget& sender) const;
  // Hands the notification to the session's callback when it passes.
  void dispatch(CTarget& sender, Pdu& pdu, int receive_status);

 private:
  Snmp* session_;
  TargetCollection targets_;
  OidCollection trap_ids_;
  AddressCollection addresses_;
};

class CNotifyEventQueue : public CEvents {
 public:
  CNotifyEventQueue() = default;
  ~CNotifyEventQueue() override;

  // 0; -22 when the trap socket cannot be opened, -21 when it cannot be bound.
  int add_registration(Snmp* session, const OidCollection& trap_ids, const TargetCollection& targets,
                       const AddressCollection& addresses);
  void remove_registration(Snmp* session);
  CNotifyEvent* find_registration(Snmp* session);
  int trap_socket() const { return fd_; }

  int next_timeout(MsecTime&) override { return 1; }
  void fill_fd_sets(int& bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds) override;
  int entry_count() override { return count_; }
  int handle_events(int bound, const fd_set& readfds, const fd_set& writefds,
                    const fd_set& exceptfds) override;
  int handle_timeouts(const MsecTime&) override { return 0; }
  int is_done() override { return 0; }

  // The trap socket's local address: all IPv4 addresses, port 162. Tests
  // move it to a loopback port.
  static void set_listen_address(uint32_t ipv4_host_order, uint16_t port);

 private:
  std::list<std::unique_ptr<CNotifyEvent>> registrations_;
  int count_ = 0;
  int fd_ = -1;
};

}  // namespace Quorvel
