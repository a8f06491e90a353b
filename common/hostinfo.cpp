/*
 * Gathers facts about the ESXi host by running its command line tools, loading its version library
 * and reading its image database, then cuts the text down to fixed-width fields. The OS identity
 * is built once and kept for the process, while memory and uptime are asked anew on each call. The
 * software inventory lives in one heap table guarded by an error-checking mutex:
 * init_sw_installed_table creates both, lookups copy entries out under the lock, and
 * deinit_sw_installed_table releases both.
 */
#include "hostinfo.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/sysinfo.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/cmdrun.h"
#include "wqslog.h"
#include "platform/hostroot.h"
#include "base/qvstring.h"

namespace {

// Copies at most size-1 bytes and ends the text.
void CopyField(char* dst, size_t size, const std::string& src) {
  // size must be at least 1, since size - 1 would wrap at 0. A 20-byte text going into a 16-byte
  // field keeps 15 bytes and the terminator.
  size_t n = std::min(size - 1, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// First line of a text (the newline kept), at most max bytes.
std::string FirstLine(const std::string& out, size_t max) {
  // Without a newline the whole text counts as the line. The cut to max comes last, so a long line
  // can lose its newline.
  size_t nl = out.find('\n');
  return out.substr(0, std::min(nl == std::string::npos ? out.size() : nl + 1, max));
}

// The version library's answer.
struct SystemVersion {
  // The library function fills this record through a bare pointer, so the order, sizes and types
  // of the fields are a binary contract and can't be changed on this side alone.
  char product[64];
  char productVersion[32];
  char releaseUpdate[32];
  char releasePatch[32];
  uint32_t build;
};

// The host's version library, loaded from its place on the host.
bool QuerySystemVersion(SystemVersion* v) {
  // Cleared before anything can fail: getDistro goes on with the record after a false return and
  // then relies on empty texts and build 0.
  std::memset(v, 0, sizeof *v);
  void* lib = dlopen(qvsrv::host::HostPath("/lib64/libvmkuser.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  // The bare name goes through the loader's search path. An emulated host skips this, so that it
  // never picks up a library of the machine it runs on.
  if (!lib && !qvsrv::host::Emulated()) lib = dlopen("libvmkuser.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  auto fn = reinterpret_cast<int (*)(SystemVersion*)>(dlsym(lib, "VmkuserVersion_GetUniqueSystemVersion"));
  bool ok = fn && fn(v) == 0;
  dlclose(lib);
  // Forces an end on each text, because the callers read them as C strings whatever the library
  // wrote.
  v->product[sizeof v->product - 1] = v->productVersion[sizeof v->productVersion - 1] = 0;
  v->releaseUpdate[sizeof v->releaseUpdate - 1] = v->releasePatch[sizeof v->releasePatch - 1] = 0;
  return ok;
}

// Removes trailing characters outside '!'..'}'.
void TrimTail(char* s) {
  // Only the tail is touched: "ESXi 8.0 \n" becomes "ESXi 8.0", with the inner blank kept. A text
  // with no character in the range ends up empty.
  for (size_t n = std::strlen(s); n && !(s[n - 1] >= '!' && s[n - 1] <= '}'); --n) s[n - 1] = 0;
}

DistroInfo g_distro;
bool g_distroFilled = false;

}  // namespace

void ResetDistroForTesting() { g_distroFilled = false; }

// Collects "uname -a", the version library's record and, from version 9 on, "vmware -r", and
// builds a short and a long version text from them. A source that fails leaves its part empty or
// falls back, and the call still completes.
void getDistro(DistroInfo* out) {
  debug_message("xrtHost getDistro() start... \n");
  if (g_distroFilled) {
    debug_message("xrtHost getDistro() already initialized. Copying global distro to requestor... \n");
    if (out) *out = g_distro;
    return;
  }
  debug_message("xrtHost getDistro() not yet initialized... \n");
  std::memset(&g_distro, 0, sizeof g_distro);
  if (!out) return;

  debug_message("xrtHost getDistro(): Calling popen() for uname cmd...\n");
  qvsrv::cmd::Result r;
  // A limit of 255 bytes plus the terminator just fills the 256-byte field.
  if (qvsrv::cmd::Run({"uname", "-a"}, r) == 0) CopyField(g_distro.sysDescr, sizeof g_distro.sysDescr, FirstLine(r.out, 255));
  debug_message("xrtHost getDistro():  g_distro_id.sysDescr is [%s]\n", g_distro.sysDescr);

  debug_message("xrtHost getDistro(): Calling VmkuserVersion_GetUniqueSystemVersion()...\n");
  SystemVersion v;
  if (!QuerySystemVersion(&v)) debug_message("xrtHost getDistro(): version library not available\n");
  debug_message("xrtHost getDistro(): Product:        [%s]\n", v.product);
  debug_message("xrtHost getDistro(): ProductVersion: [%s]\n", v.productVersion);
  debug_message("xrtHost getDistro(): releaseUpdate:  [%s]\n", v.releaseUpdate);
  debug_message("xrtHost getDistro(): releasePatch:   [%s]\n", v.releasePatch);
  debug_message("xrtHost getDistro(): Build           [%d]\n", int(v.build));
  CopyField(g_distro.product, sizeof g_distro.product, v.product);

  // atoi stops at the first non-digit, so "8.0.3" gives 8. An empty version, as after a failed
  // library query, gives 0 and takes the legacy branch, which needs no further command.
  int major = std::atoi(v.productVersion), build = int(v.build);
  std::string longText, shortText;
  if (major < 9) {
    debug_message("xrtHost getDistro(): Using legacy version format for vSphere %d.x\n", major);
    int update = std::atoi(v.releaseUpdate), patch = std::atoi(v.releasePatch);
    // Update and patch are added only from 1 up. Version "8.0.3", build 12345, update 3 and patch
    // 0 give "8.0.3 Build-12345 Update 3"; the long text is the same with the product name in
    // front.
    shortText = String::FromFormat("%s Build-%d", v.productVersion, build).c_str();
    if (update >= 1) shortText += String::FromFormat(" Update %d", update).c_str();
    if (patch >= 1) shortText += String::FromFormat(" Patch %d", patch).c_str();
    longText = std::string(v.product) + " " + shortText;
  } else {
    debug_message("xrtHost getDistro(): Detected vSphere 9.x or later, using vmware -r output\n");
    if (qvsrv::cmd::Run({"vmware", "-r"}, r) == 0) {
      std::string line = FirstLine(r.out, 127);
      // The newline must go before the line is split, or it would end up inside versionText, which
      // is not trimmed later.
      if (!line.empty() && line.back() == '\n') line.pop_back();
      debug_message("xrtHost getDistro(): vmware -r output: [%s]\n", line.c_str());
      longText = line;
      size_t at = line.find("VMware ESXi ");
      // 12 is the length of the searched prefix, so "VMware ESXi 9.0.0 build-12345" gives "9.0.0
      // build-12345". A line without the prefix serves as both texts.
      shortText = at == std::string::npos ? line : line.substr(at + 12);
    } else {
      debug_message("xrtHost getDistro(): Failed to execute vmware -r, falling back to old format\n");
      shortText = String::FromFormat("%s Build-%d", v.productVersion, build).c_str();
      longText = std::string(v.product) + " " + shortText;
    }
  }
  CopyField(g_distro.osDescription, sizeof g_distro.osDescription, longText);
  TrimTail(g_distro.osDescription);
  CopyField(g_distro.osName, sizeof g_distro.osName, longText);
  TrimTail(g_distro.osName);
  CopyField(g_distro.versionText, sizeof g_distro.versionText, shortText);
  CopyField(g_distro.systemKind, sizeof g_distro.systemKind, "Server");
  CopyField(g_distro.distroId, sizeof g_distro.distroId, "Server_3");
  g_distro.build = v.build;
  // From here on calls return the kept copy without running a command, until ResetDistroForTesting
  // clears the flag.
  g_distroFilled = true;
  *out = g_distro;
  debug_message("xrtHost getDistro(): Done.  Return.\n");
}

// Returns a character, not a number: callers compare with '7', and the unknown result is the zero
// byte, not '0'.
char get_distro() {
  // "localcli system version get | awk '/Version:/{print $2}'", the filter done here.
  qvsrv::cmd::Result r;
  if (qvsrv::cmd::Run({"localcli", "system", "version", "get"}, r) != 0) {
    debug_message("utils: %s: popen FAILED!.\n", "get_distro");
    return 0;
  }
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Version:") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string first, second;
    // Splitting at blanks turns "   Version: 8.0.3" into "Version:" and "8.0.3", of which the
    // first character, '8', is the result.
    fields >> first >> second;
    if (!second.empty()) return second[0];
    break;
  }
  debug_message("utils: %s: get ESXi version FAILED!\n", "get_distro");
  return 0;
}

namespace {
// The number after a label in a line ("   Free:119823908 KB"); false when the
// label is missing or no digits follow it.
bool NumberAfter(const std::string& line, const char* label, long long* v) {
  // On false *v is left alone, so callers that assign only after true keep their earlier figure.
  size_t at = line.find(label);
  if (at == std::string::npos) return false;
  const char* s = line.c_str() + at + std::strlen(label);
  char* end;
  // strtoll reports overflow only through errno and doesn't clear it on success, so an old error
  // would otherwise reject a good number. It also skips blanks between label and digits.
  errno = 0;
  long long n = std::strtoll(s, &end, 10);
  if (end == s || errno) return false;
  *v = n;
  return true;
}

// Rounds down, so 2047 KB is 1 MB. Zero and negative figures give 0, and larger results are held
// at the 32-bit maximum instead of wrapping.
uint32_t Mb(long long kb) { return kb > 0 ? uint32_t(std::min<long long>(kb / 1024, UINT32_MAX)) : 0; }
}  // namespace

// Scans the output of two vsish commands for labelled KB figures and stores them as MB. Both
// commands must succeed, or the caller's record is left untouched; a label that isn't found gives
// 0.
void get_vsish_mem_info(MemInfo* out) {
  if (!out) return;
  // The second command is "vsish -e cat ... | grep memory"; its filter is done here.
  qvsrv::cmd::Result a, b;
  bool ranA = qvsrv::cmd::Run({"vsish", "-e", "get", "/memory/comprehensive"}, a) == 0;
  bool ranB = qvsrv::cmd::Run({"vsish", "-e", "cat", "/sched/globalStats/memory/memStats"}, b) == 0;
  if (!ranA || !ranB) {
    debug_message("xrtHostMem: update_mem_info(): vsish command FAILED!.\n");
    return;
  }
  long long total = 0, freeKb = 0, reserved = 0, available = 0, v;
  std::istringstream ia(a.out), ib(b.out);
  for (std::string line; std::getline(ia, line);) {
    // Only the first 1023 bytes of a line are searched, so a label beyond them is not seen. When
    // several lines carry the same label, the last one counts.
    if (line.size() > 1023) line.resize(1023);
    if (NumberAfter(line, "Physical memory estimate:", &v))
      total = v, debug_message("xrtHostMem: total Phys Mem in KB [%lld]\n", v);
    if (NumberAfter(line, "Free:", &v)) freeKb = v, debug_message("xrtHostMem: Free Phys Mem in KB  [%lld]\n", v);
  }
  for (std::string line; std::getline(ib, line);) {
    if (line.size() > 1023) line.resize(1023);
    if (line.find("memory") == std::string::npos) continue;
    if (NumberAfter(line, "reserved-memory:", &v))
      reserved = v, debug_message("xrtHostMem: total Virtual Mem in KB [%lld]\n", v);
    if (NumberAfter(line, "available-memory:", &v))
      available = v, debug_message("xrtHostMem: Free Virtual Mem in KB  [%lld]\n", v);
  }
  out->totalPhys = Mb(total), out->freePhys = Mb(freeKb), out->totalVirt = Mb(reserved), out->freeVirt = Mb(available);
}

unsigned long get_uptime_ticks() {
  if (qvsrv::host::Emulated()) {
    // The emulated host's boot time is its own: vsish's uptime node, microseconds.
    qvsrv::cmd::Result r;
    if (qvsrv::cmd::Run({"vsish", "-e", "get", "/system/uptime"}, r) != 0) return 0;
    // A hundredth of a second is 10,000 microseconds, so 5,000,000 becomes 500. Output without
    // leading digits gives 0, the unknown value.
    return std::strtoul(r.out.c_str(), nullptr, 10) / 10000;
  }
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  // sysinfo counts whole seconds, so on a real host the result moves in steps of 100.
  return static_cast<unsigned long>(si.uptime) * 100;
}

int run_system_command(const char* command) {
  if (!command) return -1;
  qvsrv::cmd::Result r;
  if (qvsrv::cmd::RunShell(command, r) != 0) return -1;
  // A command that ran and failed gives its own status here; -1 above is kept for one that could
  // not be run.
  return r.status;
}

// Looks at no more than length characters and stops at the terminator. "abc-12" becomes "abc"; a
// text that starts with another character becomes empty.
void cut_at_non_alnum(char* text, int length) {
  for (int i = 0; i < length && text[i]; ++i)
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
      text[i] = 0;
      return;
    }
}

// The blank before the parenthesis stays: "NIC (rev 2)" becomes "NIC ".
void cut_at_paren(char* text, int length) {
  for (int i = 0; i < length && text[i]; ++i)
    if (text[i] == '(') {
      text[i] = 0;
      return;
    }
}

// Finds the first and last letter or digit, copies what lies between into a local buffer up to a
// double blank, and writes that back over the field. The text may fill the field without a
// terminator.
void trim_non_alnum(char* text, int length) {
  if (!text || length <= 0) return;
  // Keeps the copy within result, which has 72 bytes.
  if (length > 71) length = 71;
  int n = 0;
  while (n < length && text[n]) ++n;
  // The cast is needed because isalnum is undefined for negative char values, which bytes above
  // 127 can be.
  auto alnum = [&](int i) { return std::isalnum(static_cast<unsigned char>(text[i])) != 0; };
  int first = 0, last = n - 1;
  while (first < n && !alnum(first)) ++first;
  while (last >= first && !alnum(last)) --last;
  char result[72];
  int len = 0;
  for (int i = first; i <= last; ++i) {
    if (text[i] == ' ' && len > 0 && result[len - 1] == ' ') {
      // Drops the first of the two blanks, already copied, so the result doesn't end in one: "  ab
      // cd!" gives "ab".
      --len;
      break;
    }
    result[len++] = text[i];
  }
  // Equal lengths mean that nothing was dropped and the field is full, so the text already is the
  // result.
  if (len == length) return;
  // len is below length here, so clearing the field first leaves at least one zero after the
  // copied text. A text without letters or digits becomes empty.
  std::memset(text, 0, size_t(length));
  std::memcpy(text, result, size_t(len));
}

// Software inventory.
namespace {
constexpr const char* kBulletinDir = "/var/db/esximg/bulletins/";
pthread_mutex_t g_swMutex;
pthread_mutexattr_t g_swMutexAttr;
// Tells whether the mutex exists; lock, unlock and deinit check it before touching the mutex.
bool g_swMutexMade = false;
// Owned here. The pointer that get_software_installed_table hands out is valid only until the next
// rebuild or free.
SwInstalledEntry* g_swTable = nullptr;
int g_swCount = 0;

// Text between a tag and its closing tag (or the line end) in a line.
bool TagValue(const std::string& line, const char* open, const char* close, char* dst, size_t size) {
  // dst is written only when the tag is found, so a value from an earlier line survives lines
  // without it, and a repeated tag overwrites it.
  size_t at = line.find(open);
  if (at == std::string::npos) return false;
  at += std::strlen(open);
  size_t end = line.find(close, at);
  CopyField(dst, size, line.substr(at, end == std::string::npos ? std::string::npos : end - at));
  return true;
}

// The quoted value of an attribute after an element's start in a line.
bool AttrValue(const std::string& line, const char* element, const char* attr, char* dst, size_t size) {
  size_t el = line.find(element);
  if (el == std::string::npos) return false;
  // The search starts at the element, so an attribute of the same name earlier in the line is not
  // taken.
  size_t at = line.find(attr, el);
  if (at == std::string::npos) return false;
  size_t q = line.find('"', at + std::strlen(attr));
  if (q == std::string::npos) return false;
  size_t e = line.find('"', q + 1);
  // Both quotes must stand on this line; a value that runs on to the next one is not stored.
  if (e == std::string::npos) return false;
  CopyField(dst, size, line.substr(q + 1, e - q - 1));
  return true;
}

// Shared loop of both parsers: it opens each listed file and passes its lines to fn, which fills
// one entry. out needs room for count entries and should be zeroed, since fields without a match
// are not written. The list stays the caller's to free.
template <typename LineFn>
int ParseFiles(struct dirent** list, int count, SwInstalledEntry* out, const char* dir, bool bulletins, LineFn fn) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const char* name = list[i]->d_name;
    // Drops "." and ".." along with hidden files.
    if (name[0] == '.') continue;
    std::string fixed = std::string(dir) + name;
    // Bulletins are filtered by file name alone, components by the whole path, directory included.
    if (bulletins ? (std::strstr(name, "orig") || std::strstr(name, ".sig"))
                  : fixed.find("unstable") != std::string::npos)
      continue;
    std::ifstream in(qvsrv::host::HostPath(fixed), std::ios::binary);
    if (!in) continue;
    // Only a file that opened takes a slot, so the entries stay packed without gaps and n can be
    // below count.
    SwInstalledEntry* e = &out[n++];
    // Tags are matched line by line, so of a description spread over several lines only the part
    // on the first is kept.
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 4095) line.resize(4095);
      fn(line, e);
    }
  }
  return n;
}
}  // namespace

namespace {
void TextTags(const std::string& l, SwInstalledEntry* e) {
  TagValue(l, "<vendor>", "</vendor>", e->vendor, sizeof e->vendor);
  TagValue(l, "<summary>", "</summary>", e->summary, sizeof e->summary);
  TagValue(l, "<description>", "</description>", e->description, sizeof e->description);
}
}  // namespace

int parse_component_files(struct dirent** list, int count, SwInstalledEntry* out, const char* dir) {
  return ParseFiles(list, count, out, dir, false, [](const std::string& l, SwInstalledEntry* e) {
    AttrValue(l, "<componentNameSpec", "name=", e->name, sizeof e->name);
    AttrValue(l, "<componentVersionSpec", "version=", e->version, sizeof e->version);
    TextTags(l, e);
    TagValue(l, "<releaseDate>", "</releaseDate>", e->releaseDate, sizeof e->releaseDate);
  });
}

int parse_bulletin_files(struct dirent** list, int count, SwInstalledEntry* out, const char* dir) {
  return ParseFiles(list, count, out, dir, true, [](const std::string& l, SwInstalledEntry* e) {
    TagValue(l, "<name>", "</name>", e->name, sizeof e->name);
    TagValue(l, "<version>", "</version>", e->version, sizeof e->version);
    // Matches the start of the tag's text. If a file names both kinds the later line wins, and
    // within one line "driver" does.
    if (l.find("<tag>module") != std::string::npos) CopyField(e->kind, sizeof e->kind, "module");
    if (l.find("<tag>driver") != std::string::npos) CopyField(e->kind, sizeof e->kind, "driver");
    TextTags(l, e);
    TagValue(l, "<release-date>", "</release-date>", e->releaseDate, sizeof e->releaseDate);
    TagValue(l, "<installdate>", "</installdate>", e->installDate, sizeof e->installDate);
    TagValue(l, "<acceptance-level>", "</acceptance-level>", e->acceptanceLevel, sizeof e->acceptanceLevel);
  });
}

int read_bulletins(int count, struct dirent** list, SwInstalledEntry* out, const char* dir) {
  if (count != 0 && out) parse_component_files(list, count, out, dir);
  // The number of parsed files is not passed on, so the caller has to look in out for what was
  // filled.
  return 0;
}

// Takes no lock itself. Clearing the pointer and count makes later lookups return 0 and a second
// call harmless.
void free_sw_installed_table() {
  std::free(g_swTable);
  g_swTable = nullptr;
  g_swCount = 0;
}

SwInstalledEntry* get_software_installed_table(int* count) {
  free_sw_installed_table();
  struct dirent** list = nullptr;
  // No filter is given, so n counts "." and ".." too and is an upper bound for the entries.
  int n = scandir(qvsrv::host::HostPath(kBulletinDir).c_str(), &list, nullptr, alphasort);
  if (n > 0) {
    debug_message("swCount [%d]. Allocating mem...\n", n);
    // Zeroed memory gives every field that no tag fills an empty text.
    g_swTable = static_cast<SwInstalledEntry*>(std::calloc(size_t(n), sizeof(SwInstalledEntry)));
    if (g_swTable) g_swCount = parse_component_files(list, n, g_swTable, kBulletinDir);
  }
  // A failed scandir returns -1: the loop doesn't run, and list is still null for the free.
  for (int i = 0; i < n; ++i) std::free(list[i]);
  std::free(list);
  // Keeps null and count 0 together, so a caller can test either one.
  if (g_swTable && g_swCount == 0) free_sw_installed_table();
  if (count) *count = g_swCount;
  return g_swTable;
}

void init_sw_installed_table() {
  if (!g_swMutexMade) {
    pthread_mutexattr_init(&g_swMutexAttr);
    // With this type a second lock by the owning thread returns EDEADLK instead of blocking, which
    // find_sw_installed_entry depends on.
    pthread_mutexattr_settype(&g_swMutexAttr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&g_swMutex, &g_swMutexAttr);
    g_swMutexMade = true;
  }
  int count = 0;
  if (!get_software_installed_table(&count))
    info_message(" init_sw_installed_table(): get_software_installed_table() returned NULL table.\n");
}

int lock_sw_table() { return g_swMutexMade ? pthread_mutex_lock(&g_swMutex) : EINVAL; }
int unlock_sw_table() { return g_swMutexMade ? pthread_mutex_unlock(&g_swMutex) : EINVAL; }

int find_sw_installed_entry(const char* name, SwInstalledEntry* out) {
  if (!name || !out || !g_swTable || g_swCount == 0) return 0;
  // A caller that holds the table lock (a rebuild) gets EDEADLK: it may read on.
  int locked = lock_sw_table();
  // Entries are searched in file name order and the first exact match is copied, so the caller's
  // record outlives a rebuild.
  int found = 0;
  for (int i = 0; i < g_swCount && !found; ++i)
    if (std::strcmp(g_swTable[i].name, name) == 0) *out = g_swTable[i], found = 1;
  // Unlocks only a lock taken here; otherwise a rebuilding caller would lose its own.
  if (locked == 0) unlock_sw_table();
  return found;
}

// No thread may hold or wait for the lock at this point, as the mutex is destroyed. A later
// init_sw_installed_table makes a new one.
void deinit_sw_installed_table() {
  free_sw_installed_table();
  if (g_swMutexMade) {
    pthread_mutex_destroy(&g_swMutex);
    pthread_mutexattr_destroy(&g_swMutexAttr);
    g_swMutexMade = false;
  }
}
