/*
 * Builds the list of the host's PCI devices from the output of localcli and answers queries about
 * it. A listed device is parsed line by line, given a slot from the SMBIOS records or the listing,
 * and named from pci.ids databases, with SMBIOS names and two catalogue files able to override the
 * result. init_pci_library loads the catalogue and the slot table before it builds the list,
 * because naming and slot search read them. The list and the slot table live in one global until
 * deinit_pci_library frees them. The functions that take listing or database text work on the
 * caller's text and leave the device list alone.
 */
#include "pcidb.h"

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/cmdrun.h"
#include "wqslog.h"
#include "hostinfo.h"
#include "platform/hostroot.h"
#include "smbiosrecords.h"

namespace {

constexpr const char* kDataDir = "/opt/wqsdv/data";

struct PciState {
  std::vector<PciDeviceInfo> devices;
  std::vector<PciSlotEntry> slots;
  // The record block from getSmBiosRecordsByType, owned here and released with free in
  // deinit_pci_library. The slots vector above holds only the records with a usable bus position.
  SmbSlotInfo* smbSlots = nullptr;
  int smbSlotCount = 0;
  char ownDatabase[256] = {};
  bool initialised = false;
  // Exists only between init and deinit, which is why the locking queries test initialised first.
  pthread_mutex_t mutex;
} g_pci;

std::vector<NicProductEntry> g_nicProducts;
std::vector<FcaModelEntry> g_fcaModels;
// Set even when the catalogue files are missing, so that lookups do not try to open them again.
// Deinit leaves the catalogue loaded.
bool g_catalogueLoaded = false;

// Cuts the text to size - 1 characters and terminates it.
void Copy(char* dst, size_t size, const std::string& s) { std::snprintf(dst, size, "%s", s.c_str()); }

// Empty lines are kept, because the listing parser counts lines and an empty line ends a database
// section. "a\r\n\nb" gives "a", "" and "b"; a final newline adds no extra line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// ---- PCI ID databases (pci.ids format) ----

// One database file in memory: its lines and, per vendor id, the line of its
// first vendor entry.
struct IdDatabase {
  // The two maps hold indexes into this vector, so it must not change once they are filled.
  std::vector<std::string> lines;
  std::unordered_map<int, size_t> vendors;
  // vendor << 16 | device: the device's line in its vendor's first section.
  std::unordered_map<uint32_t, size_t> devices;
};

bool IsHex4(const std::string& l, size_t at) {
  if (l.size() < at + 4) return false;
  for (size_t i = at; i < at + 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(l[i]))) return false;
  return true;
}

// A line's four hex digits at `at` as the lower-case form the lookups write.
int LowerHex4(const std::string& l, size_t at) {
  // An upper-case id gives -1: "00ab" is accepted and "00AB" is not, since FindDevice compares
  // with text printed by %04x and would not match it.
  if (!IsHex4(l, at)) return -1;
  int v = int(std::strtol(l.substr(at, 4).c_str(), nullptr, 16));
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return l.compare(at, 4, b) == 0 ? v : -1;
}

// One pass that remembers where vendor and device lines are, so a lookup can jump to them instead
// of scanning a long file for each device.
void IndexDatabase(const std::string& text, IdDatabase* db) {
  db->lines = SplitLines(text);
  int vendor = -1;  // the vendor whose first section this is, else -1
  for (size_t i = 0; i < db->lines.size(); ++i) {
    const std::string& l = db->lines[i];
    // Tested before the indentation, so that a comment line inside a section does not end it.
    if (!l.empty() && l[0] == '#') continue;
    if (l.empty() || (l[0] != '\t' && l[0] != ' ')) {
      vendor = -1;
      if (l.size() >= 6 && IsHex4(l, 0) && l[4] == ' ') {
        int v = int(std::strtol(l.substr(0, 4).c_str(), nullptr, 16));
        // emplace succeeds only for the vendor's first entry. A repeated vendor leaves vendor at
        // -1, so the devices of its later sections are not indexed.
        if (db->vendors.emplace(v, i).second) vendor = v;
      }
      continue;
    }
    int d;
    // A device line is one tab, four hex digits and two spaces. Subsystem lines have a second tab
    // where the digits should start, so LowerHex4 rejects them. Vendor 0x103c with device 0x3307
    // gets the key 0x103c3307.
    if (vendor >= 0 && l[0] == '\t' && l.size() >= 7 && l[5] == ' ' && l[6] == ' ' && (d = LowerHex4(l, 1)) >= 0)
      db->devices.emplace(uint32_t(vendor) << 16 | uint32_t(d), i);
  }
}

// Databases read during one build; dropped when the build ends.
struct DatabaseCache {
  // Files that could not be opened are stored as null pointers, so a missing database is tried
  // once per build and not once per device.
  std::map<std::string, std::shared_ptr<IdDatabase>> files;
  std::map<std::string, std::vector<std::string>> dirs;
};
// Points to a local variable of init_pci_library or parse_pci_listing while one of them fills a
// list, and must be null again before that function returns. When null, files are read afresh.
DatabaseCache* g_dbCache = nullptr;

// Returns null when the file cannot be opened. The shared pointer keeps the database alive for the
// caller whether or not a cache holds it.
std::shared_ptr<IdDatabase> ReadDatabase(const std::string& fixed) {
  if (g_dbCache) {
    auto it = g_dbCache->files.find(fixed);
    if (it != g_dbCache->files.end()) return it->second;
  }
  std::shared_ptr<IdDatabase> db;
  std::ifstream in(qvsrv::host::HostPath(fixed), std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    db = std::make_shared<IdDatabase>();
    IndexDatabase(text.str(), db.get());
  }
  if (g_dbCache) g_dbCache->files[fixed] = db;
  return db;
}

// Vendor entry: its name (from the line's seventh character) and the line after it.
bool FindVendor(const IdDatabase& db, int vendor, std::string* name, size_t* next) {
  auto it = db.vendors.find(vendor & 0xFFFF);
  if (it == db.vendors.end()) return false;
  const std::string& l = db.lines[it->second];
  *name = l.size() > 6 ? l.substr(6) : "";
  *next = it->second + 1;
  return true;
}

// Device entry of the vendor section that starts at line `from`: a line of one
// tab and the device id; with subsystem ids, a line of two tabs and the pair
// under that device replaces its name. *at: the line after the device line.
bool FindDevice(const IdDatabase& db, size_t from, int device, int subVendor, int subDevice, std::string* name,
                size_t* at = nullptr, int vendor = -1) {
  // With a vendor given, the index supplies the device line and the `from` argument is replaced;
  // without one, the section is scanned from that line.
  if (vendor >= 0) {
    // The vendor's first section: its device line is indexed.
    auto it = db.devices.find(uint32_t(vendor & 0xFFFF) << 16 | uint32_t(device & 0xFFFF));
    if (it == db.devices.end()) return false;
    from = it->second;
  }
  char dev[8], sub[16];
  std::snprintf(dev, sizeof dev, "%04x  ", device & 0xFFFF);
  std::snprintf(sub, sizeof sub, "%04x %04x  ", subVendor & 0xFFFF, subDevice & 0xFFFF);
  // A negative subsystem id means that the plain device name is wanted, and the search ends at the
  // device line.
  bool wantSub = subVendor >= 0 && subDevice >= 0, met = false;
  for (size_t i = from; i < db.lines.size(); ++i) {
    const std::string& l = db.lines[i];
    if (!l.empty() && l[0] == '#') continue;
    if (l.empty() || (l[0] != '\t' && l[0] != ' ')) break;  // the next vendor
    const char* t = l.c_str();
    bool deviceLine = t[0] == '\t' && t[1] != '\t';
    if (deviceLine && met) break;  // the next device: no subsystem line under ours
    if (deviceLine && l.size() >= 7 && std::memcmp(t + 1, dev, 6) == 0) {
      *name = l.substr(7);
      met = true;
      if (at) *at = i + 1;
      if (!wantSub) return true;
    } else if (met && wantSub && t[0] == '\t' && t[1] == '\t' && l.size() >= 13 && std::memcmp(t + 2, sub, 11) == 0) {
      *name = l.substr(13);
      return true;
    }
  }
  // The device was found but no line for its subsystem: the call still succeeds and *name keeps
  // the device's own name.
  return met;
}

std::vector<std::string> ListDir(const std::string& fixed) {
  if (g_dbCache) {
    auto it = g_dbCache->dirs.find(fixed);
    if (it != g_dbCache->dirs.end()) return it->second;
  }
  std::vector<std::string> names;
  struct dirent** list = nullptr;
  // The names come sorted. On failure n is -1 and list stays null, so the loop does not run, free
  // does nothing and an empty list is cached.
  int n = scandir(qvsrv::host::HostPath(fixed).c_str(), &list, nullptr, alphasort);
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(list[i]->d_name, ".") && std::strcmp(list[i]->d_name, "..")) names.push_back(list[i]->d_name);
    std::free(list[i]);
  }
  std::free(list);
  if (g_dbCache) g_dbCache->dirs[fixed] = names;
  return names;
}

struct Names {
  std::string vendor, product;
};

// Stricter than FindDevice: without a line for the exact subsystem pair it fails, though
// out->vendor may already be set. The product reads "device name (subsystem name)".
bool FindOwn(int vendor, int device, int subVendor, int subDevice, Names* out) {
  // The path is empty until init_pci_library fills it, and the same default location is used until
  // then.
  auto db = ReadDatabase(g_pci.ownDatabase[0] ? g_pci.ownDatabase : "/opt/wqsdv/data/pci.ids");
  size_t next, below;
  std::string devName, subName;
  if (!db || !FindVendor(*db, vendor, &out->vendor, &next) || !FindDevice(*db, next, device, -1, -1, &devName, &below, vendor))
    return false;
  // The subsystem line must lie under that device.
  char sub[16];
  std::snprintf(sub, sizeof sub, "%04x %04x  ", subVendor & 0xFFFF, subDevice & 0xFFFF);
  for (size_t i = below; i < db->lines.size(); ++i) {
    const std::string& l = db->lines[i];
    if (!l.empty() && l[0] == '#') continue;
    // The first line without two leading tabs ends the device's subsystem lines; going further
    // would pick up the pair from under another device.
    if (l.compare(0, 2, "\t\t") != 0) break;
    // Two tabs and the 11 characters of the pair with its blanks come to 13, where the name
    // starts.
    if (l.compare(2, 11, sub) == 0) {
      out->product = devName + " (" + l.substr(13) + ")";
      return true;
    }
  }
  return false;
}

bool FindInDir(const char* dir, int vendor, int device, int subVendor, int subDevice, Names* out) {
  auto names = ListDir(dir);
  // Walks the sorted names backwards, so that among files knowing the device the one sorted last
  // wins: "20.ids" is asked before "10.ids".
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string path = std::string(dir) + "/" + *it;
    if (path.size() > 257) continue;
    auto db = ReadDatabase(path);
    size_t next;
    // Collected in a local first, so a file that knows only the vendor leaves nothing behind in
    // *out.
    Names n;
    if (!db || !FindVendor(*db, vendor, &n.vendor, &next) || !FindDevice(*db, next, device, subVendor, subDevice, &n.product, nullptr, vendor))
      continue;
    // For these two vendors the brand is put in front unless the name already contains one of
    // them: "Dual Port" under 0x103c becomes "QV Dual Port".
    const char* prefix = (vendor & 0xFFFF) == 0x103c ? "QV " : (vendor & 0xFFFF) == 0x1590 ? "ZEV " : nullptr;
    if (prefix && n.product.find("QV") == std::string::npos && n.product.find("ZEV") == std::string::npos)
      n.product = prefix + n.product;
    *out = n;
    return true;
  }
  return false;
}

// Names from the ID databases; the vendor name is set even when the product is not found.
bool LookupIds(int vendor, int device, int subVendor, int subDevice, Names* out) {
  // Subsystem 0x3381 of these two vendors is looked up in the program's own database alone; a miss
  // there does not fall through to the system's files.
  if ((subVendor == 0x103c || subVendor == 0x1590) && subDevice == 0x3381)
    return FindOwn(vendor, device, subVendor, subDevice, out);
  for (const char* d : {"/usr/share/hwdata/oem.pciids.d", "/usr/share/hwdata/default.pciids.d",
                        "/usr/share/hwdata/driver.pciids.d"})
    if (FindInDir(d, vendor, device, subVendor, subDevice, out)) return true;
  // The general database comes last, after the three override directories.
  auto db = ReadDatabase("/etc/vmware/pci.ids");
  size_t next;
  if (!db || !FindVendor(*db, vendor, &out->vendor, &next)) return false;
  return FindDevice(*db, next, device, subVendor, subDevice, &out->product, nullptr, vendor);
}

// ---- Catalogue ----

std::vector<std::string> Fields(const std::string& line) {
  // Empty fields are kept, so the column count stays meaningful: "a||b" gives three fields and an
  // empty line gives one.
  std::vector<std::string> f;
  size_t pos = 0;
  for (;;) {
    size_t bar = line.find('|', pos);
    f.push_back(line.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
    if (bar == std::string::npos) return f;
    pos = bar + 1;
  }
}

// Reads one '|'-separated table into rows. The old rows go first, so a reload replaces the table,
// and a missing file leaves it empty. A bad row is logged and skipped without losing the rest.
template <typename Row>
void LoadTable(const char* file, size_t fieldCount, std::vector<Row>& rows, bool (*parse)(const std::vector<std::string>&, Row*)) {
  rows.clear();
  std::string fixed = std::string(kDataDir) + "/" + file;
  std::ifstream in(qvsrv::host::HostPath(fixed));
  if (!in) {
    info_message("pcivmw: catalogue %s missing\n", fixed.c_str());
    return;
  }
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // Counts blank and comment lines too, so that the number in the message is the line in the
    // file.
    ++n;
    if (line.empty() || line[0] == '#') continue;
    Row row{};
    auto f = Fields(line);
    if (f.size() != fieldCount || !parse(f, &row)) {
      info_message("pcivmw: %s:%d: malformed row skipped\n", fixed.c_str(), n);
      continue;
    }
    rows.push_back(row);
  }
}

bool ParseNic(const std::vector<std::string>& f, NicProductEntry* r) {
  unsigned v, d, sv, sd;
  char tail;
  // The trailing %c catches leftovers: a well-formed field converts exactly 4 items, and anything
  // after the last id makes it 5.
  if (std::sscanf(f[0].c_str(), "%4x:%4x %4x:%4x %c", &v, &d, &sv, &sd, &tail) != 4) return false;
  r->vendorId = v, r->deviceId = d, r->subsystemVendorId = sv, r->subsystemId = sd;
  Copy(r->brand, sizeof r->brand, f[1]);
  Copy(r->optionPartNumber, sizeof r->optionPartNumber, f[2]);
  Copy(r->sparePartNumber, sizeof r->sparePartNumber, f[3]);
  Copy(r->productName, sizeof r->productName, f[4]);
  // Measured on the stored copy, so it stays right when the name was cut to the field's size.
  r->nameLength = uint32_t(std::strlen(r->productName));
  return !f[4].empty();
}

bool ParseFca(const std::vector<std::string>& f, FcaModelEntry* r) {
  unsigned sv, sd, code;
  char tail;
  if (std::sscanf(f[0].c_str(), "%4x:%4x %c", &sv, &sd, &tail) != 2 ||
      std::sscanf(f[1].c_str(), "%u %c", &code, &tail) != 1 || code > 255)
    return false;
  // Subsystem id above subsystem vendor: id 0x0012 with vendor 0x103c gives 0x12103c. NameDevice
  // packs its search key the same way, and the two must stay alike.
  r->key = uint64_t(sd) << 16 | sv;
  r->modelCode = uint8_t(code);
  Copy(r->modelText, sizeof r->modelText, f[2]);
  r->modelTextLength = uint32_t(std::strlen(r->modelText));
  Copy(r->productName, sizeof r->productName, f[3]);
  return true;
}

// ---- The listing ----

// Text two characters after the first ':' of a line (empty when there is none).
std::string AfterColon(const std::string& l) {
  size_t c = l.find(':');
  // Skips the colon and the blank after it. The length test is needed because substr throws beyond
  // the end: for "Name:" the start would be 6 with a length of 5, so the result is empty.
  return c == std::string::npos || c + 2 > l.size() ? std::string() : l.substr(c + 2);
}

// Walks the listing one line per read. A read uses up its line even when the pattern does not
// match, giving 0 or an empty text, so one odd line does not shift the fields after it.
class Cursor {
 public:
  Cursor(const std::vector<std::string>& lines, size_t at) : lines_(lines), at_(at) {}
  const std::string& Next() {
    static const std::string none;
    // The position moves on past the end as well, and such reads see an empty line; a listing cut
    // short therefore yields zero fields.
    return at_ < lines_.size() ? lines_[at_++] : (at_++, none);
  }
  void Skip(int n) { at_ += size_t(n); }
  unsigned Hex(const char* fmt) {
    unsigned v = 0;
    return std::sscanf(Next().c_str(), fmt, &v) == 1 ? v : 0;
  }
  int Int(const char* fmt) {
    int v = 0;
    return std::sscanf(Next().c_str(), fmt, &v) == 1 ? v : 0;
  }
  std::string Word(const char* fmt) {
    // The format passed in must limit the word to 127 characters, as the callers' %127s does.
    char b[128] = {};
    return std::sscanf(Next().c_str(), fmt, b) == 1 ? b : "";
  }
  size_t At() const { return at_; }

 private:
  // Only a reference, so the lines must outlive the cursor.
  const std::vector<std::string>& lines_;
  size_t at_;
};

struct Block {
  PciDeviceInfo info{};
  std::string deviceName;
  bool bridge = false;
  int physicalSlot = 0;
};

// Decodes one device block, starting at the line after its address, and returns the index of the
// line after the block. The calls follow the listing's line order and Skip stands for lines not
// used, so adding or dropping a single read moves every later field.
size_t ParseBlock(const std::vector<std::string>& lines, size_t at, bool vmkName, Block* b) {
  Cursor c(lines, at);
  PciDeviceInfo& d = b->info;
  d.segment = int(c.Hex("   Segment: 0x%x"));
  d.bus = int(c.Hex("   Bus: 0x%x"));
  d.device = int(c.Hex("   Slot: 0x%x"));
  d.function = int(c.Hex("   Function: 0x%x")) & 7;
  // The line is consumed only when the caller says the listing has it; a wrong flag would shift
  // the rest of the block by one.
  if (vmkName) Copy(d.vmkernelName, sizeof d.vmkernelName, c.Word("   VMkernel Name: %127s"));
  c.Skip(1);
  std::string name = AfterColon(c.Next());
  // Drops a leading part in angle brackets with the blank after it: "<A> Foo" becomes "Foo".
  if (!name.empty() && name[0] == '<') {
    size_t gt = name.find('>');
    name = gt == std::string::npos || gt + 2 > name.size() ? "" : name.substr(gt + 2);
  }
  b->deviceName = name.substr(0, 127);
  c.Skip(2);
  d.vendorId = int(c.Hex("   Vendor ID: 0x%x") & 0xFFFF);
  d.deviceId = int(c.Hex("   Device ID: 0x%x") & 0xFFFF);
  d.subsystemVendorId = int(c.Hex("   SubVendor ID: 0x%x") & 0xFFFF);
  d.subsystemId = int(c.Hex("   SubDevice ID: 0x%x") & 0xFFFF);
  unsigned cls = c.Hex("   Device Class: 0x%x") & 0xFFFF;
  // The class word holds the base class in the high byte: 0x0200 gives class 2, subclass 0.
  d.classCode = int(cls >> 8), d.subClassCode = int(cls & 0xFF);
  if (d.classCode == 6) {
    b->bridge = true;
    // 19 is the number of lines that the reads and skips below use for other devices
    // (1+2+1+1+5+1+1+1+1+5), so both paths end at the same place. A change below must be carried
    // over here.
    c.Skip(19);
    return c.At();
  }
  c.Skip(1);
  d.progIf = int(c.Hex("   Programming Interface: 0x%x") & 0xFF);
  d.revisionId = int(c.Hex("   Revision ID: 0x%x") & 0xFF);
  c.Skip(1);
  d.irq = c.Int("   IRQ: %d") & 0xFF;
  c.Skip(5);
  Copy(d.driverName, sizeof d.driverName, c.Word("   Module Name: %127s"));
  c.Skip(1);
  int ps = c.Int("   Physical Slot: %d") & 0xFF;
  // 255 stands for no slot and becomes 0; a listed -1 ends up the same way, since the mask turns
  // it into 255.
  b->physicalSlot = ps == 255 ? 0 : ps;
  Copy(d.slotDescription, sizeof d.slotDescription, AfterColon(c.Next()).substr(0, 127));
  c.Skip(5);
  return c.At();
}

int SlotFromTable(const PciDeviceInfo& d) {
  for (const auto& s : g_pci.slots)
    if (s.segment == d.segment && s.bus == d.bus && (s.devfn >> 3) == d.device) return s.slot;
  return 0;
}

// Settles the names in steps where a later one overwrites an earlier: the ID databases, then for
// class 2 the SMBIOS name or else the catalogue row, then the model table for subclass 4, and last
// the SMBIOS name for one particular device.
void NameDevice(PciDeviceInfo& d) {
  int base = d.classCode, sub = d.subClassCode;
  // Decides whether the subsystem's name is preferred to the plain device name; for the others -1
  // is passed and FindDevice stops at the device line.
  bool withSub = d.vendorId == 0x103c || d.vendorId == 0x1590 || d.subsystemId == 0x3381 || base == 2 ||
                 (base == 1 && sub != 6 && sub != 1);
  Names n;
  bool found = LookupIds(d.vendorId, d.deviceId, withSub ? d.subsystemVendorId : -1, withSub ? d.subsystemId : -1, &n);
  // Copied without looking at found, since the vendor can be known when the product is not.
  Copy(d.vendorName, sizeof d.vendorName, n.vendor);
  if (found) Copy(d.productName, sizeof d.productName, n.product);
  if (base == 2) {
    const NicProductEntry* row = find_nic_product(uint32_t(d.vendorId), uint32_t(d.deviceId),
                                                  uint32_t(d.subsystemVendorId), uint32_t(d.subsystemId));
    const char* smb = SmbGetPciName(d.segment, d.bus, d.device, 0);
    // The generic text "Network Controller" says less than the catalogue, so it is passed over and
    // the row gets its turn.
    if (smb && std::strcmp(smb, "Network Controller") != 0) {
      std::string s = smb;
      if (d.vendorId == 0x1dd8) {
        s = s.substr(0, 126);
        // Cuts from the first parenthesis on: "Foo (x)" leaves "Foo " with its blank. Without one,
        // find gives npos and the text stays whole.
        s = s.substr(0, s.find('('));
      }
      Copy(d.productName, sizeof d.productName, s);
    } else if (row) {
      Copy(d.productName, sizeof d.productName, row->productName);
    }
  }
  if (sub == 4 && (d.subsystemVendorId == 0x1590 || d.subsystemVendorId == 0x103c)) {
    uint64_t key = uint64_t(uint32_t(d.subsystemId)) << 16 | uint32_t(d.subsystemVendorId);
    for (const auto& r : g_fcaModels)
      if (r.key == key) {
        Copy(d.productName, sizeof d.productName, r.productName);
        break;
      }
  }
  if (base == 1 && d.vendorId == 0x1000 && d.deviceId == 0x10e2) {
    const char* smb = SmbGetPciName(d.segment, d.bus, d.device, 0);
    if (smb) Copy(d.productName, sizeof d.productName, smb);
  }
}

void AddDevice(PciDeviceInfo& d, const std::string& deviceName) {
  d.status = 0x0010;
  // The slot must be known before the type below, which is searched by position and slot number
  // together.
  d.slot = SlotFromTable(d);
  // Type 1 goes with slot 0, meaning no slot. A device in a slot starts with type 0 and gets the
  // type of its SMBIOS record if one matches.
  d.slotType = d.slot == 0 ? 1 : 0;
  if (d.slot != 0)
    for (int i = 0; i < g_pci.smbSlotCount; ++i) {
      const SmbSlotInfo& s = g_pci.smbSlots[i];
      if (s.segmentGroupNum == d.segment && s.busNum == d.bus && (s.devFuncNum >> 3) == d.device && s.id == d.slot) {
        d.slotType = s.slotType;
        break;
      }
    }
  NameDevice(d);
  // For this device the listing's own name replaces whatever the databases gave.
  if (d.vendorId == 0x9005 && d.deviceId == 0x028f) {
    Copy(d.productName, sizeof d.productName, deviceName);
    debug_message("pci_vmw: %s seg num=%x bus=%x, dev=%x, func=%x slottype=%x,pSlotTbl->slotType=%x subClassCode=%x\n",
                  "addPciDevice", d.segment, d.bus, d.device, d.function, d.slotType, d.slotType, d.subClassCode);
  }
  // Last resort when no source knew the product, so the field is empty only if the listing had no
  // name either.
  if (!d.productName[0]) Copy(d.productName, sizeof d.productName, deviceName);
  std::snprintf(d.revisionText, sizeof d.revisionText, "%02x", d.revisionId & 0xFF);
}

// Turns listing text into at most capacity entries and returns how many were filled. Lines are
// passed over until an address line starts a block, and ParseBlock then says where to go on.
int FillFromListing(const std::vector<std::string>& lines, bool vmkName, PciDeviceInfo* out, int capacity) {
  int filled = 0;
  for (size_t i = 0; i < lines.size() && filled < capacity;) {
    const std::string& l = lines[i];
    if (l.find("   Address:") == std::string::npos) {
      ++i;
      continue;
    }
    char addr[32] = {};
    std::sscanf(l.c_str(), "   Address: %31s", addr);
    Block b;
    i = ParseBlock(lines, i + 1, vmkName, &b);
    // Must drop the same classes as CountListing, whose result sizes the array: bridges (6) and
    // class 0.
    if (b.bridge || b.info.classCode == 0) continue;
    PciDeviceInfo& d = out[filled++];
    d = b.info;
    std::string vmk = d.vmkernelName, drv = d.driverName, desc = d.slotDescription;
    AddDevice(d, b.deviceName);
    Copy(d.slotDescription, sizeof d.slotDescription, desc);
    // Used only when the SMBIOS table had no slot: first the listing's physical slot, then a
    // number in the description, so "PCIe Slot 3" gives 3. If neither helps, the slot stays 0.
    if (d.slot == 0) {
      int n = 0;
      const char* s;
      if (b.physicalSlot > 0) d.slot = b.physicalSlot;
      else if ((s = std::strstr(desc.c_str(), "Slot ")) && std::sscanf(s, "Slot %d", &n) == 1) d.slot = n;
      else if ((s = std::strstr(desc.c_str(), "slot ")) && std::sscanf(s, "slot %d", &n) == 1) d.slot = n;
    }
    Copy(d.addressText, sizeof d.addressText, std::string("0") + addr);
    Copy(d.vmkernelName, sizeof d.vmkernelName, vmk);
    Copy(d.driverName, sizeof d.driverName, drv);
  }
  return filled;
}

int CountListing(const std::vector<std::string>& lines) {
  int n = 0;
  for (const auto& l : lines) {
    unsigned cls;
    if (l.find("Device Class:") == std::string::npos || std::sscanf(l.c_str(), "   Device Class: 0x%x", &cls) != 1)
      continue;
    // 0x0604 has base class 6, a bridge, and is left out; 0x0200 has base class 2 and counts.
    int base = int(cls >> 8 & 0xFF);
    n += base != 6 && base != 0;
  }
  return n;
}

int BuildSlotTable() {
  g_pci.slots.clear();
  void* recs = nullptr;
  int n = 0;
  // Type 9 is the SMBIOS system slot record.
  if (getSmBiosRecordsByType(9, &recs, &n) != 0) return -1;
  g_pci.smbSlots = static_cast<SmbSlotInfo*>(recs);
  g_pci.smbSlotCount = n;
  for (int i = 0; i < n; ++i) {
    const SmbSlotInfo& s = g_pci.smbSlots[i];
    // Records without a real bus position cannot be matched to a device and stay out of the table,
    // though they remain in the raw block.
    if (s.segmentGroupNum == 0x00FF || s.busNum == 0xFF || s.devFuncNum == 0xFF) continue;
    g_pci.slots.push_back({s.segmentGroupNum, s.busNum, s.devFuncNum, s.id});
  }
  // Also -1 when records came but none had a usable position; the raw block is kept and freed at
  // deinit all the same.
  return g_pci.slots.empty() ? -1 : 0;
}

void BuildDeviceList() {
  debug_message("pcivmw: getPCIDevicesFrom_HDWARE_PCI_LIST()\n");
  qvsrv::cmd::Result r;
  if (qvsrv::cmd::Run({"/sbin/localcli", "hardware", "pci", "list"}, r) != 0) {
    info_message("getPCIDevicesFrom_HDWARE_PCI_LIST(): Unable to popen localcli hardware pci list\n");
    return;
  }
  auto lines = SplitLines(r.out);
  int count = CountListing(lines);
  debug_message("pcivmw: getPCIDevicesFrom_HDWARE_PCI_LIST() dev count is %d\n", count);
  if (count == 0) return;
  g_pci.devices.assign(size_t(count), PciDeviceInfo{});
  // The distribution decides whether the listing carries the VMkernel name line, which ParseBlock
  // has to know to stay in step.
  int filled = FillFromListing(lines, get_distro() == '7', g_pci.devices.data(), count);
  // Fewer blocks may be filled than class lines were counted, so the blank entries at the end are
  // cut off.
  g_pci.devices.resize(size_t(filled));
  if (filled)
    debug_message("pcivmw: ****** %s device=%p, busdevfuncStr=%s segment=%x ********\n",
                  "getPCIDevicesFrom_HDWARE_PCI_LIST", static_cast<void*>(&g_pci.devices.back()),
                  g_pci.devices.back().addressText, g_pci.devices.back().segment);
  debug_message("pcivmw: Exit %s \n", "getPCIDevicesFrom_HDWARE_PCI_LIST");
}

}  // namespace

int load_pci_catalogue() {
  LoadTable("nic_products.txt", 5, g_nicProducts, ParseNic);
  LoadTable("fca_models.txt", 4, g_fcaModels, ParseFca);
  g_catalogueLoaded = true;
  return int(g_nicProducts.size() + g_fcaModels.size());
}

int init_pci_library() {
  if (g_pci.initialised) return -1;
  std::snprintf(g_pci.ownDatabase, sizeof g_pci.ownDatabase, "%s/%s", kDataDir, "pci.ids");
  load_pci_catalogue();
  // Comes before the device list, since AddDevice looks slots up in it. Its result is also this
  // function's: -1 can mean just that no slot table was built, with the library still ready for
  // use.
  int slots = BuildSlotTable();
  DatabaseCache cache;
  g_dbCache = &cache;
  BuildDeviceList();
  // The cache is a local variable, so the pointer must not outlive this call.
  g_dbCache = nullptr;
  g_pci.initialised = true;
  pthread_mutex_init(&g_pci.mutex, nullptr);
  return slots;
}

int deinit_pci_library() {
  if (!g_pci.initialised) return 0;
  std::free(g_pci.smbSlots);
  g_pci.smbSlots = nullptr;
  g_pci.smbSlotCount = 0;
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  std::vector<PciSlotEntry>().swap(g_pci.slots);
  std::vector<PciDeviceInfo>().swap(g_pci.devices);
  g_pci.initialised = false;
  pthread_mutex_destroy(&g_pci.mutex);
  return 0;
}

// Class 0 counts the whole list. Before init and after deinit the list is empty and the answer is
// 0.
int get_pci_device_count(int classCode) {
  if (classCode == 0) return int(g_pci.devices.size());
  return int(std::count_if(g_pci.devices.begin(), g_pci.devices.end(),
                           [&](const PciDeviceInfo& d) { return d.classCode == classCode; }));
}

// Copies up to count matching devices; a class of 0 or less matches the whole list. The number
// copied is not returned, and 0 comes back even when nothing matched, so callers size the array
// with get_pci_device_count.
int getPciDeviceInfo(PciDeviceInfo* out, int count, int classCode) {
  if (!g_pci.initialised) {
    debug_message("pcivmw: getPciDeviceInfo: ERROR!!! pci library is NOT initialized!\n");
    return -1;
  }
  if (count <= 0 || !out || g_pci.devices.empty()) return -1;
  pthread_mutex_lock(&g_pci.mutex);
  int n = 0;
  for (const auto& d : g_pci.devices) {
    if (n >= count) break;
    if (classCode <= 0 || d.classCode == classCode) out[n++] = d;
  }
  pthread_mutex_unlock(&g_pci.mutex);
  return 0;
}

// *slot is written only when the position is found. It can then still be 0, for a device with no
// known slot.
int get_pci_slot_number(int segment, int bus, int device, int function, int* slot) {
  if (!g_pci.initialised || !slot) return -1;
  pthread_mutex_lock(&g_pci.mutex);
  int rc = -1;
  for (const auto& d : g_pci.devices)
    if (d.segment == segment && d.bus == bus && d.device == device && d.function == function) {
      *slot = d.slot, rc = 0;
      break;
    }
  pthread_mutex_unlock(&g_pci.mutex);
  return rc;
}

// The four ids must match in their low 16 bits, and the first such row wins. The pointer leads
// into the loaded table and is no longer valid once load_pci_catalogue runs again.
const NicProductEntry* find_nic_product(uint32_t vendorId, uint32_t deviceId, uint32_t subsystemVendorId,
                                        uint32_t subsystemId) {
  if (!g_catalogueLoaded) load_pci_catalogue();
  for (const auto& r : g_nicProducts)
    if (r.vendorId == (vendorId & 0xFFFF) && r.deviceId == (deviceId & 0xFFFF) &&
        r.subsystemVendorId == (subsystemVendorId & 0xFFFF) && r.subsystemId == (subsystemId & 0xFFFF))
      return &r;
  return nullptr;
}

// The key is the subsystem id shifted left by 16 with the subsystem vendor below it, as ParseFca
// builds it. An unknown key gives code 18 and a generic name and leaves *converged unchanged.
uint8_t get_fca_cntlr_model(uint32_t key, char* name, uint32_t* converged) {
  if (!g_catalogueLoaded) load_pci_catalogue();
  for (const auto& r : g_fcaModels)
    if (r.key == key) {
      // Copied without a size, so the caller's buffer must be as large as the productName field.
      if (name) std::strcpy(name, r.productName);
      if (converged) *converged = std::strstr(r.productName, "Converged") || std::strstr(r.productName, "Weft") ? 1 : 0;
      return r.modelCode;
    }
  if (name) std::strcpy(name, "Generic FCHBA Model");
  return 18;
}

// Needs no init_pci_library: with no slot table loaded, slots come from the listing alone. The
// array is zeroed first, so entries after the returned count read as empty.
int parse_pci_listing(const char* text, bool vmkernelNameLine, PciDeviceInfo* out, int capacity) {
  if (!text || !out || capacity <= 0) return 0;
  std::memset(static_cast<void*>(out), 0, sizeof(PciDeviceInfo) * size_t(capacity));
  DatabaseCache cache;
  g_dbCache = &cache;
  int n = FillFromListing(SplitLines(text), vmkernelNameLine, out, capacity);
  g_dbCache = nullptr;
  return n;
}

// Looks ids up in database text held in memory. When the vendor is known but the device is not,
// vendorName is filled and the result is still 0. Both name buffers need 128 bytes.
int pci_ids_lookup_text(const char* text, size_t length, int vendor, int device, int subVendor, int subDevice,
                        char* vendorName, char* productName) {
  IdDatabase db;
  IndexDatabase(std::string(text ? text : "", text ? length : 0), &db);
  std::string v, p;
  size_t next;
  if (!FindVendor(db, vendor, &v, &next)) return 0;
  if (vendorName) Copy(vendorName, 128, v);
  if (!FindDevice(db, next, device, subVendor, subDevice, &p, nullptr, vendor)) return 0;
  if (productName) Copy(productName, 128, p);
  return 1;
}

int count_pci_listing(const char* text) { return text ? CountListing(SplitLines(text)) : 0; }
