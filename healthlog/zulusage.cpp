// Periodic usage records: OS, memory and processor usage at the CPU and
// memory interval, logical-disk information and usage at the disk interval.
#include <cstring>

#include "bblib.h"
#include "platform/lebytes.h"
#include "zulrecords.h"
#include "zulreg.h"
#include "zulrun.h"
#include "zulsvc.h"

namespace {

constexpr size_t kMaxRecord = 976;

// Kept between calls: the volume list lives from one disk interval to the next, and log_vol_usage
// works on the list that log_vol_info built.
struct UsageData {
  uint64_t memory[4] = {};
  std::vector<uint32_t> used, util;
  std::vector<VolumeNode> volumes;
  int volumeCount = 0;  // listing lines of the stored list; 0 = no list
};
UsageData& U() {
  static UsageData u;
  return u;
}

// A step that the controller refused: a new registration follows, unless
// the session was gone (the registration still stands; a new token is due).
void RegistrationRefused() {
  if (!BbSessionExpired()) mark_registration_reset(1);
}

// The describe step of codes 11, 12, 13 and 22.
bool DescribeUsage(int code, const char* tag, int cpus = 0) {
  ZulRegistration& r = ZulReg();
  if (r.reset || !InitFeeders()) return false;
  const ZulCodeInfo* c = ZulCodeFind(code);
  if (doCodeDescriptor(r.cls, code, c->level, c->name) != 1) {
    ZulMsg("%s: doCodeDescriptor Failed [%d]\n", tag, 0);
    RegistrationRefused();
    return false;
  }
  bool last = true;
  int rc = DescribeCodeFields(code, cpus, &last);
  if (rc != 0) {
    // Six processors have twelve fields, 1152 bytes, which go as pieces of 960 and 192; the two
    // texts tell which kind of piece was refused. Up to five processors fit in one piece.
    if (code == kZulProcessorUsage)
      ZulMsg(last ? "LOG_PROC_USAGE: bb_descriptor_field2 Failed [%d]\n" : "LOG_PROC_USAGE: bb_descriptor_field1 Failed [%d]\n",
             rc);
    else
      ZulMsg("%s: bb_descriptor_field Failed [%d]\n", tag, rc);
    return false;
  }
  return true;
}

bool Select(int code, const char* tag) {
  int rc = SelectCode(code);
  if (rc == 0) return true;
  ZulMsg("%s: bb_code_set Failed [%d]\n", tag, rc);
  RegistrationRefused();
  return false;
}

// Logs each failure, but a writer's success just the first time. Either way only the status
// channel is closed; the registration stays for the next interval.
void Done(int rc, const char* tag, bool* once) {
  if (rc != 0) {
    ZulMsg("%s: bb_log Failed [%d]\n", tag, rc);
  } else if (!*once) {
    *once = true;
    ZulMsg("%s: Completed logging successfully.\n", tag);
  }
  mark_registration_reset(0);
}

// A failed command or a negative parse result counts as 0, so the caller's record is still
// written.
uint32_t LineCount(const char* line) {
  std::string out;
  if (!ZulRunShell(line, &out)) return 0;
  long n = ZulFirstNumber(out);
  return n < 0 ? 0 : uint32_t(n);
}


int get_totalCPUs() {
  std::string out;
  if (!ZulRunShell("localcli hardware cpu list | grep CPU: | wc -l", &out)) {
    ZulMsg("LOG_PROC_USAGE: get_totalCPUs system cmd failed.\n");
    return 0;
  }
  int n = ZulCpuCount(out);
  if (n < 0) {
    ZulMsg("LOG_PROC_USAGE: get_totalCPUs() unexpected value in cmd output. Cmd may have failed. Skip proc.\n");
    return 0;
  }
  return n;
}

// Stores the figures only after the output was parsed successfully, because log_proc_usage indexes
// both lists up to cpus - 1.
bool get_usage_data(int cpus) {
  if (ZulUsage().cpuInterval == 0) {
    ZulMsg("LOG_PROC_USAGE: get_usage_data():: Proc Usage periodic logging disabled.  Nothing to do.  returning...\n");
    return false;
  }
  std::string out;
  if (!ZulRun({"esxtop", "-c", "/opt/wqsdv/data/esxtoprc", "-b", "-n", "1"}, &out)) {
    ZulMsg("LOG_PROC_USAGE: get_usage system cmd failed.\n");
    return false;
  }
  ZulCpuUsage usage;
  if (!ZulEsxtopUsage(out, cpus, &usage)) return false;
  U().used = usage.used;
  U().util = usage.util;
  return true;
}

// After a failed command the 0 differs from the stored count, so log_vol_info drops its list and
// reads it anew.
int getVolCount(bool* ran) {
  std::string out;
  *ran = ZulRunShell("localcli storage filesystem list | wc -l", &out);
  if (!*ran) {
    ZulMsg("LOG_VOL_INFO: getVolCount(): system cmd failed.\n");
    return 0;
  }
  return ZulCountLess(out, 2);
}

// Gives the number of volumes kept, not of lines listed. With five entries and no size in the
// third, volumeCount becomes 5, the result is 4 and the indexes are 0, 1, 3 and 4.
int getVolInfo() {
  std::string out;
  if (!ZulRun({"localcli", "storage", "filesystem", "list"}, &out)) {
    ZulMsg("LOG_VOL_INFO: getVolInfo(): system cmd failed.\n");
    return 0;
  }
  std::vector<ZulVolume> listing = ZulFilesystems(out);
  U().volumes.clear();
  for (size_t i = 0; i < listing.size(); ++i) {
    const ZulVolume& v = listing[i];
    if (!v.sized) continue;  // no capacity figure: no record
    VolumeNode n;
    n.index = uint16_t(i);
    n.capacity = v.capacity;
    // The cuts bound the record: 10 bytes of numbers plus 64, 64 and 16 for the terminated texts,
    // 154 at most.
    n.unit = v.unit.substr(0, 15);
    n.identifier = v.identifier.substr(0, 63);
    n.name = v.name.substr(0, 63);
    U().volumes.push_back(n);
  }
  U().volumeCount = int(listing.size());
  return int(U().volumes.size());
}

}  // namespace

ZulUsageState& ZulUsage() {
  static ZulUsageState s;
  return s;
}

const std::vector<VolumeNode>& ZulVolumeList() { return U().volumes; }

void free_volume_list() {
  U().volumes.clear();
  U().volumeCount = 0;
}

// The texts follow the field list's order, not the struct's: identifier, name, unit, each with its
// zero byte. Texts of 1, 2 and 3 characters give 10 + 2 + 3 + 4 = 19 bytes.
std::vector<uint8_t> BuildVolumeInfoRecord(const VolumeNode& v) {
  std::vector<uint8_t> r(10, 0);
  r[0] = uint8_t(v.index);
  r[1] = uint8_t(v.index >> 8);
  qvsrv::PutLe64(r.data() + 2, v.capacity);
  for (const std::string* t : {&v.identifier, &v.name, &v.unit}) {
    r.insert(r.end(), t->begin(), t->end());
    r.push_back(0);
  }
  return r;
}

std::vector<uint8_t> BuildVolumeUsageRecord(const VolumeNode& v) {
  std::vector<uint8_t> r = {v.utilization};
  r.insert(r.end(), v.identifier.begin(), v.identifier.end());
  // Besides the identifier there are one byte of utilization and 65 zero bytes, the first of them
  // its terminator: 36 characters give 102 bytes.
  r.resize(v.identifier.size() + 66, 0);
  return r;
}

void log_os_usage() {
  const char* tag = "LOG_OS_USAGE";
  if (!DescribeUsage(kZulOsUsage, tag) || !Select(kZulOsUsage, tag)) return;
  // Zeroed because bytes 8 to 11, the handle count, are not filled below.
  uint8_t rec[24] = {};
  BbPut32(rec, 0, LineCount("ps -C | wc -l"));
  BbPut32(rec, 4, LineCount("ps | wc -l"));
  std::string out;
  ZulLoad load;
  if (ZulRun({"localcli", "system", "process", "stats", "load", "get"}, &out)) load = ZulLoadAverages(out);
  BbPut32(rec, 12, load.one);
  BbPut32(rec, 16, load.five);
  BbPut32(rec, 20, load.fifteen);
  Done(LogBlackboxData(ZulReg().plain.handle, rec, sizeof rec), tag, &ZulUsage().loggedOs);
}

void log_memory_usage() {
  const char* tag = "LOG_MEMORY_USAGE";
  if (!DescribeUsage(kZulMemoryUsage, tag)) return;
  // After a failed reading the record goes out with 0 here and the last stored values in the other
  // three.
  U().memory[0] = 0;
  if (!Select(kZulMemoryUsage, tag)) return;
  std::string comp, stats;
  if (!ZulRun({"vsish", "-e", "get", "/memory/comprehensive"}, &comp)) {
    ZulMsg("LOG_MEMORY_USAGE: getMemoryUsage: vsish get cmd Failed!\n");
  } else if (!ZulRun({"vsish", "-e", "cat", "/sched/globalStats/memory/memStats"}, &stats)) {
    ZulMsg("LOG_MEMORY_USAGE: getMemoryUsage: vsish cat cmd Failed!\n");
  } else {
    uint64_t v[4];
    // All four figures or none: a figure that is missing is not read as 0.
    if (ZulKeyedNumber(comp, "Physical memory estimate:", &v[0]) && ZulKeyedNumber(comp, "Free:", &v[1]) &&
        ZulKeyedNumber(stats, "reserved-memory:", &v[2]) && ZulKeyedNumber(stats, "available-memory:", &v[3])) {
      // Divides by 1024: 8388608 becomes 8192.
      for (int i = 0; i < 4; ++i) U().memory[i] = v[i] >> 10;
    } else {
      ZulMsg("LOG_MEMORY_USAGE: getMemoryUsage: memory figures missing in vsish output\n");
    }
  }
  uint8_t rec[32];
  for (int i = 0; i < 4; ++i) qvsrv::PutLe64(rec + 8 * i, U().memory[i]);
  Done(LogBlackboxData(ZulReg().plain.handle, rec, sizeof rec), tag, &ZulUsage().loggedMemory);
}

void log_proc_usage() {
  const char* tag = "LOG_PROC_USAGE";
  if (ZulReg().reset) return;
  // Counted before the description, because the field list depends on the number of processors.
  int cpus = get_totalCPUs();
  if (cpus == 0) return;
  if (!DescribeUsage(kZulProcessorUsage, tag, cpus)) return;
  if (!get_usage_data(cpus)) {
    ZulMsg("LOG_PROC_USAGE: get_usage_data() Failed \n");
    mark_registration_reset(1);
    return;
  }
  if (!Select(kZulProcessorUsage, tag)) return;
  // Two bytes for each processor, used before util, as the fields were described: processor 3 is
  // in bytes 6 and 7.
  std::vector<uint8_t> rec(size_t(cpus) * 2);
  for (int n = 0; n < cpus; ++n) {
    rec[size_t(n) * 2] = ZulPercentByte(U().used[size_t(n)]);
    rec[size_t(n) * 2 + 1] = ZulPercentByte(U().util[size_t(n)]);
  }
  Done(LogBlackboxData(ZulReg().plain.handle, rec.data(), int(rec.size())), tag, &ZulUsage().loggedProc);
}

void log_vol_info() {
  if (ZulReg().reset) return;
  // With a list in hand, an unchanged count ends the call before any request. A changed one drops
  // the list so that it is read and logged anew.
  if (U().volumeCount != 0) {
    bool ran = false;
    int n = getVolCount(&ran);
    if (n == U().volumeCount) return;
    free_volume_list();
  }
  if (!InitFeeders()) return;
  if (!PrepareCode(kZulLogicalDisk, "LOG_VOL_INFO")) return;
  // Read only after the code is ready: had PrepareCode failed, volumeCount would still be 0 and
  // the next call would start over.
  if (U().volumeCount == 0 && getVolInfo() == 0) {
    ZulMsg("LOG_VOL_INFO: Logging completed.\n");
    return;
  }
  for (VolumeNode& v : U().volumes) {
    std::vector<uint8_t> r = BuildVolumeInfoRecord(v);
    if (r.size() > kMaxRecord) {
      ZulMsg("LOG_VOL_INFO: blob_sz for volume info exceeded Max Blob Size\n");
      return;
    }
    // Makes log_vol_usage try to write this volume at least once, even if its utilization stays at
    // the initial 0.
    v.changed = true;
    int rc = LogBlackboxData(ZulReg().plain.handle, r.data(), int(r.size()));
    if (rc != 0) ZulMsg("LOG_VOL_INFO: bb_log Failed [%d]\n", rc);
  }
  ZulMsg("LOG_VOL_INFO: Logging completed.\n");
}

// Needs the list log_vol_info built. If df fails, volumes still marked as changed are written with
// their last known utilization.
void log_vol_usage() {
  const char* tag = "LOG_VOL_USAGE";
  if (!DescribeUsage(kZulLogicalDiskUsage, tag)) return;
  std::string out;
  if (!ZulRun({"df", "-u"}, &out)) {
    ZulMsg("LOG_VOL_USAGE: getVolumeUsage(): system cmd failed.\n");
  } else {
    for (const ZulDfLine& d : ZulDfUsage(out)) {
      for (VolumeNode& v : U().volumes) {
        // The mount column names a volume by its identifier or by its name.
        if (d.identifier != v.identifier && d.identifier != v.name) continue;
        if (v.utilization != uint8_t(d.utilization)) {
          v.utilization = uint8_t(d.utilization);
          v.changed = true;
        }
      }
    }
  }
  if (U().volumes.empty()) {
    mark_registration_reset(0);
    return;
  }
  bool wrote = false;
  for (VolumeNode& v : U().volumes) {
    if (!v.changed) continue;
    // A failure here leaves the marks of this and the later volumes, so their records are due
    // again next time.
    if (!Select(kZulLogicalDiskUsage, tag)) return;
    std::vector<uint8_t> r = BuildVolumeUsageRecord(v);
    // The instance number is the index that the volume's information record carries, which ties
    // the two together.
    int rc = LogBlackboxDataInstance(ZulReg().plain.handle, v.index, r.data(), int(r.size()));
    if (rc != 0) ZulMsg("LOG_VOL_USAGE: bb_log_instance Failed [%d]\n", rc);
    else wrote = true;
    v.changed = false;
  }
  mark_registration_reset(0);
  if (wrote && !ZulUsage().loggedVolume) {
    ZulUsage().loggedVolume = true;
    ZulMsg("LOG_VOL_USAGE: Logging Completed \n");
  }
}
