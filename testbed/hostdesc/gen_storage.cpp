// Area "storage": "localcli storage core adapter list" (one row per PCI
// function whose VMkernel name is a vmhba), "localcli storage core device
// list" (every disk of "disks.list" and the boot module's two LUNs),
// "/vmfs/devices/usbdevices", the boot module's log LUN and the NVMe state
// that the management library stand-in answers from (".emuhost/nvme.txt":
// the nvme disks of "disks.list").
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "pcifunc.h"
#include "storagedesc.h"

namespace testbed {

namespace {

constexpr size_t kLogBytes = 128 * 512;

std::string Pad(const std::string& s, size_t w) { return s.size() >= w ? s + " " : s + std::string(w - s.size(), ' '); }

std::string Uid(const PciFunction& f) {
  std::string drv = f.module;
  if (f.json && f.json->HasMember("adapter_uid")) return DescStr(*f.json, "adapter_uid");
  if ((f.classCode >> 8) == 0x0C && (f.classCode & 0xFF) == 0x04) {
    char b[64];
    std::snprintf(b, sizeof b, "fc.2000%04x%02x%02x%02x%02x:1000%04x%02x%02x%02x%02x", f.subDeviceId, f.bus, f.device,
                  f.function, f.segment, f.subDeviceId, f.bus, f.device, f.function, f.segment);
    return b;
  }
  if (drv.find("ahci") != std::string::npos) return "sata." + f.vmkernelName;
  if (drv.find("usb") != std::string::npos) return "usb." + f.vmkernelName;
  char b[32];
  std::snprintf(b, sizeof b, "pcie.%02x%02x", f.bus, f.device << 3 | f.function);
  return b;
}

std::string AdapterList(const std::vector<PciFunction>& fns) {
  std::string out =
      "HBA Name  Driver      Link State  UID                                   Capabilities         Description\n"
      "--------  ----------  ----------  ------------------------------------  -------------------  -----------\n";
  for (const auto& f : fns) {
    if (f.vmkernelName.rfind("vmhba", 0) != 0) continue;
    bool fc = (f.classCode >> 8) == 0x0C && (f.classCode & 0xFF) == 0x04;
    out += Pad(f.vmkernelName, 10) + Pad(f.module, 12) + Pad(fc ? "link-up" : "link-n/a", 12) + Pad(Uid(f), 38) +
           Pad("", 21) + "(" + f.Address() + ") " + f.vendorName + " " + f.deviceName + "\n";
  }
  return out;
}

struct Lun {
  std::string name, display, vendor, model, revision;
  uint64_t sizeMb = 0;
  bool usb = false, boot = false, ssd = false;
};

std::string DeviceBlock(const Lun& l) {
  std::string o;
  auto line = [&](const std::string& k, const std::string& v) { o += "   " + k + ": " + v + "\n"; };
  auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
  o += l.name + "\n";
  line("Display Name", l.display);
  line("Has Settable Display Name", tf(!l.usb));
  line("Size", std::to_string(l.sizeMb));
  line("Device Type", "Direct-Access");
  line("Multipath Plugin", l.usb ? "NMP" : "HPP");
  line("Devfs Path", "/vmfs/devices/disks/" + l.name);
  line("Vendor", l.vendor);
  line("Model", l.model);
  line("Revision", l.revision);
  line("SCSI Level", "6");
  line("Is Pseudo", "false");
  line("Status", "on");
  line("Is RDM Capable", tf(!l.usb));
  line("Is Local", "true");
  line("Is Removable", tf(l.usb));
  line("Is SSD", tf(l.ssd));
  line("Is VVOL PE", "false");
  line("Is Offline", "false");
  line("Is Perennially Reserved", "false");
  line("Queue Full Sample Size", "0");
  line("Queue Full Threshold", "0");
  line("Thin Provisioning Status", "unknown");
  line("Attached Filters", "");
  line("VAAI Status", "unsupported");
  line("Other UIDs", "vml.0000000000766d68626133323a303a30");
  line("Is Shared Clusterwide", "false");
  line("Is SAS", "false");
  line("Is USB", tf(l.usb));
  line("Is Boot Device", tf(l.boot));
  line("Device Max Queue Depth", l.usb ? "1" : "31");
  line("No of outstanding IOs with competing worlds", "32");
  line("Drive Type", "unknown");
  line("RAID Level", "unknown");
  line("Number of Physical Drives", "unknown");
  line("Protection Enabled", "false");
  line("PI Activated", "false");
  line("PI Type", "0");
  line("PI Protection Mask", "NO PROTECTION");
  line("Supported Guard Types", "NO GUARD SUPPORT");
  line("DIX Enabled", "false");
  line("DIX Guard Type", "NO GUARD SUPPORT");
  line("Emulated DIX/DIF Enabled", "false");
  return o + "\n";
}

std::vector<Lun> DiskLuns(const HostDesc& desc) {
  std::vector<Lun> out;
  for (const auto& d : DescArray(desc.Section("disks"), "list").GetArray()) {
    Lun l;
    std::string kind = DescStr(d, "kind");
    l.name = DescStr(d, "name");
    l.vendor = DescStr(d, "vendor", kind == "sata" ? "ATA" : kind == "nvme" ? "NVMe" : "Zev");
    l.model = DescStr(d, "model");
    l.revision = DescStr(d, "firmware");
    l.sizeMb = DescU64(d, "sectors") * DescU64(d, "sector_size", 512) / (1024 * 1024);
    l.usb = kind == "usb";
    l.ssd = DescInt(d, "rotation", 1) == 1 && !l.usb;
    std::string what = kind == "sata" ? "ATA Disk" : kind == "nvme" ? "NVMe Disk" : kind == "usb" ? "USB Direct-Access"
                                                                                                 : l.vendor + " Disk";
    l.display = DescStr(d, "display_name", "Local " + what + " (" + l.name + ")");
    out.push_back(l);
  }
  return out;
}

std::vector<Lun> BootModuleLuns(const rapidjson::Value& bm) {
  std::vector<Lun> out;
  if (!bm.MemberCount()) return out;
  for (int i = 0; i < 2; ++i) {
    Lun l;
    l.name = DescStr(bm, i == 0 ? "boot_lun" : "log_lun");
    l.display = "Local USB Direct-Access (" + l.name + ")";
    l.vendor = DescStr(bm, "vendor", "QV");
    l.model = DescStr(bm, "model", "Dual 8GB MicroSD");
    l.revision = DescStr(bm, "revision", "1.00");
    l.sizeMb = DescU64(bm, i == 0 ? "size_mb" : "log_size_mb", i == 0 ? 7600 : 1);
    l.usb = true;
    l.boot = i == 0 && DescBool(bm, "boot_device", true);
    out.push_back(l);
  }
  return out;
}

std::string UsbDevices(const rapidjson::Value& bm) {
  std::string o =
      "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh=16\n"
      "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
      "P:  Vendor=8086 ProdID=a1af Rev= 0.00\n"
      "S:  Manufacturer=VMware\n"
      "S:  Product=xHCI Host Controller\n\n";
  if (!bm.MemberCount()) return o;
  const auto& u = DescObject(bm, "usb");
  o += "T:  Bus=01 Lev=01 Prnt=01 Port=03 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
       "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n";
  o += "P:  Vendor=" + DescStr(u, "vendor_id", "03f0") + " ProdID=" + DescStr(u, "product_id", "0f51") +
       " Rev= " + DescStr(u, "revision", "1.00") + "\n";
  o += "S:  Manufacturer=" + DescStr(u, "manufacturer", "QV") + "\n";
  o += "S:  Product=" + DescStr(u, "product", "Dual MicroSD") + "\n";
  o += "S:  SerialNumber=" + DescStr(u, "serial", "000000000001") + "\n";
  o += "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=500mA\n\n";
  return o;
}

// The NVMe driver's state: one line per nvme disk, then its scripted passes.
std::string NvmeState(const HostDesc& desc, const std::vector<PciFunction>& fns) {
  std::map<std::string, const PciFunction*> byAddress;
  for (const auto& f : fns) byAddress[f.Address()] = &f;
  std::string o, passes;
  for (const auto& d : DescArray(desc.Section("disks"), "list").GetArray()) {
    if (DescStr(d, "kind") != "nvme") continue;
    auto it = byAddress.find(DescStr(d, "pci"));
    std::string adapter = DescStr(d, "adapter", it != byAddress.end() ? it->second->vmkernelName : "");
    if (adapter.empty()) continue;  // no function of the description and no adapter name: not reported
    uint64_t sector = DescU64(d, "sector_size", 512);
    int lbads = 0;
    while ((uint64_t(1) << lbads) < sector) ++lbads;
    auto num = [&](const char* k, int64_t def) { return std::to_string(DescInt(d, k, def)); };
    std::string fail;
    for (const auto& f : DescArray(d, "fail").GetArray())
      if (f.IsString()) fail += (fail.empty() ? "" : ",") + std::string(f.GetString());
    o += "adapter\tname=" + adapter + "\tsignature=" + DescStr(d, "signature", "nvme_" + adapter) +
         "\tstatus=" + (DescBool(d, "online", true) ? "1" : "0") + "\tserial=" + DescStr(d, "serial") +
         "\tmodel=" + DescStr(d, "model") + "\tfirmware=" + DescStr(d, "firmware") +
         "\tblocks=" + std::to_string(DescU64(d, "sectors")) + "\tlbads=" + std::to_string(lbads) +
         "\ttemperature=" + num("temperature", 35) + "\tthreshold=" + num("temperature_threshold", 70) +
         "\tused=" + num("endurance_used", 0) + "\thours=" + num("power_on_hours", 0) +
         "\twarning=" + num("critical_warning", 0) + "\tfail=" + fail + "\n";
    // "passes": [{"pass": N, "temperature": 71, ...}]: from pass N on.
    for (const auto& p : DescArray(d, "passes").GetArray()) {
      passes += "pass\t" + std::to_string(DescInt(p, "pass", 1)) + "\t" + adapter;
      for (auto m = p.MemberBegin(); m != p.MemberEnd(); ++m) {
        std::string k = m->name.GetString();
        if (k == "pass") continue;
        std::string key = k == "temperature_threshold" ? "threshold" : k == "endurance_used" ? "used"
                        : k == "power_on_hours" ? "hours" : k == "critical_warning" ? "warning" : k;
        std::string v = m->value.IsString() ? m->value.GetString()
                        : m->value.IsBool()  ? (m->value.GetBool() ? "1" : "0")
                        : m->value.IsInt64() ? std::to_string(m->value.GetInt64()) : "";
        if (key == "online") key = "status";
        passes += "\t" + key + "=" + v;
      }
      passes += "\n";
    }
  }
  return o + passes;
}

}  // namespace

std::string BootModuleLog(const rapidjson::Value& bm) {
  std::string log;
  for (const auto& e : DescArray(bm, "events").GetArray())
    if (e.IsString()) log += std::string(e.GetString()) + "\n";
  if (log.size() > kLogBytes) throw std::runtime_error("boot module log longer than 128 blocks");
  log.resize(kLogBytes, '\0');
  return log;
}

std::string BootModuleLogPath(const HostDesc& desc) {
  const auto& bm = desc.Section("boot_module");
  return bm.MemberCount() ? "/vmfs/devices/disks/" + DescStr(bm, "log_lun") : "";
}

void AppendBootModuleEvent(const std::string& root, const HostDesc& desc, const std::string& event) {
  std::string path = root + BootModuleLogPath(desc);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) throw std::runtime_error("no boot module log at " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string log = ss.str();
  size_t end = log.size();
  while (end > 0 && (log[end - 1] < 0x20 || log[end - 1] > 0x7E)) --end;
  std::string add = (end ? "\n" : "") + event + "\n";
  if (end + add.size() > log.size()) throw std::runtime_error("boot module log full");
  f.seekp(std::streamoff(end));
  f.write(add.data(), std::streamsize(add.size()));
}

void GenStorage(const HostDesc& desc, const std::string& root) {
  auto fns = DescPciFunctions(desc);
  WriteCommandFixture(root, "localcli", {"storage", "core", "adapter", "list"}, AdapterList(fns));
  const auto& bm = desc.Section("boot_module");
  std::string devices;
  for (const auto& l : DiskLuns(desc)) devices += DeviceBlock(l);
  for (const auto& l : BootModuleLuns(bm)) devices += DeviceBlock(l);
  WriteCommandFixture(root, "localcli", {"storage", "core", "device", "list"}, devices);
  WriteRootFile(root, "/vmfs/devices/usbdevices", UsbDevices(bm));
  if (bm.MemberCount()) WriteRootFile(root, BootModuleLogPath(desc), BootModuleLog(bm));

  WriteRootFile(root, "/.emuhost/nvme.txt", NvmeState(desc, fns));
  WriteRootFile(root, "/.emuhost/nvme.pass", "0\n");
  std::filesystem::path lib = root + "/lib64/libvmkmgmt.so";
  std::filesystem::create_directories(lib.parent_path());
  std::filesystem::remove(lib);
  std::filesystem::create_symlink(WQSDV_VMKMGMT_STANDIN, lib);
}

}  // namespace testbed
