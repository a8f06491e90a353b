/*
 * Backs the health-log tests with services that answer from preset members, a bed that runs an
 * emulated controller around each test, and helpers that pick fields out of recorded requests.
 */
#include "zultest_helpers.h"

#include "bblib.h"
#include "channel/chif.h"
#include "platform/clock.h"
#include "zulrecords.h"
#include "zulreg.h"

bool FakeServices::FindSoftware(const std::string& name, ZulSoftware* out) {
  for (const auto& s : software)
    if (s.name == name) {
      *out = s;
      return true;
    }
  return false;
}

bool FakeServices::Logged(const std::string& text) const {
  for (const auto& m : messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

ZulBed::ZulBed(int generation, testbed::EmuHealthConfig hc) {
  // Fast waits, yet exchange time limits (180 s) that a loaded machine meets.
  qvsrv::clk::SetScaleForTesting(50);
  testbed::EmuKepConfig cfg;
  cfg.generation = generation;
  cfg.security = 0;
  kep = std::make_unique<testbed::EmuKep>(root.Path(), cfg);
  health = testbed::InstallEmuHealth(*kep, root.Path(), hc);
  kep->Start();
  // This state outlives a single bed, so what an earlier test left is cleared before
  // ChifInitialize opens the way to the new emulator.
  ResetBlackboxLibraryForTesting();
  ResetRegistrationForTesting();
  free_volume_list();
  ZulUsage() = ZulUsageState{};
  SetZulServices(&services);
  ChifInitialize(nullptr);
}

ZulBed::~ZulBed() {
  // The emulator stops last, after the library, registration and channel have let go of it.
  ResetBlackboxLibraryForTesting();
  ResetRegistrationForTesting();
  ChifTerminate();
  SetZulServices(nullptr);
  kep->Stop();
}

uint32_t U32(const Bytes& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

std::vector<Bytes> OfFunction(const std::vector<Bytes>& rq, uint32_t function) {
  std::vector<Bytes> out;
  for (const auto& r : rq)
    if (U32(r, 8) == 2 && U32(r, 12) == function) out.push_back(r);
  return out;
}

Bytes LogData(const Bytes& rq) {
  uint32_t n = U32(rq, 20);
  // The data starts at byte 32; the request must hold at least 32 + n bytes.
  return Bytes(rq.begin() + 32, rq.begin() + 32 + long(n));
}
