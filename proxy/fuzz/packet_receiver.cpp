// The controller packet receiver over one packet as the channel delivers it,
// with the trace and the packet dumps on (their text goes nowhere). Shutdown
// orders are turned into aborts here: no timer is ever started.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bmcrecv.h"
#include "platform/clock.h"
#include "wqslog.h"
#include "proxypkt.h"

namespace {
int Open(const char*) { return -1; }
int Read(int h, void* b, int n) { return int(::read(h, b, size_t(n))); }
int Write(int h, const void* p, int n) { return int(::send(h, p, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT)); }
void Close(int) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    ::SetLogSinkForTesting([](int, const char*) {});
    proxy::SetChannelOps({Open, Read, Write, Close, qvsrv::clk::Poll});
    ::set_trace_switch(true);
    proxy::agentx_dump_switch = true;
    return true;
  }();
  (void)init;
  if (size == 0 || size > 8192) return 0;
  std::vector<uint8_t> pkt(data, data + size);
  bool shutdown = size >= 9 && pkt[4] == 0x95 && pkt[5] == 0x01;
  if (shutdown) pkt[8] = uint8_t((pkt[8] & ~1u) | 2u);
  // The shutdown acknowledgement's dump also goes to standard error.
  proxy::chif_dump_switch = !shutdown;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return 0;
  int bufsize = 65536;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  if (send(sv[1], pkt.data(), pkt.size(), MSG_NOSIGNAL) == long(pkt.size())) {
    proxy::bmc_recv(sv[0], [](const uint8_t* p, size_t n) {
      volatile uint8_t sum = 0;
      for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + p[i]);
      return n > proxy::kMaxAgentx ? (__builtin_trap(), 0) : 1;
    });
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
