// largehost: writes the large host description from the default one.
// Usage: largehost [--base FILE] --out FILE
// The large host: 64 NICs, 64 disks (SATA, NVMe and the USB boot module),
// four two-port Fibre Channel adapters, 1,024 PCI functions, 2,000 worlds,
// 500 packages and eight iSCSI sessions. New PCI functions are copies of the
// base host's own functions of the same kind (without their SMBIOS records),
// on buses of their own; new FC adapters and iSCSI targets copy the base's
// first.
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "benchhost.h"
#include "hostdesc.h"
#include "nicdesc.h"

namespace {

using rapidjson::Value;

constexpr int kNics = 64;
constexpr int kNvmeDisks = 32;
constexpr int kSataDisks = 31;  // with the USB boot module, 64 disks
constexpr int kSataPerController = 8;
constexpr int kFcAdapters = 4;  // two ports each
constexpr int kIscsiTargets = 4;  // two sessions each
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
  explicit Generator(testbed::HostDesc& desc) : desc_(desc), a_(desc.Doc().GetAllocator()) {}

  void Run() {
    auto& d = desc_.Doc();
    d["comment"].SetString("The large host (written by testbed/hostdesc/largehost from default.json).", a_);
    d["os"]["hostname"].SetString("esxi-large", a_);
    testbed::GrowNics(desc_, kNics);  // with their PCI functions, on buses from 0x40
    for (const auto& f : Functions().GetArray()) used_.insert(f["address"].GetString());
    AddFc();
    AddIscsi();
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
  // A copy of the template at ADDRESS; NAME as its VMkernel name.
  Value& Add(const Value& tmpl, const std::string& address, const std::string& name) {
    if (!used_.insert(address).second) throw std::runtime_error("address used twice: " + address);
    Value f(tmpl, a_);
    f.RemoveMember("smbios");
    f.RemoveMember("physical_slot");
    f.RemoveMember("slot_description");
    f["address"].SetString(address.c_str(), a_);
    f.RemoveMember("vmkernel_name");
    if (!name.empty()) f.AddMember("vmkernel_name", Value(name.c_str(), a_), a_);
    Functions().PushBack(f, a_);
    return Functions()[Functions().Size() - 1];
  }
  std::string Hba() { return "vmhba" + std::to_string(nextHba_++); }

  // Adapters like the base's first, one PCI function each, ports vmhbaN.
  void AddFc() {
    Value ftmpl(Template("0x0c04"), a_);
    auto& adapters = desc_.Doc()["fc"]["adapters"];
    Value atmpl(adapters[0], a_);
    for (int i = int(adapters.Size()); i < kFcAdapters; ++i) {
      std::string address = Format("0000:%02x:00.0", 0x70 + i);
      Value ad(atmpl, a_);
      ad["pci"].SetString(address.c_str(), a_);
      ad["name"].SetString((testbed::DescStr(atmpl, "manufacturer") + "-" + testbed::DescStr(atmpl, "model") + "-" + address)
                               .c_str(),
                           a_);
      ad["serial"].SetString(Format("ZFC2130R%02dK", i).c_str(), a_);
      ad["node_wwn"].SetString(Format("20000090fa8b%02x00", 0x12 + i).c_str(), a_);
      int port = 1;
      for (auto& p : ad["ports"].GetArray()) {
        p["vmhba"].SetString(Hba().c_str(), a_);
        p["wwn"].SetString(Format("10000090fa8b%02x%02x", 0x12 + i, port++).c_str(), a_);
      }
      Add(ftmpl, address, ad["ports"].Size() ? ad["ports"][0]["vmhba"].GetString() : Hba());
      adapters.PushBack(ad, a_);
    }
  }
  // Targets like the base's first on portals of their own, two sessions each.
  void AddIscsi() {
    auto& targets = desc_.Doc()["iscsi"]["targets"];
    Value tmpl(targets[0], a_);
    if (tmpl["sessions"].Size() > 0) {
      Value second(tmpl["sessions"][0], a_);
      tmpl["sessions"].PushBack(second, a_);
    }
    for (int i = int(targets.Size()); i < kIscsiTargets; ++i) {
      Value t(tmpl, a_);
      std::string portal = Format("192.168.10.%d", 20 + i);
      t["name"].SetString(Format("iqn.2005-10.org.example.store:lun%d", i).c_str(), a_);
      for (auto& p : t["portals"].GetArray()) p["address"].SetString(portal.c_str(), a_);
      int n = 0;
      for (auto& x : t["sessions"].GetArray()) {
        ++n;
        x["isid"].SetString(Format("00023d%06x", i * 16 + n).c_str(), a_);
        x["tsih"].SetInt(17 + i * 16 + n);
        for (auto& c : x["connections"].GetArray()) c["remote"].SetString(portal.c_str(), a_);
      }
      targets.PushBack(t, a_);
    }
    if (targets[0]["sessions"].Size() == 1) {  // the base's own target gets its second session too
      Value second(targets[0]["sessions"][0], a_);
      second["isid"].SetString("00023d000002", a_);
      second["tsih"].SetInt(18);
      targets[0]["sessions"].PushBack(second, a_);
    }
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
  int nextHba_ = 100;  // above the base's names (vmhba64 is its iSCSI adapter)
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
