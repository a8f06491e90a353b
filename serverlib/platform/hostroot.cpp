/*
 * Keeps one root string, computed on first use and then held, so later changes of the environment
 * setting are not seen; an empty root makes Emulated() false and HostPath() a plain copy.
 */
#include "platform/hostroot.h"

#include <cstdlib>

namespace qvsrv::host {
namespace {

std::string& RootStore() {
  static std::string root = [] {
    std::string r;
#ifdef WQSDV_EMULATED_HOST
    if (const char* env = std::getenv("WQSDV_HOST_ROOT")) r = env;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // The loop above keeps a lone "/", which is cleared here so that it counts as no root.
    if (r == "/") r.clear();
#endif
    return r;
  }();
  return root;
}

}  // namespace

const std::string& Root() { return RootStore(); }

bool Emulated() { return !Root().empty(); }

std::string HostPath(const char* path) {
  if (path == nullptr) return std::string();
  if (path[0] != '/' || Root().empty()) return std::string(path);
  return Root() + path;
}

void SetRootForTesting(const std::string& root) {
#ifdef WQSDV_EMULATED_HOST
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") r.clear();
  RootStore() = r;
#else
  (void)root;
#endif
}

}  // namespace qvsrv::host
