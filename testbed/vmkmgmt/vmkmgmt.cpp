// The management library's stand-in, speaking for the NVMe driver. Its state
// is the host root's ".emuhost/nvme.txt" (written from the host description),
// one tab-separated line per adapter:
//   adapter  name=vmhba2  signature=...  status=1  serial=...  model=...
//            firmware=...  blocks=N  lbads=9  temperature=35  threshold=70
//            used=3  hours=10  warning=0  fail=identify,namespace,log,threshold,open,list
// and scripted changes that hold from the given pass on:
//   pass  N  vmhba2  temperature=71 ...
// Each call for the global adapter list starts a pass (counted in
// ".emuhost/nvme.pass"). The root is WQSDV_HOST_ROOT.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The interface as the caller lays it out.
struct CallbackInfo {
  uint64_t id;
  uint32_t numParams;
  uint32_t paramSizes[4];
};
struct ApiSignature {
  uint32_t version;
  char name[32];
  char vendor[32];
  uint32_t numCallbacks;
  const CallbackInfo* callbacks;
};

using Fields = std::map<std::string, std::string>;

// The signature decides what the handle accepts: callback 16 for "nvmeMgmt", callback 17 for an
// adapter.
struct Handle {
  std::string signature;  // "nvmeMgmt" or an adapter's signature name
};

std::string Root() {
  const char* r = std::getenv("WQSDV_HOST_ROOT");
  return r ? r : "";
}

// Empty parts between separators are kept, but one after a last separator is not: "a,,b" gives
// three parts, "a," gives one. An empty line gives none.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
  return out;
}

// The cut is at the first '=', so a value may itself hold '='. Words without '=' are skipped, and
// a key assigned again takes the newer value.
void Assign(Fields& f, const std::vector<std::string>& parts, size_t from) {
  for (size_t i = from; i < parts.size(); ++i) {
    size_t eq = parts[i].find('=');
    if (eq != std::string::npos) f[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
  }
}

// A missing or empty counter file reads as pass 0.
int Pass() {
  std::ifstream in(Root() + "/.emuhost/nvme.pass");
  int n = 0;
  in >> n;
  return n;
}

// The adapters as they stand at the current pass, in file order.
std::vector<Fields> Adapters() {
  // Both files are read anew on each call. A pass line changes only adapters listed above it, and
  // later lines win: at pass 3, "pass 2" setting temperature=71 followed by "pass 3" setting
  // temperature=40 leaves 40.
  std::vector<Fields> out;
  std::ifstream in(Root() + "/.emuhost/nvme.txt");
  int pass = Pass();
  for (std::string line; std::getline(in, line);) {
    auto parts = Split(line, '\t');
    if (parts.empty()) continue;
    if (parts[0] == "adapter") {
      out.emplace_back();
      Assign(out.back(), parts, 1);
    } else if (parts[0] == "pass" && parts.size() >= 3 && std::atoi(parts[1].c_str()) <= pass) {
      for (auto& a : out)
        if (a["name"] == parts[2]) Assign(a, parts, 3);
    }
  }
  return out;
}

// Matches whole words of the comma list, so "log" is not found inside a longer word.
bool Fails(const Fields& a, const char* what) {
  auto it = a.find("fail");
  if (it == a.end()) return false;
  for (const auto& w : Split(it->second, ','))
    if (w == what) return true;
  return false;
}

// Base 0 lets the file use 0x for hexadecimal, but a leading zero means octal: "010" is 8. An
// absent or empty value gives def.
uint64_t Num(const Fields& a, const char* key, uint64_t def = 0) {
  auto it = a.find(key);
  return it == a.end() || it->second.empty() ? def : std::strtoull(it->second.c_str(), nullptr, 0);
}

std::string Text(const Fields& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? "" : it->second;
}

bool AdapterOf(const std::string& signature, Fields* out) {
  for (auto& a : Adapters())
    if (Text(a, "signature") == signature) return *out = a, true;
  return false;
}

// Fixed-width text field: padded with spaces, cut at n bytes and without a terminating zero.
void Ascii(uint8_t* dst, size_t n, const std::string& s) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, s.data(), std::min(n, s.size()));
}

// Bytes past the eighth are written as zero, since shifting a 64-bit value by 64 or more is
// undefined; the 16-byte hours counter relies on this.
void Le(uint8_t* dst, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = i < 8 ? uint8_t(v >> (8 * i)) : 0;
}

uint32_t Dword(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// One admin command on the 120-byte pass-through record.
int Admin(const Fields& a, uint8_t* rec) {
  // Failures take two ways: a malformed request returns 22 and leaves the record's status alone,
  // while a command the adapter rejects returns 0 with the reason in the status at offset 84.
  uint8_t opcode = rec[0];
  uint32_t nsid = Dword(rec + 4), cdw10 = Dword(rec + 40);
  uint32_t length = Dword(rec + 88);
  uint64_t address = 0;
  std::memcpy(&address, rec + 104, 8);
  auto* data = reinterpret_cast<uint8_t*>(uintptr_t(address));
  uint32_t status = 0;
  if (opcode == 0x06) {  // identify
    if (!data || length < 4096) return 22;
    std::memset(data, 0, 4096);
    // The low bit alone picks the answer: set for controller data, clear for namespace data. A
    // scripted failure sets the status, but the buffer is filled all the same.
    if (cdw10 & 1) {
      if (Fails(a, "identify")) status = 0x4002;
      Ascii(data + 4, 20, Text(a, "serial"));
      Ascii(data + 24, 40, Text(a, "model"));
      Ascii(data + 64, 8, Text(a, "firmware"));
    } else {
      if (Fails(a, "namespace") || nsid != 1) status = 0x400B;
      Le(data, Num(a, "blocks"), 8);
      Le(data + 8, Num(a, "blocks"), 8);
      // The index picks the 4-byte descriptor at 128 + 4 * 1 = 132, whose third byte is the block
      // size as a power of two: 9 means 512 bytes, 12 means 4096.
      data[26] = 1;         // LBA format 1 in use
      data[128 + 2] = 9;    // format 0: 512 bytes
      data[132 + 2] = uint8_t(Num(a, "lbads", 9));
    }
  } else if (opcode == 0x02) {  // get log page
    if (!data || length < 512 || (cdw10 & 0xFF) != 0x02) return 22;
    std::memset(data, 0, 512);
    if (Fails(a, "log")) status = 0x4002;
    data[0] = uint8_t(Num(a, "warning"));
    // Celsius to kelvin, low byte first: 35 gives 308, stored as 0x34 0x01. The signed step lets a
    // negative text through: "-5" wraps in Num and comes back here as 268.
    Le(data + 1, uint64_t(int64_t(Num(a, "temperature", 35)) + 273), 2);
    data[5] = uint8_t(Num(a, "used"));
    Le(data + 128, Num(a, "hours"), 16);
  } else if (opcode == 0x0A) {  // get features
    if ((cdw10 & 0xFF) != 4 || Fails(a, "threshold")) status = 0x4002;
    else Le(rec + 64, uint64_t(int64_t(Num(a, "threshold", 70)) + 273), 4);
  } else {
    status = 0x4001;
  }
  Le(rec + 84, status, 4);
  return 0;
}

}  // namespace

// An adapter name must match a signature in force at the current pass; an unknown one, or a
// scripted "open" failure, returns 2. The handle is written only on success, and
// vmk_MgmtUserDestroy must release it.
extern "C" __attribute__((visibility("default"))) int vmk_MgmtUserInit(ApiSignature* sig, uint64_t, void** handle) {
  if (!sig || !handle || sig->version != 0x01000000 || std::strncmp(sig->vendor, "VMware", 32) != 0) return 22;
  // The name may fill all 32 bytes without a terminator, hence the bounded length.
  std::string name(sig->name, strnlen(sig->name, sizeof sig->name));
  if (name != "nvmeMgmt") {
    Fields a;
    if (!AdapterOf(name, &a) || Fails(a, "open")) return 2;
  }
  *handle = new Handle{name};
  return 0;
}

extern "C" __attribute__((visibility("default"))) int vmk_MgmtUserCallbackInvokeInt(void* handle, uint64_t instance,
                                                                                    uint64_t callback, void* p1,
                                                                                    void* p2) {
  auto* h = static_cast<Handle*>(handle);
  if (!h || instance != 0 || !p1 || !p2) return 22;
  if (h->signature == "nvmeMgmt") {
    if (callback != 16) return 22;
    {
      // The counter moves before Adapters reads it, so a change for pass 1 already shows in the
      // first list. The temporary stream closes at the end of its statement, which puts the new
      // number in the file in time.
      int pass = Pass() + 1;
      std::ofstream(Root() + "/.emuhost/nvme.pass", std::ios::trunc) << pass;
    }
    auto adapters = Adapters();
    // One adapter with a scripted "list" failure fails the whole call, and the pass has still
    // advanced.
    for (const auto& a : adapters)
      if (Fails(a, "list")) return 5;
    uint32_t n = uint32_t(std::min<size_t>(adapters.size(), 64));
    std::memcpy(p1, &n, 4);
    auto* e = static_cast<uint8_t*>(p2);
    // The caller's buffer must hold all 64 entries of 80 bytes, 5120 in total, however few
    // adapters there are.
    std::memset(e, 0, 64 * 80);
    for (uint32_t i = 0; i < n; ++i) {
      std::string name = Text(adapters[i], "name"), sig = Text(adapters[i], "signature");
      // Copying at most 31 bytes into the cleared 32-byte field keeps a terminating zero.
      std::memcpy(e + 80 * i, name.data(), std::min<size_t>(31, name.size()));
      std::memcpy(e + 80 * i + 32, sig.data(), std::min<size_t>(31, sig.size()));
      Le(e + 80 * i + 64, Num(adapters[i], "status", 1), 8);
    }
    return 0;
  }
  Fields a;
  // The adapter is looked up again on each command, so a scripted change reaches handles that are
  // already open.
  if (callback != 17 || !AdapterOf(h->signature, &a)) return 22;
  uint32_t code = 0;
  std::memcpy(&code, p1, 4);
  if (code != 1) return 22;
  return Admin(a, static_cast<uint8_t*>(p2));
}

extern "C" __attribute__((visibility("default"))) int vmk_MgmtUserDestroy(void* handle) {
  delete static_cast<Handle*>(handle);
  return 0;
}
