// The host version library's stand-in. It answers from the host root's
// ".emuhost/vmkuser.txt" (key=value lines: product, version, update, patch,
// build) that the host description writes; the root is WQSDV_HOST_ROOT.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {
struct SystemVersion {
  char product[64];
  char productVersion[32];
  char releaseUpdate[32];
  char releasePatch[32];
  uint32_t build;
};

void Put(char* dst, size_t size, const std::string& v) { std::snprintf(dst, size, "%s", v.c_str()); }
}  // namespace

extern "C" __attribute__((visibility("default"))) int VmkuserVersion_GetUniqueSystemVersion(SystemVersion* out) {
  if (!out) return -1;
  const char* root = std::getenv("WQSDV_HOST_ROOT");
  std::ifstream in(std::string(root ? root : "") + "/.emuhost/vmkuser.txt");
  if (!in) return -1;
  std::memset(out, 0, sizeof *out);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "product") Put(out->product, sizeof out->product, v);
    else if (k == "version") Put(out->productVersion, sizeof out->productVersion, v);
    else if (k == "update") Put(out->releaseUpdate, sizeof out->releaseUpdate, v);
    else if (k == "patch") Put(out->releasePatch, sizeof out->releasePatch, v);
    else if (k == "build") out->build = uint32_t(std::strtoul(v.c_str(), nullptr, 10));
  }
  return 0;
}
