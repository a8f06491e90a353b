/*
 * Edits the network part of a loaded host description in place: it sets a link's state, cuts the
 * NIC list short or extends it. The records refer to each other by text, an uplink by its NIC's
 * name and a NIC by its PCI function's address, so an edit has to carry the same text into each
 * list. New values come from the document's own allocator and live as long as the document.
 */
#include "nicdesc.h"

#include <cstdio>

namespace testbed {

namespace {

rapidjson::Value& Nics(HostDesc& desc) { return desc.Doc()["nics"]; }

// AddMember does not look for an existing key, so the test here keeps a key from appearing twice.
// The text is copied, which lets GrowNics pass stack buffers that it refills on each pass.
void SetStr(rapidjson::Value& obj, const char* key, const std::string& v, rapidjson::Document::AllocatorType& a) {
  rapidjson::Value val(v.c_str(), rapidjson::SizeType(v.size()), a);
  if (obj.HasMember(key)) obj[key] = val;
  else obj.AddMember(rapidjson::Value(key, a), val, a);
}

}  // namespace

bool SetNicLink(HostDesc& desc, const std::string& name, bool up) {
  for (auto& n : Nics(desc)["physical"].GetArray())
    if (DescStr(n, "name") == name) {
      SetStr(n, "link", up ? "Up" : "Down", desc.Doc().GetAllocator());
      return true;
    }
  return false;
}

void KeepNics(HostDesc& desc, int count, bool vnic) {
  auto& a = desc.Doc().GetAllocator();
  auto& list = Nics(desc)["physical"];
  while (int(list.Size()) > count) list.PopBack();
  // Looks names up in the list as already cut, so the cut has to come first.
  auto kept = [&](const char* name) {
    for (const auto& n : list.GetArray())
      if (DescStr(n, "name") == name) return true;
    return false;
  };
  for (const char* kind : {"standard", "dvs"})
    for (auto& s : Nics(desc)["vswitches"][kind].GetArray()) {
      // The names are copied because the assignment below replaces the array that they are read
      // from.
      rapidjson::Value keep(rapidjson::kArrayType);
      for (auto& u : s["uplinks"].GetArray())
        if (kept(u.GetString())) keep.PushBack(rapidjson::Value(u.GetString(), a), a);
      s["uplinks"] = keep;
    }
  Nics(desc)["vnic"]["present"].SetBool(vnic);
}

void GrowNics(HostDesc& desc, int count) {
  auto& a = desc.Doc().GetAllocator();
  auto& list = Nics(desc)["physical"];
  auto& functions = desc.Doc()["pci"]["functions"];
  rapidjson::Value dvs(rapidjson::kObjectType);
  SetStr(dvs, "name", "dvs-large", a);
  dvs.AddMember("mtu", 9000, a);
  rapidjson::Value uplinks(rapidjson::kArrayType);
  // Numbering goes on from the NICs present: with four of them, the first new one is vmnic4 at
  // 0000:42:00.0 and the next is vmnic5 at 0000:42:00.1.
  for (int i = int(list.Size()); i < count; ++i) {
    int bus = 0x40 + i / 2, fn = i % 2;
    char addr[32], mac[32], name[32];
    std::snprintf(addr, sizeof addr, "0000:%02x:00.%d", bus & 0xFF, fn);
    std::snprintf(mac, sizeof mac, "3c:fd:fe:b0:%02x:%02x", (i >> 8) & 0xFF, i & 0xFF);
    std::snprintf(name, sizeof name, "vmnic%d", i);
    rapidjson::Value f(rapidjson::kObjectType);
    SetStr(f, "address", addr, a);
    SetStr(f, "ids", "8086:1572 1590:0222", a);
    SetStr(f, "class", "0x0200", a);
    SetStr(f, "revision", "0x02", a);
    // Stays within 24 to 223, below the 255 that DescPciFunctions assumes when no IRQ is given.
    f.AddMember("irq", 24 + i % 200, a);
    SetStr(f, "vendor_name", "Intel Corporation", a);
    SetStr(f, "device_name", "Ethernet Controller X710 for 10GbE SFP+", a);
    SetStr(f, "vmkernel_name", name, a);
    SetStr(f, "module", "i40en", a);
    functions.PushBack(f, a);
    rapidjson::Value n(rapidjson::kObjectType);
    SetStr(n, "name", name, a);
    SetStr(n, "pci", addr, a);
    SetStr(n, "driver", "i40en", a);
    SetStr(n, "driver_version", "2.3.4.0-1OEM", a);
    SetStr(n, "firmware", "9.20 0x8000d95e 0.0.0", a);
    SetStr(n, "admin", "Up", a);
    SetStr(n, "link", "Up", a);
    n.AddMember("speed", 10000, a);
    SetStr(n, "duplex", "Full", a);
    SetStr(n, "mac", mac, a);
    n.AddMember("mtu", 9000, a);
    SetStr(n, "description", "Intel(R) Ethernet Controller X710 for 10GbE SFP+", a);
    rapidjson::Value stats(rapidjson::kObjectType);
    stats.AddMember("rx_packets", 1000 + i, a);
    stats.AddMember("rx_bytes", 64000 + i, a);
    n.AddMember("stats", stats, a);
    list.PushBack(n, a);
    uplinks.PushBack(rapidjson::Value(name, a), a);
  }
  dvs.AddMember("uplinks", uplinks, a);
  Nics(desc)["vswitches"]["dvs"].PushBack(dvs, a);
}

}  // namespace testbed
