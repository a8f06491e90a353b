// Area "os": the host's identity as "uname -a" and "vmware -r" print it.
#include "hostdesc.h"

namespace testbed {

void GenOs(const HostDesc& desc, const std::string& root) {
  const auto& os = desc.Section("os");
  std::string host = DescStr(os, "hostname", "esxi-host");
  std::string version = DescStr(os, "version", "7.0.3");
  std::string build = DescStr(os, "build", "20328353");
  std::string kernelDate = DescStr(os, "kernel_date", "Wed Aug 31 2022 02:00:00 UTC");
  WriteCommandFixture(root, "uname", {"-a"},
                      "VMkernel " + host + " " + version + " #1 SMP Release build-" + build + " " + kernelDate +
                          " x86_64 x86_64 x86_64 ESXi\n");
  WriteCommandFixture(root, "vmware", {"-r"}, "VMware ESXi " + version + " build-" + build + "\n");
  WriteCommandFixture(root, "vmware", {"-v"}, "VMware ESXi " + version + " build-" + build + "\n");
}

}  // namespace testbed
