// The NIC management library seam: the host's libnicmgmt ("NicMgmtCall"),
// loaded from "/lib64/libnicmgmt.so" under the host root, and the module's
// wrappers over its properties, statistics and driver-information calls.
#pragma once
#include <cstdint>
#include <string>

namespace xrtnic {

constexpr int kNicMgmtGetProperties = 1, kNicMgmtGetStats = 6, kNicMgmtGetDriverInfo = 10;

// The library's entry point; null when the library is missing.
using NicMgmtCallFn = int (*)(int op, const char* nicName, void* record);
NicMgmtCallFn NicMgmtEntry();
void NicMgmtUnload();

struct EthtoolInfo {
  std::string driver, driver_version, fw_version, bus_info;  // 31 characters each
  bool duplexFull = false;
  uint32_t link_speed = 0;
  int32_t link_status = 2;
  uint8_t mac[6] = {};
};

struct NicStats {
  std::string Name;
  uint32_t word[22] = {};
};

// 1 up, 2 down; `saved` when the properties cannot be read (*read, when
// given, tells which).
int get_phys_link_status_native_common(const std::string& name, int saved, bool* read = nullptr);
// 0 when the properties were read (driver information is read besides).
int get_ethtool_info_native_common(const std::string& name, const std::string& busInfo, EthtoolInfo* out);
// 0, or -1 when the statistics cannot be read.
int vmw_get_stat_values_native_common(NicStats* stats);

}  // namespace xrtnic
