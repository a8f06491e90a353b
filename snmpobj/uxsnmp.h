// The SNMP session: one UDP socket for requests, traps and notifications.
#pragma once
#include <cstdint>

#include "address.h"
#include "collect.h"
#include "msgqueue.h"
#include "oid.h"
#include "pdu.h"
#include "target.h"

namespace Quorvel {

typedef ObjectCollection<Oid> OidCollection;
typedef ObjectCollection<CTarget> TargetCollection;
typedef ObjectCollection<GenAddress> AddressCollection;

// Pdu types of the asynchronous request forms while a request is prepared.
enum : uint16_t { sNMP_PDU_GET_ASYNC = 21, sNMP_PDU_GETNEXT_ASYNC = 22, sNMP_PDU_SET_ASYNC = 23,
                  sNMP_PDU_GETBULK_ASYNC = 24 };

class Snmp {
 public:
  // Opens the socket; status 0, or -22 when no socket could be opened.
  explicit Snmp(int& status);
  virtual ~Snmp();
  Snmp(const Snmp&) = delete;
  Snmp& operator=(const Snmp&) = delete;

  virtual int cancel(uint64_t request_id);
  virtual int get(Pdu& pdu, const SnmpTarget& target);
  virtual int get_async(Pdu& pdu, const SnmpTarget& target, snmp_callback callback, void* data);
  virtual int get_next(Pdu& pdu, const SnmpTarget& target);
  virtual int get_next_async(Pdu& pdu, const SnmpTarget& target, snmp_callback callback, void* data);
  virtual int set(Pdu& pdu, const SnmpTarget& target);
  virtual int set_async(Pdu& pdu, const SnmpTarget& target, snmp_callback callback, void* data);
  virtual int get_bulk(Pdu& pdu, const SnmpTarget& target, int non_repeaters, int max_repetitions);
  virtual int get_bulk_async(Pdu& pdu, const SnmpTarget& target, int non_repeaters, int max_repetitions,
                             snmp_callback callback, void* data);
  virtual int send_trap(Pdu& pdu, const SnmpTarget& target);
  virtual int inform(Pdu& pdu, const SnmpTarget& target);
  virtual int inform_async(Pdu& pdu, const SnmpTarget& target, snmp_callback callback, void* data);
  virtual int notify_register_basic(const OidCollection& trap_ids, const TargetCollection& targets,
                                    snmp_callback callback, void* data);
  virtual int notify_register(const OidCollection& trap_ids, const TargetCollection& targets,
                              const AddressCollection& addresses, snmp_callback callback, void* data);
  virtual int notify_unregister();
  virtual int get_notify_filter(OidCollection& trap_ids, TargetCollection& targets);

  static const char* error_msg(int code);
  snmp_callback notify_callback() const { return notify_callback_; }
  void* notify_callback_data() const { return notify_callback_data_; }
  int socket_fd() const { return fd_; }

  // Sessions alive in the process.
  static int session_count();

 private:
  int request(Pdu& pdu, const SnmpTarget& target, uint16_t type, int non_repeaters, int max_repetitions,
              snmp_callback callback, void* data);
  uint64_t new_request_id();

  int fd_ = -1;
  snmp_callback notify_callback_ = nullptr;
  void* notify_callback_data_ = nullptr;
};

// One datagram to a UDP address: 0, -1 when the address is not a UDP
// address, -22 when sending failed.
int udp_send_message(int fd, const UdpAddress& destination, const unsigned char* message, uint64_t length);
// One response datagram: its error status (0 when none) with the Pdu filled;
// -22 on a read error or an empty datagram; -1 when it is over 1500 bytes or
// does not decode. `from` receives the sender, version and community.
int udp_receive_response(int fd, Pdu& pdu, RequestPeer* from);
// As for a response; also -22 when the sender is not an IPv4 peer. The sender
// becomes the target's address, the message's community both its communities.
int udp_receive_notification(int fd, Pdu& pdu, CTarget& sender);
// Datagrams the receive paths refused (over 1500 bytes or not decoding)
// since the process started.
uint64_t udp_refused_messages();

}  // namespace Quorvel
