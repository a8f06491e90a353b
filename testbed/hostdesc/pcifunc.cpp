/*
 * Turns the description's JSON objects for PCI functions into typed records sorted by address.
 * Each object goes through one conversion that checks the address and the id list strictly and
 * gives defaults to the optional members. A malformed address, id list or number text throws, so a
 * caller gets either the whole list or an exception.
 */
#include "pcifunc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

namespace testbed {

std::string PciFunction::Address() const {
  char b[32];
  // The masks bound each field's width, so the text fits the buffer whatever the integers hold.
  std::snprintf(b, sizeof b, "%04x:%02x:%02x.%x", segment & 0xFFFF, bus & 0xFF, device & 0x1F, function & 7);
  return b;
}

// A missing key, or a value that is neither an integer nor a text, gives the default; only a text
// that is not a number throws.
int64_t DescNum(const rapidjson::Value& obj, const char* key, int64_t def) {
  if (!obj.IsObject()) return def;
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return def;
  if (it->value.IsInt64()) return it->value.GetInt64();
  if (!it->value.IsString()) return def;
  const char* s = it->value.GetString();
  char* end = nullptr;
  // Base 0 takes the base from the prefix: "0x1f" gives 31, and "010" is octal and gives 8.
  long long v = std::strtoll(s, &end, 0);
  // The first test catches an empty text, the second anything left after the number, as in "12x".
  if (end == s || *end) throw std::runtime_error(std::string("\"") + key + "\": not a number: " + s);
  return v;
}

bool ParsePciAddress(const std::string& text, int* segment, int* bus, int* device, int* function) {
  unsigned s, b, d, f;
  char tail;
  // The extra %c detects trailing text: a good address converts exactly four fields, "0000:12:00"
  // only three and "0000:12:00.1x" five. The outputs are not written on failure.
  if (std::sscanf(text.c_str(), "%4x:%2x:%2x.%1x%c", &s, &b, &d, &f, &tail) != 4 || d > 31 || f > 7) return false;
  *segment = int(s), *bus = int(b), *device = int(d), *function = int(f);
  return true;
}

namespace {

const char* ClassName(int cls) {
  static const struct {
    int cls;
    const char* name;
  } names[] = {{0x0100, "SCSI storage controller"}, {0x0104, "RAID bus controller"},
               {0x0106, "SATA controller"},         {0x0107, "Serial Attached SCSI controller"},
               {0x0108, "Non-Volatile memory controller"}, {0x0200, "Ethernet controller"},
               {0x0300, "VGA compatible controller"}, {0x0600, "Host bridge"},
               {0x0601, "ISA bridge"},              {0x0604, "PCI bridge"},
               {0x0880, "System peripheral"},       {0x0c03, "USB controller"},
               {0x0c04, "Fibre Channel"},           {0x0c05, "SMBus"}};
  for (const auto& n : names)
    if (n.cls == cls) return n.name;
  return "Unknown class";
}

PciFunction FromJson(const rapidjson::Value& v) {
  PciFunction f;
  // Points into the description, so the record must not outlive it or a change to its list.
  f.json = &v;
  std::string addr = DescStr(v, "address");
  if (!ParsePciAddress(addr, &f.segment, &f.bus, &f.device, &f.function))
    throw std::runtime_error("PCI function with a malformed \"address\": \"" + addr + "\"");
  // "ids": "vendor:device subvendor:subdevice" (the subsystem pair optional).
  std::string ids = DescStr(v, "ids");
  unsigned vid, did, svid = 0, sdid = 0;
  int n = std::sscanf(ids.c_str(), "%4x:%4x %4x:%4x", &vid, &did, &svid, &sdid);
  // Three numbers mean half a subsystem pair, which is refused.
  if (n != 2 && n != 4) throw std::runtime_error(addr + ": malformed \"ids\": \"" + ids + "\"");
  f.vendorId = int(vid), f.deviceId = int(did), f.subVendorId = int(svid), f.subDeviceId = int(sdid);
  f.classCode = int(DescNum(v, "class", 0xff00)) & 0xFFFF;
  f.progIf = int(DescNum(v, "prog_if", 0)) & 0xFF;
  f.revision = int(DescNum(v, "revision", 0)) & 0xFF;
  f.irq = int(DescNum(v, "irq", 255));
  f.physicalSlot = int(DescNum(v, "physical_slot", 255));
  f.vendorName = DescStr(v, "vendor_name", "Unknown vendor");
  f.deviceName = DescStr(v, "device_name", "Unknown device");
  // A "class_name" in the description wins over the table.
  f.className = DescStr(v, "class_name", ClassName(f.classCode));
  f.vmkernelName = DescStr(v, "vmkernel_name");
  f.module = DescStr(v, "module", "None");
  f.slotDescription = DescStr(v, "slot_description");
  return f;
}

}  // namespace

std::vector<PciFunction> DescPciFunctions(const HostDesc& desc) {
  std::vector<PciFunction> out;
  for (const auto& v : DescArray(desc.Section("pci"), "functions").GetArray()) out.push_back(FromJson(v));
  for (const auto& v : DescArray(desc.Section("kep"), "pci").GetArray()) out.push_back(FromJson(v));
  // Being stable, the sort leaves functions with equal addresses in the order read, "pci" before
  // "kep".
  std::stable_sort(out.begin(), out.end(), [](const PciFunction& a, const PciFunction& b) {
    return std::tie(a.segment, a.bus, a.device, a.function) < std::tie(b.segment, b.bus, b.device, b.function);
  });
  return out;
}

}  // namespace testbed
