// Area "processes": the host's worlds as ESXi's "ps -cCu" prints them: world
// id, cartel id, world name and, from the "Command" column on, the command
// line. Kernel worlds have no cartel (cartel id 0).
#include <cstdio>

#include "hostdesc.h"

namespace testbed {

std::string PsListing(const HostDesc& desc) {
  std::string out = "WID      CID      World Name                                Command\n";
  for (const auto& w : DescArray(desc.Section("processes"), "list").GetArray()) {
    std::string cmd = DescStr(w, "command");
    std::string args = DescStr(w, "args");
    if (!args.empty()) cmd += " " + args;
    char line[2048];
    std::snprintf(line, sizeof line, "%-8lld %-8lld %-41s %s\n", static_cast<long long>(DescInt(w, "wid")),
                  static_cast<long long>(DescInt(w, "cid")), DescStr(w, "name").c_str(), cmd.c_str());
    out += line;
  }
  return out;
}

// "ps" lists the worlds, "ps -C" the cartels (one line per cartel leader).
void GenProcesses(const HostDesc& desc, const std::string& root) {
  std::string listing = PsListing(desc);
  WriteCommandFixture(root, "ps", {"-cCu"}, listing);
  WriteCommandFixture(root, "ps", {"-Ccu"}, listing);
  std::string worlds = "WID      CID      World Name\n", cartels = "CID      Cartel Name\n";
  for (const auto& w : DescArray(desc.Section("processes"), "list").GetArray()) {
    long long wid = DescInt(w, "wid"), cid = DescInt(w, "cid");
    char line[512];
    std::snprintf(line, sizeof line, "%-8lld %-8lld %s\n", wid, cid, DescStr(w, "name").c_str());
    worlds += line;
    if (cid != 0 && cid == wid) {
      std::snprintf(line, sizeof line, "%-8lld %s\n", cid, DescStr(w, "name").c_str());
      cartels += line;
    }
  }
  WriteCommandFixture(root, "ps", {}, worlds);
  WriteCommandFixture(root, "ps", {"-C"}, cartels);
}

}  // namespace testbed
