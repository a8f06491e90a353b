// Test bed: a vendor HBA API library. It answers from the host root's
// ".emuhost/fc.json" (written by the description's fc generator and read
// again at every adapter count and open, so that a test can change a port's
// state between passes): one adapter per entry, its attributes, ports and
// PCI identity, failures on request ("open_fails", "attributes_fail",
// "port_fails", "no_extension") and a port count other than the ports listed
// ("reported_ports").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace {

// The standard's structures, as this vendor lays them out.
struct Attributes {
  char manufacturer[64], serial[64], model[256], modelDescription[256];
  uint8_t nodeWWN[8];
  char nodeSymbolicName[256], hardwareVersion[256], driverVersion[256], optionROMVersion[256],
      firmwareVersion[256];
  uint32_t vendorSpecificId, numberOfPorts;
  char driverName[256];
};
static_assert(sizeof(Attributes) == 2192);

struct PortAttributes {
  uint8_t nodeWWN[8], portWWN[8];
  uint32_t fcId, type, state, cos;
  uint8_t fc4Supported[32], fc4Active[32];
  char symbolicName[256], osDeviceName[256];
  uint32_t supportedSpeed, speed, maxFrameSize;
  uint8_t fabricName[8];
  uint32_t discovered;
};

struct Port {
  std::string wwn;
  uint32_t state = 2;
  bool fails = false;
};
struct Adapter {
  std::string name, manufacturer, serial, model, description, nodeWWN, driverVersion, optionRom, firmware, driver;
  uint32_t subsystem = 0, segment = 0, bus = 0, devfn = 0;
  bool openFails = false, attributesFail = false, noExtension = false;
  std::vector<Port> ports;
  uint32_t reportedPorts = 0;  // the attributes' port count: "reported_ports", else the ports listed
};

std::mutex g_lock;
std::vector<Adapter> g_adapters;
bool g_loaded = false;

std::string Str(const rapidjson::Value& v, const char* k) {
  return v.IsObject() && v.HasMember(k) && v[k].IsString() ? v[k].GetString() : "";
}
uint32_t Num(const rapidjson::Value& v, const char* k, uint32_t def = 0) {
  return v.IsObject() && v.HasMember(k) && v[k].IsUint() ? v[k].GetUint() : def;
}
bool Flag(const rapidjson::Value& v, const char* k) {
  return v.IsObject() && v.HasMember(k) && v[k].IsBool() && v[k].GetBool();
}

void Reload() {
  const char* root = std::getenv("WQSDV_HOST_ROOT");
  std::ifstream in(std::string(root ? root : "") + "/.emuhost/fc.json");
  std::stringstream ss;
  ss << in.rdbuf();
  rapidjson::Document d;
  g_adapters.clear();
  if (d.Parse(ss.str().c_str()).HasParseError() || !d.IsObject() || !d.HasMember("adapters") ||
      !d["adapters"].IsArray())
    return;
  for (const auto& a : d["adapters"].GetArray()) {
    Adapter x;
    x.name = Str(a, "name"), x.manufacturer = Str(a, "manufacturer"), x.serial = Str(a, "serial");
    x.model = Str(a, "model"), x.description = Str(a, "model_description"), x.nodeWWN = Str(a, "node_wwn");
    x.driverVersion = Str(a, "driver_version"), x.optionRom = Str(a, "option_rom"), x.firmware = Str(a, "firmware");
    x.driver = Str(a, "driver");
    x.subsystem = Num(a, "subsystem"), x.segment = Num(a, "segment", 255), x.bus = Num(a, "bus");
    x.devfn = Num(a, "devfn");
    x.openFails = Flag(a, "open_fails"), x.attributesFail = Flag(a, "attributes_fail");
    x.noExtension = Flag(a, "no_extension");
    if (a.HasMember("ports") && a["ports"].IsArray())
      for (const auto& p : a["ports"].GetArray()) x.ports.push_back({Str(p, "wwn"), Num(p, "state", 2), Flag(p, "fails")});
    x.reportedPorts = Num(a, "reported_ports", uint32_t(x.ports.size()));
    g_adapters.push_back(std::move(x));
  }
}

void Wwn(const std::string& text, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) {
    unsigned v = 0;
    if (text.size() >= size_t(2 * i + 2)) std::sscanf(text.c_str() + 2 * i, "%2x", &v);
    out[i] = uint8_t(v);
  }
}

void Put(char* dst, size_t n, const std::string& s) { std::snprintf(dst, n, "%s", s.c_str()); }

// Vendor handles: 0x500 + the adapter's position.
const Adapter* ByHandle(uint32_t h) {
  if (h < 0x500 || h - 0x500 >= g_adapters.size()) return nullptr;
  return &g_adapters[h - 0x500];
}

uint32_t GetVersion() { return 1; }
uint32_t LoadLibrary() {
  std::lock_guard<std::mutex> g(g_lock);
  Reload();
  g_loaded = true;
  return 0;
}
uint32_t FreeLibrary() {
  std::lock_guard<std::mutex> g(g_lock);
  g_loaded = false;
  return 0;
}
uint32_t GetNumberOfAdapters() {
  std::lock_guard<std::mutex> g(g_lock);
  Reload();
  return uint32_t(g_adapters.size());
}
uint32_t GetAdapterName(uint32_t i, char* name) {
  std::lock_guard<std::mutex> g(g_lock);
  if (i >= g_adapters.size()) return 6;
  Put(name, 256, g_adapters[i].name);
  return 0;
}
uint32_t OpenAdapter(char* name) {
  std::lock_guard<std::mutex> g(g_lock);
  Reload();
  for (size_t i = 0; i < g_adapters.size(); ++i)
    if (g_adapters[i].name == name) return g_adapters[i].openFails ? 0 : uint32_t(0x500 + i);
  return 0;
}
void CloseAdapter(uint32_t) {}

uint32_t FillAttributes(const Adapter& a, Attributes* out) {
  std::memset(out, 0, sizeof *out);
  Put(out->manufacturer, 64, a.manufacturer);
  Put(out->serial, 64, a.serial);
  Put(out->model, 256, a.model);
  Put(out->modelDescription, 256, a.description);
  Wwn(a.nodeWWN, out->nodeWWN);
  Put(out->driverVersion, 256, a.driverVersion);
  Put(out->optionROMVersion, 256, a.optionRom);
  Put(out->firmwareVersion, 256, a.firmware);
  Put(out->driverName, 256, a.driver);
  out->numberOfPorts = a.reportedPorts;
  return 0;
}

uint32_t GetAdapterAttributes(uint32_t h, Attributes* out) {
  std::lock_guard<std::mutex> g(g_lock);
  const Adapter* a = ByHandle(h);
  if (!a) return 3;
  if (a->attributesFail) return 1;
  return FillAttributes(*a, out);
}
uint32_t GetAdapterPortAttributes(uint32_t h, uint32_t port, PortAttributes* out) {
  std::lock_guard<std::mutex> g(g_lock);
  const Adapter* a = ByHandle(h);
  if (!a) return 3;
  if (port >= a->ports.size()) return 6;
  if (a->ports[port].fails) return 1;
  std::memset(out, 0, sizeof *out);
  Wwn(a->nodeWWN, out->nodeWWN);
  Wwn(a->ports[port].wwn, out->portWWN);
  out->state = a->ports[port].state;
  out->type = 5;
  return 0;
}
uint32_t GetPortStatistics(uint32_t h, uint32_t port, void* out) {
  std::lock_guard<std::mutex> g(g_lock);
  const Adapter* a = ByHandle(h);
  if (!a) return 3;
  if (port >= a->ports.size()) return 6;
  std::memset(out, 0, 15 * 8);
  return 0;
}

struct EntryPoints {
  void* e[24];
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t HBA_RegisterLibrary(EntryPoints* table) {
  std::memset(table, 0, sizeof *table);
  table->e[0] = reinterpret_cast<void*>(GetVersion);
  table->e[1] = reinterpret_cast<void*>(LoadLibrary);
  table->e[2] = reinterpret_cast<void*>(FreeLibrary);
  table->e[3] = reinterpret_cast<void*>(GetNumberOfAdapters);
  table->e[4] = reinterpret_cast<void*>(GetAdapterName);
  table->e[5] = reinterpret_cast<void*>(OpenAdapter);
  table->e[6] = reinterpret_cast<void*>(CloseAdapter);
  table->e[7] = reinterpret_cast<void*>(GetAdapterAttributes);
  table->e[8] = reinterpret_cast<void*>(GetAdapterPortAttributes);
  table->e[9] = reinterpret_cast<void*>(GetPortStatistics);
  return 0;
}

// The vendor extension: adapter attributes, then the PCI subsystem identity
// (4 bytes), bus, device << 3 | function and segment (255: none).
__attribute__((visibility("default"))) uint32_t XRTFC_GetAdapterAttributes2(uint32_t h, uint8_t* out) {
  std::lock_guard<std::mutex> g(g_lock);
  const Adapter* a = ByHandle(h);
  if (!a) return 3;
  if (a->noExtension) return 1;
  std::memset(out, 0, 2200);
  FillAttributes(*a, reinterpret_cast<Attributes*>(out));
  std::memcpy(out + 2192, &a->subsystem, 4);
  out[2196] = uint8_t(a->bus);
  out[2197] = uint8_t(a->devfn);
  out[2198] = uint8_t(a->segment);
  return 0;
}

}  // extern "C"
