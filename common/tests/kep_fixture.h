// A host root with the emulated controller (generation 6 by default) and the
// clock at 100 virtual ms per real ms, for the channel, status and NVRAM tests.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "emukep.h"
#include "hostbed.h"
#include "kepchannel.h"
#include "log_capture.h"
#include "platform/clock.h"

class KepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvsrv::clk::SetScaleForTesting(100);
    set_vnic_controller(false);
    root.WriteFile("/tmp/wqsdebug.text", "");
    root.WriteFile("/tmp/utils.text", "");
    init_debug_switch();
  }
  void TearDown() override {
    emu.reset();
    qvsrv::clk::SetScaleForTesting(1);
    ResetDebugSwitchForTesting();
  }
  void Start(testbed::EmuKepConfig cfg = Gen6()) {
    emu = std::make_unique<testbed::EmuKep>(root.Path(), cfg);
    emu->Start();
  }
  static testbed::EmuKepConfig Gen6() {
    testbed::EmuKepConfig c;
    c.generation = 6;
    c.security = 0;
    return c;
  }
  static testbed::EmuKepFault Fault(testbed::KepFault kind, int count = 1, int value = 0) {
    testbed::EmuKepFault f;
    f.kind = kind;
    f.count = count;
    f.value = value;
    return f;
  }
  testbed::HostRoot root;
  LogCapture log;
  std::unique_ptr<testbed::EmuKep> emu;
};
