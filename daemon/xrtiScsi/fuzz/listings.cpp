// Fuzz target: the iSCSI listing parsers on arbitrary text, and the
// connection reconciliation between two parses of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "iscsiparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  iscsi::AdapterCount(text);
  auto adapters = iscsi::ParseAdapterList(text);
  for (size_t i = 0; i < adapters.size(); ++i) {
    const auto& a = adapters[i];
    if (a.name.size() > iscsi::kNameMax || a.description.size() > iscsi::kTextMax) __builtin_trap();
    // Each adapter's own "adapter get" output is read once; a few stand for all.
    if (i < 4 && iscsi::ParseAdapterVendor(text, a.name).size() > iscsi::kTextMax) __builtin_trap();
  }
  iscsi::ParsePortalList(text);
  iscsi::ParseSessionList(text);
  auto conns = iscsi::ParseConnectionList(text);
  std::vector<iscsi::ConnKey> keys;
  for (size_t i = 0; i < conns.size(); ++i)
    keys.push_back({conns[i].adapter, conns[i].target, conns[i].isid, conns[i].cid, {1, 1, 1, uint32_t(i % 3 + 1)}});
  std::vector<iscsi::ConnKey> half(keys.begin(), keys.begin() + keys.size() / 2);
  for (size_t i = 0; i < half.size(); ++i) half[i].index[2] = uint32_t(i % 2 + 1);  // some sessions renumbered
  auto plan = iscsi::PlanConnections(half, keys);
  size_t stay = plan.kept.size() + plan.moved.size();
  if (stay + plan.gone.size() != half.size() || stay + plan.added.size() != keys.size()) __builtin_trap();
  return 0;
}
