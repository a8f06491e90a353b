// Area "fc": the host's Fibre Channel adapters as its vendor HBA API
// libraries report them. Writes the HBA configuration
// "/opt/wqsdv/tmp/hba.conf" naming the libraries of "fc.libraries" ("emuhba":
// the test bed's vendor library, "hbalinux": Debian's libhbalinux when it is
// installed), links them under "/usr/lib/vmware/hba/", and gives the test
// bed's library its adapters in ".emuhost/fc.json" with each adapter's PCI
// identity taken from its "pci" function.
#include <filesystem>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "pcifunc.h"

namespace testbed {

namespace fs = std::filesystem;

void GenFc(const HostDesc& desc, const std::string& root) {
  const auto& fc = desc.Section("fc");
  if (!fc.IsObject() || fc.MemberCount() == 0) return;
  auto functions = DescPciFunctions(desc);

  rapidjson::Document out;
  out.SetObject();
  auto& al = out.GetAllocator();
  rapidjson::Value adapters(rapidjson::kArrayType);
  for (const auto& a : DescArray(fc, "adapters").GetArray()) {
    rapidjson::Value v;
    v.CopyFrom(a, al);
    std::string pci = DescStr(a, "pci");
    for (const auto& f : functions) {
      if (f.Address() != pci) continue;
      // The model table's key: subsystem id << 16 | subsystem vendor id.
      v.AddMember("subsystem", uint32_t(f.subDeviceId) << 16 | uint32_t(f.subVendorId), al);
      v.AddMember("segment", f.segment, al);
      v.AddMember("bus", f.bus, al);
      v.AddMember("devfn", f.DevFn(), al);
    }
    adapters.PushBack(v, al);
  }
  out.AddMember("adapters", adapters, al);
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  out.Accept(w);
  WriteRootFile(root, "/.emuhost/fc.json", sb.GetString());

  std::string conf = "# HBA API vendor libraries\n";
  const auto& libs = DescArray(fc, "libraries");
  std::vector<std::string> names;
  for (const auto& l : libs.GetArray())
    if (l.IsString()) names.push_back(l.GetString());
  if (!fc.HasMember("libraries")) names = {"emuhba"};
  for (const auto& n : names) {
    std::string target, fixed;
    if (n == "emuhba") target = WQSDV_EMUHBA_STANDIN, fixed = "/usr/lib/vmware/hba/libemuhba.so";
    else if (n == "hbalinux") target = "/usr/lib/libhbalinux.so.2", fixed = "/usr/lib/vmware/hba/libhbalinux.so.2";
    else throw std::runtime_error("unknown HBA library \"" + n + "\"");
    fs::path link = root + fixed;
    fs::create_directories(link.parent_path());
    fs::remove(link);
    fs::create_symlink(target, link);
    conf += n + "\t" + fixed + "\n";
  }
  WriteRootFile(root, "/opt/wqsdv/tmp/hba.conf", conf, 0644);
}

}  // namespace testbed
