// The NIC management library's stand-in: libnicmgmt.so with the one entry
// point the daemon calls. Each call reads the NIC's file
// ROOT/.emuhost/nicmgmt/NAME (key=value lines written from the host
// description; ROOT is WQSDV_HOST_ROOT) afresh, so a test can pull a cable
// between two calls. A "fail" line lists operations that fail for that NIC.
//
// Operation 1 (properties): link text at byte 512, duplex text at 768, MAC
// text at 1024, description at 2048, speed (u32, Mb/s) at 2568, and three
// array descriptors {u64 count, pointer to 64-byte entries} at 2601, 2617 and
// 2633. A descriptor with too few entries makes the call fail with its count
// set to the number needed. Operation 6 (statistics): 18 u64 counters from
// byte 0. Operation 10 (driver): driver name at 0, firmware at 128, driver
// version at 256.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> ReadNic(const char* name) {
  std::map<std::string, std::string> kv;
  if (!name || !*name || std::strchr(name, '/')) return kv;
  const char* root = std::getenv("WQSDV_HOST_ROOT");
  std::ifstream in(std::string(root ? root : "") + "/.emuhost/nicmgmt/" + name);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

void PutText(uint8_t* rec, size_t at, size_t room, const std::string& v) {
  std::snprintf(reinterpret_cast<char*>(rec + at), room, "%s", v.c_str());
}

bool Fails(const std::map<std::string, std::string>& kv, int op) {
  auto f = kv.find("fail");
  if (f == kv.end()) return false;
  std::string list = "," + f->second + ",";
  return list.find("," + std::to_string(op) + ",") != std::string::npos;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int NicMgmtCall(int op, const char* name, void* record) {
  if (!record) return 22;
  auto kv = ReadNic(name);
  if (kv.empty()) return 19;  // no such NIC
  if (Fails(kv, op)) return 5;
  auto* rec = static_cast<uint8_t*>(record);
  switch (op) {
    case 1: {
      uint64_t need = uint64_t(std::strtoull(kv["ports"].c_str(), nullptr, 10));
      if (need < 1) need = 1;
      bool small = false;
      for (size_t at : {2601u, 2617u, 2633u}) {
        uint64_t have;
        std::memcpy(&have, rec + at, 8);
        void* array;
        std::memcpy(&array, rec + at + 8, sizeof array);
        if (have < need || !array) small = true;
        else std::memset(array, 0, size_t(need) * 64);
        std::memcpy(rec + at, &need, 8);
      }
      if (small) return 34;
      PutText(rec, 512, 256, kv["link"]);
      PutText(rec, 768, 256, kv["duplex"]);
      PutText(rec, 1024, 1024, kv["mac"]);
      PutText(rec, 2048, 520, kv["description"]);
      uint32_t speed = uint32_t(std::strtoul(kv["speed"].c_str(), nullptr, 10));
      std::memcpy(rec + 2568, &speed, 4);
      return 0;
    }
    case 6:
      for (int i = 0; i < 18; ++i) {
        uint64_t v = std::strtoull(kv["stat" + std::to_string(i)].c_str(), nullptr, 10);
        std::memcpy(rec + 8 * i, &v, 8);
      }
      return 0;
    case 10:
      PutText(rec, 0, 128, kv["driver"]);
      PutText(rec, 128, 128, kv["firmware"]);
      PutText(rec, 256, 128, kv["driver_version"]);
      return 0;
    default: return 95;
  }
}
