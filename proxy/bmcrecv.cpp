/*
 * Reads one controller packet, routes it by its command number and answers it. bmc_recv reads into
 * a zeroed buffer and hands log texts and shutdown orders to handlers that write their own
 * acknowledgement, while AgentX bytes go to the caller's action after their lengths are checked
 * against what was read. Shutdown orders lead to do_shutdown, which forks a child that sleeps
 * through the delay and then runs the command. The child's PID and the abort flag live in one
 * ShutdownState, which init_shutdown_state must place in shared memory before the processes that
 * are to share it are forked.
 */
#include "bmcrecv.h"

#include <signal.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cmdrun.h"
#include "wqslog.h"
#include "proxypkt.h"

namespace proxy {

namespace {

struct ShutdownState {
  // 0 stands for no timer; exchange(0) both reads and clears it, so two processes cannot take the
  // same PID to kill.
  std::atomic<pid_t> timer{0};
  std::atomic<bool> aborted{false};
};

ShutdownState* State() {
  static ShutdownState local;
  return &local;
}

ShutdownState*& SharedSlot() {
  static ShutdownState* slot = nullptr;
  return slot;
}

ShutdownState* S() { return SharedSlot() ? SharedSlot() : State(); }

// Writes an acknowledgement, again after 1 ms while the channel is busy.
void WriteAck(int fd, const uint8_t* p, int len) {
  for (;;) {
    // Cleared first so that an EBUSY left from an earlier call cannot be taken for this write's
    // result.
    errno = 0;
    int n = channel_ops().write(fd, p, len);
    if (n >= 0 || errno != EBUSY) break;
    qvsrv::clk::SleepMs(1);
  }
  errno = 0;
}

// Text of up to max bytes at off, ended at the first NUL or the end of the bytes.
std::string TextAt(const uint8_t* p, size_t len, size_t off, size_t max) {
  // Without this test len - off would wrap to a huge size.
  if (off >= len) return {};
  // With len 40, off 16 and max 100 the text gets at most 24 bytes.
  size_t n = std::min(len - off, max);
  const char* s = reinterpret_cast<const char*>(p + off);
  return std::string(s, strnlen(s, n));
}

void LogText(int fd, uint8_t* pkt, size_t rc) {
  ProxyChifHeader h = ProxyChifHeader::From(pkt, rc);
  trace_message("case CHIF_IML_LOG: Received log packet [0x%04x].\n", h.cmdno);
  dump_chif_packet(pkt, rc);
  std::string text = TextAt(pkt, rc, kProxyHeader, Le16(pkt + 8));
  syslog_message(LOG_ALERT, "%s", text.c_str());
  uint8_t ack[16] = {};
  ProxyChifHeader a;
  a.pktsize = 16;
  a.seqno = next_proxy_seqno();
  a.cmdno = CHIF_IML_LOG_ACK;
  a.svc = kProxyService;
  a.To(ack);
  WriteAck(fd, ack, 16);
}

void Shutdown(int fd, uint8_t* pkt, size_t rc) {
  ProxyChifHeader h = ProxyChifHeader::From(pkt, rc);
  trace_message("case CHIF_SHUTDOWN: Received log packet [0x%04x].\n", h.cmdno);
  // Bit 0 of action means reboot, bit 1 abort, neither power off; bit 0 is tested first, so 3
  // reboots.
  uint32_t action = Le32(pkt + 8), delay = Le32(pkt + 12);
  std::string reason = TextAt(pkt, rc, kProxyHeader, kMaxPacket);
  dump_chif_packet(pkt, rc);
  trace_message("Shutdown received: action [0x%x] delay [%d] reason [%s].\n", action, int(delay), reason.c_str());
  ShutdownState* s = S();
  if (action & 1) {
    s->aborted = false;
    syslog_message(LOG_ALERT, "System will reboot in %d seconds due to %s.\n", int(delay), reason.c_str());
  } else if (action & 2) {
    syslog_message(LOG_INFO, "Shutdown due to %s has been Aborted.\n", reason.c_str());
    s->aborted = true;
    pid_t t = s->timer.exchange(0);
    if (t != 0) {
      syslog_message(LOG_INFO, "Terminating Shutdown timer ( PID [%d])...\n", int(t));
      ::kill(t, SIGKILL);
    } else {
      trace_message("Shutdown timer PID is 0.  Nothing to terminate.\n");
    }
  } else {
    s->aborted = false;
    syslog_message(LOG_ALERT, "System will shutdown in %d seconds due to %s.\n", int(delay), reason.c_str());
  }
  // The parent returns from do_shutdown right after the fork, so the acknowledgement below does
  // not wait for the delay.
  if (!s->aborted) do_shutdown(action & 1, delay, reason.c_str());
  uint8_t ack[12] = {};
  PutLe16(ack, 12);
  // The sequence continues from the order's own number: for 7 the acknowledgement carries 8 and
  // proxy_seqno becomes 9. The cast wraps, so 65535 is acknowledged with 0.
  PutLe16(ack + 2, uint16_t(h.seqno + 1));
  PutLe16(ack + 4, CHIF_SHUTDOWN_ACK);
  PutLe16(ack + 6, kProxyService);
  proxy_seqno = uint16_t(h.seqno + 2);
  dump_chif_packet(ack, 12);
  if (chif_dump_switch) {
    std::fputs("BMC_SEND:  ", stderr);
    dump_chif_packet(ack, 12);
  }
  WriteAck(fd, ack, 12);
}

}  // namespace

void init_shutdown_state() {
  if (SharedSlot()) return;
  // An anonymous shared mapping is inherited across fork as the same memory, so a PID stored by
  // one process is seen by the others.
  void* m = ::mmap(nullptr, sizeof(ShutdownState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;  // the process keeps its own
  SharedSlot() = new (m) ShutdownState();
}

pid_t shutdown_timer_pid() { return S()->timer; }
bool shutdown_aborted() { return S()->aborted; }

int do_shutdown(bool reboot, uint32_t delaySeconds, const char* reason) {
  ShutdownState* s = S();
  // One timer at a time: a newer order replaces the older one.
  pid_t old = s->timer.exchange(0);
  if (old != 0) ::kill(old, SIGKILL);
  std::string why = reason ? reason : "";
  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid > 0) {
    s->timer = pid;
    trace_message("Shutdown timer PID is [%d].\n", int(pid));
    return 0;
  }
  ::setsid();
  syslog_message(LOG_INFO, "Shutdown timer started.\n");
  // Sleeps in steps of 5 s, rounding the delay up: 12 gives 12, 7, 2 and so three sleeps; 0 gives
  // none. The signed 64-bit count holds the full delay range and can drop below zero.
  for (int64_t left = delaySeconds; left > 0; left -= 5) qvsrv::clk::SleepMs(5000);
  syslog_message(LOG_ALERT, reboot ? "The host is being rebooted due to %s.\n" : "The host is being shutdown due to %s.\n",
                 why.c_str());
  qvsrv::cmd::Result r;
  qvsrv::cmd::Options o;
  o.timeoutMs = 0;
  qvsrv::cmd::RunShell(reboot ? "reboot" : "poweroff", r, o);
  trace_message("do_shutdown: system command returns [%d]\n", r.status);
  ::_exit(0);
}

int bmc_recv(int fd, const AgentxAction& action, ChannelRead* read) {
  trace_message("bmc_recv: start.  fd [%d] errno [%d]\n", fd, errno);
  errno = 0;
  if (read) *read = ChannelRead::kFailed;
  if (fd < 0) return 0;
  std::vector<uint8_t> pkt(kMaxPacket, 0);
  int rc = channel_ops().read(fd, pkt.data(), int(kMaxPacket));
  if (rc <= 0) {
    // Kept because the trace call may change errno, which the caller gets back.
    int e = errno;
    if (read && (rc == 0 || e == EINTR || e == EAGAIN)) *read = ChannelRead::kNothing;
    trace_message("bmc_recv ERROR: readMP() returns rc [%d]", rc);
    errno = e;
    return 0;
  }
  if (read) *read = ChannelRead::kPacket;
  trace_message("bmc_recv: Received %d bytes . . .  errno [%d]\n", rc, errno);
  size_t n = size_t(rc);
  ProxyChifHeader h = ProxyChifHeader::From(pkt.data(), n);
  auto done = [&] {
    trace_message("proxy_bmc bmc_recv() error: Received %d bytes from BMC.  Return Success.\n", rc);
    return 0;
  };
  if (n < kMinReceived || n > kMaxPacket) {
    trace_message("qvkep return rc <= 16 [%d]. pktcmdno [0x%x].  Setting rc to 0...", rc, h.cmdno);
    if (chif_dump_switch) {
      trace_message("BMC_RECV CHIF:  ");
      dump_chif_packet(pkt.data(), n);
    }
    return done();
  }
  if (chif_dump_switch) {
    trace_message("BMC_RECV CHIF:  ");
    dump_chif_packet(pkt.data(), n);
  }
  uint32_t error = 0;
  switch (h.cmdno) {
    case CHIF_SHUTDOWN:
      Shutdown(fd, pkt.data(), n);
      return done();
    case CHIF_IML_LOG:
      LogText(fd, pkt.data(), n);
      return done();
    case SNMP_HELLO_RESPONSE:
    case RVL_HELLO_RESPONSE:
      trace_message("Received HELLO_RESPONSE [0x%04x].\n", h.cmdno);
      if (h.errcode) syslog_message(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", h.errcode);
      return done();
    case AGENTX_DATA:
    case AGENTX_DATA_RESPONSE:
    case AGENTX_DATA_ALT:
      // Only these codes take the header's error code; for the others passed on below it stays 0.
      error = h.errcode;
      break;
    default:
      break;
  }
  trace_message("Received packet [0x%04x]... errno [%d]\n", h.cmdno, int(error));
  if (h.pktsize > n) {
    trace_message("bmc_recv ERROR: pktsize [%d] grtr rc [%d]", h.pktsize, rc);
    syslog_message(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", 11);
    return done();
  }
  // The AgentX bytes start after the 16-byte header.
  size_t room = std::min(n - kProxyHeader, kMaxAgentx);
  // Guards the copy below: of 100 bytes read at most 84 follow the header, so a stated length of
  // 90 is refused.
  if (h.agentx_resp_len > room) {
    syslog_message(LOG_ERR, "bmc_recv(): agentx_resp_len %d > expected: size=%d, rc=%d", int(h.agentx_resp_len),
                   int(kMaxAgentx), rc);
    syslog_message(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", 90);
    return done();
  }
  trace_message("bmc_recv: memcpy recvd data to buf len [%d]. . .  errno [%d]\n", int(h.agentx_resp_len), errno);
  std::vector<uint8_t> agentx(kMaxPacket, 0);
  std::memcpy(agentx.data(), pkt.data() + kProxyHeader, h.agentx_resp_len);
  if (agentx_dump_switch) {
    trace_message("BMC_RECV AgentX packet\n");
    dump_agentx(agentx.data(), h.agentx_resp_len);
  }
  // Tested after the copy so that the dump shows the bytes of an error packet too; the action does
  // not get them.
  if (error) {
    syslog_message(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", error);
    return done();
  }
  if (h.agentx_resp_len == 0) return done();
  // The bytes live in a local buffer, so the action must copy what it wants to keep. An empty
  // action gives 0.
  return action ? action(agentx.data(), h.agentx_resp_len) : 0;
}

}  // namespace proxy
