// One request-response exchange on an open host channel, against a bare
// SOCK_SEQPACKET round trip to the same echo device in the same run.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchratio.h"
#include "chif.h"
#include "chifsecurity.h"
#include "hostbed.h"
#include "devio.h"
#include "seqdev.h"

namespace {

constexpr const char* kDevice = "/vmfs/devices/char/vmkdriver/qvkep-d0ccb0";

// Sends every packet straight back.
class EchoNode : public testbed::SeqDevNode {
 public:
  void OnPacket(testbed::SeqDevHub& hub, testbed::SeqConn& c, const std::vector<uint8_t>& p) override {
    hub.Send(c, p.data(), p.size());
  }
};

struct Bed {
  testbed::HostRoot root;
  testbed::SeqDevHub hub;
  Bed() {
    hub.Add(root(kDevice), std::make_shared<EchoNode>());
    hub.Start();
  }
  ~Bed() { hub.Stop(); }
};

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
  if (int rc = ChifPacketExchange(ch, &req.h, &resp.h, sizeof resp); rc != CHIFERR_Success) {  // opens the channel
    state.SkipWithError(("first exchange failed: " + std::to_string(rc)).c_str());
  }
  for (auto _ : state) {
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
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  qvsrv::dev::DevOpenReply reply{};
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

}  // namespace

int main(int argc, char** argv) {
  return testbed::RunBenchmarksWithRatio(argc, argv, "BM_ChifExchange", "BM_BareSeqpacketRoundTrip",
                                         "channel exchange / bare round trip, median real time of 9 runs");
}
