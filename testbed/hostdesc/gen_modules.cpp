// Area "modules": the VMkernel modules as "localcli system module list"
// prints them (two heading lines, then name, loaded and enabled).
#include <cstdio>

#include "hostdesc.h"

namespace testbed {

std::string ModuleListing(const HostDesc& desc) {
  std::string out =
      "Name                           Is Loaded  Is Enabled\n"
      "-----------------------------  ---------  ----------\n";
  for (const auto& m : DescArray(desc.Section("modules"), "list").GetArray()) {
    char line[512];
    std::snprintf(line, sizeof line, "%-29s  %9s  %10s\n", DescStr(m, "name").c_str(),
                  DescBool(m, "loaded", true) ? "true" : "false", DescBool(m, "enabled", true) ? "true" : "false");
    out += line;
  }
  return out;
}

void GenModules(const HostDesc& desc, const std::string& root) {
  WriteCommandFixture(root, "localcli", {"system", "module", "list"}, ModuleListing(desc));
}

}  // namespace testbed
