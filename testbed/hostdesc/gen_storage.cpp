// Area "storage": the host's storage adapters, devices and paths as
// "localcli storage core adapter list", "device list" and "path list" print
// them. Adapters are the storage-class PCI functions with a VMkernel name
// (SATA, NVMe, SAS) and the USB controller, in PCI order, with each Fibre
// Channel port of "fc.adapters" in place of its function; devices and paths
// are the disks of "disks.list". A SATA disk's path runs through the adapter
// of its "pci" function at target "target" (by default its position among
// that adapter's disks) in state "path_state" ("active"); "in_path_list":
// false leaves its path out.
#include <cstdio>
#include <map>

#include "pcifunc.h"

namespace testbed {

namespace {

std::string Col(const std::string& s, size_t w) { return s.size() >= w ? s + "  " : s + std::string(w + 2 - s.size(), ' '); }

std::string AdapterLine(const std::string& name, const std::string& driver, const std::string& link,
                        const std::string& uid, const std::string& caps, const std::string& description) {
  return Col(name, 8) + Col(driver, 9) + Col(link, 10) + Col(uid, 36) + Col(caps, 19) + description + "\n";
}

std::string AdapterList(const HostDesc& desc, const std::vector<PciFunction>& functions) {
  std::string out = AdapterLine("HBA Name", "Driver", "Link State", "UID", "Capabilities", "Description");
  out += AdapterLine("--------", "---------", "----------", std::string(36, '-'), std::string(19, '-'), "-----------");
  std::map<std::string, const rapidjson::Value*> fcByPci;
  for (const auto& a : DescArray(desc.Section("fc"), "adapters").GetArray()) fcByPci[DescStr(a, "pci")] = &a;
  for (const auto& f : functions) {
    std::string described = "(" + f.Address() + ") " + f.vendorName + " " + f.deviceName;
    auto fc = fcByPci.find(f.Address());
    if (fc != fcByPci.end()) {
      const auto& a = *fc->second;
      for (const auto& p : DescArray(a, "ports").GetArray()) {
        std::string link = DescStr(p, "link", DescNum(p, "state", 2) == 2 ? "link-up" : "link-down");
        out += AdapterLine(DescStr(p, "vmhba"), DescStr(a, "driver", f.module), link,
                           "fc." + DescStr(a, "node_wwn") + ":" + DescStr(p, "wwn"), "Second Level Lun ID",
                           described);
      }
      continue;
    }
    int base = f.classCode >> 8;
    bool usb = f.classCode == 0x0C03;
    if (f.vmkernelName.rfind("vmhba", 0) != 0 || (base != 0x01 && !usb)) continue;
    const char* kind = usb ? "usb." : (f.classCode == 0x0106 || f.classCode == 0x0101) ? "sata." : "pscsi.";
    out += AdapterLine(f.vmkernelName, f.module, "link-n/a", kind + f.vmkernelName, "", described);
  }
  return out;
}

std::string DisplayName(const std::string& kind, const std::string& name) {
  if (kind == "sata") return "Local ATA Disk (" + name + ")";
  if (kind == "nvme") return "Local NVMe Disk (" + name + ")";
  if (kind == "usb") return "Local USB Direct-Access (" + name + ")";
  return "Local SAS Disk (" + name + ")";
}

std::string DeviceList(const HostDesc& desc) {
  std::string out;
  for (const auto& d : DescArray(desc.Section("disks"), "list").GetArray()) {
    std::string kind = DescStr(d, "kind", "sata"), name = DescStr(d, "name");
    uint64_t mb = uint64_t(DescNum(d, "sectors", 0)) * uint64_t(DescNum(d, "sector_size", 512)) / 1048576;
    bool ssd = kind == "nvme" || DescNum(d, "rotation", 7200) == 1;
    std::string vendor = DescStr(d, "vendor", kind == "sata" ? "ATA" : kind == "nvme" ? "NVMe" : "");
    out += name + "\n";
    out += "   Display Name: " + DisplayName(kind, name) + "\n";
    out += "   Has Settable Display Name: true\n";
    out += "   Size: " + std::to_string(mb) + "\n";
    out += "   Device Type: Direct-Access \n";
    out += "   Multipath Plugin: " + std::string(kind == "nvme" ? "HPP" : "NMP") + "\n";
    out += "   Devfs Path: /vmfs/devices/disks/" + name + "\n";
    out += "   Vendor: " + vendor + "\n";
    out += "   Model: " + DescStr(d, "model") + "\n";
    out += "   Revision: " + DescStr(d, "firmware") + "\n";
    out += "   SCSI Level: " + std::string(kind == "usb" ? "2" : "6") + "\n";
    out += "   Is Pseudo: false\n";
    out += "   Status: on\n";
    out += "   Is Local: true\n";
    out += "   Is Removable: " + std::string(kind == "usb" ? "true" : "false") + "\n";
    out += "   Is SSD: " + std::string(ssd ? "true" : "false") + "\n";
    out += "   Is Offline: false\n";
    out += "   Queue Full Sample Size: 0\n";
    out += "   Queue Full Threshold: 0\n";
    out += "   Thin Provisioning Status: unknown\n";
    out += "   Is USB: " + std::string(kind == "usb" ? "true" : "false") + "\n";
    out += "   Is Boot Device: " + std::string(kind == "usb" ? "true" : "false") + "\n";
    out += "   Device Max Queue Depth: 31\n";
    out += "\n";
  }
  return out;
}

std::string PathList(const HostDesc& desc, const std::vector<PciFunction>& functions) {
  std::map<std::string, std::string> vmhbaByPci;
  for (const auto& f : functions) vmhbaByPci[f.Address()] = f.vmkernelName;
  std::map<std::string, int> nextTarget;
  std::string out;
  for (const auto& d : DescArray(desc.Section("disks"), "list").GetArray()) {
    std::string kind = DescStr(d, "kind", "sata"), name = DescStr(d, "name");
    std::string adapter = vmhbaByPci[DescStr(d, "pci")];
    if (adapter.empty()) adapter = kind == "usb" ? "vmhba32" : "vmhba1";
    int target = nextTarget[adapter]++;
    target = int(DescNum(d, "target", target));
    if (!DescBool(d, "in_path_list", true)) continue;
    std::string transport = kind == "sata" ? "sata" : kind == "usb" ? "usb" : kind == "nvme" ? "pcie" : "sas";
    std::string t = transport + "." + std::to_string(0) + ":" + std::to_string(target);
    std::string uid = transport + "." + adapter + "-" + t + "-" + name;
    out += uid + "\n";
    out += "   UID: " + uid + "\n";
    out += "   Runtime Name: " + adapter + ":C0:T" + std::to_string(target) + ":L0\n";
    out += "   Device: " + name + "\n";
    out += "   Device Display Name: " + DisplayName(kind, name) + "\n";
    out += "   Adapter: " + adapter + "\n";
    out += "   Channel: 0\n";
    out += "   Target: " + std::to_string(target) + "\n";
    out += "   LUN: 0\n";
    out += "   Plugin: " + std::string(kind == "nvme" ? "HPP" : "NMP") + "\n";
    out += "   State: " + DescStr(d, "path_state", "active") + "\n";
    out += "   Transport: " + transport + "\n";
    out += "   Adapter Identifier: " + transport + "." + adapter + "\n";
    out += "   Target Identifier: " + t + "\n";
    out += "   Adapter Transport Details: Unavailable or path is unclaimed\n";
    out += "   Target Transport Details: Unavailable or path is unclaimed\n";
    out += "   Maximum IO Size: 33553920\n";
    out += "\n";
  }
  return out;
}

}  // namespace

void GenStorage(const HostDesc& desc, const std::string& root) {
  auto functions = DescPciFunctions(desc);
  WriteCommandFixture(root, "localcli", {"storage", "core", "adapter", "list"}, AdapterList(desc, functions));
  WriteCommandFixture(root, "localcli", {"storage", "core", "device", "list"}, DeviceList(desc));
  WriteCommandFixture(root, "localcli", {"storage", "core", "path", "list"}, PathList(desc, functions));
}

}  // namespace testbed
