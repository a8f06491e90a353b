// IPMI over KCS against the emulated controller's /dev/ipmi0.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "emukep.h"
#include "hostbed.h"
#include "channel/ipmikcs.h"
#include "platform/clock.h"

namespace {

using testbed::EmuIpmiFault;
using testbed::EmuKep;
using testbed::EmuKepConfig;
using testbed::IpmiFault;

// Sends IPMI requests through the KCS channel to an emulated controller and checks the result, the
// reported length and completion code, and what the emulator saw. A test starts the emulator under
// its own host root, may add faults to it, and then calls the channel directly or through the
// device ID helper. The environment sets the clock scale to 250 before the tests run, so a wait of
// 10,000 ms on the scaled clock takes about 40 ms.
class ClockScale : public ::testing::Environment {
 public:
  void SetUp() override { qvsrv::clk::SetScaleForTesting(250); }
};
// The variable exists for its initializer, which registers the environment before the tests are
// run. The test framework owns the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ClockScale);

// The meaning of the value depends on the kind: a completion code, a data length, a message number
// or an errno.
EmuIpmiFault Fault(IpmiFault kind, int value = 0) {
  EmuIpmiFault f;
  f.kind = kind;
  f.value = value;
  return f;
}

class Ipmi : public ::testing::Test {
 protected:
  // The emulator has to run before the channel is initialised, so that its device is there to be
  // found. Tests call this themselves because some need another configuration.
  void Start(EmuKepConfig cfg = {}) {
    emu = std::make_unique<EmuKep>(root.Path(), cfg);
    emu->Start();
    kcs.Init();
  }
  void TearDown() override { emu.reset(); }
  testbed::HostRoot root;
  std::unique_ptr<EmuKep> emu;
  IPMI::OverKCS kcs;
};

TEST_F(Ipmi, MissingDeviceIsNeverOpened) {
  EmuKepConfig cfg;
  cfg.ipmi = false;
  Start(cfg);
  EXPECT_FALSE(kcs.IsAvailable());
  uint8_t buf[16];
  uint8_t code = 0;
  // The start values differ from the expected ones, which shows that a failed call still sets the
  // length to 0 and the code to 0xFF.
  uint32_t len = 99;
  EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 0, buf, sizeof buf, &len, &code));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(code, 0xFF);
  EXPECT_FALSE(IPMI::GetDeviceID(&kcs, buf, &len, &code));
  EXPECT_FALSE(IPMI::GetDeviceID(nullptr, buf, &len, &code));
  EXPECT_EQ(emu->Counters().ipmiOpens, 0);
}

TEST_F(Ipmi, ArgumentErrorsDoNotOpenTheDevice) {
  Start();
  ASSERT_TRUE(kcs.IsAvailable());
  // The count is taken after initialisation, so only opens caused by the calls below would change
  // it.
  int opens = emu->Counters().ipmiOpens;
  uint8_t req[4] = {1, 2, 3, 4}, buf[16];
  // The four calls break one rule each: data without a length, a length without data, no capacity,
  // and no buffer.
  EXPECT_FALSE(kcs.Execute(0x06, 0x01, req, 0, buf, sizeof buf, nullptr, nullptr));
  EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 4, buf, sizeof buf, nullptr, nullptr));
  EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 0, buf, 0, nullptr, nullptr));
  EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 0, nullptr, 16, nullptr, nullptr));
  EXPECT_EQ(emu->Counters().ipmiOpens, opens);
  kcs.Term();
  EXPECT_FALSE(kcs.IsAvailable());
}

TEST_F(Ipmi, GetDeviceIdLengths) {
  Start();
  uint8_t id[15] = {};
  uint32_t len = 0;
  uint8_t code = 0xFF;
  ASSERT_TRUE(IPMI::GetDeviceID(&kcs, id, &len, &code));
  EXPECT_EQ(len, 15u);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(id[0], 0x20);
  EXPECT_EQ(id[3], 0x78);
  auto seen = emu->IpmiRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].netFn, 0x06);
  EXPECT_EQ(seen[0].cmd, 0x01);
  EXPECT_EQ(seen[0].msgid, 42);
  EXPECT_TRUE(seen[0].data.empty());

  struct {
    size_t bytes;
    bool ok;
  } cases[] = {{11, true}, {12, true}, {10, false}, {0, false}};  // bytes 12-15 are optional
  for (auto c : cases) {
    emu->Update([&](EmuKepConfig& cfg) { cfg.deviceId.resize(c.bytes, 0); });
    EXPECT_EQ(IPMI::GetDeviceID(&kcs, id, nullptr, nullptr), c.ok) << c.bytes;
    EXPECT_EQ(IPMI::GetDeviceID(&kcs, id, &len, &code), c.ok) << c.bytes;
    // The length is reported even when the answer is refused as too short: 10 bytes give false
    // with a length of 10.
    EXPECT_EQ(len, c.bytes);
  }
}

TEST_F(Ipmi, CompletionCodeIsJudgedByTheCaller) {
  Start();
  uint8_t buf[15];
  uint8_t code = 0;
  uint32_t len = 0;
  emu->AddIpmiFault(Fault(IpmiFault::Completion, 0xC1));
  EXPECT_TRUE(kcs.Execute(0x06, 0x01, nullptr, 0, buf, sizeof buf, &len, &code));
  EXPECT_EQ(code, 0xC1);
  EXPECT_EQ(len, 0u);
  emu->AddIpmiFault(Fault(IpmiFault::Completion, 0xC1));
  // Without a place to store the completion code the caller could not see the error, so the call
  // itself fails. The device ID helper fails in either case but still hands the code out.
  EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 0, buf, sizeof buf, &len, nullptr));
  emu->AddIpmiFault(Fault(IpmiFault::Completion, 0xC1));
  EXPECT_FALSE(IPMI::GetDeviceID(&kcs, buf, &len, &code));
  EXPECT_EQ(code, 0xC1);
}

TEST_F(Ipmi, LongAnswerIsCutToTheCapacity) {
  Start();
  emu->AddIpmiFault(Fault(IpmiFault::DataLength, 20));
  uint8_t buf[32];
  std::memset(buf, 0xAA, sizeof buf);
  uint32_t len = 0;
  EXPECT_TRUE(kcs.Execute(0x06, 0x01, nullptr, 0, buf, 15, &len, nullptr));
  // The length is that of the whole answer, not of the copied part: 20 with a capacity of 15. A
  // caller must limit it to the capacity before reading the buffer.
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(buf[0], 0x20);
  EXPECT_EQ(buf[15], 0xAA);  // nothing beyond the capacity
  // Longer than the 512-byte receive buffer: the driver cuts it.
  emu->AddIpmiFault(Fault(IpmiFault::DataLength, 600));
  EXPECT_TRUE(kcs.Execute(0x06, 0x01, nullptr, 0, buf, 15, &len, nullptr));
  // One of the 512 bytes holds the completion code, which leaves 511 for data.
  EXPECT_EQ(len, 511u);
}

TEST_F(Ipmi, FailedExchanges) {
  Start();
  struct {
    IpmiFault kind;
    int value;
  } cases[] = {
      {IpmiFault::Silence, 0},        {IpmiFault::MsgId, 41},       {IpmiFault::RecvType, 2},
      {IpmiFault::SendError, EIO},    {IpmiFault::RecvError, EIO},  {IpmiFault::OpenError, ENODEV},
  };
  uint8_t buf[15];
  uint8_t code = 0;
  for (auto c : cases) {
    emu->AddIpmiFault(Fault(c.kind, c.value));
    int64_t t0 = qvsrv::clk::MonoMs();
    EXPECT_FALSE(kcs.Execute(0x06, 0x01, nullptr, 0, buf, sizeof buf, nullptr, &code)) << int(c.kind);
    if (c.kind == IpmiFault::Silence) {
      // Silence may be reported only after the full 10 seconds of scaled time.
      EXPECT_GE(qvsrv::clk::MonoMs() - t0, 10000);
    }
  }
  emu->ClearFaults();
  // A good exchange after the failures shows that none of them left the channel unusable.
  EXPECT_TRUE(IPMI::GetDeviceID(&kcs, buf, nullptr, nullptr));
}

TEST_F(Ipmi, NvramVariablesRoundTrip) {
  Start();
  // Builds the operation, the size with its low byte first, the name with its terminating null,
  // then the value. The set request below is 3 + 12 + 3 = 18 bytes long.
  auto request = [](uint8_t op, uint16_t size, const char* name, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> r = {op, uint8_t(size), uint8_t(size >> 8)};
    r.insert(r.end(), name, name + std::strlen(name) + 1);
    r.insert(r.end(), value.begin(), value.end());
    return r;
  };
  uint8_t buf[64];
  uint32_t len = 0;
  uint8_t code = 0xFF;
  auto get = request(4, 32, "ChifTestVar", {});
  ASSERT_TRUE(kcs.Execute(0x36, 0x02, get.data(), uint16_t(get.size()), buf, sizeof buf, &len, &code));
  EXPECT_EQ(code, 0);
  // The buffer starts uninitialised, so the length is checked before the status byte is read.
  ASSERT_GE(len, 2u);
  EXPECT_EQ(buf[1], 0x88);  // not found

  auto set = request(5, 3, "ChifTestVar", {7, 8, 9});
  ASSERT_TRUE(kcs.Execute(0x36, 0x02, set.data(), uint16_t(set.size()), buf, sizeof buf, &len, &code));
  EXPECT_EQ(buf[1], 0);
  ASSERT_TRUE(kcs.Execute(0x36, 0x02, get.data(), uint16_t(get.size()), buf, sizeof buf, &len, &code));
  // The answer holds the operation, a status, two size bytes and the three value bytes, 7 in all.
  // The size is the stored 3, not the 32 named in the request.
  ASSERT_EQ(len, 7u);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[2] | buf[3] << 8, 3);
  EXPECT_EQ(buf[4], 7);
  EXPECT_EQ(buf[6], 9);
  EXPECT_EQ(emu->Nvram()["ChifTestVar"], (std::vector<uint8_t>{7, 8, 9}));
}

}  // namespace
