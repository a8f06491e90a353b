// zulread --root ROOT | --store FILE: prints the records of the emulated
// controller's health log, decoded from the descriptors the writer uploaded.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "emuhealth.h"

int main(int argc, char** argv) {
  std::string store;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--root") store = std::string(argv[i + 1]) + "/.emuhost/healthlog";
    else if (a == "--store") store = argv[i + 1];
  }
  if (store.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: zulread --root ROOT | --store FILE\n");
    return 2;
  }
  struct stat st;
  if (::stat(store.c_str(), &st) != 0) {
    std::fprintf(stderr, "zulread: no health log at %s\n", store.c_str());
    return 1;
  }
  std::fputs(testbed::ReadHealthLog(store).c_str(), stdout);
  return 0;
}
