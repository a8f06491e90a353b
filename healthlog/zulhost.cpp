// The health-log daemon's services from the daemon utilities: the logger,
// the host OS identity, the software inventory and the PCI function list.
#include <vector>

#include "hostinfo.h"
#include "pcidb.h"
#include "wqslog.h"
#include "zulsvc.h"

namespace {

// Adapts the C-style utility calls to the ZulServices interface. It has no data members; the
// software table's lock belongs to the utilities, and callers of Software() take and release it
// through this class.
class HostServices : public ZulServices {
 public:
  // The line is passed as an argument to "%s", so a percent sign in it is not read as a format
  // directive.
  void Message(const std::string& line) override { forced_message("%s", line.c_str()); }
  void Syslog(int level, const std::string& line) override { syslog_message(level, "%s", line.c_str()); }
  ZulDistro Distro() override {
    DistroInfo d{};
    getDistro(&d);
    ZulDistro z;
    z.product = d.product;
    z.version = d.versionText;
    z.major = d.major;
    z.minor = d.minor;
    z.build = d.build;
    z.afterBuild = d.reserved;
    return z;
  }
  bool LockSoftware() override { return lock_sw_table() == 0; }
  void UnlockSoftware() override { unlock_sw_table(); }
  std::vector<ZulSoftware> Software() override {
    int count = 0;
    SwInstalledEntry* t = get_software_installed_table(&count);
    std::vector<ZulSoftware> out;
    // A null table gives an empty list, whatever the count says.
    for (int i = 0; t && i < count; ++i) out.push_back({t[i].name, t[i].version, t[i].installDate, t[i].vendor});
    return out;
  }
  bool FindSoftware(const std::string& name, ZulSoftware* out) override {
    SwInstalledEntry e{};
    // Only a return of 1 means found; otherwise *out is left untouched.
    if (find_sw_installed_entry(name.c_str(), &e) != 1) return false;
    *out = {e.name, e.version, e.installDate, e.vendor};
    return true;
  }
  bool PciFunctions(std::vector<ZulPciFunction>* out) override {
    out->clear();
    int n = get_pci_device_count(0);
    // No devices is a success with an empty list, while a negative count is a failure.
    if (n <= 0) return n == 0;
    std::vector<PciDeviceInfo> list(static_cast<size_t>(n));
    if (getPciDeviceInfo(list.data(), n, 0) != 0) return false;
    for (const PciDeviceInfo& p : list) {
      // The function's driver module; the host's device name when none is known.
      std::string module = p.driverName[0] ? p.driverName : p.vmkernelName;
      out->push_back({p.segment, p.bus, p.device, p.function, module});
    }
    return true;
  }
};

}  // namespace

ZulServices& ZulHostServices() {
  // Built on the first call and shared by all callers afterwards.
  static HostServices s;
  return s;
}
