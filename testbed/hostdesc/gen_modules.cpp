// Area "modules": the VMkernel modules as "localcli system module list"
// prints them (two heading lines, then name, loaded and enabled).
#include <cstdio>

#include "hostdesc.h"

namespace testbed {

std::string ModuleFile(const rapidjson::Value& m) {
  return DescStr(m, "file", "/usr/lib/vmware/vmkmod/" + DescStr(m, "name"));
}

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

// "localcli system module get -m NAME": the module's file ("file", or the
// module directory's NAME; none with "no_file") and version.
void GenModules(const HostDesc& desc, const std::string& root) {
  WriteCommandFixture(root, "localcli", {"system", "module", "list"}, ModuleListing(desc));
  for (const auto& m : DescArray(desc.Section("modules"), "list").GetArray()) {
    std::string name = DescStr(m, "name");
    std::string get = "   Module: " + name + "\n";
    if (!DescBool(m, "no_file")) get += "   Module File: " + ModuleFile(m) + "\n";
    get += "   License: " + DescStr(m, "license", "VMware") + "\n   Version: " +
           DescStr(m, "version", "7.0.3-0.0.20328353") +
           "\n   Build Type: release\n   Provided Namespaces:\n   Required Namespaces: com.vmware.vmkapi@v2_6_0_0\n"
           "   Contains Debug Info: false\n";
    WriteCommandFixture(root, "localcli", {"system", "module", "get", "-m", name}, get);
  }
}

}  // namespace testbed
