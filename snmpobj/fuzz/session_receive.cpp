// Fuzz target: datagrams from the network into the session's receive paths
// (response and notification) and the notification filter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "notifyqueue.h"
#include "uxsnmp.h"

using namespace Quorvel;

namespace {

// The port stays 0, so bind lets the kernel pick a free one on the loopback interface.
// SOCK_NONBLOCK makes a read from an empty socket return at once instead of stalling the run.
int Bound() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// Members are initialised in declaration order, so both sockets exist before the constructor body
// asks for the address of `rx`.
struct Pair {
  int tx = Bound();
  int rx = Bound();
  sockaddr_in to{};
  Pair() {
    socklen_t len = sizeof to;
    // Only the kernel knows the port it chose for `rx`; it is read back here as the destination
    // for send().
    getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  }
  bool send(const uint8_t* data, size_t size) {
    return ::sendto(tx, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(size);
  }
};

}  // namespace

// Sends the same bytes twice, once for each receive path. The socket pair is static, so it is
// created on the first run and reused by later ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pair pair;
  if (size > 4096) size = 4096;
  if (!pair.send(data, size)) return 0;
  Pdu response;
  RequestPeer peer;
  udp_receive_response(pair.rx, response, &peer);

  if (!pair.send(data, size)) return 0;
  Pdu pdu;
  CTarget sender;
  if (udp_receive_notification(pair.rx, pdu, sender) == 0) {
    // The registration accepts one trap identifier and one target, so both the filter and the
    // dispatch get something to compare with.
    OidCollection ids;
    ids.append(Oid("1.3.6.1.6.3.1.1.5.1"));
    TargetCollection targets;
    targets.append(CTarget{GenAddress("127.0.0.1"), "public", "public"});
    AddressCollection none;
    CNotifyEvent reg(nullptr, ids, targets, none);
    Oid trap;
    pdu.get_trap_id(trap);
    reg.passes_filter(trap, sender);
    reg.dispatch(sender, pdu, 0);
  }
  return 0;
}
