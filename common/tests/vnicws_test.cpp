// The WebSocket road of the controller channel against the emulated
// controller's "/wss/wqs" endpoint over TLS on loopback.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emukep.h"
#include "emuredfish.h"
#include "emuws.h"
#include "hostbed.h"
#include "kepchannel.h"
#include "kepstatus.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "vnic_endpoint.h"

namespace {

class Vnic : public ::testing::Test {
 protected:
  void SetUp() override {
    vnic = std::make_unique<VnicEndpoint>(root.Path());
    ws = &vnic->ws;
  }
  void TearDown() override {
    set_channel_running_flag(nullptr);
    qvsrv::clk::SetScaleForTesting(1);
    vnic.reset();
  }
  int Status(int h, uint8_t (&reply)[100]) {
    uint8_t req[8] = {};
    int32_t got = 0;
    return getResponse(h, 2, req, sizeof req, reply, sizeof reply, &got) == 0 ? got : -1;
  }
  testbed::HostRoot root;
  LogCapture log;
  std::unique_ptr<VnicEndpoint> vnic;
  testbed::EmuWs* ws = nullptr;
};

TEST_F(Vnic, ExchangesOverTheEndpointWithTheHandshakeItExpects) {
  int h = openMP(nullptr);
  ASSERT_GE(h, 0);
  uint8_t reply[100] = {};
  EXPECT_EQ(Status(h, reply), 100);
  EXPECT_EQ(reply[71], 7);
  EXPECT_EQ(Status(h, reply), 100);  // a second request on the same channel
  closeMP(h);
  EXPECT_EQ(vnic_slots_in_use(), 0);
  auto hs = ws->Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].path, "/wss/wqs");
  EXPECT_EQ(hs[0].protocol, "protocol-vnic");
  EXPECT_NE(hs[0].origin.find("origin"), std::string::npos);  // the library writes it as a URL
  EXPECT_FALSE(hs[0].hasToken);

  set_vnic_auth_token("session-token-1");
  char v4[16] = "";
  EXPECT_EQ(get_Kep_IPv4(v4), 0);
  EXPECT_STREQ(v4, "192.168.20.40");
  EXPECT_EQ(ws->Handshakes().back().token, "session-token-1");
  for (auto& l : log.Texts()) EXPECT_EQ(l.find("session-token-1"), std::string::npos);
}

// A read takes the reply and whatever else is ready, and returns without
// waiting for more: no exchange ends a service step at its timer.
TEST_F(Vnic, ExchangesWaitOnlyForTheirReplies) {
  for (bool fragmented : {false, true}) {
    ws->Update([&](testbed::EmuWsConfig& c) { c.fragmented = fragmented; });
    int h = openMP(nullptr);
    ASSERT_GE(h, 0);
    int before = vnic_step_timeouts();
    uint8_t reply[100] = {};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Status(h, reply), 100) << i;
    EXPECT_EQ(vnic_step_timeouts() - before, 0) << (fragmented ? "fragmented" : "whole") << " replies";
    closeMP(h);
  }
}

// Packets the controller sends first, more than the sockets hold at once
// while nothing reads them, and in both fragment forms: every one comes,
// whole and in order.
TEST_F(Vnic, ABurstOfControllerPacketsArrivesWholeAndInOrder) {
  for (bool fragmented : {false, true}) {
    ws->Update([&](testbed::EmuWsConfig& c) { c.fragmented = fragmented; });
    int h = openMP(nullptr);
    ASSERT_GE(h, 0);
    int device = testbed::kEmuWsDeviceBase + (fragmented ? 1 : 0);
    constexpr int kPackets = 1500, kSize = 4000;  // 6 MB
    auto packet = [](int i) {
      std::vector<uint8_t> p(kSize, uint8_t(i * 7));
      std::memcpy(p.data(), &i, sizeof i);
      return p;
    };
    for (int i = 0; i < kPackets; ++i) ASSERT_TRUE(vnic->kep.Push(device, packet(i))) << i;
    std::vector<uint8_t> got(kSize + 100);
    for (int i = 0; i < kPackets; ++i) {
      ASSERT_EQ(readMP(h, got.data(), int(got.size())), kSize) << i;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + kSize, packet(i).begin())) << i;
    }
    closeMP(h);
  }
}

// Input the endpoint serves for a device (as the controller's proxy service
// has it read the AgentX master) is taken on the endpoint's serving thread,
// and the packets it brings arrive whole and in order; the watch ends with
// that input, and ending it once more changes nothing.
TEST_F(Vnic, InputServedOnTheEndpointsThreadReachesTheDeviceInOrder) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::mutex mu;
  std::set<std::thread::id> readers;
  std::thread::id serving;
  int calls = 0;
  bool ended = false;
  int served = 0;
  std::function<void()> stop;
  auto packet = [](uint8_t b) {
    std::vector<uint8_t> p(16, b);
    p[0] = 16, p[1] = 0;
    return p;
  };
  vnic->kep.SetHandler(0x55, 1, [&](const testbed::EmuKepRequest& r, std::vector<uint8_t>& a) {
    a = r.packet;
    if (served++) return true;
    serving = std::this_thread::get_id();
    stop = vnic->kep.ServeInput(r.device, sv[0], [&, device = r.device] {
      std::lock_guard<std::mutex> g(mu);
      ++calls;
      readers.insert(std::this_thread::get_id());
      uint8_t b[64];
      ssize_t n = ::read(sv[0], b, sizeof b);
      ended = n <= 0;
      for (ssize_t i = 0; i < n; ++i) vnic->kep.Push(device, packet(b[i]));
      return n > 0;
    });
    return true;
  });
  int h = openMP(nullptr);
  ASSERT_GE(h, 0);
  std::vector<uint8_t> req = {16, 0, 1, 0, 1, 0, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(writeMP(h, req.data(), int(req.size())), 16);
  uint8_t got[64] = {};
  ASSERT_EQ(readMP(h, got, sizeof got), 16);
  ASSERT_TRUE(stop);
  constexpr int kBytes = 200;
  for (int i = 0; i < kBytes; i += 40) {
    uint8_t b[40];
    for (int j = 0; j < 40; ++j) b[j] = uint8_t(i + j);
    ASSERT_EQ(::write(sv[1], b, sizeof b), 40);
  }
  for (int i = 0; i < kBytes; ++i) {
    ASSERT_EQ(readMP(h, got, sizeof got), 16) << i;
    ASSERT_TRUE(std::equal(got, got + 16, packet(uint8_t(i)).begin())) << i;
  }
  ::close(sv[1]);
  // The end of the input ends the watch: an exchange after it is served.
  ASSERT_EQ(writeMP(h, req.data(), int(req.size())), 16);
  ASSERT_EQ(readMP(h, got, sizeof got), 16);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(ended);
    EXPECT_EQ(readers, std::set<std::thread::id>{serving});
  }
  int before = calls;
  stop();
  stop = nullptr;
  ASSERT_EQ(writeMP(h, req.data(), int(req.size())), 16);
  ASSERT_EQ(readMP(h, got, sizeof got), 16);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(calls, before);
  closeMP(h);
  ::close(sv[0]);
  vnic->kep.SetHandler(0x55, 1, nullptr);
}

TEST_F(Vnic, FragmentedRepliesAreAssembled) {
  ws->Update([](testbed::EmuWsConfig& c) { c.fragmented = true; });
  char v6[128] = "";
  int on6 = 0, on4 = 0;
  EXPECT_EQ(get_Kep_IPv6(v6, &on6, &on4), 0);
  EXPECT_STREQ(v6, "2001:db8:20::40");
}

TEST_F(Vnic, WriteSizesAndSlots) {
  int h = openMP(nullptr);
  ASSERT_GE(h, 0);
  std::vector<uint8_t> big(4096, 0);
  big[0] = 0x00, big[1] = 0x10, big[2] = 0xAD, big[3] = 0xDE;
  EXPECT_EQ(writeMP(h, big.data(), 4096), 4096);
  big.push_back(0);
  EXPECT_EQ(writeMP(h, big.data(), 4097), -1);
  closeMP(h);

  int handles[kVnicSlots];
  for (int& x : handles) {
    x = openMP(nullptr);
    EXPECT_GE(x, 0);
  }
  EXPECT_EQ(openMP(nullptr), -1);
  EXPECT_TRUE(log.Has("Could not find a free lws handle\n"));
  for (int x : handles) closeMP(x);
  EXPECT_EQ(vnic_slots_in_use(), 0);
}

TEST_F(Vnic, ClosedOrSilentPeersFailWithinTheirTimeOuts) {
  volatile sig_atomic_t running = 1;
  set_channel_running_flag(&running);
  ws->Update([](testbed::EmuWsConfig& c) { c.closeAfterHandshake = true; });
  int h = openMP(nullptr);
  if (h >= 0) {
    uint8_t reply[100];
    EXPECT_EQ(Status(h, reply), -1);
    EXPECT_EQ(running, 0);
    closeMP(h);
  }
  ws->Update([](testbed::EmuWsConfig& c) {
    c.closeAfterHandshake = false;
    c.silent = true;
  });
  qvsrv::clk::SetScaleForTesting(100);
  h = openMP(nullptr);
  ASSERT_GE(h, 0);
  uint8_t reply[100];
  int64_t t0 = qvsrv::clk::MonoMs();
  EXPECT_EQ(Status(h, reply), -1);
  EXPECT_GE(qvsrv::clk::MonoMs() - t0, 5000);
  EXPECT_EQ(ws->Messages(), 1);
  closeMP(h);
}

// A cut connection fails the channel and clears the running flag; the next
// channel opens a fresh connection.
TEST_F(Vnic, ACutConnectionFailsAndTheNextOneIsServed) {
  volatile sig_atomic_t running = 1;
  set_channel_running_flag(&running);
  int h = openMP(nullptr);
  ASSERT_GE(h, 0);
  uint8_t reply[100] = {};
  ASSERT_EQ(Status(h, reply), 100);
  ASSERT_EQ(ws->Connections(), 1);
  ws->Cut();
  for (int i = 0; i < 500 && ws->Connections() != 0; ++i) qvsrv::clk::SleepMs(10);
  EXPECT_EQ(ws->Connections(), 0);
  EXPECT_EQ(Status(h, reply), -1);
  EXPECT_EQ(running, 0);
  closeMP(h);
  h = openMP(nullptr);
  ASSERT_GE(h, 0);
  EXPECT_EQ(Status(h, reply), 100);
  EXPECT_EQ(ws->Connections(), 1);
  closeMP(h);
}

TEST_F(Vnic, CertificateOfAnotherAuthorityIsRefused) {
  std::string dir = root.Path() + "/.emuhost";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=other -days 1"
                    " -keyout " + dir + "/other-key.pem -out " + dir + "/other-ca.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir + "/other-ca.pem");
  std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  root.WriteFile("/etc/kep-ca.pem", ca);
  root.WriteFile("/etc/bmc-ca.pem", ca);
  EXPECT_EQ(openMP(nullptr), -1);
  EXPECT_EQ(vnic_slots_in_use(), 0);
  EXPECT_EQ(ws->Messages(), 0);
}

}  // namespace
