// Service-13 packets between a proxy daemon and the controller's SNMP agent,
// the process-wide channel state, the debug switches and the packet dumps.
//
// Every packet starts with ProxyChifHeader (little-endian):
//   0 u16 pktsize  2 u16 seqno  4 u16 cmdno  6 u16 svc (13)
//   8 u32 errcode  12 u32 agentx_resp_len, AgentX bytes from 16
// Hello-family requests carry u16 op at 8 and a value: u16 at 10 (12-byte
// form) or u32 at 12 after a u16 0 (16-byte form); a 16-byte hello-family
// response carries u32 errcode at 8, u16 idx at 12 and u16 more at 14.
#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/lebytes.h"

namespace proxy {

inline constexpr uint16_t kProxyService = 13;
inline constexpr size_t kProxyHeader = 16;
inline constexpr size_t kMaxPacket = 4096;
inline constexpr size_t kMaxAgentx = kMaxPacket - kProxyHeader;  // 4080
inline constexpr size_t kMinReceived = 17;

enum : uint16_t {
  SNMP_HELLO = 0x0093,
  SNMP_HELLO_RESPONSE = 0x8093,
  RVL_HELLO_CMD = 0x0193,
  RVL_HELLO_RESPONSE = 0x8193,
  AGENTX_DATA = 0x0094,
  AGENTX_DATA_RESPONSE = 0x8094,
  AGENTX_DATA_ALT = 0x8194,
  CHIF_IML_LOG = 0x0095,
  CHIF_IML_LOG_ACK = 0x8095,
  CHIF_SHUTDOWN = 0x0195,
  CHIF_SHUTDOWN_ACK = 0x8195,
};

enum : uint16_t {  // hello-family operations
  SNMP_HELLO_HELLO = 1,
  RVL_HELLO = 1,
  SNMP_HELLO_BYE = 2,
  RVL_HELLO_CONNECT = 3,
};

// AgentX PDU types (RFC 2741) the proxies look at.
enum : uint8_t { AGENTX_OPEN = 1, AGENTX_CLOSE = 2, AGENTX_NOTIFY = 12, AGENTX_RESPONSE = 18 };
inline constexpr size_t kAgentxHeader = 20;

struct ProxyChifHeader {
  uint16_t pktsize = 0, seqno = 0, cmdno = 0, svc = 0;
  uint32_t errcode = 0, agentx_resp_len = 0;
  // Reads the header from len bytes (missing bytes read as 0).
  static ProxyChifHeader From(const uint8_t* p, size_t len);
  void To(uint8_t* p) const;  // 16 bytes
};

using qvsrv::Le16;
using qvsrv::Le32;
using qvsrv::PutLe16;
using qvsrv::PutLe32;

// Process-wide state of a proxy process.
// (The trace switch is the daemon utilities' set_trace_switch.)
extern int proxy_channel_fd;     // -1 when no channel is open
extern uint16_t proxy_seqno;     // "next" = the value, then add one
extern bool chif_dump_switch;
extern bool agentx_dump_switch;
uint16_t next_proxy_seqno();

// The controller channel: the daemon utilities' openMP, readMP, writeMP and
// closeMP, polled through the device layer; tests may put another in place.
struct ChannelOps {
  int (*open)(const char* caller);
  int (*read)(int handle, void* buffer, int length);
  int (*write)(int handle, const void* packet, int length);
  void (*close)(int handle);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeoutMs);  // virtual milliseconds
};
const ChannelOps& channel_ops();
void SetChannelOps(const ChannelOps& ops);

// The request forms (Hello, Connect, Bye).
void init_proxy_header16(uint8_t packet[16], uint16_t seqno, uint16_t op, uint32_t value);
void init_proxy_header12(uint8_t packet[12], uint16_t seqno, uint16_t op, uint16_t value);
// An AgentX data packet: 16 + the PDU length rounded up to 16, command 0x8094
// for a Response-PDU, else 0x0094. Empty when the PDU is longer than 4080 bytes.
std::vector<uint8_t> make_agentx_packet(uint16_t seqno, const uint8_t* pdu, size_t len);

// Dumps (when their switch is on); never read past len bytes.
void dump_chif_packet(const uint8_t* packet, size_t len);
void dump_agentx(const uint8_t* pdu, size_t len);

// Reads the switch files (counted only when plain files owned by root).
void init_proxy_debug_switches();
void open_proxy_channel();
// Says Bye on the channel (reverse or forward form), waits about a second for
// the answer and closes the channel. 0 on success or silence, -1 on an error,
// else the bytes written of a request that did not go whole.
int go_bye(int fd, bool reverse);

}  // namespace proxy
