/*
 * Sends SNMP requests and traps over a session's UDP socket and reads the answers and
 * notifications that arrive. The blocking and callback calls share request(), which checks its
 * input, encodes the message, sends it and then enters it in the message queue, where a response
 * is matched by request id. Blocking calls wait there for the result, and the others return at
 * once. Traps are sent without being queued. Sessions share the process-wide queues, so a session
 * takes its entries out of them when it is destroyed.
 */
#include "uxsnmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "eventlist.h"
#include "notifyqueue.h"
#include "snmpmsg.h"

namespace Quorvel {
namespace {

// Sessions alive in the process; a session whose socket could not be opened is counted too.
int g_sessions = 0;

// Indexed by the negated result code, from 0 down to -23, so the order is part of the interface.
// error_msg relies on there being 24 texts.
const char* const kLibraryText[] = {
    "Success",
    "Quorvel++: Operation failed",
    "Quorvel++: Resource unavailable",
    "Quorvel++: Internal error",
    "Quorvel++: Unsupported function",
    "Quorvel++: SNMP request timed out",
    "Quorvel++: Received SNMP Response",
    "Quorvel++: Received SNMP Notification (trap or inform)",
    "Quorvel++: Closing session with outstanding requests",
    "Unknown error code",
    "Quorvel++: Class not valid",
    "Quorvel++: Invalid Pdu",
    "Quorvel++: Invalid Target",
    "Quorvel++: Invalid (null) Callback Function",
    "Quorvel++: Invalid Request Id",
    "Quorvel++: Invalid Notification Id",
    "Quorvel++: SNMP Operation not supported on specified Target",
    "Quorvel++: Invalid Object Identifier",
    "Quorvel++: Invalid Address",
    "Quorvel++: Agent indicates error in SNMP request",
    "Quorvel++: Transport is not supported",
    "Quorvel++: Transport is in use",
    "Quorvel++: Transport operation failed",
    "Quorvel++: Blocked Mode Shutdown",
};

// SNMP error statuses 1 to 18, stored from index 0: status 2 is found at index 1.
const char* const kAgentText[] = {
    "SNMP: Response PDU Too Big",
    "SNMP: Variable does not exist",
    "SNMP: Cannot modify variable: Bad Value",
    "SNMP: Cannot modify object, Read Only",
    "SNMP: Cannot perform operation, General Error",
    "SNMP: Cannot access variable, No Access",
    "SNMP: Cannot create/modify variable, Wrong Type",
    "SNMP: Cannot create/set variable, Wrong Length",
    "SNMP: Cannot create/set variable, Wrong Encoding",
    "SNMP: Cannot create/set variable, Wrong Value",
    "SNMP: Cannot create variable, Creation Not Allowed",
    "SNMP: Cannot create/set variable, Inconsistent Value",
    "SNMP: Cannot create/set variable, Resource Unavailable",
    "SNMP: Cannot create/set variable, Commit Failed",
    "SNMP: Cannot create/set variable, Undo Failed",
    "SNMP: Cannot perform operation, Authorization Error",
    "SNMP: Cannot create/set variable, Not Writable",
    "SNMP: Cannot create variable, Inconsistent Name",
};

// Fills a socket address from a UDP address: false when it is not one.
bool to_sockaddr(const UdpAddress& a, sockaddr_in& sa) {
  if (!a.is_valid()) return false;
  UdpAddress copy(a);
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  // The address bytes are already in network order and are copied as they stand, while the port is
  // a host number and needs htons.
  unsigned char b[4] = {copy[0], copy[1], copy[2], copy[3]};
  std::memcpy(&sa.sin_addr.s_addr, b, 4);
  sa.sin_port = htons(copy.port());
  return true;
}

// The UDP destination of a target's address, the port defaulted when 0:
// 0, or -12 (invalid), -20 (not an IP or UDP address), -2.
int udp_destination(const GenAddress& address, uint16_t default_port, UdpAddress& udp) {
  if (!address.is_valid()) return -12;
  int kind = address.address_kind();
  // Checked before the conversion so that another kind of address gives -20, not the general -2.
  if (kind != kind_ip && kind != kind_udp) return -20;
  udp = UdpAddress(address);
  if (!udp.is_valid()) return -2;
  // Callers pass 161 for requests and 162 for traps; a port set in the target wins.
  if (udp.port() == 0) udp.set_port(default_port);
  return 0;
}

// What a target gives one message.
struct TargetValues {
  // The two communities: reads and traps go out with the first, sets and informs with the second.
  OctetStr read, write;
  GenAddress address;
  uint64_t timeout = 0;
  int retries = 0;
  unsigned char version = 0;

  // False when the target is invalid.
  bool take(const SnmpTarget& target) {
    return target.export_values(read, write, address, timeout, retries, version) != 0;
  }
};

std::string community_bytes(const OctetStr& c) {
  // Built with an explicit length so that a zero byte inside the community does not end it.
  return std::string(reinterpret_cast<const char*>(c.data()), size_t(c.length()));
}

// Counts refused datagrams over all sessions; atomic, so that calls on different threads do not
// lose counts.
std::atomic<uint64_t> g_refused{0};

// Reads one datagram; -22 on failure or an empty datagram, -1 (counted) when
// it is too long or does not decode, else the error status.
int receive(int fd, Pdu& pdu, sockaddr_in* from, int* version, OctetStr* community, bool* ipv4) {
  // Larger than the 1500 bytes accepted below, so that an overlong datagram shows itself. One of
  // 1600 bytes gives n = 1600, and one of 3000 is cut to 2048; both are refused instead of being
  // decoded in part.
  unsigned char buf[2048];
  sockaddr_storage ss{};
  socklen_t slen = sizeof ss;
  ssize_t n;
  // A signal can interrupt the wait without anything being wrong with the socket, so the read is
  // repeated.
  do {
    n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &slen);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -22;
  *ipv4 = ss.ss_family == AF_INET;
  // Filled before decoding, so the caller learns the sender even when the message is refused.
  if (*ipv4 && from) std::memcpy(from, &ss, sizeof(sockaddr_in));
  SnmpPacket packet;
  snmp_version v = version1;
  // The order matters: the length is tested before the bytes are handed over, and decoding needs
  // those bytes.
  if (n > 1500 || packet.set_bytes(buf, uint64_t(n)) != 0 || packet.decode(pdu, *community, v) != 0) {
    ++g_refused;
    return -1;
  }
  *version = int(v);
  // An error status from the peer is positive, which keeps it apart from the negative local codes.
  return int(pdu.get_error_status());
}

}  // namespace

int udp_send_message(int fd, const UdpAddress& destination, const unsigned char* message, uint64_t length) {
  // Bad destinations give -1, while a failed send gives -22.
  if (destination.address_kind() != kind_udp) return -1;
  sockaddr_in sa;
  if (!to_sockaddr(destination, sa)) return -1;
  ssize_t n = ::sendto(fd, message, size_t(length), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return n < 0 ? -22 : 0;
}

uint64_t udp_refused_messages() { return g_refused.load(); }

int udp_receive_response(int fd, Pdu& pdu, RequestPeer* from) {
  RequestPeer tmp;
  // The caller may pass null when the sender is of no interest; the details then go to a local
  // that is thrown away.
  RequestPeer& out = from ? *from : tmp;
  OctetStr community;
  bool ipv4 = false;
  int rc = receive(fd, pdu, &out.address, &out.version, &community, &ipv4);
  out.community = community_bytes(community);
  return rc;
}

int udp_receive_notification(int fd, Pdu& pdu, CTarget& sender) {
  sockaddr_in sa{};
  int version = 0;
  OctetStr community;
  bool ipv4 = false;
  int rc = receive(fd, pdu, &sa, &version, &community, &ipv4);
  // A failed read comes first because nothing is known about the sender then. After that, a sender
  // that is not IPv4 gives -22 whatever the decoding said.
  if (rc == -22) return rc;
  if (!ipv4) return -22;
  // A refused message or a nonzero error status returns here, with the sender target left
  // unchanged.
  if (rc != 0) return rc;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  // Built from the address text alone, so the port the notification came from is not passed on.
  IpAddress ip(text);
  sender.set_address(GenAddress(ip));
  sender.set_read_community(community);
  // A message carries one community, which serves for both reading and writing in the sender
  // target.
  sender.set_write_community(community);
  sender.set_version(uint32_t(version));
  return 0;
}

Snmp::Snmp(int& status) {
  // The queues outlive every session, static ones included.
  event_queue_list();
  // SOCK_CLOEXEC keeps the socket from being inherited by programs the process starts with exec.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ++g_sessions;
  // A constructor has no result, so a failed socket is reported here. The object still exists, and
  // its destructor skips the close.
  status = fd_ < 0 ? -22 : 0;
}

Snmp::~Snmp() {
  // Outstanding requests end with reason -8 before the socket goes.
  message_queue()->remove_by_socket(fd_);
  if (fd_ >= 0) ::close(fd_);
  if (g_sessions > 0) --g_sessions;
  // Takes the registration, which is keyed by this object's address, out of the queue before the
  // address becomes stale.
  notify_unregister();
}

int Snmp::session_count() { return g_sessions; }

uint64_t Snmp::new_request_id() {
  // Ids are drawn at random from 1 to 2^31 - 1, skipping those in use, so an
  // off-path sender cannot guess them.
  for (;;) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != ssize_t(sizeof r)) {
      // Used when the kernel gives no full number. Being static, the device is opened once, on
      // first need.
      static std::random_device rd;
      r = rd();
    }
    // Clears the top bit, so 0xFFFFFFFF becomes 2147483647 and the id fits a positive 32-bit
    // integer.
    uint64_t id = r & 0x7FFFFFFFu;
    if (id == 0 || message_queue()->find(id)) continue;
    return id;
  }
}

int Snmp::cancel(uint64_t request_id) { return message_queue()->remove_by_id(request_id); }

int Snmp::send_trap(Pdu& pdu, const SnmpTarget& target) {
  if (!pdu.is_valid()) return -11;
  if (!target.is_valid()) return -12;
  TargetValues t;
  if (!t.take(target)) return -4;
  // Written into the caller's Pdu, so the id remains there even if a later step fails.
  pdu.set_request_id(new_request_id());
  UdpAddress udp;
  if (int rc = udp_destination(t.address, 162, udp)) return rc;
  // Version 0 sends the SNMPv1 trap form and any other the v2 form. The encoding below must make
  // the same choice, since the two types differ in layout.
  pdu.set_type(t.version != 0 ? sNMP_PDU_V2TRAP : sNMP_PDU_V1TRAP);
  SnmpPacket packet;
  int rc = packet.encode(pdu, t.read, t.version != 0 ? version2c : version1);
  if (rc != 0) return rc;
  if (udp_send_message(fd_, udp, packet.data(), packet.length()) != 0) return -22;
  return 0;
}

// The common path of all requests. It returns a negative code when something fails locally, 0 once
// a callback request is queued, and otherwise what the wait for the response gives. The caller's
// Pdu is changed on the way: it receives the request id, the type and the error fields.
int Snmp::request(Pdu& pdu, const SnmpTarget& target, uint16_t type, int non_repeaters, int max_repetitions,
                  snmp_callback callback, void* data) {
  if (!pdu.is_valid()) return -11;
  uint16_t wire;
  // The async types are local markers and must not reach the wire, so both forms of an operation
  // map to one message type. Anything unlisted is sent as an inform.
  switch (type) {
    case sNMP_PDU_GET: case sNMP_PDU_GET_ASYNC: wire = sNMP_PDU_GET; break;
    case sNMP_PDU_GETNEXT: case sNMP_PDU_GETNEXT_ASYNC: wire = sNMP_PDU_GETNEXT; break;
    case sNMP_PDU_SET: case sNMP_PDU_SET_ASYNC: wire = sNMP_PDU_SET; break;
    case sNMP_PDU_GETBULK: case sNMP_PDU_GETBULK_ASYNC: wire = sNMP_PDU_GETBULK; break;
    default: wire = sNMP_PDU_INFORM; break;
  }
  // A range test, which holds as long as the four async constants stay next to each other in
  // value.
  bool async = type >= sNMP_PDU_GET_ASYNC && type <= sNMP_PDU_GETBULK_ASYNC;
  if (async && !callback) return -13;
  if (!target.is_valid()) return -12;
  TargetValues t;
  if (!t.take(target)) return -12;
  UdpAddress udp;
  if (int rc = udp_destination(t.address, 161, udp)) return rc;
  // Informs exist from SNMPv2c on.
  if (wire == sNMP_PDU_INFORM && t.version == 0) return -16;
  bool readOp = wire == sNMP_PDU_GET || wire == sNMP_PDU_GETNEXT || wire == sNMP_PDU_GETBULK;
  const OctetStr& community = readOp ? t.read : t.write;
  // Cleared so that an index left from an earlier response is not sent; a bulk request may set it
  // again below.
  pdu.set_error_index(0);
  uint64_t id = new_request_id();
  pdu.set_request_id(id);
  if (wire == sNMP_PDU_GETBULK) {
    if (t.version != 0) {
      // In a GETBULK message these two fields carry the bulk parameters: non_repeaters 1 and
      // max_repetitions 10 go out as status 1 and index 10.
      pdu.set_error_status(uint32_t(non_repeaters));
      pdu.set_error_index(uint32_t(max_repetitions));
    } else {
      // SNMPv1 has no GETBULK, so the request becomes a plain GETNEXT and both bulk parameters are
      // dropped.
      wire = sNMP_PDU_GETNEXT;
    }
  }
  pdu.set_type(wire);
  SnmpPacket packet;
  int rc;
  if (wire == sNMP_PDU_INFORM) {
    // An inform carries sysUpTime.0 and snmpTrapOID.0 first, as a trap does.
    Pdu wirePdu(pdu);
    Oid trapId;
    pdu.get_trap_id(trapId);
    // Without a valid trap id no header is added, and the caller's bindings go out as they are.
    if (trapId.is_valid()) {
      Pdu withHeader;
      TimeTicks ts;
      pdu.get_timestamp(ts);
      Vb up(Oid("1.3.6.1.2.1.1.3.0"));
      up.set_value(ts);
      Vb trap(Oid("1.3.6.1.6.3.1.1.4.1.0"));
      trap.set_value(trapId);
      withHeader += up;
      withHeader += trap;
      for (int i = 0; i < pdu.vb_count(); ++i) {
        Vb vb;
        pdu.get_vb(vb, i);
        // The header takes 2 of the 25 places, leaving 23 for the caller, so a 24th binding gives
        // -11. The test has to come before +=, which would drop the binding without an error.
        if (withHeader.vb_count() >= 25) return -11;
        withHeader += vb;
      }
      // withHeader is a new Pdu, so it needs the id set again; the response is looked up under
      // that id.
      withHeader.set_request_id(id);
      withHeader.set_type(wire);
      wirePdu = withHeader;
    }
    rc = packet.encode(wirePdu, community, version2c);
  } else {
    rc = packet.encode(pdu, community, t.version != 0 ? version2c : version1);
  }
  if (rc != 0) {
    printf("snmp message load error !\n");
    fflush(stdout);
    return rc;
  }
  // Sent before it is queued, so a failed send leaves no entry waiting for a response that cannot
  // come.
  if (udp_send_message(fd_, udp, packet.data(), packet.length()) != 0) return -22;
  RequestPeer peer;
  // Records where the request went, with which version and community, next to the queued message.
  to_sockaddr(udp, peer.address);
  peer.version = t.version != 0 ? 1 : 0;
  peer.community = community_bytes(community);
  // The queue gets the caller's Pdu without the inform header, together with the encoded bytes
  // that were really sent.
  message_queue()->add(id, this, fd_, target, pdu, packet.data(), packet.length(), udp, peer, callback, data);
  if (async) return 0;
  // Informs have no async type, so here the callback alone decides between returning and waiting.
  if (wire == sNMP_PDU_INFORM && callback) return 0;
  return wait_for_response(id, pdu);
}

int Snmp::get(Pdu& pdu, const SnmpTarget& target) {
  return request(pdu, target, sNMP_PDU_GET, 0, 0, nullptr, nullptr);
}
int Snmp::get_async(Pdu& pdu, const SnmpTarget& target, snmp_callback callback, void* data) {
  return request(pdu, target, sNMP_PDU_GET_ASYNC, 0, 0, callback, data);
}
int Snmp::get_next(Pdu& pdu, const SnmpTarget& target) {
  return request(pdu, target, sNMP_PDU_GETNEXT, 0, 0, nullptr, nullptr);
}
int Snmp::get_next_async(Pdu& pdu, const SnmpTarget& target, snmp_callback callback, void* data) {
  return request(pdu, target, sNMP_PDU_GETNEXT_ASYNC, 0, 0, callback, data);
}
int Snmp::set(Pdu& pdu, const SnmpTarget& target) {
  return request(pdu, target, sNMP_PDU_SET, 0, 0, nullptr, nullptr);
}
int Snmp::set_async(Pdu& pdu, const SnmpTarget& target, snmp_callback callback, void* data) {
  return request(pdu, target, sNMP_PDU_SET_ASYNC, 0, 0, callback, data);
}
int Snmp::get_bulk(Pdu& pdu, const SnmpTarget& target, int non_repeaters, int max_repetitions) {
  return request(pdu, target, sNMP_PDU_GETBULK, non_repeaters, max_repetitions, nullptr, nullptr);
}
int Snmp::get_bulk_async(Pdu& pdu, const SnmpTarget& target, int non_repeaters, int max_repetitions,
                         snmp_callback callback, void* data) {
  return request(pdu, target, sNMP_PDU_GETBULK_ASYNC, non_repeaters, max_repetitions, callback, data);
}
int Snmp::inform(Pdu& pdu, const SnmpTarget& target) {
  return request(pdu, target, sNMP_PDU_INFORM, 0, 0, nullptr, nullptr);
}
int Snmp::inform_async(Pdu& pdu, const SnmpTarget& target, snmp_callback callback, void* data) {
  // Tested here because request() checks the callback just for the async types; a null one would
  // turn this into a blocking inform.
  if (!callback) return -13;
  return request(pdu, target, sNMP_PDU_INFORM, 0, 0, callback, data);
}

int Snmp::notify_register_basic(const OidCollection& trap_ids, const TargetCollection& targets,
                                snmp_callback callback, void* data) {
  // An empty address list stands for registering without an address filter of the caller's own.
  AddressCollection none;
  return notify_register(trap_ids, targets, none, callback, data);
}

int Snmp::notify_register(const OidCollection& trap_ids, const TargetCollection& targets,
                          const AddressCollection& addresses, snmp_callback callback, void* data) {
  notify_callback_ = callback;
  notify_callback_data_ = data;
  CNotifyEventQueue* q = notify_queue();
  // A session has one registration at a time, so a new one replaces the old filter instead of
  // adding to it.
  if (q->find_registration(this)) q->remove_registration(this);
  return q->add_registration(this, trap_ids, targets, addresses);
}

int Snmp::notify_unregister() {
  notify_callback_ = nullptr;
  notify_callback_data_ = nullptr;
  notify_queue()->remove_registration(this);
  return 0;
}

int Snmp::get_notify_filter(OidCollection& trap_ids, TargetCollection& targets) {
  // The filter lives with the registration; it is copied out when there is one.
  if (CNotifyEvent* r = notify_queue()->find_registration(this)) {
    trap_ids = r->trap_ids();
    targets = r->targets();
  }
  return 0;
}

const char* Snmp::error_msg(int code) {
  // The two range tests guard the table lookups and must change along with the tables. For
  // example, -5 reads library text 5, the timeout, and 18 reads agent text 17, the last one.
  if (code < -23) return "Unknown error code";
  if (code > 18) return "SNMP: Unknown Error Status";
  if (code <= 0) return kLibraryText[-code];
  return kAgentText[code - 1];
}

}  // namespace Quorvel
