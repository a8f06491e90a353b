/*
 * Pads a host description in memory with synthetic entries computed from their index alone, so
 * equal inputs give equal hosts. List finds or creates each target array, and GrowHost appends to
 * it. The world and package counts are totals that include what is already there, while the
 * modules are added on every call.
 */
#include "benchhost.h"

#include <cstdio>

namespace testbed {
namespace {

// Both names are stored by pointer, not copied, so they must outlive the document; literals do.
// Use the returned reference before the next call, since adding a section can move the earlier
// ones.
rapidjson::Value& List(HostDesc& desc, const char* section, const char* list) {
  auto& doc = desc.Doc();
  auto& a = doc.GetAllocator();
  if (!doc.HasMember(section)) doc.AddMember(rapidjson::StringRef(section), rapidjson::Value(rapidjson::kObjectType), a);
  auto& s = doc[section];
  if (!s.HasMember(list)) s.AddMember(rapidjson::StringRef(list), rapidjson::Value(rapidjson::kArrayType), a);
  return s[list];
}

}  // namespace

void GrowHost(HostDesc& desc, int worldCount, int packageCount) {
  auto& a = desc.Doc().GetAllocator();
  auto& worlds = List(desc, "processes", "list");
  for (int i = int(worlds.Size()); i < worldCount; ++i) {
    rapidjson::Value w(rapidjson::kObjectType);
    // World 6 gets wid 600006, cid 600004 and the name "vmx-vcpu-2:vm1".
    int cartel = 600000 + (i / 4) * 4;  // four worlds to a cartel
    char name[64], args[128];
    std::snprintf(name, sizeof name, "vmx-vcpu-%d:vm%d", i % 4, i / 4);
    std::snprintf(args, sizeof args, "-s sched.group=host/vm/pool%d /vmfs/volumes/datastore1/vm%d/vm%d.vmx", i % 7,
                  i / 4, i / 4);
    w.AddMember("wid", 600000 + i, a);
    w.AddMember("cid", cartel, a);
    w.AddMember("name", rapidjson::Value(name, a), a);
    w.AddMember("command", "/bin/vmx", a);
    w.AddMember("args", rapidjson::Value(args, a), a);
    worlds.PushBack(w, a);
  }
  auto& pkgs = List(desc, "software", "components");
  for (int i = int(pkgs.Size()); i < packageCount; ++i) {
    rapidjson::Value c(rapidjson::kObjectType);
    char name[64], version[64], date[64];
    // Index 7 gives "vendor-component-007", version "8.7.7-1OEM.703.0.0" and date
    // "2019-08-08T07:00:00"; days stop at 28 to suit every month.
    std::snprintf(name, sizeof name, "%s-component-%03d", i % 5 ? "vendor" : "wqsd", i);
    std::snprintf(version, sizeof version, "%d.%d.%d-1OEM.703.0.0", 1 + i % 9, i % 13, i);
    std::snprintf(date, sizeof date, "20%02d-%02d-%02dT%02d:00:00", 18 + i % 6, 1 + i % 12, 1 + i % 28, i % 24);
    c.AddMember("name", rapidjson::Value(name, a), a);
    c.AddMember("version", rapidjson::Value(version, a), a);
    c.AddMember("vendor", rapidjson::StringRef(i % 5 ? "Other Corp" : "ZEV"), a);
    c.AddMember("summary", "Component of the benchmark host", a);
    c.AddMember("description", "A component that the benchmark host lists", a);
    c.AddMember("release_date", rapidjson::Value(date, a), a);
    pkgs.PushBack(c, a);
  }
  auto& modules = List(desc, "modules", "list");
  for (int i = 0; i < 100; ++i) {
    rapidjson::Value m(rapidjson::kObjectType);
    char name[64];
    // Numbers run 1, 6, 11 up to 496.
    std::snprintf(name, sizeof name, "component-%03d", i * 5 + 1);
    m.AddMember("name", rapidjson::Value(name, a), a);
    m.AddMember("loaded", i % 3 != 0, a);
    modules.PushBack(m, a);
  }
}

}  // namespace testbed
