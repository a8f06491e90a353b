// emudisk: serves the description's disk nodes under a host root until it is
// stopped (SIGTERM or SIGINT).  Usage: emudisk --root ROOT [--desc FILE]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "emudisk.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string root, desc = testbed::DefaultHostDescPath();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--root") && i + 1 < argc) root = argv[++i];
    else if (!std::strcmp(argv[i], "--desc") && i + 1 < argc) desc = argv[++i];
    else return std::fprintf(stderr, "usage: emudisk --root ROOT [--desc FILE]\n"), 2;
  }
  if (root.empty() || root == "/" || root[0] != '/') return std::fprintf(stderr, "emudisk: refusing root '%s'\n", root.c_str()), 2;
  testbed::HostDesc d;
  std::string err;
  if (!d.Load(desc, &err)) return std::fprintf(stderr, "emudisk: %s\n", err.c_str()), 1;
  std::signal(SIGTERM, Stop);
  std::signal(SIGINT, Stop);
  try {
    testbed::EmuDisks disks(d, root);
    while (!g_stop) pause();
  } catch (const std::exception& e) {
    return std::fprintf(stderr, "emudisk: %s\n", e.what()), 1;
  }
  return 0;
}
