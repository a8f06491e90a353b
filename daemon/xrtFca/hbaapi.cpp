/*
 * Loads the vendor HBA libraries named in a configuration file and passes HBA API calls on to
 * them. HBA_LoadLibrary fills g_libs, HBA_GetNumberOfAdapters then lists the named adapters of the
 * usable libraries in g_adapters, and HBA_OpenAdapter returns a handle that carries the library's
 * index. Calls with that handle go through Check and Dispatch to the library's entry table. The
 * tables are shared without a lock, and one vendor handle is kept per library, so only the adapter
 * opened last in a library can be addressed.
 */
#include "hbaapi.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/hostroot.h"
#include "wqslog.h"

namespace {

constexpr const char* kConfFile = "/opt/wqsdv/tmp/hba.conf";

// Slots are in configuration order. Status 1 alone makes a library usable: 0 is a slot whose
// binding did not get far enough, 2 one that failed or was unloaded.
HbaLibraryInfo g_libs[kHbaMaxLibraries];
int g_libCount = 0;
HbaAdapterInfo g_adapters[kHbaMaxAdapters];
uint32_t g_adapterCount = 0;

bool PathChar(char c) {
  return c == '-' || c == '.' || c == '/' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

// Only root's own files, closed to writes by group and others, are trusted
// to name or be code that this process runs. A refused file is logged with
// the reason; false then.
bool TrustedFile(const struct stat& st, const char* what, const char* path) {
  const char* reason = !S_ISREG(st.st_mode)                 ? "it is not a regular file"
                       : st.st_uid != 0                      ? "it is not owned by root"
                       : (st.st_mode & (S_IWGRP | S_IWOTH)) ? "group or others may write it"
                                                             : nullptr;
  if (reason) syslog_message(LOG_WARNING, "fcahc: %s %s refused: %s\n", what, path, reason);
  return reason == nullptr;
}

// Every early return leaves the status at 0, so the library keeps its slot but receives no calls.
// Status 1 needs a successful registration, a version other than 0 and a load handler that reports
// success.
void BindLibrary(HbaLibraryInfo& lib) {
  if (lib.path[0] != '/') return;  // never searched for
  std::string file = qvsrv::host::HostPath(lib.path);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !TrustedFile(st, "HBA vendor library", lib.path)) return;
  lib.dlHandle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib.dlHandle) return;
  // The library's register function fills in the entry table that all later calls go through.
  auto reg = reinterpret_cast<HBARegisterLibraryFunc>(::dlsym(lib.dlHandle, "HBA_RegisterLibrary"));
  if (!reg) return;
  if (reg(&lib.entry) != HBA_STATUS_OK) {
    lib.status = 2;
  } else if (lib.entry.GetVersionHandler) {
    if (lib.entry.GetVersionHandler() == 0) lib.status = 2;
    else if (lib.entry.LoadLibraryHandler) lib.status = lib.entry.LoadLibraryHandler() == HBA_STATUS_OK ? 1 : 2;
  }
  lib.lastVendorHandle = 0;
}

// Status 2 also keeps the entry table from being used, since its pointers lead into code that is
// no longer mapped.
void Unbind(HbaLibraryInfo& lib) {
  if (lib.dlHandle) ::dlclose(lib.dlHandle);
  lib.dlHandle = nullptr;
  lib.status = 2;
}

// The owning library of a handle and the vendor handle passed on; a status
// other than OK when the handle cannot be used.
HBA_STATUS Check(HBA_HANDLE handle, HbaLibraryInfo** lib, HBA_UINT32* vendor) {
  // The upper 16 bits of a handle are the library index: 0x00020003 belongs to library 2. The
  // vendor handle comes from the library's slot and not from the lower bits, which may be a
  // shortened form of it. An index whose slot holds no usable library yields HBA_STATUS_ERROR.
  uint32_t index = handle >> 16;
  if (handle == 0 || index >= uint32_t(kHbaMaxLibraries)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (g_libs[index].status != 1) return HBA_STATUS_ERROR;
  *lib = &g_libs[index];
  *vendor = g_libs[index].lastVendorHandle;
  return HBA_STATUS_OK;
}

// A per-adapter call through the owning library's entry; an entry the
// library lacks is reported as not supported.
template <class Fn, class... Args>
HBA_STATUS Dispatch(HBA_HANDLE handle, Fn HBA_ENTRYPOINTS::*entry, Args... args) {
  HbaLibraryInfo* lib = nullptr;
  HBA_UINT32 vendor = 0;
  HBA_STATUS rc = Check(handle, &lib, &vendor);
  if (rc != HBA_STATUS_OK) return rc;
  // The member pointer picks the function from whichever library owns the handle, so one template
  // serves all the calls that return a status.
  Fn fn = lib->entry.*entry;
  if (!fn) return HBA_STATUS_ERROR_NOT_SUPPORTED;
  // The vendor's handle takes the place of the wrapper's; the other arguments pass unchanged.
  return fn(vendor, args...);
}

// For entries without a result: a bad handle or a missing entry drops the call silently.
template <class Fn, class... Args>
void DispatchVoid(HBA_HANDLE handle, Fn HBA_ENTRYPOINTS::*entry, Args... args) {
  HbaLibraryInfo* lib = nullptr;
  HBA_UINT32 vendor = 0;
  if (Check(handle, &lib, &vendor) != HBA_STATUS_OK) return;
  if (Fn fn = lib->entry.*entry) fn(vendor, args...);
}

}  // namespace

// On false both outputs are empty strings. On true they are terminated and fit their arrays, with
// at most 63 and 255 characters.
bool hba_parse_conf_line(const char* line, char name[64], char path[256]) {
  name[0] = path[0] = '\0';
  if (!line || line[0] == '#' || line[0] == '\0' || line[0] == '\n') return false;
  // A tab anywhere in the line is preferred to a blank, so a name may contain blanks if a tab
  // follows it: "My HBA<tab>/lib/x.so" gives the name "My HBA". Without a tab, the first blank
  // ends the name.
  const char* sep = std::strchr(line, '\t');
  if (!sep) sep = std::strchr(line, ' ');
  if (!sep) return false;
  size_t nameLen = size_t(sep - line);
  const char* p = sep;
  while (*p == ' ' || *p == '\t') ++p;
  size_t pathLen = 0;
  while (PathChar(p[pathLen])) ++pathLen;
  // A name or path that does not fit is refused, never cut to another one.
  if (nameLen == 0 || nameLen > 63 || pathLen == 0 || pathLen > 255) return false;
  std::memcpy(name, line, nameLen);
  name[nameLen] = '\0';
  std::memcpy(path, p, pathLen);
  path[pathLen] = '\0';
  return true;
}

// Returns the number of entries filled. A refused line does not advance count, so its slot is used
// by the next good line; entries from count on must not be read. Reading stops when all
// kHbaMaxLibraries slots are taken.
int hba_parse_conf(const char* text, size_t length, HbaConfEntry out[kHbaMaxLibraries]) {
  int count = 0;
  for (size_t at = 0; at < length && count < kHbaMaxLibraries;) {
    const void* nl = std::memchr(text + at, '\n', length - at);
    size_t end = nl ? size_t(static_cast<const char*>(nl) - text) : length;
    // 511 characters and the NUL fill the buffer. A longer line is skipped whole, as a cut one
    // could name another path.
    if (end - at <= 511) {
      char line[512];
      std::memcpy(line, text + at, end - at);
      line[end - at] = '\0';
      if (hba_parse_conf_line(line, out[count].name, out[count].path)) ++count;
    }
    at = end + 1;
  }
  return count;
}

// Starts afresh each time, so handles and adapter indexes from before the call are no longer
// valid. The result is OK once the file has been read, even if no library could be bound; the
// adapter count is then 0.
HBA_STATUS HBA_LoadLibrary() {
  // Must come before the memset, which would lose the library handles. This also closes libraries
  // that were opened but never became usable, which HBA_FreeLibrary passes over.
  for (int i = 0; i < g_libCount; ++i)
    if (g_libs[i].dlHandle) ::dlclose(g_libs[i].dlHandle);
  std::memset(g_libs, 0, sizeof g_libs);
  g_libCount = 0;
  g_adapterCount = 0;
  // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symbolic link.
  int fd = ::open(qvsrv::host::HostPath(kConfFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) syslog_message(LOG_WARNING, "fcahc: HBA configuration %s refused: it is a symbolic link\n", kConfFile);
    return HBA_STATUS_ERROR;
  }
  struct stat st;
  // fstat looks at the open descriptor, so the file checked is the one read below, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !TrustedFile(st, "HBA configuration", kConfFile)) {
    ::close(fd);
    return HBA_STATUS_ERROR;
  }
  std::string text;
  char buf[4096];
  // Stops at end of file, at a read error or once about 1 MiB is held, which bounds the memory
  // used.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20);) text.append(buf, size_t(n));
  ::close(fd);
  HbaConfEntry entries[kHbaMaxLibraries];
  g_libCount = hba_parse_conf(text.data(), text.size(), entries);
  for (int i = 0; i < g_libCount; ++i) {
    std::memcpy(g_libs[i].name, entries[i].name, sizeof g_libs[i].name);
    std::memcpy(g_libs[i].path, entries[i].path, sizeof g_libs[i].path);
    BindLibrary(g_libs[i]);
  }
  return HBA_STATUS_OK;
}

// Only usable libraries are told to free themselves and are closed. The result is that of the last
// free handler called, or OK if none was.
HBA_STATUS HBA_FreeLibrary() {
  HBA_STATUS last = HBA_STATUS_OK;
  for (int i = 0; i < g_libCount; ++i) {
    HbaLibraryInfo& lib = g_libs[i];
    if (lib.status != 1) continue;
    if (lib.entry.FreeLibraryHandler) last = lib.entry.FreeLibraryHandler();
    Unbind(lib);
  }
  // With no adapters listed, lookups by name or index fail until the libraries are loaded and
  // counted again.
  g_adapterCount = 0;
  return last;
}

// Rebuilds the list, so it has to run after HBA_LoadLibrary and before any call that takes an
// adapter index or name. An adapter whose name cannot be read is left out: if library 0 has two
// adapters and the second has no name, library 1's first adapter gets index 1.
HBA_UINT32 HBA_GetNumberOfAdapters() {
  g_adapterCount = 0;
  for (int i = 0; i < g_libCount; ++i) {
    HbaLibraryInfo& lib = g_libs[i];
    if (lib.status != 1 || !lib.entry.GetNumberOfAdaptersHandler) continue;
    HBA_UINT32 n = lib.entry.GetNumberOfAdaptersHandler();
    if (n == 0 || !lib.entry.GetAdapterNameHandler) continue;
    for (HBA_UINT32 a = 0; a < n && g_adapterCount < uint32_t(kHbaMaxAdapters); ++a) {
      char name[256] = {};
      if (lib.entry.GetAdapterNameHandler(a, name) != HBA_STATUS_OK) continue;
      HbaAdapterInfo& ad = g_adapters[g_adapterCount++];
      std::memcpy(ad.name, name, sizeof ad.name);
      // The vendor may have filled the whole buffer, and HBA_OpenAdapter compares the names with
      // strcmp.
      ad.name[sizeof ad.name - 1] = '\0';
      ad.libraryIndex = uint32_t(i);
    }
  }
  return g_adapterCount;
}

// Copies the whole stored array, so name must have room for 256 bytes however short the text is.
HBA_STATUS HBA_GetAdapterName(HBA_UINT32 index, char* name) {
  if (index >= g_adapterCount) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  std::memcpy(name, g_adapters[index].name, sizeof g_adapters[index].name);
  return HBA_STATUS_OK;
}

// Returns 0 on failure. If two adapters share a name, the first listed is opened.
HBA_HANDLE HBA_OpenAdapter(const char* name) {
  if (!name) return 0;
  for (uint32_t i = 0; i < g_adapterCount; ++i) {
    if (std::strcmp(g_adapters[i].name, name) != 0) continue;
    HbaLibraryInfo& lib = g_libs[g_adapters[i].libraryIndex];
    if (lib.status != 1 || !lib.entry.OpenAdapterHandler) return 0;
    // The handler is given a copy, so the stored name stays intact if the vendor writes to its
    // argument.
    char copy[256];
    std::memcpy(copy, g_adapters[i].name, sizeof copy);
    HBA_HANDLE vendor = lib.entry.OpenAdapterHandler(copy);
    if (vendor == 0) return 0;  // the vendor's failure stays a failure
    // The full vendor handle is kept here because the returned handle has room for only 16 bits of
    // it: library 2 with vendor handle 0x12345 gives 0x00022345. Opening another adapter of the
    // same library replaces it, so close one before opening the next.
    lib.lastVendorHandle = vendor;
    HBA_HANDLE h = g_adapters[i].libraryIndex << 16 | (vendor & 0xFFFF);
    return h;
  }
  return 0;
}

void HBA_CloseAdapter(HBA_HANDLE h) { DispatchVoid(h, &HBA_ENTRYPOINTS::CloseAdapterHandler); }

// As with the other status calls below, the result is the vendor's own unless the handle is
// refused or the library lacks the entry.
HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE h, HBA_ADAPTERATTRIBUTES* out) {
  return Dispatch(h, &HBA_ENTRYPOINTS::GetAdapterAttributesHandler, out);
}
HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE h, HBA_UINT32 port, HBA_PORTATTRIBUTES* out) {
  return Dispatch(h, &HBA_ENTRYPOINTS::GetAdapterPortAttributesHandler, port, out);
}
HBA_STATUS HBA_GetPortStatistics(HBA_HANDLE h, HBA_UINT32 port, HBA_PORTSTATISTICS* out) {
  return Dispatch(h, &HBA_ENTRYPOINTS::GetPortStatisticsHandler, port, out);
}
HBA_STATUS HBA_GetDiscoveredPortAttributes(HBA_HANDLE h, HBA_UINT32 port, HBA_UINT32 discovered,
                                           HBA_PORTATTRIBUTES* out) {
  return Dispatch(h, &HBA_ENTRYPOINTS::GetDiscoveredPortAttributesHandler, port, discovered, out);
}
HBA_STATUS HBA_GetPortAttributesByWWN(HBA_HANDLE h, HBA_WWN wwn, HBA_PORTATTRIBUTES* out) {
  return Dispatch(h, &HBA_ENTRYPOINTS::GetPortAttributesByWWNHandler, wwn, out);
}
HBA_STATUS HBA_SendCTPassThru(HBA_HANDLE h, void* req, HBA_UINT32 reqSize, void* rsp, HBA_UINT32 rspSize) {
  return Dispatch(h, &HBA_ENTRYPOINTS::SendCTPassThruHandler, req, reqSize, rsp, rspSize);
}
void HBA_RefreshInformation(HBA_HANDLE h) { DispatchVoid(h, &HBA_ENTRYPOINTS::RefreshInformationHandler); }
void HBA_ResetStatistics(HBA_HANDLE h, HBA_UINT32 port) {
  DispatchVoid(h, &HBA_ENTRYPOINTS::ResetStatisticsHandler, port);
}
HBA_STATUS HBA_GetFcpTargetMapping(HBA_HANDLE h, void* mapping) {
  return Dispatch(h, &HBA_ENTRYPOINTS::GetFcpTargetMappingHandler, mapping);
}
HBA_STATUS HBA_GetFcpPersistentBinding(HBA_HANDLE h, void* binding) {
  return Dispatch(h, &HBA_ENTRYPOINTS::GetFcpPersistentBindingHandler, binding);
}
HBA_STATUS HBA_GetEventBuffer(HBA_HANDLE h, void* info, HBA_UINT32* count) {
  return Dispatch(h, &HBA_ENTRYPOINTS::GetEventBufferHandler, info, count);
}
HBA_STATUS HBA_SetRNIDMgmtInfo(HBA_HANDLE h, void* info) {
  return Dispatch(h, &HBA_ENTRYPOINTS::SetRNIDMgmtInfoHandler, info);
}
HBA_STATUS HBA_GetRNIDMgmtInfo(HBA_HANDLE h, void* info) {
  return Dispatch(h, &HBA_ENTRYPOINTS::GetRNIDMgmtInfoHandler, info);
}
HBA_STATUS HBA_SendRNID(HBA_HANDLE h, HBA_WWN wwn, HBA_UINT32 type, void* rsp, HBA_UINT32* rspSize) {
  return Dispatch(h, &HBA_ENTRYPOINTS::SendRNIDHandler, wwn, type, rsp, rspSize);
}
HBA_STATUS HBA_ScsiInquiry(HBA_HANDLE h, HBA_WWN port, HBA_UINT64 lun, HBA_UINT8 evpd, HBA_UINT32 page, void* rsp,
                           HBA_UINT32 rspSize, void* sense, HBA_UINT32 senseSize) {
  return Dispatch(h, &HBA_ENTRYPOINTS::ScsiInquiryHandler, port, lun, evpd, page, rsp, rspSize, sense, senseSize);
}
HBA_STATUS HBA_ReportLUNs(HBA_HANDLE h, HBA_WWN port, void* rsp, HBA_UINT32 rspSize, void* sense,
                          HBA_UINT32 senseSize) {
  return Dispatch(h, &HBA_ENTRYPOINTS::ReportLUNsHandler, port, rsp, rspSize, sense, senseSize);
}
HBA_STATUS HBA_ReadCapacity(HBA_HANDLE h, HBA_WWN port, HBA_UINT64 lun, void* rsp, HBA_UINT32 rspSize, void* sense,
                            HBA_UINT32 senseSize) {
  return Dispatch(h, &HBA_ENTRYPOINTS::ReadCapacityHandler, port, lun, rsp, rspSize, sense, senseSize);
}

// For calling vendor functions outside the HBA entry table. The returned handle still belongs to
// this module and must not be closed by the caller. For an unknown index the result is null and
// *vendorHandle is left unset; before any adapter of the library was opened, the vendor handle is
// 0.
void* HBA_GetLibraryPath(HBA_UINT32 index, char* path, HBA_UINT32* vendorHandle) {
  if (path) path[0] = '\0';
  if (index >= g_adapterCount) return nullptr;
  const HbaLibraryInfo& lib = g_libs[g_adapters[index].libraryIndex];
  if (path) std::memcpy(path, lib.path, sizeof lib.path);
  if (vendorHandle) *vendorHandle = lib.lastVendorHandle;
  return lib.dlHandle;
}

// Null outside the loaded range. The pointer leads into g_libs, so the next HBA_LoadLibrary
// changes what it shows.
const HbaLibraryInfo* hba_library(int index) {
  return index >= 0 && index < g_libCount ? &g_libs[index] : nullptr;
}
int hba_library_count() { return g_libCount; }
