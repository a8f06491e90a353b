/*
 * Runs the reverse proxy, which hands AgentX PDUs from two sources to send_trap_to_host.
 * rvlrev_main checks that the host qualifies and the feature is on, then forks: the child serves a
 * local UNIX socket, while the parent opens a controller channel, passes Hello and Connect on it
 * and reads its packets. The fork comes before the channel is opened, so the child holds no copy
 * of it. Each process has its own stop flag to look for.
 */
#include "revproxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include "bmcrecv.h"
#include "platform/clock.h"
#include "platform/cmdrun.h"
#include "fwdrelay.h"
#include "platform/hostroot.h"
#include "kepchannel.h"
#include "kepstatus.h"
#include "nvram.h"
#include "proxypkt.h"
#include "revtrap.h"
#include "wqsfiles.h"
#include "wqsglue.h"
#include "wqslog.h"

namespace proxy {

volatile sig_atomic_t rvlrev_running = 0;

namespace {

// Writes a hello-family request: at most 30 writes 10 ms apart while the
// channel is busy. True when it went whole.
bool WriteHello(int channel, const uint8_t* req, const char* failText) {
  for (int writes = 0; writes < 30; ++writes) {
    // Cleared so that a short write without an error does not show an old EBUSY and get retried.
    errno = 0;
    int n = channel_ops().write(channel, req, 16);
    int e = errno;
    qvsrv::clk::SleepMs(10);
    if (n == 16) return true;
    syslog_message(LOG_ERR, failText, e);
    if (e != EBUSY) return false;
  }
  return false;
}

// Texts for one kind of request. poll, read, shortRead and error serve as printf formats that are
// given one int each; waiting is written as it stands.
struct HelloTexts {
  const char* write;
  const char* waiting;
  const char* poll;
  const char* read;
  const char* shortRead;
  const char* error;
  size_t minBytes;  // answers of this size or less are refused
};

// Series of up to 30 polls of 10 s for the answers to one request. A series
// ends with an answer whose sequence matches; another answer records its
// "more" and uses up a poll. A series that ends with "more" 0 completes;
// one with "more" set starts a new series. Nothing at all in a series fails.
int AwaitHello(int channel, bool (*matches)(uint16_t seq, uint16_t sent), uint16_t sent, const HelloTexts& t) {
  std::vector<uint8_t> rsp(kMaxPacket);
  for (;;) {
    uint16_t more = 0;
    bool any = false;
    for (int polls = 0; polls < 30; ++polls) {
      if (chif_dump_switch || agentx_dump_switch) std::fputs(t.waiting, stderr);
      struct pollfd pf = {channel, POLLIN, 0};
      int r = channel_ops().poll(&pf, 1, 10000);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        syslog_message(LOG_ERR, t.poll, errno);
        return -1;
      }
      // A hang-up without input is read too: a failed or empty read ends the wait at once instead
      // of using up the polls.
      if (r == 0 || !(pf.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (chif_dump_switch) std::fprintf(stderr, "going to read = %d\n", 4084);
      int got = channel_ops().read(channel, rsp.data(), 4084);
      if (got < 0) {
        syslog_message(LOG_ERR, t.read, errno);
        return -1;
      }
      ProxyChifHeader h = ProxyChifHeader::From(rsp.data(), size_t(got));
      uint16_t idx = got >= 14 ? Le16(rsp.data() + 12) : 0;
      uint16_t m = got >= 16 ? Le16(rsp.data() + 14) : 0;
      if (chif_dump_switch) {
        std::fprintf(stderr, "read = %d idx=%d more =%d\n", got, idx, m);
        dump_chif_packet(rsp.data(), size_t(got));
      }
      if (size_t(got) <= t.minBytes) {
        syslog_message(LOG_ERR, t.shortRead, got);
        return -1;
      }
      if (h.errcode != 0) {
        syslog_message(LOG_ERR, t.error, int(h.errcode));
        return -1;
      }
      any = true;
      more = m;
      // After a Hello numbered 5, an answer numbered 9 leaves the series running and one numbered
      // 6 ends it; its "more" then decides between success and another series. If no number
      // matches, the last answer's "more" decides after the 30th poll.
      if (matches(h.seqno, sent)) break;
    }
    if (!any) {
      syslog_message(LOG_ERR, "%s", "reverse mode: no answer from Kep\n");
      return -1;
    }
    if (more == 0) return 0;
  }
}

// The answer may carry the sent number or one of the next two. The casts keep this true at the
// wrap: 65535 accepts 65535, 0 and 1.
bool HelloMatches(uint16_t seq, uint16_t sent) {
  return seq == sent || seq == uint16_t(sent + 1) || seq == uint16_t(sent + 2);
}
bool ConnectMatches(uint16_t seq, uint16_t) { return seq <= 2; }

// Closes the channel without a Bye. The -1 matters because open_proxy_channel does nothing while
// any other value stands.
void CloseChannel() {
  channel_ops().close(proxy_channel_fd);
  proxy_channel_fd = -1;
}

void StopOnWqsFlag() {
  if (!is_rvlrev_wqs_stop_requested()) return;
  syslog_message(LOG_INFO, "rvl_rev_proxy: Detected request to disable and stop RVL Reverse mode for WQS.\n");
  syslog_message(LOG_INFO, "[rvld]: RVL Reverse Proxy Service shutting down...\n");
  clear_rvlrev_wqs_stop();
  proxy_exit(1);
}

// The running flag's path, ready for the signal handler.
char g_runningFlagPath[4096];

// Runs as a signal handler, so it keeps to unlink and _exit, which are async-signal-safe; the path
// has to be built beforehand.
void EndListener(int) {
  ::unlink(g_runningFlagPath);
  ::_exit(0);
}

// The listener ends with the daemon, however the daemon ends (its own
// session keeps it from the daemon's signals): the kernel sends it SIGTERM
// when the daemon goes, and a daemon gone before this point ends it at once.
void EndWithParent(pid_t parent) {
  std::snprintf(g_runningFlagPath, sizeof g_runningFlagPath, "%s",
                qvsrv::host::HostPath(kRvlRevRunningFile).c_str());
  struct sigaction sa {};
  sa.sa_handler = EndListener;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Checked after prctl: a parent that died before that call sends no signal, but getppid then
  // names another process. Checking first would leave a gap between the two.
  if (::getppid() != parent) EndListener(SIGTERM);
}

[[noreturn]] void Listener(pid_t parent) {
  ::setsid();
  EndWithParent(parent);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // open returns 0, 1 or 2 if one of those was closed; it is then itself a standard descriptor
    // and must stay open.
    if (null > 2) ::close(null);
  }
  int ls = listen_unix(kRevTrapSocketPath, 5);
  if (ls < 0) {
    trace_message("reverse_mode socket bind failed.\n");
    proxy_exit(1);
  }
  get_host_ipaddress();
  rvlrev_running = 1;
  while (rvlrev_running) {
    trace_message(" main RVLD reverse_mode loop\n");
    set_rvlrev_running();
    trace_message(" reverse mode:  Waiting for a connection with forward mode WQS...\n");
    // Waiting for the daemon, the stop flag is looked at every second too.
    for (;;) {
      struct pollfd lp = {ls, POLLIN, 0};
      if (qvsrv::clk::Poll(&lp, 1, 1000) > 0) break;
      StopOnWqsFlag();
    }
    // A new object for each connection, so that a PDU cut off by one peer is not joined to the
    // next peer's bytes.
    TrapConn conn;
    conn.fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn.fd < 0) {
      if (errno == EINTR) continue;
      trace_message("reverse_mode socket accept failed.\n");
      proxy_exit(1);
    }
    if (!root_peer(conn.fd, "rvlrev", kRevTrapSocketPath)) {
      ::close(conn.fd);
      continue;
    }
    syslog_message(LOG_INFO, "[rvld]: RVL Reverse Proxy Connected.\n");
    trace_message("rvld: RVL Reverse Proxy: numfds [%d].\n", 1);
    for (;;) {
      struct pollfd pf = {conn.fd, POLLIN, 0};
      int r = qvsrv::clk::Poll(&pf, 1, 1000);
      bool hup = r > 0 && (pf.revents & (POLLHUP | POLLERR));
      if (r > 0 && (pf.revents & POLLIN)) {
        // Whatever the daemon wrote before it hung up is still sent.
        if (proxy_wqsd_trap(conn) < 0) {
          trace_message("reverse mode: proxy_wqsd_trap exit\n");
          conn.eof = true;
        }
        // If the peer writes 5000 bytes and closes, the first call reads 4080 and the second 920,
        // both with the hang-up already showing. The third reads 0 and sets eof, and the loop ends
        // with nothing left behind.
        if (hup && !conn.eof) continue;
      }
      if (hup) break;
      StopOnWqsFlag();
    }
    trace_message("reverse mode: rvl_rev_proxy_wqs: HUP exit. socket exit\n");
    ::close(conn.fd);
    clear_rvlrev_running();
    // New connections wait in the backlog during these 30 seconds, and a stop request is not seen
    // until they are over.
    qvsrv::clk::SleepMs(30000);
    StopOnWqsFlag();
  }
  proxy_exit(0);
}

}  // namespace

bool check_rvlrev_restart() {
  std::string p = qvsrv::host::HostPath(kRvlRevRestartFile);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return false;
  trace_message("rvlrev: Detected RVLREV enable/disable. Restarting rvlrev ....\n");
  ::unlink(p.c_str());
  return true;
}

// Looks once at the start and then every two minutes, so a request may wait that long. The 1
// becomes rvlrev_main's result.
int wait_for_rvlrev_restart() {
  while (!check_rvlrev_restart()) qvsrv::clk::SleepMs(120000);
  return 1;
}

// Each call takes a new number, so that answers to different tries can be told apart: after a
// retry numbered 8, a late answer numbered 7 does not end the series.
int do_hello_rev(int channel) {
  uint8_t req[16];
  uint16_t seq = next_proxy_seqno();
  init_proxy_header16(req, seq, RVL_HELLO, 0);
  if (!WriteHello(channel, req, "do_hello_rev(): Failed: Writing QVKEP RVL_HELLO errno =%d\n")) return -1;
  static const HelloTexts t = {"", "waiting on Kep reverse mode response\n", "do_hello_rev(): Failed: poll() error=%d\n",
                               "do_hello_rev(): Failed: read() error=%d\n",
                               "do_hello_rev(): Failed: RVL_HELLO_REV response read() < len %d\n",
                               "do_hello_rev(): Failed: read()<errcode error=%d\n", 16};
  return AwaitHello(channel, HelloMatches, seq, t);
}

int do_connect_rev(int channel, uint32_t value) {
  uint8_t req[16];
  init_proxy_header16(req, 0, RVL_HELLO_CONNECT, value);
  if (!WriteHello(channel, req, "do_connect_rev(): Failed: Writing QVKEP RVL_HELLO_CONNECT errno =%d\n")) return -1;
  // With 15 as the limit a bare 16-byte answer passes, just long enough to hold "more" at offset
  // 14. Hello's limit of 16 demands at least 17 bytes.
  static const HelloTexts t = {"", "waiting on Kep RVL_HELLO_CONNECT response\n",
                               "do_connect_rev(): Failed: poll() error=%d\n", "do_connect_rev(): Failed: read() error=%d\n",
                               "do_connect_rev(): Failed: RVL_HELLO_CONNECT response read()< len %d\n",
                               "do_connect_rev(): Failed: read()<errcode error=%d\n", 15};
  return AwaitHello(channel, ConnectMatches, 0, t);
}

// Handed to bmc_recv as its PDU callback. Returns 0 for anything but a Notify-PDU, whose type is
// in byte 1, and 1 when send_trap_to_host reports a controller reset, which the controller loop
// answers by reconnecting.
int proxy_bmc_trap(const uint8_t* pdu, size_t len) {
  if (len < 2 || pdu[1] != AGENTX_NOTIFY) return 0;
  trace_message("sending %d bytes\n", int(len));
  int r = send_trap_to_host(pdu, len);
  if (r < 0) {
    trace_message(" proxy_bmc_trap send trap() error.  Return -1.\n");
    return -1;
  }
  if (r == 1) {
    trace_message(" proxy_bmc_trap send trap() returns Kep reset trap recvd.\n");
    return 1;
  }
  return 0;
}

void rvlrev_controller_loop() {
  while (rvlrev_running) {
    trace_message(" main BMC reverse proxy loop\n");
    trace_message("reverse mode: call bmc_init()\n");
    proxy_channel_fd = -1;
    open_proxy_channel();
    if (proxy_channel_fd < 0) {
      trace_message("reverse mode: bmc_init() Failed. Sleeping then retrying...\n");
      qvsrv::clk::SleepMs(10000);
      continue;
    }
    bool hello = false;
    // All three tries use the same channel, which is closed after the last. Against a silent
    // controller each try takes about 300 s of polls plus the 10 s pause, so giving up takes some
    // 930 s.
    for (int tries = 0; tries < 3 && !hello; ++tries) {
      if (do_hello_rev(proxy_channel_fd) == 0) {
        hello = true;
        break;
      }
      trace_message("no Reverse mode Kep hello,  retries [%d]\n", tries);
      if (tries == 2) {
        CloseChannel();
        trace_message("Max hello_rev retries. Close BMC.\n");
      }
      qvsrv::clk::SleepMs(10000);
    }
    if (!hello) continue;
    trace_message("reverse mode: Successful with reverse Kep Hello.\n");
    if (do_connect_rev(proxy_channel_fd, 0) != 0) {
      CloseChannel();
      qvsrv::clk::SleepMs(15000);
      continue;
    }
    trace_message("reverse mode: BMC Reverse Proxy Connected. Starting proxy loop\n");
    syslog_message(LOG_INFO, "[rvld]: BMC Reverse Proxy Connected.\n");
    syslog_message(LOG_INFO, "[rvld]: BMC Reverse channel is [%d].\n", proxy_channel_fd);
    trace_message("rvld: BMC Reverse Proxy: numfds [%d].\n", 1);
    while (proxy_channel_fd >= 0) {
      struct pollfd pf = {proxy_channel_fd, POLLIN | POLLERR | POLLHUP, 0};
      int r = channel_ops().poll(&pf, 1, 1000);
      // A channel the controller closed reports input and hang-up together:
      // the packets still queued are read first, then the hang-up (or a read
      // or poll that fails) ends the channel.
      bool hup = (r > 0 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL))) || (r < 0 && errno != EINTR);
      if (r > 0 && (pf.revents & POLLIN)) {
        trace_message("rev mode: proxy_bmc_trap\n");
        ChannelRead got = ChannelRead::kNothing;
        int rc = bmc_recv(proxy_channel_fd, proxy_bmc_trap, &got);
        if (rc == 1) {
          trace_message("reverse mode: proxy_bmc_trap returns recvd Kep reset trap\n");
          trace_message("reverse mode: performing disconnect and reconnect to Kep\n");
          // go_bye closes the descriptor itself, so only the variable is reset; CloseChannel here
          // would close the number a second time.
          go_bye(proxy_channel_fd, true);
          proxy_channel_fd = -1;
          qvsrv::clk::SleepMs(10000);
        } else if (rc == -1) {
          trace_message("reverse mode: proxy_bmc_trap exit\n");
        }
        // A failed read ends the channel even without a hang-up event, while a packet puts the
        // hang-up off until a later read brings none.
        if (got == ChannelRead::kFailed) hup = true;
        else if (got == ChannelRead::kPacket) hup = false;  // more may be queued
      }
      if (hup && proxy_channel_fd >= 0) {
        trace_message("reverse mode: main rvlrev: HUP exit. bmc_fd exit\n");
        go_bye(proxy_channel_fd, true);
        proxy_channel_fd = -1;
      }
      // Looked at after each poll, so about once a second while the channel is quiet. The exit
      // also ends the listener, which gets SIGTERM when its parent goes.
      if (is_rvlrev_bmc_stop_requested()) {
        syslog_message(LOG_INFO, "proxy_bmc_rev: Detected request to disable and stop RVL Reverse mode for Kep.\n");
        clear_rvlrev_bmc_stop();
        syslog_message(LOG_INFO, "rvld: BMC Reverse Proxy Service shutting down...\n");
        if (proxy_channel_fd >= 0) go_bye(proxy_channel_fd, true);
        proxy_exit(1);
      }
    }
  }
}

// Does one recv and passes on the PDUs it completes. End of stream also returns 0 and is told
// apart by conn.eof; -1 means that recv or a send failed.
int proxy_wqsd_trap(TrapConn& conn) {
  trace_message(" proxy_wqsd_trap\n");
  uint8_t buf[kMaxAgentx];
  ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
  if (n == 0) {
    conn.eof = true;
    return 0;
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return 0;
    trace_message(" proxy_wqsd_trap socket recv() error.  Return -1.\n");
    return -1;
  }
  trace_message("proxy_wqsd_trap: received %d bytes . . .\n", int(n));
  conn.framer.Append(buf, size_t(n));
  std::vector<uint8_t> pdu;
  size_t len = 0;
  // One recv may bring several PDUs or part of one; a part stays in the framer for the next call.
  // After an oversize PDU the following ones still go out.
  for (;;) {
    AgentxFramer::Result r = conn.framer.Next(&pdu, &len);
    if (r == AgentxFramer::kNone) return 0;
    if (r == AgentxFramer::kOversize) {
      trace_message("proxy_wqsd_trap: PDU of %d bytes is too long; dropped\n", int(len));
      continue;
    }
    if (agentx_dump_switch) {
      trace_message("BMC_RECV AgentX packet\n");
      dump_agentx(pdu.data(), pdu.size());
    }
    trace_message("sending %d bytes\n", int(pdu.size()));
    // Only a negative result counts here. The reset result that makes the parent reconnect is
    // passed over, as the listener has no channel to renew.
    if (send_trap_to_host(pdu.data(), pdu.size()) < 0) {
      trace_message(" proxy_wqsd_trap send trap() error.  Return -1.\n");
      return -1;
    }
  }
}

pid_t rvl_rev_proxy() {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) Listener(parent);
  return pid;
}

// Returns 0 on a host that does not qualify, and 1 when the socket directory cannot be prepared
// or, with the service disabled, once a restart is requested. Otherwise it stays in the controller
// loop.
int rvlrev_main() {
  syslog_message(LOG_INFO, "rvlrev: getting kep vyr\n");
  bool vnic = DetectKEP_wqs_retry(kWqsHostAppId, nullptr);
  set_vnic_controller(vnic);
  syslog_message(LOG_INFO, "rvlrev: checking for kep7 returned %s", vnic ? "true" : "false");
  if (vnic) {
    syslog_message(LOG_INFO, "rvlrev: reverse mode for Vyr12 kep7 servers is not supported.\n");
    return 0;
  }
  if (!kep_driver_present()) {
    syslog_message(LOG_INFO, "rvlrev: ERROR: Missing kep driver.\n");
    return 0;
  }
  init_debug_switch();
  if (!check_system_supported()) {
    syslog_message(LOG_INFO, "vyr11 rvlrev: Server not supported.\n");
    std::printf("vyr11 rvlrev:  Server not supported.\n");
    return 0;
  }
  syslog_message(LOG_INFO, "rvlrev:  Supported Vyr11 server detected.\n");
  if (getRevModeConfig() == 0) {
    syslog_message(LOG_INFO, "rvlrev:  Reverse RVL disabled.\n");
    return wait_for_rvlrev_restart();
  }
  if (snmpEnabled() == 0) {
    std::printf("ESXi Host SNMP disabled. Cannot run RVL Reverse Proxy.\n");
    syslog_message(LOG_INFO, "ESXi Host SNMP disabled. Cannot run RVL Reverse Proxy.\n");
    return wait_for_rvlrev_restart();
  }
  syslog_message(LOG_INFO, "rvlrev:  Reverse RVL enabled and Host SNMP enabled.\n");
  init_proxy_debug_switches();
  // Has to come before the listening socket and the channel exist, since it would close them too.
  close_descriptors_from_3();
  // Requests left from an earlier run would otherwise stop the new processes at their first check.
  clear_rvlrev_wqs_stop();
  clear_rvlrev_bmc_stop();
  qvsrv::cmd::Result out;
  if (qvsrv::cmd::Run({"/sbin/localcli", "network", "ip", "interface", "ipv4", "get"}, out) == 0)
    wqs_replace_file(kIpv4AddressFile, out.out);
  else
    trace_message("localcli cmd to get network ipv4 address failed.\n");
  rvlrev_running = 1;
  if (!prepare_socket_dir()) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  init_shutdown_state();
  rvl_rev_proxy();
  get_host_ipaddress();
  rvlrev_controller_loop();
  return 0;
}

}  // namespace proxy
