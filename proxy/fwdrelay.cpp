/*
 * Relays AgentX PDUs between a local Unix socket and the controller's channel. rvld_listen accepts
 * connections from root and forks a child for each; rvld_child logs in if a login is set, then
 * polls the socket and, once open, the channel. proxy_socket cuts the socket's bytes into PDUs,
 * opens the channel at the first Open-PDU and forwards through bmc_send, while proxy_bmc carries
 * PDUs back. Failed hellos are counted in a file because parent and children share no memory, and
 * the parent shuts the service down when the count passes its limit.
 */
#include "fwdrelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "bmcrecv.h"
#include "platform/clock.h"
#include "platform/hostroot.h"
#include "wqslog.h"
#include "proxypkt.h"

namespace proxy {

// The relay loop runs while this is non-zero. The type allows a signal handler to write it while
// the loop reads it.
volatile sig_atomic_t child_running = 0;
// Hellos failed in a row. The child that counts one then ends, so the value lives on in the count
// file, which the parent reads before it forks the next child.
int no_kep_hello = 0;

namespace {

// Stays empty unless SetChildLogin is called, and rvld_child then skips the login.
std::function<bool(int)>& ChildLogin() {
  static std::function<bool(int)> login;
  return login;
}

// Replaces the whole file, so its first line is the number that rvld_listen reads back.
void WriteCount(int count) {
  char line[32];
  std::snprintf(line, sizeof line, "%d \n", count);
  write_text_file(kHelloCountFile, line, false);
}

// Writes with a retry after 1 ms while the channel is busy; bytes written or -1.
int WriteBusy(int channel, const uint8_t* p, size_t len) {
  for (;;) {
    // Cleared so that an EBUSY left by an earlier call cannot be taken for this write's result.
    errno = 0;
    int n = channel_ops().write(channel, p, int(len));
    if (n >= 0 || errno != EBUSY) return n;
    qvsrv::clk::SleepMs(1);
  }
}

bool SendAll(int fd, const uint8_t* p, size_t len) {
  size_t off = 0;
  while (off < len) {
    // A stream socket may take only part of the data, so the next round goes on at off.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, p + off, len - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// SNMP's tooBig, which AgentX error values share.
constexpr uint16_t kAgentxTooBig = 18;

// The 1 means that there was no relay error; rvld_child learns from exitStatus that the child is
// done.
int Finish(RelayChild& child, int status) {
  child.exitStatus = status;
  return 1;
}

}  // namespace

void SetChildLogin(std::function<bool(int)> login) { ChildLogin() = std::move(login); }

// _exit skips exit handlers and static destructors, which a forked child holds as copies of its
// parent's. It does not flush stdio either, hence the explicit flush.
void proxy_exit(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

void close_descriptors_from_3() {
  // Buffered output goes out and syslog is closed properly before their descriptors could vanish
  // underneath them.
  std::fflush(nullptr);
  ::closelog();
  struct rlimit rl;
  // Without a readable, finite limit, 1024 is assumed. A limit of 1024 closes 1023 down to 3 and
  // leaves the standard streams open.
  int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? int(rl.rlim_cur) : 1024;
  for (int fd = top - 1; fd >= 3; --fd) ::close(fd);
}

bool touch_file(const char* fixedPath) {
  std::string p = qvsrv::host::HostPath(fixedPath);
  // An existing file keeps its contents. O_NOFOLLOW makes the open fail if the last part of the
  // path is a symbolic link.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool write_text_file(const char* fixedPath, const std::string& text, bool append) {
  std::string p = qvsrv::host::HostPath(fixedPath);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return false;
  // A short write counts as failure, although the part already written stays in the file.
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

int listen_unix(const char* fixedPath, int backlog) {
  std::string p = qvsrv::host::HostPath(fixedPath);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its NUL: with Linux's 108-byte sun_path, 107 characters fit and 108
  // are refused.
  if (p.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(p.c_str());
  // bind() fails if the path exists, so a socket file left by an earlier run is removed just
  // above. The length is 2 bytes for the address family plus the path without its NUL.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), socklen_t(p.size() + 2)) != 0 || ::listen(fd, backlog) != 0) {
    // Saved because close() may change errno, and the caller prints it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool root_peer(int conn, const char* tag, const char* fixedPath) {
  struct ucred peer {};
  socklen_t len = sizeof peer;
  // The kernel recorded these credentials when the peer connected, so they do not depend on
  // anything the peer sends. If they cannot be read, the connection is refused.
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    syslog_message(LOG_ERR, "%s: refused a connection on %s: no peer credentials (errno %d)\n", tag, fixedPath, errno);
    return false;
  }
  if (peer.uid == 0) return true;
  syslog_message(LOG_ERR, "%s: refused a connection on %s from uid %d (pid %d): only root may connect\n", tag,
                 fixedPath, int(peer.uid), int(peer.pid));
  return false;
}

bool prepare_socket_dir() {
  std::string dir = qvsrv::host::HostPath(kAgentxSocketDir);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    char target[4097];
    // stat() also fails for a symbolic link whose target is missing. In that case the target is
    // made, not the link's own path.
    ssize_t n = ::readlink(dir.c_str(), target, 4096);
    if (n > 0) {
      target[n] = 0;
      std::string t = target;
      // A relative target counts from the link's directory: /var/agentx pointing to run/x gives
      // /var/run/x.
      if (t[0] != '/') t = dir.substr(0, dir.find_last_of('/') + 1) + t;
      else t = qvsrv::host::HostPath(t);
      ::mkdir(t.c_str(), 0700);
    } else {
      ::mkdir(dir.c_str(), 0700);
    }
    // The mkdir results are not looked at; this second stat() settles whether there is a directory
    // to use.
    if (::stat(dir.c_str(), &st) != 0) return false;
  }
  // Only root may write where the sockets are made.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
    syslog_message(LOG_ERR, "rvld: %s is not a directory owned by root\n", kAgentxSocketDir);
    return false;
  }
  // Takes write permission from group and others: 0777 becomes 0755 and 0770 becomes 0750.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) ::chmod(dir.c_str(), st.st_mode & 0755);
  return true;
}

// Returns 0 once the controller has answered this hello without an error code, and -1 otherwise.
// The write and the wait for the answer have separate limits of 30 rounds.
int do_hello_fwd(int channel) {
  uint8_t hello[12];
  uint16_t seq = next_proxy_seqno();
  init_proxy_header12(hello, seq, SNMP_HELLO_HELLO, 4);
  const int kMax = 30;
  for (int retries = 0;; ++retries) {
    trace_message("do_hello_fwd(): WRITE-loop: retries [%d] out of max [%d] errno [%d]\n", retries, kMax, errno);
    trace_message("do_hello_fwd(): Writing SNMP_HELLO_HELLO svc=%d pktlen=%d\n", kProxyService, 12);
    errno = 0;
    int n = channel_ops().write(channel, hello, 12);
    // Kept at once, since the sleep and the trace call may change errno.
    int e = errno;
    qvsrv::clk::SleepMs(10);
    trace_message("bytes from write [%d]  expected len [%d] errno [%d]\n", n, 12, e);
    if (n == 12) break;
    syslog_message(LOG_ERR, "do_hello_fwd(): Failed: Writing QVKEP SNMP_HELLO errno =%d\n", e);
    // Only a busy channel is worth another try, up to 30 writes in total: at retries 29, 29 + 1
    // reaches kMax. A short write leaves e at 0 and so fails at once.
    if (e != EBUSY || retries + 1 >= kMax) return -1;
  }
  std::vector<uint8_t> rsp(kMaxPacket);
  for (int polls = 0; polls < kMax; ++polls) {
    trace_message("do_hello_fwd(): POLL-loop: retries [%d] out of max [%d] errno [%d]\n", polls, kMax, errno);
    struct pollfd pf = {channel, POLLIN, 0};
    // With 10 seconds for each poll, a silent controller holds the child for up to 30 x 10 = 300
    // seconds. An interrupted poll uses up a round too.
    int r = channel_ops().poll(&pf, 1, 10000);
    if (r < 0) {
      if (errno == EINTR) continue;
      syslog_message(LOG_ERR, "do_hello_fwd(): Failed: poll() errno=%d\n", errno);
      return -1;
    }
    if (r == 0 || !(pf.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    trace_message("Got event.  Call readMP()...\n");
    int got = channel_ops().read(channel, rsp.data(), int(rsp.size()));
    if (got < 0) {
      syslog_message(LOG_ERR, "do_hello_fwd(): Failed: read() bytes=%d  errno=%d\n", got, errno);
      return -1;
    }
    trace_message(" readMP() return bytes [%d]; expected len [%d]\n", got, 12);
    dump_chif_packet(rsp.data(), size_t(got));
    if (got < 12) {
      syslog_message(LOG_ERR, "do_hello_fwd(): Failed: read() bytes=%d < rlen : errno=%d\n", got, errno);
      return -1;
    }
    ProxyChifHeader h = ProxyChifHeader::From(rsp.data(), size_t(got));
    if (h.errcode != 0) {
      syslog_message(LOG_ERR, "do_hello_fwd(): Failed: read()<errcode pkt.error=%d  errno=%d\n", int(h.errcode), errno);
      return -1;
    }
    // An answer with another sequence number belongs to a different packet, so polling goes on.
    if (h.seqno == seq) return 0;
  }
  // A controller that never answers has not accepted the sub-agent.
  syslog_message(LOG_ERR, "do_hello_fwd(): Failed: no answer to SNMP_HELLO after %d polls\n", kMax);
  return -1;
}

// Wraps one PDU in a controller packet and writes it. Returns 0 when the whole packet was taken
// and -1 otherwise.
int bmc_send(int channel, const uint8_t* pdu, size_t len) {
  trace_message(" proxy_socket:  bmc_send\n");
  // Checked before the packet is built. proxy_socket replaces oversized answers and drops other
  // oversized PDUs before they get here.
  if (len > kMaxAgentx) {
    trace_message("bmc_send ERROR: input size [%d] is grtr agentx pkt sz [%d]", int(len), int(kMaxAgentx));
    errno = EMSGSIZE;
    return -1;
  }
  if (channel < 0) {
    trace_message("bmc_send: errno = [0x%x] ", errno);
    return -1;
  }
  std::vector<uint8_t> pkt = make_agentx_packet(next_proxy_seqno(), pdu, len);
  if (chif_dump_switch) {
    trace_message("BMC_SEND CHIF:  ");
    dump_chif_packet(pkt.data(), pkt.size());
  }
  if (len > 1 && pdu[1] == AGENTX_OPEN)
    trace_message("bmc_send: AGENTX_OPEN: kep pkt.svc [%d].  Sending to kep...\n", kProxyService);
  trace_message("Sending %d bytes\n", int(pkt.size()));
  int n = WriteBusy(channel, pkt.data(), pkt.size());
  if (n < 0) {
    trace_message("bmc_send: errno = [0x%x] ", errno);
    return -1;
  }
  // The rest of a partly written packet is not sent later; the caller gets an error and ends the
  // child.
  if (size_t(n) < pkt.size()) {
    trace_message("bmc_send ERROR: rc [%d] gtr-eq 0 and less len [%d]", n, int(pkt.size()));
    errno = ECOMM;
    return -1;
  }
  return 0;
}

// Does one recv() and then handles each complete PDU it yields, because one read can bring several
// PDUs or part of one. Returns -1 on a relay error and 1 otherwise, also when the child is
// finished; exitStatus tells that case apart.
int proxy_socket(RelayChild& child) {
  trace_message(" proxy_socket: sock [%d]  bmc [%d]\n", child.conn, proxy_channel_fd);
  uint8_t buf[kMaxAgentx];
  ssize_t n = ::recv(child.conn, buf, sizeof buf, 0);
  // The end of the stream is not an error here. When the peer closes a Unix socket, poll() reports
  // POLLHUP, and rvld_child ends on that.
  if (n == 0) return 1;
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return 1;
    trace_message(" proxy_socket socket recv() error.  Return -1.\n");
    return -1;
  }
  trace_message("proxy_socket: received %d bytes . . .\n", int(n));
  if (agentx_dump_switch) {
    trace_message("proxy_socket: after recv \n");
    dump_agentx(buf, size_t(n));
  }
  // The framer belongs to the child and not to this call, so a PDU split over two reads can be
  // completed by the next one.
  child.framer.Append(buf, size_t(n));
  std::vector<uint8_t> pdu;
  size_t len = 0;
  for (;;) {
    AgentxFramer::Result r = child.framer.Next(&pdu, &len);
    if (r == AgentxFramer::kNone) return 1;
    if (r == AgentxFramer::kOversize) {
      if (pdu[1] != AGENTX_RESPONSE) {
        trace_message(
            "proxy_socket: p_count exceeds MAX AgentX Pkt Size. Ignoring, not sending to bmc, and returning success..\n");
        continue;
      }
      // An answer that cannot cross the controller: the master gets tooBig
      // for its request at once instead of waiting it out and dropping the session.
      syslog_message(LOG_WARNING,
                     "rvld: answer of %zu bytes to packet %u exceeds the controller's %zu; sent tooBig to the master\n",
                     len, unsigned(AgentxFramer::Word32(pdu.data(), 12)), kMaxAgentx);
      std::vector<uint8_t> rsp = AgentxFramer::Response(pdu.data(), 0, kAgentxTooBig);
      if (bmc_send(proxy_channel_fd, rsp.data(), rsp.size()) < 0) {
        trace_message("proxy_socket: bmc_send_error.  Return -1.\n");
        return -1;
      }
      continue;
    }
    uint8_t type = pdu[1];
    if (type == AGENTX_OPEN) {
      syslog_message(LOG_INFO, "[rvld]: WQS VMware AgentX sub-agent connecting to AgentX master\n");
      // The channel is opened at the first Open-PDU; a further Open on the same connection finds
      // it open and is just forwarded.
      if (proxy_channel_fd < 0) {
        open_proxy_channel();
        if (proxy_channel_fd < 0) {
          syslog_message(LOG_ERR, "Could not get an qvkep channel, Closing socket and exit\n");
          ::close(child.conn);
          // Marks the descriptor as closed, so that no later step closes a number that may have
          // been reused.
          child.conn = -1;
          return Finish(child, 1);
        }
        trace_message("rvld: proxy_socket: bmc [%d] numfds [%d]. Calling do_hello_fwd... \n", proxy_channel_fd, 2);
        int h = do_hello_fwd(proxy_channel_fd);
        trace_message("rvld: proxy_socket: do_hello_fwd returns [%d] \n", h);
        if (h < 0) {
          ++no_kep_hello;
          syslog_message(LOG_ERR, "No response from Kep for Hello. [%d]\n", no_kep_hello);
          // Saved before the child ends, or the parent would not learn of the failure.
          WriteCount(no_kep_hello);
          ::close(child.conn);
          child.conn = -1;
          channel_ops().close(proxy_channel_fd);
          proxy_channel_fd = -1;
          return Finish(child, 1);
        }
        syslog_message(LOG_INFO, "[rvld]: Connected to AgentX master \n");
        // One answered hello ends the run of failures. The file is reset as well, or the parent's
        // next read would bring the old count back.
        if (no_kep_hello != 0) {
          no_kep_hello = 0;
          trace_message(" proxy_socket:  reset no_kep_hello to 0 and save.\n");
          WriteCount(0);
        }
      }
    }
    if (type == AGENTX_CLOSE) {
      // Answered here: the controller's master keeps its own session state.
      trace_message("proxy_socket: Received AgentX close from socket\n");
      // The Close-PDU's header as type 18 with 8 zero bytes (sysUpTime, error, index).
      std::vector<uint8_t> rsp = AgentxFramer::Response(pdu.data(), 0, 0);
      dump_agentx(rsp.data(), rsp.size());
      SendAll(child.conn, rsp.data(), rsp.size());
      ::close(child.conn);
      child.conn = -1;
      if (proxy_channel_fd >= 0) go_bye(proxy_channel_fd, false);
      proxy_channel_fd = -1;
      return Finish(child, 0);
    }
    // An Open-PDU gets here too, after the channel is up. A PDU that comes before any Open finds
    // no channel, so bmc_send fails and the child ends.
    if (bmc_send(proxy_channel_fd, pdu.data(), pdu.size()) < 0) {
      trace_message("proxy_socket: bmc_send_error.  Return -1.\n");
      return -1;
    }
  }
}

int proxy_bmc(int channel, int conn) {
  trace_message("proxy_bmc() start\n");
  // The callback sends a PDU on to the socket and reports 1, or -1 when the socket no longer takes
  // data.
  return bmc_recv(channel, [conn](const uint8_t* pdu, size_t len) {
    trace_message("proxy_bmc() after bmc_recv() call\n");
    if (chif_dump_switch || agentx_dump_switch) trace_message("proxy_bmc(): %s: sending %d bytes\n", "proxy_bmc", int(len));
    trace_message("proxy_bmc() call send() to wqsd socket...\n");
    if (!SendAll(conn, pdu, len)) {
      trace_message("proxy_bmc(): socket send.  Return -1.\n");
      return -1;
    }
    trace_message("proxy_bmc() after send() call success return...\n");
    return 1;
  });
}

// The body of one forked connection child; its return value becomes the exit status. It takes over
// conn and closes it on the way out.
int rvld_child(int conn, int restartCount) {
  ::setsid();
  child_running = 1;
  // If the login fails, the connection is closed before any PDU is relayed, and the next
  // connection gets a new child with its own attempt.
  if (ChildLogin() && !ChildLogin()(restartCount)) {
    syslog_message(LOG_INFO, "Failed to create session token for child. \n");
    ::close(conn);
    return 0;
  }
  trace_message("rvld_forward(): Child: DEBUG: restart#[%d] \n", restartCount);
  // Both globals were copied from the parent by the fork. This child opens its own channel and
  // starts its own numbering.
  proxy_channel_fd = -1;
  proxy_seqno = 0;
  RelayChild child;
  child.conn = conn;
  syslog_message(LOG_INFO, "[rvld]: RVLD Proxy Connected. \n");
  trace_message("rvld_forward(): after s2 [%d] added to poll_set. bmc_fd [%d] numfds [%d] \n", conn, proxy_channel_fd, 1);
  // The common way out of the loop after an error or hang-up: it releases both ends first and
  // pauses afterwards, so the peer does not wait for the pause.
  auto endWith = [&](int status, int pauseS) {
    if (child.conn >= 0) ::close(child.conn);
    if (proxy_channel_fd >= 0) go_bye(proxy_channel_fd, false);
    proxy_channel_fd = -1;
    qvsrv::clk::SleepMs(int64_t(pauseS) * 1000);
    return status;
  };
  while (child_running) {
    // Built anew each round, because proxy_socket may have opened the channel since the last one.
    // While there is no channel, n leaves the second entry out.
    struct pollfd set[2] = {{child.conn, POLLIN | POLLERR | POLLHUP, 0}, {proxy_channel_fd, POLLIN, 0}};
    nfds_t n = proxy_channel_fd >= 0 ? 2 : 1;
    int r = channel_ops().poll(set, n, 10000);
    if (r < 0) {
      if (errno == EINTR) continue;
      trace_message("rvld_forward(): poll failed - rc [%d] - errno [%d]. Sleeping for 5 seconds before exit.\n", r, errno);
      int status = endWith(1, 5);
      trace_message("rvld_forward(): woke up after 5 sec sleep from poll failure.  Exitting now. \n");
      return status;
    }
    // Hang-ups are looked at before input, so no relay is tried towards an end that has gone.
    for (nfds_t i = 0; i < n; ++i) {
      if (set[i].revents & (POLLHUP | POLLERR)) {
        trace_message("Received POLLHUP on fd_index[%d] fd[%d]  numfds [%d].  Exit rvld.\n", int(i), set[i].fd, int(n));
        return endWith(proxy_channel_fd >= 0 ? 1 : 0, 2);
      }
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(set[i].revents & POLLIN)) continue;
      if (i == 1) {
        if (proxy_bmc(proxy_channel_fd, child.conn) < 0) {
          trace_message("proxy_bmc error %d\n", errno);
          return endWith(1, 2);
        }
      } else {
        if (proxy_socket(child) < 0) {
          trace_message("proxy_socket error %d\n", errno);
          return endWith(1, 2);
        }
        // proxy_socket released the connection and the channel before it set the status. Returning
        // here also keeps the loop from going on to entry 1, whose channel is gone by now.
        if (child.exitStatus >= 0) return child.exitStatus;
      }
    }
  }
  if (child.conn >= 0) ::close(child.conn);
  return 0;
}

void rvld_listen() {
  if (!prepare_socket_dir()) proxy_exit(1);
  int fd = listen_unix(kAgentxSocketPath, 5);
  if (fd < 0) {
    std::perror("bind");
    proxy_exit(1);
  }
  // A restart of the daemon begins with a clean count, in memory and in the file.
  no_kep_hello = 0;
  write_text_file(kHelloCountFile, "0\n", false);
  ::signal(SIGCHLD, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  trace_message("RVL main forward mode:  Waiting for a connection...\n");
  init_shutdown_state();
  int restart = 0;
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      proxy_exit(1);
    }
    if (!root_peer(conn, "rvld", kAgentxSocketPath)) {
      ::close(conn);
      continue;
    }
    // Read again for each accepted connection, because the children write this file and their
    // copies of the variable do not reach the parent.
    std::ifstream count(qvsrv::host::HostPath(kHelloCountFile));
    std::string line;
    if (count && std::getline(count, line)) {
      if (line.size() > 127) line.resize(127);
      if (std::sscanf(line.c_str(), "%d", &no_kep_hello) == 1)
        trace_message("rvld_forward(): no_kep_hello count is [%d] \n", no_kep_hello);
    }
    // Tested before the fork, so a controller that keeps failing its hellos gets no further child.
    if (no_kep_hello > kMaxHelloFailures) {
      const char* text = "Unable to communicate to Kep.  Please manually reset Kep.  After it completes, please restart WQS.\n";
      syslog_message(LOG_ALERT, "%s", text);
      syslog_message(LOG_ERR, "%s", text);
      char date[64];
      time_t now = qvsrv::clk::Wall();
      struct tm tmv;
      std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Z %Y\n", ::localtime_r(&now, &tmv));
      // Appended, so the first line keeps the number and the time and the advice follow it.
      write_text_file(kHelloCountFile, date, true);
      write_text_file(kHelloCountFile, text, true);
      touch_file(kShutdownWqsFile);
      proxy_exit(0);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fd);
      // The child leaves through proxy_exit and so cannot fall into the parent's accept loop.
      proxy_exit(rvld_child(conn, restart));
    }
    ::close(conn);
    trace_message("rvld: Parent Process. Bottom of for-loop. incrementing restart count...\n");
    trace_message("rvld: child running is %d for process %d", int(child_running), int(pid));
    // With a login set, child 0 uses the login phase's session, and children 1, 2 and so on make
    // their own in rvld_child_login.
    ++restart;
  }
}

}  // namespace proxy
