// Area "pci": the host's PCI functions ("pci.functions" and the controller's
// "kep.pci") as "localcli hardware pci list" and "esxcli hardware pci list"
// print them.
#include <cstdarg>
#include <cstdio>

#include "pcifunc.h"

namespace testbed {

namespace {
// Declared apart from the definition because GCC does not take the attribute on a function
// definition. It makes the compiler check the arguments from the third on against the format, the
// second parameter.
void Line(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Line(std::string& out, const char* fmt, ...) {
  char b[512];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts the text to 511 characters and the ending zero, so an overlong name is
  // shortened and does not run past the buffer.
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  out += "   ";
  out += b;
  out += '\n';
}
}  // namespace

// Gives one block for each function, in the order of the vector: the bare address as heading, the
// indented fields, then an empty line. An empty vector gives an empty text.
std::string PciListing(const std::vector<PciFunction>& functions, bool vmkernelNameLine) {
  std::string out;
  for (const auto& f : functions) {
    std::string a = f.Address();
    out += a + "\n";
    Line(out, "Address: %s", a.c_str());
    Line(out, "Segment: 0x%04x", f.segment);
    Line(out, "Bus: 0x%02x", f.bus);
    Line(out, "Slot: 0x%02x", f.device);
    Line(out, "Function: 0x%x", f.function);
    if (vmkernelNameLine) Line(out, "VMkernel Name: %s", f.vmkernelName.c_str());
    Line(out, "Vendor Name: %s", f.vendorName.c_str());
    Line(out, "Device Name: %s", f.deviceName.c_str());
    Line(out, "Configured Owner: VMkernel");
    Line(out, "Current Owner: VMkernel");
    Line(out, "Vendor ID: 0x%04x", f.vendorId);
    Line(out, "Device ID: 0x%04x", f.deviceId);
    Line(out, "SubVendor ID: 0x%04x", f.subVendorId);
    Line(out, "SubDevice ID: 0x%04x", f.subDeviceId);
    Line(out, "Device Class: 0x%04x", f.classCode);
    Line(out, "Device Class Name: %s", f.className.c_str());
    Line(out, "Programming Interface: 0x%02x", f.progIf);
    Line(out, "Revision ID: 0x%02x", f.revision);
    Line(out, "Interrupt Line: 0x%02x", f.irq & 0xFF);
    Line(out, "IRQ: %d", f.irq);
    // IRQ 255 stands for no interrupt here, so vector and pin are both 0. Otherwise the low six
    // bits are added to 0x20: IRQ 11 gives 0x2b, and the result stays within 0x20 to 0x5f.
    Line(out, "Interrupt Vector: 0x%02x", f.irq == 255 ? 0 : 0x20 + (f.irq & 0x3F));
    Line(out, "PCI Pin: 0x%02x", f.irq == 255 ? 0 : 1);
    Line(out, "Spawned Bus: 0x00");
    Line(out, "Flags: 0x3219");
    // The ID depends on the bus alone, so functions on bus 3 all show 4003 whatever their module;
    // -1 goes with the module name "None".
    Line(out, "Module ID: %d", f.module == "None" ? -1 : 4000 + f.bus);
    Line(out, "Module Name: %s", f.module.c_str());
    Line(out, "Chassis: 0");
    Line(out, "Physical Slot: %d", f.physicalSlot);
    Line(out, "Slot Description: %s", f.slotDescription.c_str());
    // Shifts bind tighter than the bitwise or: segment 0 and bus 0x3b give s00003b00, and the
    // device and function follow after the dot.
    Line(out, "Device Layer Bus Address: s%08x.%02x", f.segment << 16 | f.bus << 8, f.DevFn());
    // The upper byte of the class code is the base class, and 6 is a bridge: 0x0604 gives "false"
    // here and "Bridge reset" below.
    Line(out, "Passthru Capable: %s", (f.classCode >> 8) == 6 ? "false" : "true");
    Line(out, "Parent Device: PCI 0:0:0:0");
    Line(out, "Dependent Device: PCI %d:%d:%d:%d", f.segment, f.bus, f.device, f.function);
    Line(out, "Reset Method: %s", (f.classCode >> 8) == 6 ? "Bridge reset" : "Function reset");
    Line(out, "FPT Sharable: true");
    out += "\n";
  }
  return out;
}

void GenPci(const HostDesc& desc, const std::string& root) {
  // rfind with position 0 tests the prefix: "7.0.3" matches, "6.7.0" does not. The result decides
  // whether the listing has the "VMkernel Name" line.
  bool seven = DescStr(desc.Section("os"), "version", "7.0.3").rfind("7", 0) == 0;
  std::string text = PciListing(DescPciFunctions(desc), seven);
  WriteCommandFixture(root, "localcli", {"hardware", "pci", "list"}, text);
  WriteCommandFixture(root, "esxcli", {"hardware", "pci", "list"}, text);
}

}  // namespace testbed
