// One request-response exchange on an open host channel, against a bare
// SOCK_SEQPACKET round trip to the same echo device in the same run: each
// on its own, then the two timed in alternating slices for the ratio
// (channel time over bare time).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchratio.h"
#include "channel/chif.h"
#include "security/chifsecurity.h"
#include "hostbed.h"
#include "platform/devio.h"
#include "seqdev.h"

namespace {

// Both ends go through root(kDevice) with this one path: the echo node is added there and the bare
// socket connects there.
constexpr const char* kDevice = "/vmfs/devices/char/vmkdriver/qvkep-d0ccb0";

// Sends every packet straight back.
class EchoNode : public testbed::SeqDevNode {
 public:
  // The unchanged copy carries the request's own Sequence and PktLen, so PacketExchange accepts it
  // as the matching and complete reply.
  void OnPacket(testbed::SeqDevHub& hub, testbed::SeqConn& c, const std::vector<uint8_t>& p) override {
    hub.Send(c, p.data(), p.size());
  }
};

// root is declared before hub because members are destroyed in reverse order, so the hub goes away
// while the root it was given a path from still exists.
struct Bed {
  testbed::HostRoot root;
  testbed::SeqDevHub hub;
  Bed() {
    hub.Add(root(kDevice), std::make_shared<EchoNode>());
    hub.Start();
  }
  ~Bed() { hub.Stop(); }
};

// The static is built on the first call and lives until exit, so both benchmarks and Interleaved
// talk to the same echo device.
Bed& TheBed() {
  static Bed bed;
  return bed;
}

struct Packet {
  CHIFHDR h;
  uint8_t body[8];
};

void BM_ChifExchange(benchmark::State& state) {
  TheBed();
  ChifInitialize("bench");
  ChifDisableSecurity();  // the echo device speaks no channel security
  HCHANNEL ch = nullptr;
  if (ChifCreate(&ch) != CHIFERR_Success) {
    state.SkipWithError("no channel");
    ChifTerminate();
    return;
  }
  Packet req{}, resp{};
  req.h.PktLen = sizeof req;
  req.h.Command = 0x0124;
  uint16_t seq = 0;
  // ChifCreate opens no driver channel, so without this call the first timed pass would include
  // the opening, with its 100 ms sleep and queue drain. After SkipWithError the loop below runs no
  // pass, and the cleanup is still reached.
  if (int rc = ChifPacketExchange(ch, &req.h, &resp.h, sizeof resp); rc != CHIFERR_Success) {  // opens the channel
    state.SkipWithError(("first exchange failed: " + std::to_string(rc)).c_str());
  }
  for (auto _ : state) {
    // PacketExchange only compares for equality, so the wrap of the 16-bit counter from 65535 to 0
    // does no harm.
    req.h.Sequence = ++seq;
    int rc = ChifPacketExchange(ch, &req.h, &resp.h, sizeof resp);
    if (rc != CHIFERR_Success) {
      state.SkipWithError(("exchange failed: " + std::to_string(rc)).c_str());
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  ChifClose(ch);
  ChifTerminate();
}
BENCHMARK(BM_ChifExchange)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_BareSeqpacketRoundTrip(benchmark::State& state) {
  Bed& bed = TheBed();
  std::string path = bed.root(kDevice);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  // Copying at most one byte less than the field keeps the last byte of the zeroed array as the
  // terminator.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  qvsrv::dev::DevOpenReply reply{};
  // The device speaks first, with a DevOpenReply. It has to be read here, or the first recv in the
  // loop would take it for an echo.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::recv(fd, &reply, sizeof reply, 0) < 8 || reply.error != 0) {
    state.SkipWithError("no device");
    if (fd >= 0) ::close(fd);
    return;
  }
  Packet req{}, resp{};
  req.h.PktLen = sizeof req;
  req.h.Command = 0x0124;
  for (auto _ : state) {
    ++req.h.Sequence;
    if (::send(fd, &req, sizeof req, 0) != ssize_t(sizeof req) || ::recv(fd, &resp, sizeof resp, 0) <= 0) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  ::close(fd);
}
BENCHMARK(BM_BareSeqpacketRoundTrip)->Repetitions(9)->ReportAggregatesOnly(true);

// The bare device socket, opened as a channel client sees it.
int OpenBare() {
  std::string path = TheBed().root(kDevice);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  qvsrv::dev::DevOpenReply reply{};
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::recv(fd, &reply, sizeof reply, 0) >= 8 && reply.error == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Channel exchanges and bare round trips in alternating slices.
int Interleaved() {
  ChifInitialize("bench");
  ChifDisableSecurity();
  HCHANNEL ch = nullptr;
  int fd = OpenBare();
  Packet req{}, resp{}, bareReq{}, bareResp{};
  // Both sides send the same size and command, so the ratio shows the cost of the channel code and
  // not of a different payload.
  req.h.PktLen = bareReq.h.PktLen = sizeof req;
  req.h.Command = bareReq.h.Command = 0x0124;
  // The first exchange opens the channel before the clock starts. The order matters too: without a
  // bare socket no channel is created.
  bool ok = fd >= 0 && ChifCreate(&ch) == CHIFERR_Success &&
            ChifPacketExchange(ch, &req.h, &resp.h, sizeof resp) == CHIFERR_Success;
  auto channel = [&] {
    ++req.h.Sequence;
    // ok is sticky: after one failure neither lambda does further I/O, and the measured ratio is
    // never printed.
    ok = ok && ChifPacketExchange(ch, &req.h, &resp.h, sizeof resp) == CHIFERR_Success;
  };
  auto bare = [&] {
    ++bareReq.h.Sequence;
    ok = ok && ::send(fd, &bareReq, sizeof bareReq, 0) == ssize_t(sizeof bareReq) &&
         ::recv(fd, &bareResp, sizeof bareResp, 0) > 0;
  };
  double ratio = ok ? testbed::InterleavedTimeRatio(channel, bare, 31, 20) : 0;
  if (ch) ChifClose(ch);
  ChifTerminate();
  if (fd >= 0) ::close(fd);
  if (!ok) return std::fprintf(stderr, "chif_bench: the interleaved exchanges failed\n"), 1;
  std::printf("channel exchange / bare round trip, median of 31 alternating slices of 20 ms each\n");
  testbed::PrintRatio("channel_vs_bare_roundtrip", ratio);
  return 0;
}

}  // namespace

// The exit status is that of Interleaved, which is 1 when one of its own exchanges failed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return Interleaved();
}
