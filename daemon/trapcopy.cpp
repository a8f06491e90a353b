/*
 * Keeps one stream connection to the reverse proxy and writes trap PDUs to it without blocking.
 * Two globals carry the state, the descriptor and the connect result, each -1 when there is none.
 * A copy goes out only while both are set; a failed one closes the connection, so the next connect
 * call starts with a new socket.
 */
#include "trapcopy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/hostroot.h"
#include "wqslog.h"

int rvld_rev_fd = -1;
int rvld_rev_connected = -1;

int rvld_rev_connect() {
  debug_message("wqsd-rev:  rvld_rev_connect: start.\n");
  if (rvld_rev_fd == -1) {
    debug_message("wqsd-rev:  rvld_rev_connect: Open socket...\n");
    rvld_rev_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rvld_rev_fd < 0) {
      rvld_rev_fd = -1;
      return 0;
    }
  }
  if (rvld_rev_connected != -1) return 0;
  std::string path = qvsrv::host::HostPath(kRevTrapSocket);
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The strict comparison keeps room for the terminating zero left by memset: with a 108-byte
  // sun_path, 107 characters fit and 108 do not.
  bool fits = path.size() < sizeof sa.sun_path;
  if (fits) std::memcpy(sa.sun_path, path.c_str(), path.size());
  int rc = fits ? ::connect(rvld_rev_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) : -1;
  if (rc != 0) {
    info_message("rvld_rev_connect: Client Connect FAILED!\n");
    ::close(rvld_rev_fd);
    rvld_rev_fd = -1;
    return 0;
  }
  rvld_rev_connected = 0;
  info_message("Connected to RVL Reverse Proxy.\n");
  return 0;
}

void rvld_rev_close() {
  if (rvld_rev_fd != -1) ::close(rvld_rev_fd);
  rvld_rev_fd = -1;
  rvld_rev_connected = -1;
}

bool rvld_rev_copy(const void* pdu, size_t length) {
  if (rvld_rev_fd == -1 || rvld_rev_connected == -1) return false;
  // One send: a stream socket takes the whole PDU or, when its buffer is
  // full, part of it; a part would break the reader's framing, so the
  // connection is dropped instead.
  ssize_t n;
  // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a SIGPIPE that would end
  // the daemon.
  do n = ::send(rvld_rev_fd, pdu, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n == ssize_t(length)) return true;
  info_message("wqsd-rev: trap copy failed (%s); dropping the reverse proxy connection\n",
               n < 0 ? std::strerror(errno) : "partial write");
  rvld_rev_close();
  return false;
}
