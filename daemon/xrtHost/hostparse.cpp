/*
 * Turns the text output of host commands into table rows, converts release dates to SNMP octets
 * and classifies software packages by name and vendor. The parsers go line by line, drop the
 * heading and pass over lines that do not fit. Classification first separates the maker's packages
 * from all others, then looks for name fragments in constant tables whose order matters. Nothing
 * is kept between calls: each result depends only on the arguments.
 */
#include "hostparse.h"

#include "cmdtext.h"

#include <cstdio>
#include <cstring>

namespace xrthost {

namespace {

using cmdtext::Contains;
using cmdtext::IsBlank;
using cmdtext::ForEachLine;
using cmdtext::LeadingNumber;
using cmdtext::ToLong;
using cmdtext::Words;

}  // namespace

// The first line is dropped whatever it holds. As an example, "VMFS-6 1000 400 600 40%
// /vmfs/volumes/a b" becomes size 1000, used 400, available 600, 40 per cent and the description
// "VMFS-6 on /vmfs/volumes/a b".
std::vector<FsRow> ParseDf(std::string_view out) {
  std::vector<FsRow> rows;
  bool heading = true;
  ForEachLine(out, [&](std::string_view line) {
    if (heading) {
      heading = false;
      return;
    }
    // The mount point is the rest of the line: a path may hold blanks.
    std::string_view mount;
    auto w = Words(line, 5, &mount);
    if (w.size() < 5 || mount.empty()) return;
    while (!mount.empty() && IsBlank(mount.back())) mount.remove_suffix(1);
    FsRow r;
    r.sizeBytes = LeadingNumber(w[1]);
    r.usedBytes = LeadingNumber(w[2]);
    r.availBytes = LeadingNumber(w[3]);
    std::string_view pct = w[4];
    pct.remove_suffix(1);  // the per-cent sign
    r.percentUsed = long(LeadingNumber(pct));
    r.description = std::string(w[0]) + " on " + std::string(mount);
    if (r.description.size() > 254) r.description.resize(254);
    rows.push_back(std::move(r));
  });
  return rows;
}

bool ParseWorlds(std::string_view out, std::vector<WorldRow>* rows) {
  rows->clear();
  bool heading = true, ok = true;
  size_t column = 0;
  ForEachLine(out, [&](std::string_view line) {
    // The callback cannot stop the iteration, so after a bad heading the remaining lines are
    // passed over here.
    if (!ok) return;
    if (heading) {
      heading = false;
      // A first line without "WID" means the text is not the expected listing, for example an
      // error message; the caller then gets false instead of an empty but valid table.
      if (!Contains(line, "WID")) {
        ok = false;
        return;
      }
      // Commands are cut at the byte offset of this heading word, because the world name before
      // them may vary in length. Without the word the offset is 0 and the path is taken from the
      // line start.
      size_t c = line.find("Command");
      column = c == std::string_view::npos ? 0 : c;
      return;
    }
    auto w = Words(line, 3);
    WorldRow r;
    if (w.size() < 3 || !ToLong(w[0], &r.worldId) || !ToLong(w[1], &r.cartelId)) return;
    if (r.cartelId == 0) return;
    r.name = std::string(w[2].substr(0, 255));
    if (line.size() > column) {
      std::string_view cmd = line.substr(column);
      size_t sp = cmd.find(' ');
      // When no blank is found, sp is the largest size_t and the minimum falls to 127. A command
      // "/bin/sh -c x  y" gives the path "/bin/sh" and the params "-c x"; two blanks right after
      // the path mean no params.
      r.path = std::string(cmd.substr(0, std::min<size_t>(sp, 127)));
      if (sp != std::string_view::npos && sp + 1 < cmd.size() && cmd[sp + 1] != ' ') {
        std::string_view rest = cmd.substr(sp + 1);
        r.params = std::string(rest.substr(0, std::min<size_t>(rest.find("  "), 127)));
      }
    }
    rows->push_back(std::move(r));
  });
  if (!ok) rows->clear();
  return ok;
}

std::vector<std::string> ParseModuleList(std::string_view out) {
  std::vector<std::string> names;
  std::vector<std::string_view> lines;
  ForEachLine(out, [&](std::string_view line) { lines.push_back(line); });
  // The heading is a title line over a rule of dashes.
  size_t first = 0;
  for (size_t i = 0; i < lines.size() && i < 2; ++i) {
    auto w = Words(lines[i], 1);
    if (!w.empty() && w[0].find_first_not_of('-') == std::string_view::npos) first = i + 1;
  }
  for (size_t i = first; i < lines.size(); ++i) {
    auto w = Words(lines[i], 2);
    if (w.empty()) continue;
    // Only an explicit "false" in the second column drops a module; a line holding just a name is
    // kept.
    if (w.size() > 1 && w[1] == "false") continue;
    names.emplace_back(w[0].substr(0, 127));
  }
  return names;
}

// Cuts the text at its separators, joins the parts into fixed-width digits and reads those by
// position. "2023-05-17T10:20:30.000Z" becomes "20230517102030" and then the octets 7, 231, 5, 17,
// 10, 20, 30, 0. A null text is treated like an empty one.
std::array<uint8_t, 8> ReleaseDateToDateAndTime(const char* text) {
  char copy[128];
  std::snprintf(copy, sizeof copy, "%s", text ? text : "");
  char* save = nullptr;
  const char* year = strtok_r(copy, "-", &save);
  const char* month = strtok_r(nullptr, "-", &save);
  const char* day = strtok_r(nullptr, "T", &save);
  const char* hour = strtok_r(nullptr, ":", &save);
  const char* minute = strtok_r(nullptr, ":", &save);
  const char* rest = strtok_r(nullptr, "", &save);
  char second[3] = "XX";
  if (rest) std::snprintf(second, sizeof second, "%s", rest);
  char joined[32];
  // Placeholders as wide as the missing parts keep the later groups at their offsets; having no
  // digits, they read as 0.
  std::snprintf(joined, sizeof joined, "%s%s%s%s%s%s", year ? year : "YYYY", month ? month : "XX", day ? day : "XX",
                hour ? hour : "XX", minute ? minute : "XX", second);
  // Each group read as a decimal number; a group without leading digits is 0.
  size_t len = std::strlen(joined);
  auto group = [&](size_t at, size_t width) {
    int v = 0;
    for (size_t i = at; i < at + width && i < len && joined[i] >= '0' && joined[i] <= '9'; ++i) v = v * 10 + (joined[i] - '0');
    return v;
  };
  int y = group(0, 4);
  int mo = group(4, 2), d = group(6, 2);
  // DateAndTime has no month or day 0: an unknown one reads as 1.
  if (mo == 0) mo = 1;
  if (d == 0) d = 1;
  // The year takes two octets, high one first: 2023 is 7 * 256 + 231. The last octet, tenths of a
  // second, is always 0.
  return {uint8_t(y >> 8), uint8_t(y & 0xff), uint8_t(mo), uint8_t(d), uint8_t(group(8, 2)), uint8_t(group(10, 2)),
          uint8_t(group(12, 2)), 0};
}

// The maker's software catalogue: its vendor names, the markers of its CIM
// provider and controller driver, and the install paths of its components.
namespace {
constexpr const char* kMakerVendors[] = {"ZEV", "Zev Enterprise Company"};
constexpr std::string_view kCimMarker = "zevcim";
constexpr std::string_view kDriverMarker = "qvkepdrv";
struct PathRule {
  std::string_view fragment;
  std::string_view path;
  bool driver;  // a controller-driver component: category 2
};
// Tried in order; every matching rule overwrites the path (the last one wins).
constexpr PathRule kPathRules[] = {
    {"zevtools", "/opt/zev/tools", false},
    {"zevconfig", "/opt/zev/tools", false},
    {"zevcim", "/usr/lib/vmware/cim/providers", false},
    {"wqsd", "/opt/wqsdv", false},
    {"wqsdv", "/opt/wqsdv/bin", false},
    {"rvldv", "/opt/wqsdv/bin", false},
    {"zuldv", "/opt/wqsdv/bin", false},
    {"wqsdcli", "/opt/wqsdv/bin", false},
    {"esxcli", "/usr/lib/vmware/esxcli/ext", false},
    {"pciids", "/opt/wqsdv/data", false},
    {"qvkep", "/usr/lib/vmware/vmkmod", true},
    {"qvkepdrv", "/usr/lib/vmware/vmkmod", true},
};
// Matched anywhere in the package name, so a short fragment such as "SCU" excludes every name that
// contains it.
constexpr const char* kExcluded[] = {"Cisco",   "Micron", "dell",  "Atlantic", "ESXi",  "update",           "nvmxnet",
                                     "lpnic",   "SCU",    "irdman", "Broadcom-lsi-msg", "lenovo", "ne1000", "VMware-"};
}  // namespace

bool IsMakerVendor(std::string_view vendor) {
  for (const char* v : kMakerVendors)
    if (vendor == v) return true;
  return false;
}

bool IsExcludedFromSwVer(std::string_view name) {
  for (const char* x : kExcluded)
    if (Contains(name, x)) return true;
  return false;
}

// Packages of other vendors return early, so the path rules apply to the maker's packages alone.
// For those, the "wqsd" and CIM test comes before the driver test and wins when a name matches
// both.
SwVerClass ClassifySwVer(std::string_view name, std::string_view vendor) {
  SwVerClass c;
  if (!IsMakerVendor(vendor)) {
    c.status = 3;
    if (Contains(name, "plugin") || Contains(name, "libelxima")) {
      c.category = 5;
      c.path = "/usr/lib64/vmware";
    } else {
      c.category = 2;
      c.path = "/usr/lib/vmware/vmkmod";
    }
    return c;
  }
  c.status = 2;
  if (Contains(name, "wqsd") || Contains(name, kCimMarker)) {
    c.category = 3;
    c.path = "/opt";
  } else if (Contains(name, "kep") || Contains(name, kDriverMarker)) {
    c.category = 2;
    c.path = "/usr/lib/vmware/vmkmod";
  } else {
    c.category = 5;
    c.path = "/opt";
  }
  // Longer fragments follow the shorter ones they contain, so the more specific path is written
  // last: "wqsdv" first gets "/opt/wqsdv" and then "/opt/wqsdv/bin".
  for (const auto& r : kPathRules) {
    if (!Contains(name, r.fragment)) continue;
    c.path = std::string(r.path);
    // Changes the result only for names that took the first branch above: "wqsd-qvkep" starts as
    // category 3 and ends as 2 with the vmkmod path.
    if (r.driver) c.category = 2;
  }
  return c;
}

long HrSwInstalledType(std::string_view name, std::string_view vendor) {
  if (!IsMakerVendor(vendor)) return 3;
  // In HOST-RESOURCES-MIB 3 is a device driver and 4 an application; a package from any other
  // vendor counts as a driver.
  return Contains(name, "kep") || Contains(name, kDriverMarker) ? 3 : 4;
}

}  // namespace xrthost
