// Area "os": the host's identity as "uname -a", "vmware -r", "localcli system
// version get" and the version library (libvmkuser stand-in) report it, and
// its memory figures and uptime as vsish prints them.
#include <filesystem>

#include "pcifunc.h"

namespace testbed {

// Version and build are read once and shared by uname, vmware, localcli and the version library's
// file, so these answers agree with one another. A value the description leaves out falls back to
// the default given beside it.
void GenOs(const HostDesc& desc, const std::string& root) {
  const auto& os = desc.Section("os");
  std::string host = DescStr(os, "hostname", "esxi-host");
  std::string version = DescStr(os, "version", "7.0.3");
  std::string build = DescStr(os, "build", "20328353");
  std::string kernelDate = DescStr(os, "kernel_date", "Wed Aug 31 2022 02:00:00 UTC");
  std::string product = DescStr(os, "product", "VMware ESXi");
  // Both numbers serve twice: localcli prints them as they are, and they are the fallback for
  // "release_update" and "release_patch" in the library's file. A description can therefore make
  // the library answer differently from the command.
  std::string update = std::to_string(DescNum(os, "update", 0));
  std::string patch = std::to_string(DescNum(os, "patch", 0));
  WriteCommandFixture(root, "uname", {"-a"},
                      "VMkernel " + host + " " + version + " #1 SMP Release build-" + build + " " + kernelDate +
                          " x86_64 x86_64 x86_64 ESXi\n");
  // "vmware_r" replaces the whole text of "vmware -r"; "vmware -v" ignores it and is put together
  // from product, version and build.
  std::string vr = DescStr(os, "vmware_r", product + " " + version + " build-" + build);
  WriteCommandFixture(root, "vmware", {"-r"}, vr + "\n");
  WriteCommandFixture(root, "vmware", {"-v"}, product + " " + version + " build-" + build + "\n");
  WriteCommandFixture(root, "localcli", {"system", "version", "get"},
                      "   Product: " + product + "\n   Version: " + version + "\n   Build: Releasebuild-" + build +
                          "\n   Update: " + update + "\n   Patch: " + patch + "\n");

  // What the version library stand-in answers (testbed/vmkuser), one "key=value" a line.
  WriteRootFile(root, "/.emuhost/vmkuser.txt",
                "product=" + product + "\nversion=" + version + "\nupdate=" + DescStr(os, "release_update", update) +
                    "\npatch=" + DescStr(os, "release_patch", patch) + "\nbuild=" + build + "\n");
  std::filesystem::path lib = root + "/lib64/libvmkuser.so";
  std::filesystem::create_directories(lib.parent_path());
  // create_symlink fails if the path already exists, so an old link goes first. Removing a path
  // that is not there is no error, which lets the generator run again on the same root.
  std::filesystem::remove(lib);
  std::filesystem::create_symlink(WQSDV_VMKUSER_STANDIN, lib);

  const auto& mem = desc.Section("memory");
  // Gives a figure from "memory" as decimal text, ready to be joined into the listings below.
  auto kb = [&](const char* k, int64_t def) { return std::to_string(DescNum(mem, k, def)); };
  // "physical_kb" fills both the estimate and the amount given to the VMKernel. The reliable,
  // discarded, code region and total figures are constants and do not follow the description.
  WriteCommandFixture(root, "vsish", {"-e", "get", "/memory/comprehensive"},
                      "Comprehensive {\n   Physical memory estimate:" + kb("physical_kb", 134109084) +
                          " KB\n   Given to VMKernel:" + kb("physical_kb", 134109084) +
                          " KB\n      Reliable memory:0 KB\n      Discarded by VMKernel:1752 KB\n"
                          "      Kernel code region:24576 KB\n      Total:6665220 KB\n   Free:" +
                          kb("free_kb", 119823908) + " KB\n}\n");
  // The consumed figure is a constant that matches the defaults: 134109084 physical less 125680432
  // available is 8428652. Setting "physical_kb" or "available_kb" does not move it.
  WriteCommandFixture(root, "vsish", {"-e", "cat", "/sched/globalStats/memory/memStats"},
                      "memory stats {\n   mem-min:0\n   reserved-memory:" + kb("reserved_kb", 5347212) +
                          "\n   available-memory:" + kb("available_kb", 125680432) +
                          "\n   consumed-memory:8428652\n   swapped:0\n}\n");
  // Microseconds since boot.
  WriteCommandFixture(root, "vsish", {"-e", "get", "/system/uptime"},
                      std::to_string(DescNum(os, "uptime_seconds", 864000) * 1000000) + "\n");
}

}  // namespace testbed
