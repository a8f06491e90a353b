// Naming every function of a 1,024-function emulated host from Debian's
// pci.ids (the PCI device database's start-up build), against lspci -mm
// naming the same ids from the same file (a config-space dump read with -F),
// in the same run.
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchratio.h"
#include "describedhost.h"
#include "lspcidump.h"
#include "pcidb.h"
#include "smbios.h"

namespace {

constexpr const char* kDatabase = "/usr/share/misc/pci.ids";
constexpr int kFunctions = 1024;

struct Ids {
  int vendor, device, subVendor, subDevice;
};

// Ids spread over the whole database: every n-th device, with its first
// subsystem pair when it has one.
std::vector<Ids> PickIds() {
  std::ifstream in(kDatabase);
  std::vector<Ids> all;
  int vendor = -1;
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#' || l[0] == 'C') {
      if (!l.empty() && l[0] == 'C') break;  // the class list follows the vendors
      continue;
    }
    unsigned a, b;
    if (l[0] != '\t' && std::sscanf(l.c_str(), "%4x", &a) == 1) vendor = int(a);
    else if (l.size() > 1 && l[1] != '\t' && std::sscanf(l.c_str(), "\t%4x", &a) == 1) all.push_back({vendor, int(a), 0, 0});
    else if (l.size() > 2 && std::sscanf(l.c_str(), "\t\t%4x %4x", &a, &b) == 2 && !all.empty() && all.back().subVendor == 0)
      all.back().subVendor = int(a), all.back().subDevice = int(b);
  }
  std::vector<Ids> out;
  for (int i = 0; i < kFunctions && !all.empty(); ++i) out.push_back(all[size_t(i) * all.size() / kFunctions]);
  return out;
}

struct Bed {
  std::vector<Ids> ids = PickIds();
  testbed::DescribedHost host{[this](rapidjson::Document& d) {
    auto& a = d.GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    for (size_t i = 0; i < ids.size(); ++i) {
      char addr[16], text[32];
      std::snprintf(addr, sizeof addr, "0000:%02x:%02x.0", int(0x10 + i / 32), int(i % 32));
      std::snprintf(text, sizeof text, "%04x:%04x %04x:%04x", ids[i].vendor, ids[i].device, ids[i].subVendor,
                    ids[i].subDevice);
      rapidjson::Value f(rapidjson::kObjectType);
      f.AddMember("address", rapidjson::Value(addr, a), a);
      f.AddMember("ids", rapidjson::Value(text, a), a);
      f.AddMember("class", i % 2 ? "0x0200" : "0x0c03", a);
      list.PushBack(f, a);
    }
    d["pci"]["functions"] = list;
    d["kep"]["pci"].SetArray();
    d["databases"]["hwdata"].SetArray();
    auto& db = d["databases"];
    db.RemoveMember("pci_ids_source");  // absent from the default description: added, not assigned
    db.AddMember("pci_ids_source", rapidjson::Value(kDatabase, a), a);
  }};
  std::string dump = host.root("/.emuhost/lspci.dump");

  Bed() {
    std::string text;
    for (size_t i = 0; i < ids.size(); ++i) {
      uint8_t cfg[64] = {};
      const Ids& x = ids[i];
      cfg[0] = uint8_t(x.vendor), cfg[1] = uint8_t(x.vendor >> 8), cfg[2] = uint8_t(x.device), cfg[3] = uint8_t(x.device >> 8);
      cfg[11] = i % 2 ? 0x02 : 0x0c, cfg[10] = i % 2 ? 0x00 : 0x03;
      cfg[0x2c] = uint8_t(x.subVendor), cfg[0x2d] = uint8_t(x.subVendor >> 8);
      cfg[0x2e] = uint8_t(x.subDevice), cfg[0x2f] = uint8_t(x.subDevice >> 8);
      char address[16];
      std::snprintf(address, sizeof address, "0000:%02x:%02x.0", int(0x10 + i / 32), int(i % 32));
      text += testbed::LspciDumpRecord(address, cfg);
    }
    host.root.WriteFile("/.emuhost/lspci.dump", text);
    SmBiosInit();
  }
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

void BM_PciLibraryNamesEveryFunction(benchmark::State& state) {
  TheBed();
  for (auto _ : state) {
    deinit_pci_library();
    init_pci_library();
    if (get_pci_device_count(0) != kFunctions) state.SkipWithError("not every function listed");
  }
  deinit_pci_library();
}
BENCHMARK(BM_PciLibraryNamesEveryFunction)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_LspciNamesEveryFunction(benchmark::State& state) {
  Bed& bed = TheBed();
  // The machine's own lspci, by full path.
  std::string cmd = "/usr/bin/lspci -mm -F " + bed.dump + " -i " + kDatabase;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    int lines = 0;
    char buf[1024];
    while (p && fgets(buf, sizeof buf, p)) ++lines;
    if (p) pclose(p);
    if (lines != kFunctions) state.SkipWithError("lspci did not name every function");
  }
}
BENCHMARK(BM_LspciNamesEveryFunction)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return testbed::RunBenchmarksWithRatio(argc, argv, "BM_PciLibraryNamesEveryFunction", "BM_LspciNamesEveryFunction",
                                         "PCI database naming 1024 functions / lspci -mm, median real time of 9 runs");
}
