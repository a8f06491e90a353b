#include "proxypkt.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/devio.h"
#include "kepchannel.h"
#include "wqsfiles.h"
#include "wqslog.h"

namespace proxy {

int proxy_channel_fd = -1;
uint16_t proxy_seqno = 0;
bool chif_dump_switch = false;
bool agentx_dump_switch = false;

uint16_t next_proxy_seqno() { return proxy_seqno++; }

ProxyChifHeader ProxyChifHeader::From(const uint8_t* p, size_t len) {
  uint8_t b[kProxyHeader] = {};
  std::memcpy(b, p, len < kProxyHeader ? len : kProxyHeader);
  ProxyChifHeader h;
  h.pktsize = Le16(b);
  h.seqno = Le16(b + 2);
  h.cmdno = Le16(b + 4);
  h.svc = Le16(b + 6);
  h.errcode = Le32(b + 8);
  h.agentx_resp_len = Le32(b + 12);
  return h;
}

void ProxyChifHeader::To(uint8_t* p) const {
  PutLe16(p, pktsize);
  PutLe16(p + 2, seqno);
  PutLe16(p + 4, cmdno);
  PutLe16(p + 6, svc);
  PutLe32(p + 8, errcode);
  PutLe32(p + 12, agentx_resp_len);
}

namespace {

constexpr int kPartialRounds = 1000;

// poll() over channels and sockets: a WebSocket channel holding a message
// not read yet counts as readable at once (its socket may stay quiet); one
// whose socket brought no whole message yet (part of one, a control frame)
// does not, and the poll goes on over every entry, so that no read waits on
// that socket alone while another entry has input. A socket that keeps
// showing input the library does not take is, after a bounded number of
// rounds, reported readable as it stands (the read then waits on its own).
int ChannelPoll(struct pollfd* fds, nfds_t nfds, int timeoutMs) {
  int64_t deadline = qvsrv::clk::MonoMs() + timeoutMs;
  for (int round = 0;; ++round) {
    bool waiting = false;
    for (nfds_t i = 0; i < nfds; ++i) waiting = waiting || ((fds[i].events & POLLIN) && vnic_input_waiting(fds[i].fd));
    int64_t left = timeoutMs < 0 ? -1 : std::max<int64_t>(0, deadline - qvsrv::clk::MonoMs());
    int r = qvsrv::dev::Poll(fds, nfds, waiting ? 0 : int(left));
    if (r < 0) return r;
    int ready = 0;
    bool partial = false;
    for (nfds_t i = 0; i < nfds; ++i) {
      if (fds[i].events & POLLIN) {
        int taken = fds[i].revents ? vnic_take_input(fds[i].fd, fds[i].revents) : -1;
        if (taken == 0 && round < kPartialRounds) {
          fds[i].revents &= short(~POLLIN);
          partial = true;
        }
        if (vnic_input_waiting(fds[i].fd)) fds[i].revents |= POLLIN;
      }
      ready += fds[i].revents != 0;
    }
    if (ready > 0 || !partial || left == 0) return ready;
  }
}

ChannelOps& Ops() {
  static ChannelOps ops = {openMP, readMP, writeMP, closeMP, ChannelPoll};
  return ops;
}

}  // namespace

const ChannelOps& channel_ops() { return Ops(); }
void SetChannelOps(const ChannelOps& ops) { Ops() = ops; }

namespace {

// Zeroes a short proxy control packet and fills the fields both sizes share.
void PutProxyControl(uint8_t* packet, uint16_t size, uint16_t seqno, uint16_t cmd, uint16_t op) {
  std::memset(packet, 0, size);
  PutLe16(packet, size);
  PutLe16(packet + 2, seqno);
  PutLe16(packet + 4, cmd);
  PutLe16(packet + 6, kProxyService);
  PutLe16(packet + 8, op);
}

}  // namespace

void init_proxy_header16(uint8_t packet[16], uint16_t seqno, uint16_t op, uint32_t value) {
  PutProxyControl(packet, 16, seqno, RVL_HELLO_CMD, op);
  PutLe32(packet + 12, value);
  dump_chif_packet(packet, 16);
}

void init_proxy_header12(uint8_t packet[12], uint16_t seqno, uint16_t op, uint16_t value) {
  PutProxyControl(packet, 12, seqno, SNMP_HELLO, op);
  PutLe16(packet + 10, value);
  dump_chif_packet(packet, 12);
}

std::vector<uint8_t> make_agentx_packet(uint16_t seqno, const uint8_t* pdu, size_t len) {
  if (len > kMaxAgentx) return {};
  size_t size = kProxyHeader + (len + 15) / 16 * 16;
  std::vector<uint8_t> p(size, 0);
  ProxyChifHeader h;
  h.pktsize = uint16_t(size);
  h.seqno = seqno;
  h.cmdno = len > 1 && pdu[1] == AGENTX_RESPONSE ? AGENTX_DATA_RESPONSE : AGENTX_DATA;
  h.svc = kProxyService;
  h.agentx_resp_len = uint32_t(len);
  h.To(p.data());
  if (len) std::memcpy(p.data() + kProxyHeader, pdu, len);
  return p;
}

void dump_chif_packet(const uint8_t* packet, size_t len) {
  if (!chif_dump_switch) return;
  ProxyChifHeader h = ProxyChifHeader::From(packet, len);
  trace_message("CHIF:\n");
  trace_message(" pktsize = %d, seqno = %d, cmdno = %x, svc = %x\n", h.pktsize, h.seqno, h.cmdno, h.svc);
  trace_message(" errcode = %d, pktsize = %d, agentx_resp_len = %d\n", int(h.errcode), h.pktsize,
                int(h.agentx_resp_len));
  dump_raw(packet, int(h.pktsize < len ? h.pktsize : len));
}

void dump_agentx(const uint8_t* pdu, size_t len) {
  if (!agentx_dump_switch) return;
  uint8_t b[kAgentxHeader] = {};
  std::memcpy(b, pdu, len < kAgentxHeader ? len : kAgentxHeader);
  trace_message("dump_agentx()\n");
  trace_message(
      "AgentX: version = %d type = %d flags = %d payload_length = %d\nsessionID=%8x transactionID = %8x packetID = "
      "%8x\n",
      b[0], b[1], b[2], int(Le32(b + 16)), Le32(b + 4), Le32(b + 8), Le32(b + 12));
}

void init_proxy_debug_switches() {
  set_trace_switch(wqs_root_flag_exists("/tmp/rvld.text"));
  chif_dump_switch = wqs_root_flag_exists("/tmp/chif.text");
  agentx_dump_switch = wqs_root_flag_exists("/tmp/agentx.text");
}

void open_proxy_channel() {
  if (proxy_channel_fd != -1) return;
  int h = Ops().open("rvld");
  proxy_channel_fd = h < 0 ? -1 : h;
}

int go_bye(int fd, bool reverse) {
  uint8_t req[16];
  size_t reqLen = reverse ? 16 : 12;
  if (reverse)
    init_proxy_header16(req, 0, SNMP_HELLO_BYE, 0);
  else
    init_proxy_header12(req, 0, SNMP_HELLO_BYE, 4);
  trace_message("go_bye(): bmc_fc [%d] Writing SNMP_HELLO_BYE svc=%d pktlen=%d\n", fd, kProxyService, int(reqLen));
  errno = 0;
  int n = Ops().write(fd, req, int(reqLen));
  trace_message("go_bye(): After kep write bytes=%d errno =%d\n", n, errno);
  qvsrv::clk::SleepMs(1);
  int result = 0;
  if (n < int(reqLen)) {
    syslog_message(LOG_ERR, "go_bye(): Failed: Writing SNMP_HELLO_BYE send=%d errno =%d\n", n, errno);
    result = n < 0 ? -1 : n;
  } else {
    // About a second for the answer: a controller that has reset says nothing.
    struct pollfd pf = {fd, POLLIN, 0};
    int r = Ops().poll(&pf, 1, 1000);
    if (r < 0 && errno != EINTR) {
      syslog_message(LOG_ERR, "go_bye(): poll() errno=%d\n", errno);
      result = -1;
    } else if (r > 0 && (pf.revents & POLLIN)) {
      size_t want = reverse ? 4084 : 12;
      std::vector<uint8_t> rsp(4096, 0);
      int got = Ops().read(fd, rsp.data(), int(want));
      if (got <= 0) {
        syslog_message(LOG_ERR, "go_bye(): read() bytes=%d  errno=%d\n", got, errno);
        result = -1;
      } else if (size_t(got) < (reverse ? 16 : 12)) {
        // A reverse Bye is answered with a 16-byte packet; shorter is an error.
        syslog_message(LOG_ERR, "go_bye(): read() bytes=%d < len=%d  errno=%d\n", got, int(want), errno);
        result = -1;
      } else if (Le32(rsp.data() + 8) != 0) {
        syslog_message(LOG_ERR, "go_bye(): read() returned rsp_pkt->err=%d  errno=%d\n", int(Le32(rsp.data() + 8)),
                       errno);
        result = -1;
      }
    }
  }
  Ops().close(fd);
  return result;
}

}  // namespace proxy
