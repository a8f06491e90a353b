/*
 * Fills the SATA controller and disk tables from the PCI list, the localcli device and path
 * listings, SMBIOS names and the disks' own SG_IO answers. A disk load counts the disks, which
 * also stores the device listing, then get_ide_data() turns that text and the path listing into an
 * inventory kept between loads. Each usable record is matched to its table row, read from the disk
 * or judged by its path, and compared with the row's previous state to send traps. The state is in
 * globals without a lock, so calls must not overlap.
 */
#include "ide_vmware.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/clock.h"
#include "platform/devio.h"
#include "hostinfo.h"
#include "listing.h"
#include "modscalars.h"
#include "sgio.h"
#include "smbiosrecords.h"
#include "wqslog.h"
#include "xrtIde.h"

namespace {

constexpr int kRefreshSeconds = 300;

// The one controller served; its contents count only while g_hostCount is 1.
PciDeviceInfo g_host;
int g_hostCount = 0;
bool g_hostSearched = false;

// Inventory carried from load to load; get_ide_data() hands out a pointer into it.
std::vector<SataDisk> g_kept;
bool g_haveKept = false;
// Number of records, fixed by the first get_ide_data() call; -1 until then. free_ide_data() leaves
// it as it is.
int g_tableSize = -1;

bool g_forced = false;
int64_t g_nextRefresh = 0;
// Disk count of the first load that saw a disk; it caps the rows of later loads.
int g_moduleDiskCount = 0;

// The host's device or path listing ("localcli storage core ... list").
bool Listing(const char* what, std::string* out) {
  return listing::Run({"localcli", "storage", "core", what, "list"}, out);
}

}  // namespace

// Finds the controller and remembers the result, but only once an IDE or SATA controller has been
// seen; until then every call searches again.
int getSataHosts() {
  if (g_hostSearched) return g_hostCount;
  int n = get_pci_device_count(1);
  std::vector<PciDeviceInfo> devices(size_t(n > 0 ? n : 0));
  if (n <= 0 || getPciDeviceInfo(devices.data(), n, 1) != 0) {
    debug_message("ide_vmware: ERROR! getSataHosts(): Unable to get PCI Devices Table and Count from PCI func!\n");
    return 0;
  }
  bool any = false;
  for (const auto& d : devices) {
    // Among PCI mass-storage devices, subclass 1 is IDE and 6 is SATA.
    if (d.subClassCode != 1 && d.subClassCode != 6) continue;
    any = true;
    // Only the first match in slot 0 is taken. A match in another slot still ends the search, and
    // the count then stays 0.
    if (d.slot == 0 && g_hostCount == 0) {
      g_host = d;
      g_hostCount = 1;
    }
  }
  g_hostSearched = any;
  return g_hostCount;
}

const PciDeviceInfo* sata_host() { return g_hostCount ? &g_host : nullptr; }

namespace {

// The device listing of one disk load: the disk count and the inventory
// read the same run of the command.
std::string g_devices;
bool g_haveDevices = false;

}  // namespace

// Runs the device listing anew on each call and stores it for get_ide_data(), which therefore must
// be called after it. On failure the flag is cleared too, so an old listing is not parsed again.
int get_SATA_disk_count() {
  g_haveDevices = Listing("device", &g_devices);
  if (!g_haveDevices) {
    debug_message("get_SATA_disk_count(): popen  failed \n");
    return 0;
  }
  return ide_count_ata_disks(g_devices);
}

// Returns the kept inventory, or null with a count of 0. The pointer belongs to g_kept and is
// invalid after free_ide_data().
SataDisk* get_ide_data(int hosts, int disks, int* count) {
  if (count) *count = 0;
  if (g_tableSize < 0) g_tableSize = disks;
  if (hosts <= 0 || disks <= 0 || g_tableSize <= 0) return nullptr;
  // Sized by the first disk count, not the current one: with 4 disks at first and 6 now, there are
  // still 4 records.
  std::vector<SataDisk> fresh(size_t(g_tableSize), SataDisk{});
  std::string out;
  if (!g_haveDevices || !ide_parse_device_values(ide_device_values(g_devices), fresh)) {
    debug_message("ide_vmware: get_core_device_list(): failed\n");
    return nullptr;
  }
  std::vector<std::string> unmatched;
  // Paths are parsed into the records that the device listing has just filled; serials without a
  // record are only logged.
  if (!Listing("path", &out) || !ide_parse_path_values(ide_path_values(out), fresh, &unmatched)) {
    debug_message("ide_vmware: get_core_path_info(): failed\n");
    return nullptr;
  }
  for (const auto& serial : unmatched)
    debug_message("ide_vmware: get_core_path_info: no match dev serial is [%s]\n", serial.c_str());
  if (!g_haveKept) {
    // The first complete build becomes the inventory. Later ones only pass through
    // ide_merge_paths(), so the records keep their places.
    g_kept = std::move(fresh);
    g_haveKept = true;
  } else {
    ide_merge_paths(g_kept, fresh);
  }
  if (count) *count = int(g_kept.size());
  return g_kept.data();
}

void free_ide_data() {
  g_kept.clear();
  g_haveKept = false;
}

int netsnmp_arch_idecntlr_container_load(netsnmp_container* container) {
  if (getSataHosts() == 0) return -1;
  for (int i = 0; i < g_hostCount; ++i) {
    auto* row = NewRow<IdeControllerRow>({long(i + 1)});
    if (!row) continue;
    const PciDeviceInfo& h = g_host;
    row->index = i + 1;
    row->overallCondition = row->status = 2;
    row->segment = uint8_t(h.segment), row->bus = uint8_t(h.bus), row->device = uint8_t(h.device);
    row->function = uint8_t(h.function);
    const char* name = SmbGetPciName(h.segment, h.bus, h.device, h.function);
    char text[128];
    if (name && name[0]) {
      // SMBIOS names the controller if it can; otherwise the row gets a numbered text such as
      // "Embedded SATA Controller #1".
      row->modelLen = CopyText(row->model, sizeof row->model, name, 79);
    } else {
      std::snprintf(text, sizeof text, "Embedded SATA Controller #%d", int(row->index));
      row->modelLen = CopyText(row->model, sizeof row->model, text, 79);
    }
    row->slot = h.slot;
    std::snprintf(text, sizeof text, "Slot %d", int(h.slot));
    row->locationLen = CopyText(row->location, sizeof row->location, text);
    // The masks keep each part within its PCI width: segment 0, bus 0, device 31, function 2 gives
    // "0000:00:1f.2".
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%1x", h.segment & 0xFFFF, h.bus & 0xFF, h.device & 0x1F,
                  h.function & 7);
    row->pciLocationLen = CopyText(row->pciLocation, sizeof row->pciLocation, text);
    row->condition = std::max(row->status, row->condition);
    InsertRow(container, row);
  }
  return 0;
}

// Takes effect at the next disk load, which clears the mark again.
void ide_force_refresh() { g_forced = true; }

// Called for new rows only, so a known row keeps the device path that later loads open.
void update_snmp_disk_entry(AtaDiskRow* row, const SataDisk* d) {
  row->devicePathLen = CopyText(row->devicePath, sizeof row->devicePath, d->devicePath);
  row->serialLen = CopyText(row->serial, sizeof row->serial, d->serial, 41);
  row->modelLen = CopyText(row->model, sizeof row->model, d->model, 41);
}

// One unusable figure spoils both: 65535 hours with 3 percent used sets the two fields to
// 4294967295 before the remaining hours are worked out.
void calc_remaining_hours(AtaDiskRow* row) {
  if (row->powerOnHours == 65535 || row->enduranceUsed > 32767) {
    row->powerOnHours = row->enduranceUsed = 4294967295L;
  }
  row->remainingHours = ide_remaining_hours(row->powerOnHours, row->enduranceUsed);
}

// The caller passes 14004 for a status change or 14006 for a wear change. If the row has a
// location text, that text is sent in place of the location number and the trap becomes 14008 or
// 14009.
void send_ata_disk_trap(int specific, const AtaDiskRow* row) {
  modscalars::RowTrap t({1, 3, 6, 1, 4, 1, 232, 14, 2, 4, 1, 1}, {row->controller, row->disk}, row->condition);
  t.Integer(1, row->controller);
  t.Integer(2, row->disk);
  t.Text(3, row->model, row->modelLen);
  t.Text(4, row->fwrev, row->fwrevLen);
  t.Text(5, row->serial, row->serialLen);
  // Tested before specific is changed below, as the choice of varbind depends on the caller's
  // number.
  if (specific == 14006) t.Integer(19, row->wearStatus);
  else t.Integer(6, row->status);
  t.Integer(11, row->transferMode);
  if (row->locationLen) {
    t.Text(27, row->location, row->locationLen);
    specific = specific == 14006 ? 14009 : 14008;
  } else {
    t.Integer(12, row->locationNumber);
  }
  t.Send(specific);
}

namespace {

// The disk's own answers over SG_IO (the disk is open).
void ReadDisk(int fd, AtaDiskRow* row) {
  // A disk that does not answer IDENTIFY shows a capacity of 0, not its old one.
  row->capacityHigh = row->capacityLow = 0;
  uint8_t id[512];
  bool identified = read_sata_identify(fd, id);
  uint64_t bytes = identified ? sata_identify_capacity(id) : 0;
  // Split in 32-bit halves: 500107862016 bytes give high 116 and low 1891655680, and 476940 in
  // capacityMb.
  row->capacityLow = long(bytes & 0xFFFFFFFF);
  row->capacityHigh = long(bytes >> 32);
  row->capacityMb = long(bytes >> 20);
  if (identified) {
    char rev[9];
    sata_identify_revision(id, rev);
    trim_non_alnum(rev, 9);
    row->fwrevLen = CopyText(row->fwrev, sizeof row->fwrev, rev, 8);
  }
  // The history is requested first and its data fetched by the next call. Both SCT buffers are
  // owned here and must be freed.
  start_sata_sct_temp_history(fd);
  long overLimit = 0, current = 0, maxOperating = 65;
  if (uint8_t* hist = get_sata_sct_data(fd)) {
    overLimit = hist[7];
    std::free(hist);
  }
  if (uint8_t* stat = get_sata_sct_stat(fd)) {
    // A byte with the top bit set is no usable temperature, so the previous reading stays.
    current = (stat[200] & 0x80) ? row->currentTemp : stat[200];
    maxOperating = stat[205] ? stat[205] : 65;
    std::free(stat);
  }
  row->currentTemp = current;
  row->maxOperatingTemp = row->maxOperatingTemp2 = maxOperating;
  // Zero means that no limit was read, and 70 is used.
  row->overLimitTemp = overLimit ? overLimit : 70;
  if (row->media == 3) {
    row->powerOnHours = get_sata_power_on_hours(fd);
    // The filter works on state kept in the row, so each disk has its own history.
    row->enduranceUsed = ide_filter_endurance(row->endurance, get_sata_endurance_used(fd));
    // Judged before calc_remaining_hours(), which may overwrite enduranceUsed.
    row->wearStatus = ide_wear_status(row->enduranceUsed);
    calc_remaining_hours(row);
  } else {
    row->powerOnHours = row->enduranceUsed = row->remainingHours = -1;
    row->wearStatus = 1;
  }
  // An answer other than 0, 1 or 2 leaves status and condition from the previous load.
  switch (get_sata_health(fd)) {
    case 1: row->statusSource = 2, row->status = 2, row->condition = 2; break;
    case 0: row->statusSource = 2, row->status = 3, row->condition = 3; break;
    case 2: row->statusSource = 2, row->status = 4, row->condition = 4; break;
    default: break;
  }
}

// Status and condition from the path state alone (the disk cannot be opened).
void JudgeByPath(AtaDiskRow* row, const char* pathState) {
  // Marks the verdict as drawn from the path; ReadDisk() sets 2 for the disk's own answer.
  row->statusSource = 1;
  if (std::strstr(pathState, "active")) {
    row->status = 2, row->condition = 2;
    // A worn-out disk (wear status 6) gets status 5 even on an active path.
    if (row->wearStatus == 6) row->status = 5, row->condition = 4;
  } else if (std::strstr(pathState, "dead")) {
    row->status = 4, row->condition = 4;
  } else if (row->status != 4 && row->wearStatus == 6) {
    // Path neither active nor dead: the old verdict stays, except that wear status 6 replaces a
    // status other than 4.
    row->status = 5, row->condition = 4;
  }
}

}  // namespace

// Rows stay in the container between loads and are found again by controller and disk number. That
// is what makes the comparison with the previous state, and so the traps, possible.
int netsnmp_arch_idedisk_container_load(netsnmp_container* container) {
  // Runs on every call, even when the refresh below is not due.
  int current = get_SATA_disk_count();
  int hosts = getSataHosts();
  if (g_moduleDiskCount == 0) g_moduleDiskCount = current;
  int64_t now = qvsrv::clk::Wall();
  // Returning 0 keeps the present rows as the valid answer.
  if (!g_forced && now < g_nextRefresh) return 0;
  g_forced = false;
  // Set before the checks that may fail, so a failed refresh also waits 300 s unless forced.
  g_nextRefresh = now + kRefreshSeconds;
  if (hosts == 0) {
    debug_message("ide_vmware: idedisk_container_load(): No SATA host.");
    return -1;
  }
  if (g_moduleDiskCount == 0) {
    debug_message("ide_vmware: idedisk_container_load(): No SATA disks.");
    return -1;
  }
  int records = 0;
  SataDisk* table = get_ide_data(hosts, current, &records);
  if (!table) {
    debug_message("ide_vmware: get_ide_data() fails");
    return -1;
  }
  long overall = 2;
  // Never past the table, whose size was fixed by the first build.
  int n = std::min(g_moduleDiskCount, records);
  for (int i = 0; i < n; ++i) {
    const SataDisk& d = table[i];
    if (d.controller == 0) continue;  // no path ever named it
    auto* row = FindRow<AtaDiskRow>(container, {long(d.controller), long(d.disk)});
    bool fresh = row == nullptr;
    if (fresh) {
      // A new row starts from status 2 and unknown figures (-1), as the disk may not open below.
      if (!(row = NewRow<AtaDiskRow>({long(d.controller), long(d.disk)}))) continue;
      row->controller = d.controller, row->disk = d.disk;
      row->statusSource = 1;
      row->status = row->condition = 2;
      row->previousStatus = 2;
      row->powerOnHours = row->enduranceUsed = row->remainingHours = -1;
      update_snmp_disk_entry(row, &d);
    } else {
      // Saved before the disk is read, which overwrites both fields.
      row->previousStatus = int32_t(row->status);
      row->previousWearStatus = int32_t(row->wearStatus);
    }
    if (row->serialLen) {
      // The SMBIOS model, looked up by serial, wins over the one from the listing.
      const char* model = SmbGetHdModel(d.serial);
      if (model && model[0]) row->modelLen = CopyText(row->model, sizeof row->model, model, 41);
    }
    row->fwrevLen = CopyText(row->fwrev, sizeof row->fwrev, d.fwrev, 9);
    row->media = d.ssd ? 3 : 2;

    int fd = qvsrv::dev::Open(row->devicePath, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
      JudgeByPath(row, d.pathState);
    } else {
      ReadDisk(fd, row);
      qvsrv::dev::Close(fd);
      // Wear outranks the health answer, but not a status of 4.
      if (row->status != 4 && row->wearStatus == 6) row->status = 5, row->condition = 4;
    }
    row->smartEnabled = 1, row->transferMode = 4, row->channel = 1, row->number = 1;
    row->diskType = 3, row->sataVersion = 3;
    row->locationNumber = -1;
    if (row->serialLen) {
      const char* loc = SmbGetHdLoc(d.serial);
      if (loc && loc[0]) {
        row->locationLen = CopyText(row->location, sizeof row->location, loc, 255);
        int bay = ide_location_bay(loc);
        // Bay 3 becomes 23; a negative result means that the text names no bay.
        if (bay >= 0) row->locationNumber = bay + 20;
      }
    }
    // Without a bay the disk number is used: disk 1 gives 21.
    if (row->locationNumber == -1) row->locationNumber = row->disk + 20;
    // Status 5 goes with condition 4, which the maximum would wrongly raise to 5.
    if (row->status != 5) row->condition = std::max(row->condition, row->status);
    if (fresh) {
      // The first state seen is the baseline, so a new disk sends no trap.
      row->previousStatus = int32_t(row->status);
      row->previousWearStatus = int32_t(row->wearStatus);
      // A row that was not inserted does not count towards the overall condition.
      if (InsertRow(container, row) != 0) continue;
    } else {
      // Wear and status are compared separately, so one load can send two traps for a disk.
      if (row->wearStatus != row->previousWearStatus) send_ata_disk_trap(14006, row);
      if (row->status != row->previousStatus) send_ata_disk_trap(14004, row);
    }
    overall = std::max(overall, row->condition);
  }
  // The module reports the worst condition among its disks, at least 2.
  kIdeStatus.SetCondition(overall);
  return 0;
}

// Drops the inventory and the controller; pointers from get_ide_data() are invalid afterwards.
void ide_data_deinit() {
  if (g_hostCount) {
    free_ide_data();
    g_hostCount = 0;
  }
}
