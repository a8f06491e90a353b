/*
 * Keeps a container of NVMe disk rows in step with the disks found and raises SNMP traps when
 * condition, wear or temperature state changes. The rows live on between loads because they hold
 * the earlier values that each new reading is compared with. A load first drops rows for disks
 * that are gone, then updates or adds the online ones. Ordinary loads are limited by a timer,
 * while check_nvme_status forces one on its own timer, so changes can be reported without a table
 * query.
 */
#include "pcie_disk.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "nvme_vmware.h"
#include "serows.h"
#include "setrap.h"
#include "wqslog.h"

namespace {

const oid kTableOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 23, 1};
// Used separately for the load timer and the check timer.
constexpr int kRefreshSeconds = 120;

// Both times start at 0, so the first load and the first check run at once. The previous array
// holds the latest successful reading, against which rows are matched for removal.
struct State {
  long overall = 2;
  bool forceRefresh = false;
  time_t nextRefresh = 0, nextCheck = 0;
  NvmeDiskRecord previous[kMaxNvmeDisks] = {};
  int previousCount = 0;
} g_state;

// Going through uint32_t keeps a negative field from being sign-extended when oid is 64 bits wide.
bool SameKey(const PcieDiskRow& r, const NvmeDiskRecord& d) {
  return r.head.arcs[0] == oid(uint32_t(d.segment)) && r.head.arcs[1] == oid(uint32_t(d.bus)) &&
         r.head.arcs[2] == oid(uint32_t(d.device)) && r.head.arcs[3] == oid(uint32_t(d.function));
}

// Column bindings name the row's own instance (segment, bus, device, function).
void AddColumn(netsnmp_variable_list** vars, const PcieDiskRow& row, int column, const void* value, size_t n,
               u_char type) {
  // Room for 11 table arcs, the entry and column arcs, and 4 index arcs, 17 in all; a longer index
  // needs a larger array.
  oid name[OID_LENGTH(kTableOid) + 2 + 4];
  std::memcpy(name, kTableOid, sizeof kTableOid);
  size_t len = OID_LENGTH(kTableOid);
  name[len++] = 1;
  name[len++] = oid(column);
  for (size_t i = 0; i < 4; ++i) name[len++] = row.head.arcs[i];
  // An integer value is read as a long, so the caller must pass the address of a long; n counts
  // only for text.
  if (type == ASN_INTEGER) se_trap_add_int(vars, name, len, *static_cast<const long*>(value));
  else se_trap_add_text(vars, name, len, value, n);
}

// The row must already hold the new values, since the trap sends them as they stand. Address and
// location go with every code; 1017 adds the condition, 1018 the wear, and 1015 and 1016 the
// temperature with its threshold.
void send_nvme_trap(int code, const PcieDiskRow& row) {
  debug_message("pcie_disk:  Sending NVMe Trap...\n");
  netsnmp_variable_list* vars = se_trap_head(row.condition);
  AddColumn(&vars, row, 1, &row.bus, 0, ASN_INTEGER);
  AddColumn(&vars, row, 2, &row.device, 0, ASN_INTEGER);
  AddColumn(&vars, row, 3, &row.function, 0, ASN_INTEGER);
  if (code == 1017) AddColumn(&vars, row, 8, &row.condition, 0, ASN_INTEGER);
  if (code == 1018) AddColumn(&vars, row, 13, &row.wear, 0, ASN_INTEGER);
  if (code == 1015 || code == 1016) {
    AddColumn(&vars, row, 9, &row.temperature, 0, ASN_INTEGER);
    AddColumn(&vars, row, 10, &row.threshold, 0, ASN_INTEGER);
  }
  AddColumn(&vars, row, 11, row.location, row.locationLen, ASN_OCTET_STR);
  se_trap_raise(code, vars);
  debug_message("pcie_disk:  Done Sending  NVMe Trap...\n");
}

void Fill(PcieDiskRow* row, const NvmeDiskRecord& d) {
  // An adapter on no known PCI function is keyed by its vmhba number, but
  // serves bus, device and function 0.
  if (d.addressKnown) row->bus = d.bus, row->device = d.device, row->function = d.function;
  else row->bus = row->device = row->function = 0;
  row->modelLen = CopyText(row->model, sizeof row->model, d.model);
  row->firmwareLen = CopyText(row->firmware, sizeof row->firmware, d.firmware);
  row->serialLen = CopyText(row->serial, sizeof row->serial, d.serial);
  // Too large a size is capped at the 32-bit maximum, whereas the power-on hours below wrap:
  // 0x100000005 hours are served as 5.
  row->sizeMb = (unsigned long)(d.sizeMb > 0xFFFFFFFFull ? 0xFFFFFFFFull : d.sizeMb);
  row->condition = long(d.condition);
  row->temperature = long(d.temperature);
  row->threshold = long(d.threshold);
  row->thresholdKnown = d.thresholdKnown;
  row->locationLen = CopyText(row->location, sizeof row->location, d.location);
  row->adapterLen = CopyText(row->adapter, sizeof row->adapter, d.adapter);
  row->wear = long(d.wear);
  row->powerOnHours = (unsigned long)(d.powerOnHours & 0xFFFFFFFFull);
  // A negative percentage becomes 0, as the cast to unsigned would turn it into a huge number.
  row->percentUsed = (unsigned long)(d.percentUsed < 0 ? 0 : d.percentUsed);
}

}  // namespace

long pcie_disk_overall_condition() { return g_state.overall; }

// Also clears the timers, so the next load reads the disks at once. Rows in the container are not
// touched.
void pcie_disk_reset() { g_state = State{}; }

// Compares rows with the first n entries of g_state.previous, so the caller must store the new
// list there beforehand. With n at 0 every row is removed.
void remove_missing_nvme_disk(netsnmp_container* container, int n) {
  std::vector<PcieDiskRow*> gone;
  auto it = container ? CONTAINER_ITERATOR(container) : nullptr;
  if (it) {
    for (void* p = ITERATOR_FIRST(it); p; p = ITERATOR_NEXT(it)) {
      auto* row = static_cast<PcieDiskRow*>(p);
      bool kept = false;
      for (int i = 0; i < n && !kept; ++i) kept = SameKey(*row, g_state.previous[i]);
      // Rows are only collected here and removed after the iterator is released, because changing
      // the container would upset the walk.
      if (!kept) gone.push_back(row);
    }
    ITERATOR_RELEASE(it);
  }
  if (!gone.empty()) debug_message("pcie_disk: missing nvme disk is detected...\n");
  for (PcieDiskRow* row : gone) {
    debug_message("pcie_disk: missing disk seg:0x%x, bus:0x%x, dev:0x%x, func:0x%x\n", unsigned(row->head.arcs[0]),
                  unsigned(row->head.arcs[1]), unsigned(row->head.arcs[2]), unsigned(row->head.arcs[3]));
    debug_message("pcie_disk: identify the missing nvme disk in container, removing ...\n");
    // The row has to leave the container before it is deleted, since the container finds it by the
    // key stored inside it.
    CONTAINER_REMOVE(container, row);
    delete row;
  }
}

int netsnmp_arch_pcie_disk_container_load(netsnmp_container* container) {
  debug_message("pcie_disk: pcie_disk_load container = %p\n", static_cast<void*>(container));
  time_t now = qvsrv::clk::Wall();
  if (!g_state.forceRefresh) {
    debug_message("pcie_disk:  forceRefreshNVMe is 0\n");
    if (now < g_state.nextRefresh) return 0;
  }
  // Returning before the flag is cleared keeps a forced refresh pending for the next call.
  if (!container) return 0;
  debug_message("pcie_disk:  pcie_disk_container_load():  TimeToRefreshNVMe!\n");
  g_state.forceRefresh = false;
  // Set before the disks are read, so a failed read also waits the full 120 seconds unless a
  // refresh is forced.
  g_state.nextRefresh = now + kRefreshSeconds;

  // Each record carries five 256-byte texts, so 63 of them take over 80 KB, which is kept off the
  // stack.
  std::vector<NvmeDiskRecord> list(kMaxNvmeDisks);
  int overall = 2;
  int count = get_nvme_disks(list.data(), &overall);
  if (count < 0) return 0;  // the list could not be read: nothing changes
  debug_message("pcie_disk:  pcie_disk_count=%d\n", count);
  // Must precede the removal, which reads this copy. The count may not exceed kMaxNvmeDisks, the
  // size of both arrays.
  std::memcpy(g_state.previous, list.data(), sizeof(NvmeDiskRecord) * size_t(count));
  g_state.previousCount = count;
  remove_missing_nvme_disk(container, count);
  g_state.overall = overall;

  for (int i = 0; i < count; ++i) {
    const NvmeDiskRecord& d = list[size_t(i)];
    // An offline disk is still in the list, so an existing row survives with its last values and
    // no trap is sent; a new disk gets no row until it is online.
    if (d.condition == 0) continue;
    debug_message("pcie_disk:  load seg:%lx bus:%lx dev:%lx func:%lx\n", long(d.segment), long(d.bus), long(d.device),
                  long(d.function));
    auto* row = FindRow<PcieDiskRow>(container, {d.segment, d.bus, d.device, d.function});
    debug_message("pcie_disk:  load: Old disk=%p\n", static_cast<void*>(row));
    bool fresh = row == nullptr;
    if (row) {
      debug_message("pcie_disk:  load: Re-Use old entry\n");
      // The old values have to be saved before Fill overwrites them.
      row->prevCondition = row->condition, row->prevWear = row->wear, row->prevTemperature = row->temperature;
    } else {
      row = NewRow<PcieDiskRow>({d.segment, d.bus, d.device, d.function});
      if (!row) continue;
      // A new disk is compared with a healthy baseline, so one first seen with condition 3 raises
      // a trap straight away, while one with condition 2 does not.
      row->prevCondition = 2, row->prevWear = 2, row->prevTemperature = 0;
    }
    Fill(row, d);
    if (fresh) {
      int rc = InsertRow(container, row);
      debug_message("pcie_disk:  PCIe Disk (nvme) Entry inserted, rc=%d\n", rc);
      if (rc != 0) continue;
    }
    if (row->condition != row->prevCondition) {
      debug_message("pcie_disk: Detected NVMe DISK CONDITION CHG.\n");
      DEBUGMSGTL(("pcie_disk", "SENDING DISK CONDITION CHANGE TRAP...\n"));
      send_nvme_trap(1017, *row);
    }
    // Temperature states only against a threshold that was read.
    if (row->thresholdKnown) {
      // Only a crossing raises a trap. With a threshold of 70, going from 69 to 71 sends 1015,
      // staying at 75 sends nothing, and falling to exactly 70 sends 1016.
      if (row->temperature > row->threshold && row->prevTemperature <= row->threshold) {
        debug_message("pcie_disk:  Detected NVMe DISK TEMP FAILED.\n");
        DEBUGMSGTL(("pcie_disk", "SENDING DISK TEMP FAILED TRAP...\n"));
        send_nvme_trap(1015, *row);
      } else if (row->temperature <= row->threshold && row->prevTemperature > row->threshold) {
        debug_message("pcie_disk:  Detected NVMe DISK TEMP OK.\n");
        DEBUGMSGTL(("pcie_disk", "SENDING DISK TEMP OK TRAP...\n"));
        send_nvme_trap(1016, *row);
      }
    }
    if (row->wear != row->prevWear) {
      debug_message("pcie_disk:  Detected NVMe DISK WEAR STATUS CHG.\n");
      DEBUGMSGTL(("pcie_disk", "SENDING DISK WEAR STATUS CHANGE TRAP...\n"));
      send_nvme_trap(1018, *row);
    }
  }
  debug_message("pcie_disk:  Total PCIe Disk entries = %d\n", int(CONTAINER_SIZE(container)));
  return 0;
}

// Calls inside the 120-second interval return at once. Otherwise the load timer is overridden, so
// the disks are read even if a table load ran moments ago.
int check_nvme_status() {
  DEBUGMSGTL(("pcie_disk", "check_nvme_status() start...\n"));
  time_t now = qvsrv::clk::Wall();
  if (now < g_state.nextCheck) return 0;
  DEBUGMSGTL(("pcie_disk", "check_nvme_status() inside timeToScan...\n"));
  g_state.nextCheck = now + kRefreshSeconds;
  g_state.forceRefresh = true;
  netsnmp_cache* cache = netsnmp_cache_find_by_oid(kTableOid, OID_LENGTH(kTableOid));
  // With no cache registered for the table there is no container to fill; the force flag stays set
  // for the next load.
  if (!cache) return 0;
  DEBUGMSGTL(("pcie_disk", "call nvme container load...\n"));
  SeJobScope job;
  // The cache's magic pointer must be the table's container, because the cast is unchecked.
  netsnmp_arch_pcie_disk_container_load(static_cast<netsnmp_container*>(cache->magic));
  return 0;
}
