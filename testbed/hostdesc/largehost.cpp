// largehost: writes the large host description from the default one.
// Usage: largehost [--base FILE] --out FILE
// The large host: 64 NIC functions, 64 disks (SATA, NVMe and the USB boot
// module), 1,024 PCI functions, 2,000 worlds and 500 packages. New PCI
// functions are copies of the base host's own functions of the same kind
// (without their SMBIOS records), on buses of their own.
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "benchhost.h"
#include "hostdesc.h"

namespace {

using rapidjson::Value;

constexpr int kNics = 64;
constexpr int kNvmeDisks = 32;
constexpr int kSataDisks = 31;  // with the USB boot module, 64 disks
constexpr int kSataPerController = 8;
constexpr int kFcPorts = 8;
constexpr int kFunctions = 1024;
constexpr int kWorlds = 2000;
constexpr int kPackages = 500;

std::string Format(const char* fmt, int a, int b = 0) {
  char s[128];
  std::snprintf(s, sizeof s, fmt, a, b);
  return s;
}

class Generator {
 public:
  explicit Generator(testbed::HostDesc& desc) : desc_(desc), a_(desc.Doc().GetAllocator()) {
    for (const auto& f : Functions().GetArray()) used_.insert(f["address"].GetString());
  }

  void Run() {
    auto& d = desc_.Doc();
    d["comment"].SetString("The large host (written by testbed/hostdesc/largehost from default.json).", a_);
    d["os"]["hostname"].SetString("esxi-large", a_);
    AddNics();
    AddFc();
    AddNvme();
    AddSata();
    Fill();
    testbed::GrowHost(desc_, kWorlds, kPackages);
  }

 private:
  Value& Functions() { return desc_.Doc()["pci"]["functions"]; }
  Value& Disks() { return desc_.Doc()["disks"]["list"]; }

  // The base's first function of a class (and module, when given).
  const Value& Template(const char* cls, const char* module = nullptr) {
    for (const auto& f : Functions().GetArray()) {
      if (std::strcmp(testbed::DescStr(f, "class").c_str(), cls) != 0) continue;
      if (module && testbed::DescStr(f, "module") != module) continue;
      return f;
    }
    throw std::runtime_error(std::string("the base host has no function of class ") + cls);
  }
  int Count(const char* cls) {
    int n = 0;
    for (const auto& f : Functions().GetArray()) n += testbed::DescStr(f, "class") == cls;
    return n;
  }
  // A copy of the template at ADDRESS; NAME as its VMkernel name.
  Value& Add(const Value& tmpl, const std::string& address, const std::string& name) {
    if (!used_.insert(address).second) throw std::runtime_error("address used twice: " + address);
    Value f(tmpl, a_);
    f.RemoveMember("smbios");
    f.RemoveMember("physical_slot");
    f.RemoveMember("slot_description");
    f["address"].SetString(address.c_str(), a_);
    if (!name.empty()) {
      if (f.HasMember("vmkernel_name")) f["vmkernel_name"].SetString(name.c_str(), a_);
      else f.AddMember("vmkernel_name", Value(name.c_str(), a_), a_);
    }
    Functions().PushBack(f, a_);
    return Functions()[Functions().Size() - 1];
  }
  std::string Hba() { return "vmhba" + std::to_string(nextHba_++); }

  void AddNics() {
    Value tmpl(Template("0x0200", "i40en"), a_);
    for (int i = Count("0x0200"), bus = 0x40; i < kNics; ++bus)
      for (int fn = 0; fn < 2 && i < kNics; ++fn, ++i) Add(tmpl, Format("0000:%02x:00.%d", bus, fn), "vmnic" + std::to_string(i));
  }
  void AddFc() {
    Value tmpl(Template("0x0c04"), a_);
    for (int i = Count("0x0c04"), bus = 0x70; i < kFcPorts; ++bus)
      for (int fn = 0; fn < 2 && i < kFcPorts; ++fn, ++i) Add(tmpl, Format("0000:%02x:00.%d", bus, fn), Hba());
  }
  // One NVMe controller per disk, each disk a copy of the base's first.
  void AddNvme() {
    Value ftmpl(Template("0x0108"), a_);
    Value dtmpl(rapidjson::kObjectType);
    for (const auto& x : Disks().GetArray())
      if (testbed::DescStr(x, "kind") == "nvme") {
        dtmpl.CopyFrom(x, a_);
        break;
      }
    int have = 0;
    for (const auto& x : Disks().GetArray()) have += testbed::DescStr(x, "kind") == "nvme";
    for (int i = have; i < kNvmeDisks; ++i) {
      std::string address = Format("0000:%02x:00.0", 0x80 + i);
      Add(ftmpl, address, Hba());
      Value disk(dtmpl, a_);
      std::string serial = Format("S6AMNA0T1%05d", i + 1);
      disk["pci"].SetString(address.c_str(), a_);
      disk["serial"].SetString(serial.c_str(), a_);
      disk["name"].SetString(Format("t10.NVMe____ZN1600NVMEU3______________________00A0B1C2D3E4%04X", i + 1).c_str(), a_);
      if (disk.HasMember("smbios_location"))
        disk["smbios_location"].SetString(Format("Box 2 Bay %d", i + 1).c_str(), a_);
      Disks().PushBack(disk, a_);
    }
  }
  // SATA disks, eight to an AHCI controller (the base's first controller
  // keeps its own disks).
  void AddSata() {
    Value ftmpl(Template("0x0106"), a_);
    Value dtmpl(rapidjson::kObjectType);
    int have = 0;
    for (const auto& x : Disks().GetArray())
      if (testbed::DescStr(x, "kind") == "sata") {
        if (!have) dtmpl.CopyFrom(x, a_);
        ++have;
      }
    std::string controller;
    for (int i = have, n = 0; i < kSataDisks; ++i, ++n) {
      if (n % kSataPerController == 0) {
        controller = Format("0000:%02x:00.0", 0xa0 + n / kSataPerController);
        Add(ftmpl, controller, Hba());
      }
      Value disk(dtmpl, a_);
      std::string serial = Format("S5A1NE0R9%05d", i + 1);
      disk["pci"].SetString(controller.c_str(), a_);
      disk["serial"].SetString(serial.c_str(), a_);
      disk["name"].SetString(("t10.ATA_____ZS0480SATAM2_____________________________" + serial + "______").c_str(), a_);
      if (disk.HasMember("smbios_location"))
        disk["smbios_location"].SetString(Format("Port=%d:Box=4:Bay=%d", n % kSataPerController + 1, n + 1).c_str(), a_);
      if (disk.HasMember("power_on_hours")) disk["power_on_hours"].SetInt(1000 + 37 * i);
      if (disk.HasMember("temperature")) disk["temperature"].SetInt(28 + i % 9);
      Disks().PushBack(disk, a_);
    }
  }
  // Bridges up to the function count: root ports of the base's own kind.
  void Fill() {
    Value tmpl(Template("0x0604"), a_);
    for (int bus = 0xc8; int(Functions().Size()) < kFunctions && bus <= 0xff; ++bus)
      for (int dev = 0; dev < 32 && int(Functions().Size()) < kFunctions; ++dev)
        for (int fn = 0; fn < 8 && int(Functions().Size()) < kFunctions; ++fn)
          Add(tmpl, Format("0000:%02x:", bus) + Format("%02x.%d", dev, fn), "");
    if (int(Functions().Size()) != kFunctions) throw std::runtime_error("not enough bus numbers for the functions");
  }

  testbed::HostDesc& desc_;
  rapidjson::Document::AllocatorType& a_;
  std::set<std::string> used_;
  int nextHba_ = 64;
};

}  // namespace

int main(int argc, char** argv) {
  std::string base = testbed::DefaultHostDescPath(), out;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--base")) base = argv[i + 1];
    else if (!std::strcmp(argv[i], "--out")) out = argv[i + 1];
  }
  if (out.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: largehost [--base FILE] --out FILE\n");
    return 2;
  }
  testbed::HostDesc desc;
  std::string err;
  if (!desc.Load(base, &err)) {
    std::fprintf(stderr, "largehost: %s\n", err.c_str());
    return 1;
  }
  try {
    Generator(desc).Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "largehost: %s\n", e.what());
    return 1;
  }
  rapidjson::StringBuffer text;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(text);
  w.SetIndent(' ', 2);
  desc.Doc().Accept(w);
  std::FILE* f = std::fopen(out.c_str(), "w");
  if (!f || std::fprintf(f, "%s\n", text.GetString()) < 0 || std::fclose(f) != 0) {
    std::fprintf(stderr, "largehost: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
