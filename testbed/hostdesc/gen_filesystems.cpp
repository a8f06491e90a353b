// Area "filesystems": the mounted file systems as ESXi's "df" prints them
// (sizes in bytes, not in 1K blocks).
#include <cstdio>

#include "hostdesc.h"

namespace testbed {

std::string DfListing(const HostDesc& desc) {
  std::string out = "Filesystem           Bytes          Used     Available Use% Mounted on\n";
  for (const auto& fs : DescArray(desc.Section("filesystems"), "list").GetArray()) {
    uint64_t size = DescU64(fs, "size"), used = DescU64(fs, "used");
    uint64_t avail = size > used ? size - used : 0;
    // df rounds the percentage up.
    unsigned pct = size ? unsigned((used * 100 + size - 1) / size) : 0;
    char line[1024];
    std::snprintf(line, sizeof line, "%-8s %16llu %13llu %13llu %3u%% %s\n", DescStr(fs, "type", "VMFS-6").c_str(),
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(used),
                  static_cast<unsigned long long>(avail), pct, DescStr(fs, "mount").c_str());
    out += line;
  }
  return out;
}

void GenFilesystems(const HostDesc& desc, const std::string& root) {
  WriteCommandFixture(root, "df", {}, DfListing(desc));
}

}  // namespace testbed
