// emuhost: lays the emulated host description onto a host root that
// emuhost/mkroot.sh laid out.  Usage: emuhost --root ROOT [--desc FILE]
#include <cstdio>
#include <cstring>
#include <string>

#include "hostdesc.h"

int main(int argc, char** argv) {
  std::string root, desc = testbed::DefaultHostDescPath();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--root") && i + 1 < argc) root = argv[++i];
    else if (!std::strcmp(argv[i], "--desc") && i + 1 < argc) desc = argv[++i];
    else {
      std::fprintf(stderr, "usage: emuhost --root ROOT [--desc FILE]\n");
      return 2;
    }
  }
  if (root.empty() || root == "/" || root[0] != '/') {
    std::fprintf(stderr, "emuhost: refusing root '%s'\n", root.c_str());
    return 2;
  }
  testbed::HostDesc d;
  std::string err;
  if (!d.Load(desc, &err) || !testbed::ApplyHostDesc(d, root, &err)) {
    std::fprintf(stderr, "emuhost: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
