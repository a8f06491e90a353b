#pragma once
#include <string>
#include <vector>

#include "hostdeps.h"

namespace xrthost_test {
struct FakeHost {
  DistroInfo distro{};
  MemInfo mem{};
  unsigned long uptimeTicks = 0;
  std::vector<SwInstalledEntry> software;
  int heartbeatSeconds = 0;
  std::vector<std::string> infoLines;
};
FakeHost& Fake();
}  // namespace xrthost_test
