/*
 * Loads the NIC management library on first use and wraps its properties, statistics and
 * driver-information calls. NicMgmtEntry keeps the handle and entry point in file-level pointers
 * until NicMgmtUnload clears them, and each wrapper asks it for the entry point first. A wrapper
 * hands the library a raw byte record, then picks fields out of it by fixed offset. The properties
 * call also needs arrays from the caller, which Props allocates, enlarges after a failed first
 * call and frees when it goes out of scope.
 */
#include "nicmgmt.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/hostroot.h"
#include "wqslog.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace xrtnic {

namespace {

void* g_lib = nullptr;
NicMgmtCallFn g_call = nullptr;

// The properties record: texts at 512 (link), 768 (duplex), 1024 (MAC), 2048
// (description), the speed at 2568 and three array descriptors.
constexpr size_t kPropsSize = 4096;
constexpr size_t kLinkAt = 512, kDuplexAt = 768, kMacAt = 1024, kSpeedAt = 2568;
// Each descriptor takes 16 bytes, an 8-byte count and then the array pointer, so they lie back to
// back: 2601 + 16 = 2617 and 2617 + 16 = 2633. The offsets are odd, hence memcpy for these fields
// instead of typed pointers.
constexpr size_t kDescriptorAt[3] = {2601, 2617, 2633};
constexpr size_t kEntrySize = 64;
const char* const kDescriptorName[3] = {"supportedPortsInfo", "advLinkModesInfo", "wakeOnOptionsInfo"};

struct Props {
  alignas(8) uint8_t rec[kPropsSize];
  void* arrays[3] = {};
  // The record is input as well as output. Starting from zeros, a text that the library leaves
  // alone reads as empty.
  Props() { std::memset(rec, 0, sizeof rec); }
  ~Props() { deinitCommonMgmtProps(); }
  uint64_t Count(int i) const {
    uint64_t n;
    std::memcpy(&n, rec + kDescriptorAt[i], 8);
    return n;
  }
  void Set(int i, uint64_t n, void* array) {
    std::memcpy(rec + kDescriptorAt[i], &n, 8);
    std::memcpy(rec + kDescriptorAt[i] + 8, &array, sizeof array);
  }
  // The scan stops at the field's width, so a text without a terminator does not run on into the
  // next field.
  std::string Text(size_t at, size_t width) const {
    const char* p = reinterpret_cast<const char*>(rec + at);
    return std::string(p, strnlen(p, width));
  }
  // One 64-byte entry per descriptor, then the call; when it fails, the
  // descriptors that asked for more entries get arrays of that size (the old
  // ones freed).
  int initCommonMgmtProps(NicMgmtCallFn call, const char* name) {
    for (int i = 0; i < 3; ++i) {
      arrays[i] = std::calloc(1, kEntrySize);
      Set(i, arrays[i] ? 1 : 0, arrays[i]);
    }
    int rc = call(kNicMgmtGetProperties, name, rec);
    if (rc == 0) return 0;
    bool larger = false;
    for (int i = 0; i < 3; ++i) {
      uint64_t n = Count(i);
      // A count of 0 or 1 fits the first array and one above 4096 is not accepted, so both go back
      // to the single entry. A count of 3 leads to a new array of 3 * 64 = 192 bytes.
      if (n <= 1 || n > 4096) {
        Set(i, arrays[i] ? 1 : 0, arrays[i]);
        continue;
      }
      if (!larger) debug_message("initCommonMgmtProps::Need to malloc LARGER data structures\n");
      larger = true;
      debug_message("NICMGMT_GET_PROPERTIES nicProps->%s.numFilled %d: \n", kDescriptorName[i], int(n));
      void* bigger = std::calloc(size_t(n), kEntrySize);
      std::free(arrays[i]);
      arrays[i] = bigger;
      Set(i, bigger ? n : 0, bigger);
    }
    // This is still the first call's failure, even with larger arrays in place; it is what makes
    // Read call again.
    return rc;
  }
  void deinitCommonMgmtProps() {
    for (int i = 0; i < 3; ++i) {
      std::free(arrays[i]);
      arrays[i] = nullptr;
      Set(i, 0, nullptr);
    }
  }
  // Prepared, then called again with arrays of the asked size.
  int Read(NicMgmtCallFn call, const char* name) {
    if (initCommonMgmtProps(call, name) == 0) return 0;
    return call(kNicMgmtGetProperties, name, rec);
  }
};

std::string Cut(const std::string& s, size_t n) { return s.substr(0, n); }

}  // namespace

NicMgmtCallFn NicMgmtEntry() {
  if (g_call) return g_call;
  if (!g_lib) {
    g_lib = dlopen(qvsrv::host::HostPath("/lib64/libnicmgmt.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g_lib && !qvsrv::host::Emulated()) g_lib = dlopen("libnicmgmt.so", RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) return nullptr;
  }
  // If the symbol is not found, g_lib stays set and g_call null, so the next call repeats the
  // lookup but not the load.
  g_call = reinterpret_cast<NicMgmtCallFn>(dlsym(g_lib, "NicMgmtCall"));
  return g_call;
}

void NicMgmtUnload() {
  // g_call points into the library, so it has to be cleared along with the handle; the next
  // NicMgmtEntry then loads afresh.
  if (g_lib) dlclose(g_lib);
  g_lib = nullptr;
  g_call = nullptr;
}

int get_phys_link_status_native_common(const std::string& name, int saved, bool* read) {
  if (read) *read = false;
  NicMgmtCallFn call = NicMgmtEntry();
  if (!call) return saved;
  Props p;
  int rc = p.Read(call, name.c_str());
  if (rc != 0) {
    DEBUGMSGTL(("xrtNic", "Common Interface NicMgmtProperties failed with rc = 0x%x \n", unsigned(rc)));
    return saved;
  }
  if (read) *read = true;
  std::string link = p.Text(kLinkAt, 256);
  DEBUGMSGTL(("xrtNic", "linkState: %s\n", link.c_str()));
  // The match ignores case and position, and a text without "up", even an empty one, counts as
  // down.
  bool up = strcasestr(link.c_str(), "up") != nullptr;
  DEBUGMSGTL(("xrtNic", up ? "link_state is UP\n" : "link_state is DOWN\n"));
  return up ? 1 : 2;
}

int get_ethtool_info_native_common(const std::string& name, const std::string& busInfo, EthtoolInfo* out) {
  *out = EthtoolInfo();
  out->bus_info = Cut(busInfo, 31);
  NicMgmtCallFn call = NicMgmtEntry();
  if (!call) return -1;
  Props p;
  uint8_t driver[384] = {};
  int rc = call(kNicMgmtGetDriverInfo, name.c_str(), driver);
  // Driver information is optional: a failure here is logged, its three texts stay empty and the
  // properties are still read.
  if (rc == 0) {
    auto text = [&](size_t at) {
      const char* s = reinterpret_cast<const char*>(driver + at);
      return std::string(s, strnlen(s, 31));
    };
    out->driver = text(0);
    out->fw_version = text(128);
    out->driver_version = text(256);
  } else {
    debug_message("Common Native Driver common interface command failed with rc = 0x%x\n", unsigned(rc));
  }
  rc = p.Read(call, name.c_str());
  if (rc != 0) {
    debug_message("Common Native Drvier Interface failed with rc = 0x%x\n", unsigned(rc));
    return rc;
  }
  std::memcpy(&out->link_speed, p.rec + kSpeedAt, 4);
  out->duplexFull = strcasestr(p.Text(kDuplexAt, 256).c_str(), "full") != nullptr;
  unsigned m[6];
  std::string mac = p.Text(kMacAt, 64);
  // All six parts must parse before a byte is stored, so a malformed address leaves the MAC at
  // zeros.
  if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6)
    for (int i = 0; i < 6; ++i) out->mac[i] = uint8_t(m[i]);
  out->link_status = strcasestr(p.Text(kLinkAt, 256).c_str(), "up") ? 1 : 2;
  return 0;
}

int vmw_get_stat_values_native_common(NicStats* stats) {
  if (!stats) {
    debug_message("vmw_get_stat_values_native_common(): Received NULL pNicStats ptr!\n");
    return -1;
  }
  NicMgmtCallFn call = NicMgmtEntry();
  alignas(8) uint8_t rec[512] = {};
  if (!call || call(kNicMgmtGetStats, stats->Name.c_str(), rec) != 0) {
    debug_message("vmw_get_stat_values_native_common(): Received non-0 from NicMgmtCall\n");
    return -1;
  }
  // Statistics are 8 bytes wide in the record but kept as their low 32 bits, so 4294967301 becomes
  // 5.
  auto at = [&](size_t off) {
    uint64_t v;
    std::memcpy(&v, rec + off, 8);
    return uint32_t(v);
  };
  // The name is saved before the reset below wipes it. Words that are not assigned afterwards stay
  // 0.
  std::string name = Cut(stats->Name, 19);
  *stats = NicStats();
  stats->Name = name;
  stats->word[1] = at(16);
  stats->word[2] = at(24);
  stats->word[3] = at(8);
  stats->word[8] = at(136);
  stats->word[9] = at(112);
  stats->word[11] = at(88);
  stats->word[12] = at(80);
  stats->word[16] = at(56);
  stats->word[17] = at(64);  // non-unicast receives
  stats->word[20] = at(40);
  return 0;
}

}  // namespace xrtnic
