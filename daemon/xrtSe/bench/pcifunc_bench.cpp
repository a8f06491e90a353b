// One load of the PCI function table (the cache's reload from the module's
// PCI snapshot) on an emulated host of 1,024 functions, and the start-up
// work before it (PCI database and snapshot). Goal: a load under 1 s.
#include <cstdio>

#include <benchmark/benchmark.h>

#include "describedhost.h"
#include "pci_vmware.h"
#include "platform/hostroot.h"

namespace {

constexpr int kFunctions = 1024;

struct Bed {
  testbed::DescribedHost host{[](rapidjson::Document& d) {
    auto& a = d.GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    for (int i = 0; i < kFunctions; ++i) {
      char addr[16];
      std::snprintf(addr, sizeof addr, "0000:%02x:%02x.%x", 0x10 + i / 64, (i / 8) % 8, i % 8);
      rapidjson::Value f(rapidjson::kObjectType);
      f.AddMember("address", rapidjson::Value(addr, a), a);
      f.AddMember("ids", i % 2 ? "8086:1572 1590:0222" : "144d:a824 1590:0101", a);
      f.AddMember("class", i % 2 ? "0x0200" : "0x0108", a);
      list.PushBack(f, a);
    }
    d["pci"]["functions"] = list;
    d["kep"]["pci"].SetArray();
  }};
  Bed() {
    qvsrv::host::SetRootForTesting(host.root.Path());
    netsnmp_container_init_list();
  }
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

void BM_PciSnapshot(benchmark::State& state) {
  TheBed();
  for (auto _ : state) {
    pci_vmware_deinit();
    deinit_pci_library();
    SmBiosDeinit();
    SmBiosInit();
    init_pci_library();
    pci_vmware_init();
  }
  int n = 0;
  pci_vmware_devices(&n);
  if (n != kFunctions) state.SkipWithError("not every function in the snapshot");
}
BENCHMARK(BM_PciSnapshot)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PciFunctTableLoad(benchmark::State& state) {
  TheBed();
  SmBiosInit();
  init_pci_library();
  pci_vmware_init();
  netsnmp_container* c = netsnmp_container_find("xrtSePciFunctTable:table_container");
  size_t rows = 0;
  for (auto _ : state) {
    pcifunc_load(c);
    rows = CONTAINER_SIZE(c);
    state.PauseTiming();
    CONTAINER_CLEAR(c, [](void* row, void*) { std::free(row); }, nullptr);
    state.ResumeTiming();
  }
  if (rows != size_t(kFunctions)) state.SkipWithError("not one row per function");
  CONTAINER_FREE(c);
}
BENCHMARK(BM_PciFunctTableLoad)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
