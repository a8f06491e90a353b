// Naming every function of a 1,024-function emulated host from Debian's
// pci.ids (the PCI device database's start-up build), against lspci -mm
// naming the same ids from the same file (a config-space dump read with -F),
// in the same run. For the figure neither side runs a listing command: this
// side names the listing the host's command gave (captured once, so that the
// emulated command's run is left out), lspci reads the dump itself; the two
// are timed in alternating slices.
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchratio.h"
#include "platform/cmdrun.h"
#include "hostinfo.h"
#include "describedhost.h"
#include "lspcidump.h"
#include "pcidb.h"
#include "smbiosrecords.h"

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

// Lines of a command's output.
int Lines(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  int lines = 0;
  char buf[1024];
  while (p && fgets(buf, sizeof buf, p)) ++lines;
  if (p) pclose(p);
  return lines;
}

int Interleaved() {
  Bed& bed = TheBed();
  qvsrv::cmd::Result listing;
  if (qvsrv::cmd::Run({"/sbin/localcli", "hardware", "pci", "list"}, listing) != 0)
    return std::fprintf(stderr, "pcidb_bench: no listing\n"), 1;
  std::vector<PciDeviceInfo> out(kFunctions);
  bool vmkName = get_distro() == '7', ok = true;
  auto ours = [&] { ok = ok && parse_pci_listing(listing.out.c_str(), vmkName, out.data(), kFunctions) == kFunctions; };
  std::string cmd = "/usr/bin/lspci -mm -F " + bed.dump + " -i " + kDatabase;
  auto lspci = [&] { ok = ok && Lines(cmd) == kFunctions; };
  std::vector<double> m = testbed::InterleavedMedians(15, 300, ours, lspci);
  if (!ok) return std::fprintf(stderr, "pcidb_bench: not every function named\n"), 1;
  std::printf("naming %d functions, median of 15 alternating slices of 300 ms: this library %.2f ms, lspci %.2f ms\n",
              kFunctions, m[0] * 1e3, m[1] * 1e3);
  testbed::PrintRatio("pci_naming_vs_lspci", m[0] > 0 ? m[1] / m[0] : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return Interleaved();
}
