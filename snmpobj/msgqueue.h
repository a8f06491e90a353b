// The queue of outstanding SNMP requests: matches responses to requests and
// runs their retries and time-outs.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "address.h"
#include "msectime.h"
#include "pdu.h"
#include "target.h"

namespace Quorvel {

class Snmp;

// Request callback: reason (-5 timed out, -6 response, -8 session closed),
// the session, the response or request Pdu, the request's target, the data.
typedef void (*snmp_callback)(int reason, Snmp* session, Pdu& pdu, SnmpTarget& target, void* data);

// Where a request went and what an answer must carry to be taken for it.
struct RequestPeer {
  sockaddr_in address{};        // destination of the request
  int version = 0;              // message version (0 SNMPv1, 1 SNMPv2c)
  std::string community;        // community the request was sent with
};

class CSNMPMessage {
 public:
  CSNMPMessage(uint64_t id, Snmp* session, int socket, const SnmpTarget& target, const Pdu& pdu,
               const unsigned char* message, uint64_t length, const UdpAddress& destination,
               const RequestPeer& peer, snmp_callback callback, void* data);

  uint64_t request_id() const { return id_; }
  int socket() const { return socket_; }
  Snmp* session() const { return session_; }
  const MsecTime& due_time() const { return due_; }
  const RequestPeer& peer() const { return peer_; }
  bool received() const { return received_ != 0; }
  bool has_callback() const { return callback_ != nullptr; }
  int retries_left() const { return target_->get_retries(); }

  // Copies the stored Pdu out; result the response status.
  int get_response(Pdu& pdu) const;
  void set_response(const Pdu& pdu, int status);
  // Calls the callback once with the reason: 0, or 1 without a callback.
  int notify(int reason);
  // Resends or times out (-5); -22 when the resend failed.
  int retry();
  void reset_due_time();

 private:
  uint64_t id_;
  MsecTime due_;
  Snmp* session_;
  int socket_;
  std::unique_ptr<SnmpTarget> target_;
  Pdu pdu_;
  std::vector<unsigned char> message_;
  UdpAddress destination_;
  RequestPeer peer_;
  snmp_callback callback_;
  void* data_;
  int status_ = 0;
  uint32_t received_ = 0;
};

class CSNMPMessageQueue : public CEvents {
 public:
  CSNMPMessageQueue();
  ~CSNMPMessageQueue() override;

  CSNMPMessage* add(uint64_t id, Snmp* session, int socket, const SnmpTarget& target, const Pdu& pdu,
                    const unsigned char* message, uint64_t length, const UdpAddress& destination,
                    const RequestPeer& peer, snmp_callback callback, void* data);
  CSNMPMessage* find(uint64_t id);
  int remove_by_id(uint64_t id);
  void remove_by_socket(int socket);
  void push_id(uint64_t id);
  uint64_t pop_id();

  int next_timeout(MsecTime& due) override;
  void fill_fd_sets(int& bound, fd_set& readfds, fd_set& writefds, fd_set& exceptfds) override;
  int entry_count() override { return count_; }
  int handle_events(int bound, const fd_set& readfds, const fd_set& writefds,
                    const fd_set& exceptfds) override;
  int handle_timeouts(const MsecTime& now) override;
  int is_done() override;

 private:
  std::list<std::unique_ptr<CSNMPMessage>> entries_;
  int count_ = 0;
  std::vector<uint64_t> ids_;
};

}  // namespace Quorvel
