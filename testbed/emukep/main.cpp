// emukep --root ROOT [--config FILE]: serves the emulated controller under
// ROOT until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "emukep.h"

int main(int argc, char** argv) {
  std::string root, config;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--root" || a == "--config") && i + 1 < argc) {
      (a == "--root" ? root : config) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: emukep --root ROOT [--config FILE]\n");
      return 2;
    }
  }
  if (root.empty() || root[0] != '/') {
    std::fprintf(stderr, "emukep: --root must name an absolute directory\n");
    return 2;
  }
  testbed::EmuKepConfig cfg;
  std::string error;
  if (!config.empty() && !testbed::LoadEmuKepConfig(config, &cfg, &error)) {
    std::fprintf(stderr, "emukep: %s\n", error.c_str());
    return 2;
  }
  // Block the stop signals before the serving thread starts, then wait for one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    testbed::EmuKep kep(root, cfg);
    kep.Start();
    std::fprintf(stderr, "emukep: Kep %d version %d.%02d, %d channel devices under %s\n", cfg.generation,
                 cfg.fwMajor, cfg.fwMinor, cfg.channels, root.c_str());
    int sig = 0;
    sigwait(&set, &sig);
    kep.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "emukep: %s\n", e.what());
    return 1;
  }
  return 0;
}
