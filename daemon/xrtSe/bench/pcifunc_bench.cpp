// One load of the PCI function table (the cache's reload from the module's
// PCI snapshot) on an emulated host of 1,024 functions; goal: under 1 s.
// Prints the median cost of a load and, as the closing figure, the 1 s goal
// over that cost (above 1: within the goal).
#include <cstdio>
#include <cstdlib>

#include "benchratio.h"
#include "describedhost.h"
#include "pci_vmware.h"
#include "platform/hostroot.h"
#include "serows.h"

namespace {

constexpr int kFunctions = 1024;

void Grow(rapidjson::Document& d) {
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
}

}  // namespace

int main() {
  testbed::DescribedHost host(Grow);
  qvsrv::host::SetRootForTesting(host.root.Path());
  netsnmp_container_init_list();
  SmBiosInit();
  init_pci_library();
  pci_vmware_init();
  int n = 0;
  pci_vmware_devices(&n);
  netsnmp_container* c = netsnmp_container_find("xrtSePciFunctTable:table_container");
  size_t rows = 0;
  auto load = [&] {
    pcifunc_load(c);
    rows = CONTAINER_SIZE(c);
    EmptyContainer<PciFuncRow>(c);
  };
  double seconds = testbed::InterleavedMedians(9, 200, load)[0];
  if (n != kFunctions || rows != size_t(kFunctions)) {
    std::printf("PCI function table load: %d functions in the snapshot, %zu rows: not one per function\n", n, rows);
    return 1;
  }
  std::printf("PCI function table load, %d functions: %.3f ms (median of 9 slices; goal under 1000 ms)\n", kFunctions,
              seconds * 1000);
  testbed::PrintRatio("xrtse_pcifunc_1s_goal_over_load", seconds > 0 ? 1.0 / seconds : 0);
  CONTAINER_FREE(c);
  pci_vmware_deinit();
  deinit_pci_library();
  SmBiosDeinit();
  return 0;
}
