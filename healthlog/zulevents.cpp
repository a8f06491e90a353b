// One-time event records: OS Boot, OS Info, Software, Service, Driver, and
// OS Shutdown at exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bblib.h"
#include "platform/cmdrun.h"
#include "platform/hostroot.h"
#include "zulrecords.h"
#include "zulreg.h"
#include "zulrun.h"
#include "zulsvc.h"

namespace {

// Upper bound in bytes for a whole record, leading flag or header bytes and closing NULs included.
// The OS info, software, service and driver loggers compare the built size with it before they
// call LogRecord.
constexpr size_t kMaxRecord = 976;
// Longest PCI location text in a driver record. The first location takes 13 characters and each
// further one 14 with its blank, so 36 of them (503 characters) fit and a 37th (517) does not.
constexpr size_t kPciTextMax = 511;

// The code must be one that ZulCodeFind finds, since its result is used directly. Success here is
// a return of 1 from doCodeDescriptor, whereas the select and log calls below succeed with 0.
bool Describe(int code) {
  const ZulCodeInfo* c = ZulCodeFind(code);
  return doCodeDescriptor(ZulReg().cls, code, c->level, c->name) == 1;
}

// An empty record goes down as a null pointer with length 0; LogBare relies on this for codes
// without data.
int LogRecord(const std::vector<uint8_t>& r) {
  return LogBlackboxData(ZulReg().plain.handle, r.empty() ? nullptr : r.data(), int(r.size()));
}

// Selects the code and logs its record, which carries no data; false, with
// the line of the step that failed, when either fails.
bool LogBare(int code, const char* tag) {
  // LogRecord takes no code argument, so the selection has to come before it.
  int rc = SelectCode(code);
  if (rc != 0) {
    ZulMsg("%s: bb_code_set Failed [%d]\n", tag, rc);
    return false;
  }
  rc = LogRecord({});
  if (rc != 0) {
    ZulMsg("%s: bb_log Failed [%d]\n", tag, rc);
    return false;
  }
  return true;
}

// Any stat error, not just a missing file, reads as "no marker".
bool MarkerExists() {
  struct stat st;
  return ::stat(qvsrv::host::HostPath(kZulBootMarker).c_str(), &st) == 0;
}

// True when one of the fragments occurs anywhere in the name, not just at its start; the
// comparison is case-sensitive.
bool QuandrelProcess(const std::string& name) {
  for (const char* k : {"ktz", "rvld", "wqsd", "wqs-"})
    if (name.find(k) != std::string::npos) return true;
  return false;
}

}  // namespace

// Position marks of a record in its series: 4 is set in every record, 1 is added to the first and
// 2 to the last. Three records get 5, 4 and 6; a single record is both first and last and gets 7.
uint16_t SeriesFlags(size_t index, size_t count) {
  uint16_t f = 4;
  if (index == 0) f |= 1;
  if (index + 1 == count) f |= 2;
  return f;
}

// Layout: the flags in two bytes, low byte first, then each text with its own NUL, then pad zero
// bytes. Flags 7, the text "ab" and pad 2 give 07 00 61 62 00 00 00. An empty text still leaves
// its NUL, so later texts keep their place in the sequence.
std::vector<uint8_t> BuildTextRecord(uint16_t flags, const std::vector<std::string>& texts, size_t pad) {
  std::vector<uint8_t> r = {uint8_t(flags), uint8_t(flags >> 8)};
  for (const std::string& t : texts) {
    r.insert(r.end(), t.begin(), t.end());
    r.push_back(0);
  }
  r.insert(r.end(), pad, 0);
  return r;
}

// A 14-byte head is followed by the two NUL-terminated texts and one more NUL that ends the list.
// Bytes 10 and 11 are not assigned and stay zero. With "ab" and "c" the record has 14 + 3 + 2 + 1
// = 20 bytes.
std::vector<uint8_t> BuildOsInfoRecord(const std::string& product, const std::string& version, uint32_t major,
                                       uint32_t minor, uint32_t build, uint32_t servicePack) {
  std::vector<uint8_t> r(14, 0);
  r[0] = 5;
  r[1] = 5;
  BbPut16(r.data(), 2, 64);
  BbPut16(r.data(), 4, uint16_t(major));
  BbPut16(r.data(), 6, uint16_t(minor));
  BbPut16(r.data(), 8, uint16_t(build));
  BbPut16(r.data(), 12, uint16_t(servicePack));
  for (const std::string* t : {&product, &version}) {
    r.insert(r.end(), t->begin(), t->end());
    r.push_back(0);
  }
  r.push_back(0);
  return r;
}

// Returns the length of the time text, or 0 for an empty path, a failed command or empty output.
// On 0 *text is left as it was, so callers start with an empty string and can try several paths in
// turn.
int get_file_time(const std::string& path, std::string* text) {
  if (path.empty()) return 0;
  std::string out;
  if (!ZulRun({"stat", "-c", "%y", path}, &out)) return 0;
  std::string t = ZulStatTime(out);
  if (t.empty()) return 0;
  *text = t;
  return int(t.size());
}

void log_os_boot() {
  if (ZulReg().reset || MarkerExists()) return;
  if (!InitFeeders() || !Describe(kZulOsBoot)) return;
  if (!LogBare(kZulOsBoot, "LOG_OS_BOOT")) return;
  // The marker is created only after the record was logged, so a failed attempt leaves none and
  // the next call tries again. O_NOFOLLOW makes the open fail when the marker's last path
  // component is a symbolic link.
  int fd = ::open(qvsrv::host::HostPath(kZulBootMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) ::close(fd);
  ZulMsg("LOG_OS_BOOT: Completed logging successfully.\n");
}

// Neither the reset flag nor the boot marker is consulted here, unlike in log_os_boot, so each
// call attempts a record.
void log_os_shutdown() {
  if (!InitFeeders()) return;
  if (!Describe(kZulOsShutdown)) {
    ZulMsg("LOG_OS_SHUTDOWN: doCodeDescriptor Failed [%d]\n", 0);
    return;
  }
  if (!LogBare(kZulOsShutdown, "LOG_OS_SHUTDOWN")) return;
  ZulMsg("LOG_OS_SHUTDOWN: Completed logging successfully.\n");
}

void log_os_info() {
  if (ZulReg().reset || !InitFeeders()) return;
  if (!PrepareCode(kZulOsInfo, "LOG_OS_INFO")) return;
  ZulDistro d = Zul().Distro();
  std::vector<uint8_t> r = BuildOsInfoRecord(d.product, d.version, d.major, d.minor, d.build, d.afterBuild);
  if (r.size() > kMaxRecord) {
    ZulMsg("LOG_OS_INFO: blob_sz [%d] exceeds Max [%d]\n", int(r.size()), int(kMaxRecord));
    return;
  }
  int rc = LogRecord(r);
  if (rc != 0) {
    ZulMsg("LOG_OS_INFO: bb_log Failed [%d]\n", rc);
    return;
  }
  ZulMsg("LOG_OS_INFO: Completed logging successfully.\n");
}

void log_software() {
  if (ZulReg().reset || !InitFeeders()) return;
  if (!PrepareCode(kZulSoftware, "LOG_SOFTWARE")) return;
  // The table stays locked until the last record is written, so every return below this point has
  // to unlock first. Preparing the code earlier means that a failure there has no lock to release.
  if (!Zul().LockSoftware()) {
    ZulMsg("LOG_SOFTWARE: lock_swtbl_mutex Failed\n");
    return;
  }
  std::vector<ZulSoftware> table = Zul().Software();
  if (table.empty()) {
    ZulMsg("LOG_SOFTWARE: No software info.  pSWTbl [%p] swcount [%d]\n", static_cast<void*>(nullptr), 0);
    Zul().UnlockSoftware();
    return;
  }
  int failures = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const ZulSoftware& s = table[i];
    std::vector<uint8_t> r =
        BuildTextRecord(SeriesFlags(i, table.size()), {s.vendor, s.name, s.version, s.installDate, s.name}, 0);
    if (r.size() > kMaxRecord) {
      ZulMsg("LOG_SOFTWARE: blob_sz [%d] exceeds Max [%d]\n", int(r.size()), int(kMaxRecord));
      Zul().UnlockSoftware();
      return;
    }
    int rc = LogRecord(r);
    // A failed write is counted and the loop goes on; with 10 packages and 2 failures the closing
    // line reports 8 out of 10.
    if (rc != 0) {
      ZulMsg("LOG_SOFTWARE: bb_log Failed [%d]\n", rc);
      ++failures;
    }
  }
  Zul().UnlockSoftware();
  ZulMsg("LOG_SOFTWARE: Successfully logged [%d] out of [%d] software packages.\n", int(table.size()) - failures,
         int(table.size()));
}

void log_services() {
  if (ZulReg().reset || !InitFeeders()) return;
  if (!PrepareCode(kZulService, "LOG_SERVICE")) return;
  std::string out;
  // For 10 output lines count is 8, and the ZulProcesses call below gets 9, the number of lines
  // under the heading.
  int count = ZulRunShell("ps -Ccu | wc -l 2>/dev/null", &out) ? ZulCountLess(out, 2) : 0;
  if (count == 0) {
    ZulMsg("LOG_SERVICE: No Processes Found.\n");
    return;
  }
  // The listing has one heading line: every line after it is a process
  // (the count less two would drop the last one).
  std::vector<ZulProcessLine> ps;
  if (ZulRunShell("ps -Ccu 2>/dev/null", &out)) ps = ZulProcesses(out, count + 1);
  int failures = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    const ZulProcessLine& p = ps[i];
    std::string stamp;
    // A name with a slash is taken as a path and looked up directly. A bare name is tried in the
    // listed directories in order, and the first that yields a time wins; if none does, the record
    // carries an empty time text.
    if (p.file.find('/') != std::string::npos) {
      get_file_time(p.file, &stamp);
    } else if (!p.file.empty()) {
      for (const char* dir : {"/sbin/", "/bin/", "/etc/", "/etc/init.d/"})
        if (get_file_time(dir + p.file, &stamp) > 0) break;
    }
    std::vector<uint8_t> r = BuildTextRecord(SeriesFlags(i, ps.size()),
                                             {p.name, p.file, "N/A", stamp, QuandrelProcess(p.name) ? "Quandrel" : "VMware"}, 0);
    if (r.size() > kMaxRecord) {
      ZulMsg("LOG_SERVICE: total blob_sz exceeded Max Blob Size\n");
      return;
    }
    int rc = LogRecord(r);
    if (rc != 0) {
      ZulMsg("LOG_SERVICE: bb_log Failed [%d]\n", rc);
      ++failures;
    }
  }
  ZulMsg("LOG_SERVICE: Successfully logged [%d] out of [%d] processes.\n", int(ps.size()) - failures, int(ps.size()));
}

namespace {

// The texts of one module's Driver record; false when its command cannot be
// run, *skipped when the module has no file (neither is written).
bool DriverTexts(const std::string& name, const std::vector<ZulPciFunction>& pci, std::vector<std::string>* texts,
                 bool* skipped) {
  *skipped = false;
  std::string out;
  if (!ZulRun({"localcli", "system", "module", "get", "-m", name}, &out)) return false;
  ZulModuleInfo m = ZulModuleGet(out);
  if (m.file.empty()) {
    *skipped = true;
    return false;
  }
  std::string stamp;
  // The result can be ignored: on failure stamp stays empty and the record is still built.
  get_file_time(m.file, &stamp);
  ZulSoftware sw;
  std::string vendor = Zul().FindSoftware(name, &sw) ? sw.vendor : "VMware";
  std::string devices;
  for (const ZulPciFunction& f : pci) {
    if (f.module.compare(0, name.size(), name) != 0) continue;
    char loc[32];
    // The masks hold every number to its printed width, so the text is 13 characters long and fits
    // loc with its NUL.
    std::snprintf(loc, sizeof loc, "%04x:%02x:%02x:%02x", f.segment & 0xFFFF, f.bus & 0xFF, f.device & 0xFF,
                  f.function & 0xFF);
    size_t need = std::strlen(loc) + (devices.empty() ? 0 : 1);
    if (devices.size() + need > kPciTextMax) break;  // whole entries only
    if (!devices.empty()) devices += ' ';
    devices += loc;
  }
  *texts = {name, m.file, m.version, stamp, vendor, devices};
  return true;
}

}  // namespace

// The module list is read before the reset flag is tested, so an empty list is reported even when
// the flag then stops the logging.
void log_drivers() {
  std::string out;
  int count = ZulRunShell("localcli system module list | wc -l", &out) ? ZulCountLess(out, 2) : 0;
  if (count == 0) {
    ZulMsg("LOG_DRIVERS: No Drivers Found.\n");
    return;
  }
  std::vector<std::string> names;
  if (ZulRun({"localcli", "system", "module", "list"}, &out)) names = ZulModuleNames(out, count);
  if (ZulReg().reset || !InitFeeders()) return;
  if (!PrepareCode(kZulDriver, "LOG_DRIVER", "LOG_DRIVERS")) return;
  std::vector<ZulPciFunction> pci;
  // Without PCI data the drivers are still logged, each with an empty device text.
  if (!Zul().PciFunctions(&pci)) {
    ZulMsg("LOG_DRIVERS: getPciDeviceInfo() Failed\n");
    pci.clear();
  }
  // The records are gathered first, so that the series' first and last
  // marks fall on records that are written; a record over the size limit
  // ends the series before it.
  int total = count;
  bool tooLarge = false;
  std::vector<std::vector<std::string>> records;
  for (const std::string& name : names) {
    std::vector<std::string> texts;
    bool skipped = false;
    if (DriverTexts(name, pci, &texts, &skipped)) {
      // The size does not depend on the flag value, so 0 serves here until the record's place in
      // the series is known.
      if (BuildTextRecord(0, texts, 2).size() > kMaxRecord) {
        tooLarge = true;
        break;
      }
      records.push_back(std::move(texts));
    }
    if (skipped) --total;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    int rc = LogRecord(BuildTextRecord(SeriesFlags(i, records.size()), records[i], 2));
    // A failed write ends the series at once, unlike in log_software and log_services, which count
    // it and continue.
    if (rc != 0) {
      ZulMsg("LOG_DRIVER: bb_log Failed [%d]\n", rc);
      return;
    }
  }
  if (tooLarge) {
    ZulMsg("LOG_DRIVER: blob_sz exceeded Max Blob Size\n");
    return;
  }
  ZulMsg("LOG_DRIVERS: Successfully logged [%d] out of [%d] drivers.\n", total, total);
}

// Each logger does its own setup and checks and returns nothing, so a failure in one does not keep
// the next from running. The shutdown record is not part of this sequence.
void log_one_time_records() {
  log_os_boot();
  log_os_info();
  log_software();
  log_services();
  log_drivers();
}
