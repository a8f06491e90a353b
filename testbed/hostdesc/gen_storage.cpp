// Area "storage": the host's storage adapters, devices and paths as
// "localcli storage core adapter list", "device list" and "path list" print
// them. Adapters are the storage-class PCI functions with a VMkernel name
// (SATA, NVMe, SAS) and the USB controller, in PCI order, with each Fibre
// Channel port of "fc.adapters" in place of its function; devices and paths
// are the disks of "disks.list". A SATA disk's path runs through the adapter
// of its "pci" function at target "target" (by default its position among
// that adapter's disks) in state "path_state" ("active"), its target
// identifier "sata.H:T" with H the adapter's position among the SATA
// adapters; "in_path_list": false leaves its path out. The device list ends with the dual SD/USB boot
// module's two LUNs ("boot_module"); the area also writes the USB device
// list, the boot module's log LUN and the NVMe state that the management
// library stand-in answers from (".emuhost/nvme.txt": the nvme disks of
// "disks.list").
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

// Pads to the column width plus a two-space gap: "sata" at width 8 becomes 10 characters. A longer
// value is never cut; it keeps the gap and pushes the rest of its row to the right.
std::string Col(const std::string& s, size_t w) { return s.size() >= w ? s + "  " : s + std::string(w + 2 - s.size(), ' '); }

// The widths must stay equal to the dash runs of the rule row in AdapterList, or header, rule and
// data fall out of line. The description comes last and so needs no padding.
std::string AdapterLine(const std::string& name, const std::string& driver, const std::string& link,
                        const std::string& uid, const std::string& caps, const std::string& description) {
  return Col(name, 8) + Col(driver, 9) + Col(link, 10) + Col(uid, 36) + Col(caps, 19) + description + "\n";
}

// Rows follow the order of the function list. A Fibre Channel adapter is found by matching its
// "pci" text with a function's address, so an entry whose address matches no function prints
// nothing.
std::string AdapterList(const HostDesc& desc, const std::vector<PciFunction>& functions) {
  std::string out = AdapterLine("HBA Name", "Driver", "Link State", "UID", "Capabilities", "Description");
  out += AdapterLine("--------", "---------", "----------", std::string(36, '-'), std::string(19, '-'), "-----------");
  std::map<std::string, const rapidjson::Value*> fcByPci;
  // The map holds pointers into the description itself, which must not change while the list is
  // built. If two adapters name the same address, the later one replaces the earlier.
  for (const auto& a : DescArray(desc.Section("fc"), "adapters").GetArray()) fcByPci[DescStr(a, "pci")] = &a;
  for (const auto& f : functions) {
    std::string described = "(" + f.Address() + ") " + f.vendorName + " " + f.deviceName;
    auto fc = fcByPci.find(f.Address());
    // This test comes before the name and class filter, so a function listed under "fc" is shown
    // through its ports even when it has no vmhba name. One with no ports gives no row.
    if (fc != fcByPci.end()) {
      const auto& a = *fc->second;
      for (const auto& p : DescArray(a, "ports").GetArray()) {
        // An explicit "link" text wins. Without it, state 2 reads as link-up and other states as
        // link-down.
        std::string link = DescStr(p, "link", DescNum(p, "state", 2) == 2 ? "link-up" : "link-down");
        out += AdapterLine(DescStr(p, "vmhba"), DescStr(a, "driver", f.module), link,
                           "fc." + DescStr(a, "node_wwn") + ":" + DescStr(p, "wwn"), "Second Level Lun ID",
                           described);
      }
      continue;
    }
    // The high byte of the class code is the PCI base class: 0x0106 >> 8 is 0x01, mass storage.
    // USB is only a subclass of serial bus (0x0C), so it has to be compared with the full code.
    int base = f.classCode >> 8;
    bool usb = f.classCode == 0x0C03;
    if (f.vmkernelName.rfind("vmhba", 0) != 0 || (base != 0x01 && !usb)) continue;
    // Both AHCI (0x0106) and IDE (0x0101) functions count as SATA, as they do in PathList. Other
    // mass storage functions, NVMe among them, get the "pscsi." prefix.
    const char* kind = usb ? "usb." : (f.classCode == 0x0106 || f.classCode == 0x0101) ? "sata." : "pscsi.";
    out += AdapterLine(f.vmkernelName, f.module, "link-n/a", kind + f.vmkernelName, "", described);
  }
  return out;
}

// Shared by the device list and the path list, so that a disk carries the same display name in
// both. A kind not tested here falls through to the SAS wording.
std::string DisplayName(const std::string& kind, const std::string& name) {
  if (kind == "sata") return "Local ATA Disk (" + name + ")";
  if (kind == "nvme") return "Local NVMe Disk (" + name + ")";
  if (kind == "usb") return "Local USB Direct-Access (" + name + ")";
  return "Local SAS Disk (" + name + ")";
}

// One device block, every line the host prints (a block spans more than the
// 28 lines a reader may skip over).
struct Lun {
  std::string name, display, vendor, model, revision;
  uint64_t sizeMb = 0;
  bool usb = false, boot = false, ssd = false, nvme = false;
};

// Turns one filled Lun into text. Only the values taken from the struct differ between devices,
// the rest is fixed, and the closing empty line separates this block from the next.
std::string DeviceBlock(const Lun& l) {
  std::string o = l.name + "\n";
  auto line = [&](const std::string& k, const std::string& v) { o += "   " + k + ": " + v + "\n"; };
  auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
  line("Display Name", l.display);
  line("Has Settable Display Name", "true");
  line("Size", std::to_string(l.sizeMb));
  line("Device Type", "Direct-Access ");
  line("Multipath Plugin", l.nvme ? "HPP" : "NMP");
  line("Devfs Path", "/vmfs/devices/disks/" + l.name);
  line("Vendor", l.vendor);
  line("Model", l.model);
  line("Revision", l.revision);
  line("SCSI Level", l.usb ? "2" : "6");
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
  line("Device Max Queue Depth", "31");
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

// Describes the disks in the order of the description, then the two boot module LUNs. Both sources
// fill a Lun and go through DeviceBlock, so a new property line has to be added only there.
std::string DeviceList(const HostDesc& desc) {
  std::string out;
  for (const auto& d : DescArray(desc.Section("disks"), "list").GetArray()) {
    Lun l;
    std::string kind = DescStr(d, "kind", "sata");
    l.name = DescStr(d, "name");
    l.display = DisplayName(kind, l.name);
    // Multiplies in 64 bits before dividing, and rounds down to whole MiB: 7814037168 sectors of
    // 512 bytes give 3815447.
    l.sizeMb = uint64_t(DescNum(d, "sectors", 0)) * uint64_t(DescNum(d, "sector_size", 512)) / 1048576;
    // A rotation value of 1 is how ATA reports a non-rotating medium. NVMe disks count as SSD
    // whatever the field says, and a disk without the field is taken as a 7200 rpm drive.
    l.ssd = kind == "nvme" || DescNum(d, "rotation", 7200) == 1;
    l.vendor = DescStr(d, "vendor", kind == "sata" ? "ATA" : kind == "nvme" ? "NVMe" : "");
    l.model = DescStr(d, "model");
    l.revision = DescStr(d, "firmware");
    // A disk of kind "usb" in the list is reported as the boot device too, with no separate
    // switch, unlike the boot module below.
    l.usb = l.boot = kind == "usb";
    l.nvme = kind == "nvme";
    out += DeviceBlock(l);
  }
  const auto& bm = desc.Section("boot_module");
  if (!bm.MemberCount()) return out;
  // Pass 0 is the boot LUN and pass 1 the log LUN. They share vendor, model and revision but have
  // their own name and size, and only the first can be the boot device.
  for (int i = 0; i < 2; ++i) {
    Lun l;
    l.name = DescStr(bm, i == 0 ? "boot_lun" : "log_lun");
    l.display = DisplayName("usb", l.name);
    l.vendor = DescStr(bm, "vendor", "QV");
    l.model = DescStr(bm, "model", "Dual 8GB MicroSD");
    l.revision = DescStr(bm, "revision", "1.00");
    l.sizeMb = uint64_t(DescNum(bm, i == 0 ? "size_mb" : "log_size_mb", i == 0 ? 7600 : 1));
    l.usb = true;
    l.boot = i == 0 && DescBool(bm, "boot_device", true);
    out += DeviceBlock(l);
  }
  return out;
}

// Builds one block per disk. Adapter names come from the PCI functions, while target numbers are
// counted per adapter in the order of the disk list, so reordering that list changes runtime names
// and UIDs.
std::string PathList(const HostDesc& desc, const std::vector<PciFunction>& functions) {
  std::map<std::string, std::string> vmhbaByPci;
  std::map<std::string, int> sataHost;  // a SATA adapter's position among them, in PCI order
  for (const auto& f : functions) {
    vmhbaByPci[f.Address()] = f.vmkernelName;
    // The map's size before the insertion is the next free position, so the first SATA adapter
    // gets 0 and the second 1. emplace leaves a repeated name at its first position.
    if (f.classCode == 0x0106 || f.classCode == 0x0101) sataHost.emplace(f.vmkernelName, int(sataHost.size()));
  }
  std::map<std::string, int> nextTarget;
  std::string out;
  for (const auto& d : DescArray(desc.Section("disks"), "list").GetArray()) {
    std::string kind = DescStr(d, "kind", "sata"), name = DescStr(d, "name");
    // The lookup gives an empty name for an address that is not among the functions, which leads
    // to the fallback adapter on the next line.
    std::string adapter = vmhbaByPci[DescStr(d, "pci")];
    if (adapter.empty()) adapter = kind == "usb" ? "vmhba32" : "vmhba1";
    // The counter advances even when "target" overrides it or the path is left out, so neither
    // renumbers the disks that follow. Three disks on one adapter, the first with "target" 4, get
    // targets 4, 1 and 2.
    int target = nextTarget[adapter]++;
    target = int(DescNum(d, "target", target));
    if (!DescBool(d, "in_path_list", true)) continue;
    std::string transport = kind == "sata" ? "sata" : kind == "usb" ? "usb" : kind == "nvme" ? "pcie" : "sas";
    // Only SATA disks on a known SATA adapter use the adapter's position; all others have host
    // number 0.
    int host = kind == "sata" && sataHost.count(adapter) ? sataHost[adapter] : 0;
    std::string t = transport + "." + std::to_string(host) + ":" + std::to_string(target);
    // The target identifier is part of the path UID: disk NAME at target 1 of the first SATA
    // adapter, vmhba0, gives "sata.vmhba0-sata.0:1-NAME".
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

// 64 KiB, the fixed size of the log LUN's content. BootModuleLog both checks against it and pads
// to it.
constexpr size_t kLogBytes = 128 * 512;

// The controller's root hub is always listed. The boot module follows as a device below it only
// when the description has a "boot_module" section; its "usb" object may be absent, since each
// field has a default.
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
  // Pass lines are collected apart and appended at the end, so that all adapter lines come before
  // the first pass line, whichever disk has passes.
  std::string o, passes;
  for (const auto& d : DescArray(desc.Section("disks"), "list").GetArray()) {
    if (DescStr(d, "kind") != "nvme") continue;
    auto it = byAddress.find(DescStr(d, "pci"));
    // An explicit "adapter" wins over the VMkernel name of the function at the disk's address, so
    // a disk can be reported without a matching PCI function.
    std::string adapter = DescStr(d, "adapter", it != byAddress.end() ? it->second->vmkernelName : "");
    if (adapter.empty()) continue;  // no function of the description and no adapter name: not reported
    uint64_t sector = DescU64(d, "sector_size", 512);
    // The block size is written as a power of two: 512 gives 9 and 4096 gives 12. A size between
    // two powers is rounded up, so 520 gives 10.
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
      // Copies each member except "pass" under the short key that the adapter line uses. {"pass":
      // 3, "temperature": 71} on vmhba2 becomes the tab-separated fields pass, 3, vmhba2,
      // temperature=71.
      for (auto m = p.MemberBegin(); m != p.MemberEnd(); ++m) {
        std::string k = m->name.GetString();
        if (k == "pass") continue;
        std::string key = k == "temperature_threshold" ? "threshold" : k == "endurance_used" ? "used"
                        : k == "power_on_hours" ? "hours" : k == "critical_warning" ? "warning" : k;
        // Strings are taken as they are and booleans become 1 or 0. A value of another type, such
        // as a fraction, leaves the field empty.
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

// Joins the events one per line and fills the rest with NUL bytes, by which AppendBootModuleEvent
// finds the end of the text. The length is checked before resize, which would otherwise silently
// cut off the last events.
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

// Adds an event to the log that GenStorage has already written. Opening for both reading and
// writing neither creates nor truncates the file, so the log must exist and keeps its size.
void AppendBootModuleEvent(const std::string& root, const HostDesc& desc, const std::string& event) {
  std::string path = root + BootModuleLogPath(desc);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) throw std::runtime_error("no boot module log at " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string log = ss.str();
  // Walks back over the NUL padding and also over the last newline, as neither is a printable
  // character.
  size_t end = log.size();
  while (end > 0 && (log[end - 1] < 0x20 || log[end - 1] > 0x7E)) --end;
  // The skipped newline is written again in front of the event: a log holding "A" and a newline
  // has end 1, and adding "B" writes newline, B, newline from there. An empty log needs no leading
  // newline.
  std::string add = (end ? "\n" : "") + event + "\n";
  if (end + add.size() > log.size()) throw std::runtime_error("boot module log full");
  // Reading left the file position at the end, and a file stream needs a seek between reading and
  // writing.
  f.seekp(std::streamoff(end));
  f.write(add.data(), std::streamsize(add.size()));
}

// The PCI functions are worked out once and shared, so that the adapter list, the path list and
// the NVMe state agree on names.
void GenStorage(const HostDesc& desc, const std::string& root) {
  auto functions = DescPciFunctions(desc);
  WriteCommandFixture(root, "localcli", {"storage", "core", "adapter", "list"}, AdapterList(desc, functions));
  WriteCommandFixture(root, "localcli", {"storage", "core", "device", "list"}, DeviceList(desc));
  WriteCommandFixture(root, "localcli", {"storage", "core", "path", "list"}, PathList(desc, functions));

  const auto& bm = desc.Section("boot_module");
  WriteRootFile(root, "/vmfs/devices/usbdevices", UsbDevices(bm));
  if (bm.MemberCount()) WriteRootFile(root, BootModuleLogPath(desc), BootModuleLog(bm));
  WriteRootFile(root, "/.emuhost/nvme.txt", NvmeState(desc, functions));
  // Each run sets the pass count back to 0, also when a changed description is applied to an
  // existing root.
  WriteRootFile(root, "/.emuhost/nvme.pass", "0\n");
  std::filesystem::path lib = root + "/lib64/libvmkmgmt.so";
  std::filesystem::create_directories(lib.parent_path());
  // create_symlink fails if the name exists, so an earlier link goes first to let the generator
  // run again. remove deletes the link itself, not the library it points to.
  std::filesystem::remove(lib);
  std::filesystem::create_symlink(WQSDV_VMKMGMT_STANDIN, lib);
}

}  // namespace testbed
