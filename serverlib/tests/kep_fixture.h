// Shared set-up of the channel tests: the emulated controller on a host root
// of its own, and the host channel library started against it.
#pragma once
#include <memory>

#include <gtest/gtest.h>

#include "channel/chif.h"
#include "security/chifsecurity.h"
#include "emukep.h"
#include "hostbed.h"

namespace kepfix {

class KepTest : public ::testing::Test {
 protected:
  void StartKep(const testbed::EmuKepConfig& cfg) {
    emu = std::make_unique<testbed::EmuKep>(root.Path(), cfg);
    emu->Start();
    ChifInitialize("test");
    ChifDisableSecurity();  // a controller that does not require channel security
    initialized = true;
  }
  void TearDown() override {
    if (initialized) ChifTerminate();
    emu.reset();
  }
  testbed::HostRoot root;
  std::unique_ptr<testbed::EmuKep> emu;
  bool initialized = false;
};

}  // namespace kepfix
