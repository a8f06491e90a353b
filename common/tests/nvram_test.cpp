// NVRAM variables over the emulated controller's IPMI device, and the
// reverse proxy's flag files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kep_fixture.h"
#include "nvram.h"

namespace {

using testbed::EmuIpmiFault;
using testbed::IpmiFault;

EmuIpmiFault IpmiF(IpmiFault kind, int count = 1, int value = 0) {
  EmuIpmiFault f;
  f.kind = kind;
  f.count = count;
  f.value = value;
  return f;
}

class Nvram : public KepTest {};

TEST_F(Nvram, MissingIntervalIsCreatedAsZeroOnce) {
  Start();
  emu->EraseNvram("JTHVM8");
  EXPECT_EQ(getIntervalEV(8), 0u);
  EXPECT_EQ(emu->Nvram().at("JTHVM8"), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(log.Has("utils: getIntervalEV(): GetEV Success! EV Not Found. Creating EV, disabled.\n"));
  log.Clear();
  emu->ClearRequests();
  EXPECT_EQ(getIntervalEV(8), 0u);
  EXPECT_FALSE(log.Has("Creating EV"));
  // One get and nothing set: besides the device-id probes only NVRAM gets.
  int sets = 0;
  for (auto& r : emu->IpmiRequests())
    if (r.netFn == 0x36 && !r.data.empty() && r.data[0] == 5) ++sets;
  EXPECT_EQ(sets, 0);
}

TEST_F(Nvram, TypedValuesRoundTrip) {
  Start();
  EXPECT_EQ(setIntervalEV(8, 300), 0);
  EXPECT_EQ(emu->Nvram().at("JTHVM8"), (std::vector<uint8_t>{0x2C, 0x01, 0, 0}));
  EXPECT_EQ(getIntervalEV(8), 300u);
  EXPECT_EQ(setIntervalEV(10, 0x01020304), 0);
  EXPECT_EQ(getIntervalEV(10), 0x01020304u);
  EXPECT_EQ(emu->Nvram().count("JTHVMA"), 1u);
  EXPECT_EQ(getIntervalEV(11), 0u);
  EXPECT_EQ(setIntervalEV(7, 1), 1);

  emu->EraseNvram("JTHVM6");
  EXPECT_EQ(getRevModeConfig(), 0);
  EXPECT_EQ(emu->Nvram().at("JTHVM6"), (std::vector<uint8_t>{0}));
  EXPECT_EQ(setRevModeConfig(1), 0);
  EXPECT_EQ(getRevModeConfig(), 1);

  // The request bytes as the controller gets them.
  auto reqs = emu->IpmiRequests();
  std::vector<uint8_t> get6{4, 1, 0, 'J', 'T', 'H', 'V', 'M', '6', 0};
  bool seen = false;
  for (auto& r : reqs) seen |= r.netFn == 0x36 && r.cmd == 0x02 && r.data == get6;
  EXPECT_TRUE(seen);
}

TEST_F(Nvram, OversizedValueIsIgnoredWithAWarning) {
  Start();
  emu->SetNvram("JTHVM8", {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(getIntervalEV(8), 0u);
  EXPECT_TRUE(log.Has("utils: OsGetEV():  WARNING: JTHVM8 8 bytes, buffer is 4 bytes\n"));
  EXPECT_EQ(emu->Nvram().at("JTHVM8").size(), 8u);  // left as it was
}

TEST_F(Nvram, FailuresGiveZeroAfterThreeTries) {
  // A slower clock than the fixture's: the exchanges' real time on a loaded
  // machine stays small against the virtual waits told apart below.
  qvsrv::clk::SetScaleForTesting(10);
  Start();
  emu->SetNvram("JTHVM9", {9, 0, 0, 0});
  emu->AddIpmiFault(IpmiF(IpmiFault::Completion, -1, 0xC3));
  int64_t t0 = qvsrv::clk::MonoMs();
  EXPECT_EQ(getIntervalEV(9), 0u);
  int64_t took = qvsrv::clk::MonoMs() - t0;
  EXPECT_GE(took, 3000);    // a second's pause after each failed try
  EXPECT_LT(took, 13000);   // and not one 10 s wait of an unanswered request
  EXPECT_EQ(log.Count("utils: getIntervalEV(): retries [0]\n"), 1);
  EXPECT_EQ(setIntervalEV(9, 5), 1);
  emu->ClearFaults();

  // A reply too short to hold the status byte counts as a failed try.
  emu->SetNvram("JTHVM9", {9, 0, 0, 0});
  emu->AddIpmiFault(IpmiF(IpmiFault::DataLength, 1, 1));
  EXPECT_EQ(getIntervalEV(9), 9u);
  EXPECT_EQ(log.Count("utils: getIntervalEV(): retries [2]\n"), 1);
}

TEST_F(Nvram, NoChannelMeansNoRequest) {
  auto cfg = Gen6();
  cfg.heldDevices = {0, 1, 2, 3, 4};
  Start(cfg);
  EXPECT_EQ(getIntervalEV(8), 0u);
  EXPECT_EQ(setIntervalEV(8, 1), 1);
  EXPECT_EQ(getRevModeConfig(), 0);
  EXPECT_EQ(emu->Counters().ipmiRequests, 0);
  // On the newest controller no channel is opened for any typed call: a
  // missing variable is created, written and read with every device held.
  set_vnic_controller(true);
  emu->EraseNvram("JTHVM8");
  testing::internal::CaptureStdout();
  EXPECT_EQ(getIntervalEV(8), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(emu->Nvram().at("JTHVM8"), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(setIntervalEV(8, 7), 0);
  EXPECT_EQ(getIntervalEV(8), 7u);
  EXPECT_EQ(setRevModeConfig(1), 0);
  EXPECT_EQ(getRevModeConfig(), 1);
  EXPECT_EQ(emu->Counters().opens, 0);
  set_vnic_controller(false);
}

TEST_F(Nvram, NoKcsDevice) {
  auto cfg = Gen6();
  cfg.ipmi = false;
  Start(cfg);
  root.WriteFile("/tmp/wqsAll.text", "");
  uint8_t v[4];
  uint8_t status = 0x55;
  uint64_t len = 9;
  EXPECT_EQ(OsGetEV(-1, "JTHVM8", v, 4, &status, &len), 1);
  EXPECT_EQ(status, 0x55);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(log.Has("KCS transport is not available!\n"));
}

TEST(FlagFiles, FollowRootOwnedPlainFilesOnly) {
  testbed::HostRoot root;
  EXPECT_FALSE(is_rvlrev_running());
  set_rvlrev_running();
  EXPECT_TRUE(is_rvlrev_running());
  clear_rvlrev_running();
  EXPECT_FALSE(is_rvlrev_running());
  request_rvlrev_stop();
  EXPECT_TRUE(is_rvlrev_wqs_stop_requested());
  EXPECT_TRUE(is_rvlrev_bmc_stop_requested());
  clear_rvlrev_wqs_stop();
  EXPECT_FALSE(is_rvlrev_wqs_stop_requested());
  EXPECT_TRUE(is_rvlrev_bmc_stop_requested());
  clear_rvlrev_bmc_stop();

  // A link or a file of another user is no flag, and creating the flag does
  // not write through a link.
  root.WriteFile("/etc/target", "x");
  ASSERT_EQ(::symlink(root("/etc/target").c_str(), root(kRvlRevRunningFile).c_str()), 0);
  EXPECT_FALSE(is_rvlrev_running());
  set_rvlrev_running();
  EXPECT_EQ(root.ReadFile("/etc/target"), "x");
  clear_rvlrev_running();
  root.WriteFile(kRvlRevRunningFile, "");
  ASSERT_EQ(::chown(root(kRvlRevRunningFile).c_str(), 1000, 1000), 0);
  EXPECT_FALSE(is_rvlrev_running());
}

}  // namespace
