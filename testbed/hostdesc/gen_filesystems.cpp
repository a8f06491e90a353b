// Area "filesystems": the mounted file systems as ESXi's "df" prints them
// (sizes in bytes, not in 1K blocks).
#include <algorithm>
#include <cstdio>
#include <vector>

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

// "localcli storage filesystem list": mount point, volume name ("name", else
// the mount's last part), UUID, mounted, type, size and free bytes, in
// columns as wide as their widest cell.
std::string FilesystemListing(const HostDesc& desc) {
  std::vector<std::vector<std::string>> rows = {
      {"Mount Point", "Volume Name", "UUID", "Mounted", "Type", "Size", "Free"}};
  for (const auto& fs : DescArray(desc.Section("filesystems"), "list").GetArray()) {
    uint64_t size = DescU64(fs, "size"), used = DescU64(fs, "used");
    std::string mount = DescStr(fs, "mount"), uuid = DescStr(fs, "uuid");
    std::string name = DescStr(fs, "name", mount.substr(mount.rfind('/') + 1));
    rows.push_back({uuid.empty() ? mount : "/vmfs/volumes/" + uuid, name, uuid, "true", DescStr(fs, "type", "VMFS-6"),
                    std::to_string(size), std::to_string(size > used ? size - used : 0)});
  }
  std::vector<size_t> width(7, 0);
  for (const auto& r : rows)
    for (size_t c = 0; c < 7; ++c) width[c] = std::max(width[c], r[c].size());
  std::vector<std::string> dashes;
  for (size_t c = 0; c < 7; ++c) dashes.push_back(std::string(width[c], '-'));
  rows.insert(rows.begin() + 1, dashes);
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < 7; ++c) line += c < 6 ? r[c] + std::string(width[c] + 2 - r[c].size(), ' ') : r[c];
    out += line + "\n";
  }
  return out;
}

void GenFilesystems(const HostDesc& desc, const std::string& root) {
  WriteCommandFixture(root, "df", {}, DfListing(desc));
  WriteCommandFixture(root, "df", {"-u"}, DfListing(desc));
  WriteCommandFixture(root, "localcli", {"storage", "filesystem", "list"}, FilesystemListing(desc));
}

}  // namespace testbed
