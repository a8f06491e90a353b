/*
 * Keeps one record per Fibre Channel port and turns the records into table rows, traps and an
 * overall condition. xrtFca_init_table loads the vendor libraries, counts the ports and fixes each
 * adapter's place in g_tbl; it must run before the first container load. Each load then refreshes
 * the records under g_mutex, corrects port states from the host's adapter list and copies the
 * records to rows, sending a trap when a known row's status changes. xrtFca_data_deinit unloads
 * the libraries and empties the table.
 */
#include "fca_vmware.h"

#include <dlfcn.h>
#include <pthread.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fcaparse.h"
#include "listing.h"
#include "modscalars.h"
#include "pcidb.h"
#include "smbiosrecords.h"
#include "wqslog.h"
#include "xrtFca.h"

namespace {

// Where each adapter's records sit in the table: fixed at start, so that an
// adapter that fails later moves no other adapter's rows.
struct AdapterSpan {
  // Index of the adapter's first record in g_tbl and the number of records reserved for it, at
  // least 1.
  uint32_t first, records;
};

std::vector<FcHbaEntry> g_tbl;
std::vector<AdapterSpan> g_spans;
uint32_t g_adapterCount = 0, g_recordCount = 0;
// 1 from xrtFca_init_table until a load has run to its end; while set, the refresh forgets each
// port's first seen state.
int g_firstLoad = 0;
pthread_mutex_t g_mutex;
bool g_mutexMade = false;

// Also fails before xrtFca_init_table has made the mutex and after it was destroyed, so a load at
// such a time returns -1. Unlock only after a result of 0.
int lock_fca_mutex() { return g_mutexMade && pthread_mutex_lock(&g_mutex) == 0 ? 0 : -1; }
void unlock_fca_mutex() { pthread_mutex_unlock(&g_mutex); }

// The source need not end in a NUL: the copy stops at the first NUL, at srcSize or at N - 1,
// whichever comes first. A 256-byte name in a 128-byte field keeps at most 127 characters.
template <size_t N>
void CopyField(char (&dst)[N], const char* src, size_t srcSize) {
  size_t n = strnlen(src, std::min(N - 1, srcSize));
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// The adapter's part of a record (all but the port fields).
void CopyAdapterFields(const FcHbaEntry& from, FcHbaEntry& to) {
  // The whole record is copied and the port fields are put back. A new adapter field in FcHbaEntry
  // is therefore carried over as it is, while a new port field must be added to the ones restored
  // here.
  FcHbaEntry keep = to;
  to = from;
  std::memcpy(to.portWWN, keep.portWWN, sizeof to.portWWN);
  std::memcpy(to.portWWNText, keep.portWWNText, sizeof to.portWWNText);
  to.portState = keep.portState;
  to.firstSeenPortState = keep.firstSeenPortState;
  to.portIndex = keep.portIndex;
}

void DebugRecord(const FcHbaEntry& e) {
  debug_message("fcahc: adapter [%s] manufacturer [%s] serial [%s] model [%s]\n", e.adapterName, e.manufacturer,
                e.serialNumber, e.model);
  debug_message("fcahc: driver [%s %s] firmware [%s] option ROM [%s] slot [%u]\n", e.driverName, e.driverVersion,
                e.firmwareVersion, e.optionRomVersion, e.slotNumber);
  debug_message("fcahc: node WWN [%s] port WWN [%s] port [%u] state [%u]\n", e.nodeWWNText, e.portWWNText,
                e.portIndex, e.portState);
}

}  // namespace

void xrtFca_init_table() {
  g_tbl.clear();
  g_spans.clear();
  g_adapterCount = g_recordCount = 0;
  // Set on every initialisation, whereas the mutex is made only when none exists.
  g_firstLoad = 1;
  if (!g_mutexMade) {
    // Error-checking: a trap's agent pass inside a load that reaches the
    // load again fails the lock instead of hanging.
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&g_mutex, &a);
    pthread_mutexattr_destroy(&a);
    g_mutexMade = true;
  }
  xrtFca_init();
}

// When loading, counting or allocating yields nothing, the table stays empty, and this is how the
// later functions recognise that there is nothing to serve.
void xrtFca_init() {
  if (HBA_LoadLibrary() != HBA_STATUS_OK) {
    debug_message("fcahc:init:  HBA_LoadLibrary() Failed!.\n");
    return;
  }
  count_fca_entries();
  if (g_recordCount == 0) {
    debug_message("fcahc:init: No FCA Entries Found!\n");
    g_spans.clear();
    return;
  }
  try {
    g_tbl.assign(g_recordCount, FcHbaEntry{});
  } catch (const std::bad_alloc&) {
    debug_message("fcahc:init:  Failed to allocate mem for FCHBA Table!\n");
    g_spans.clear();
    // Keeps the count in step with the empty table, because fca_records hands the two out
    // together.
    g_recordCount = 0;
    return;
  }
  // -1 marks a port whose state no load has seen yet.
  for (auto& e : g_tbl) e.firstSeenPortState = -1;
}

void count_fca_entries() {
  g_adapterCount = HBA_GetNumberOfAdapters();
  uint64_t total = 0;
  g_spans.clear();
  // An adapter that cannot be opened or read still gets one record, so it can be filled by a later
  // load. Adapters with 2, 0 and 4 ports get spans {0,2}, {2,1} and {3,4}, 7 records in all; one
  // with more than kFcMaxPortsPerAdapter ports gets 1.
  for (uint32_t i = 0; i < g_adapterCount; ++i) {
    FcHbaEntry scratch{};
    scratch.adapterNumber = i;
    uint32_t records = 1;
    if (openAdapter(&scratch) == 0) {
      if (getFcHbaData(&scratch) == 0 && scratch.numberOfPorts > 1) {
        if (scratch.numberOfPorts <= kFcMaxPortsPerAdapter)
          records = scratch.numberOfPorts;
        else
          syslog_message(LOG_WARNING, "fcahc: adapter %s reports %u ports, more than %u: only its first port is served\n",
                         scratch.adapterName, scratch.numberOfPorts, kFcMaxPortsPerAdapter);
      }
      closeAdapter(scratch.adapterHandle);
    }
    g_spans.push_back({uint32_t(total), records});
    total += records;
  }
  g_recordCount = uint32_t(total);  // at most kHbaMaxAdapters * kFcMaxPortsPerAdapter
}

// Needs adapterNumber, an index into the list built by HBA_GetNumberOfAdapters. After a result of
// 0 the caller must pass adapterHandle to closeAdapter; after 1 there is nothing to close.
int openAdapter(FcHbaEntry* e) {
  char name[256] = {};
  if (HBA_GetAdapterName(e->adapterNumber, name) != HBA_STATUS_OK) {
    debug_message("fcahc: HBA_GetAdapterName() Failed\n");
    return 1;
  }
  CopyField(e->adapterName, name, sizeof name);
  // Opens with the full name, not with the record's copy, which may be cut and would then match no
  // adapter.
  HBA_HANDLE h = HBA_OpenAdapter(name);
  if (h == 0) {
    debug_message("fcahc: HBA_OpenAdapter() %s Failed()\n", e->adapterName);
    return 1;
  }
  e->adapterHandle = h;
  return 0;
}

void closeAdapter(HBA_HANDLE handle) { HBA_CloseAdapter(handle); }

// Needs an open adapter. On failure the record keeps its earlier values.
int getFcHbaData(FcHbaEntry* e) {
  HBA_ADAPTERATTRIBUTES a;
  std::memset(&a, 0, sizeof a);
  if (HBA_GetAdapterAttributes(e->adapterHandle, &a) != HBA_STATUS_OK) {
    debug_message("fcahc: HBA_GetAdapterAttributes() Failed\n");
    return 1;
  }
  // trim_hba_text looks for the end with strlen, so a field that the vendor filled completely must
  // be terminated first. The other texts need no such step, as CopyField bounds its reading.
  a.SerialNumber[sizeof a.SerialNumber - 1] = a.Manufacturer[sizeof a.Manufacturer - 1] = '\0';
  a.OptionROMVersion[sizeof a.OptionROMVersion - 1] = a.FirmwareVersion[sizeof a.FirmwareVersion - 1] = '\0';
  trim_hba_text(a.SerialNumber);
  trim_hba_text(a.Manufacturer);
  trim_hba_text(a.OptionROMVersion);
  trim_hba_text(a.FirmwareVersion);
  CopyField(e->manufacturer, a.Manufacturer, sizeof a.Manufacturer);
  CopyField(e->serialNumber, a.SerialNumber, sizeof a.SerialNumber);
  CopyField(e->model, a.Model, sizeof a.Model);
  std::memcpy(e->nodeWWN, a.NodeWWN.wwn, 8);
  fca_wwn_text(e->nodeWWN, e->nodeWWNText);
  CopyField(e->driverVersion, a.DriverVersion, sizeof a.DriverVersion);
  CopyField(e->optionRomVersion, a.OptionROMVersion, sizeof a.OptionROMVersion);
  CopyField(e->firmwareVersion, a.FirmwareVersion, sizeof a.FirmwareVersion);
  e->numberOfPorts = a.NumberOfPorts;
  CopyField(e->driverName, a.DriverName, sizeof a.DriverName);
  return 0;
}

// Calls the vendor library directly, past the HBA wrapper, so it takes the vendor's own handle.
// The outputs are written only on a result of 0; message needs 128 bytes and is set in every case.
// -2 means that the library or the symbol is missing, -3 that the call failed.
int getTesselPCIInfo(void* library, HBA_UINT32 vendorHandle, uint32_t* subsystemId, uint8_t* bus, uint8_t* devFunc,
                     uint8_t* segment, char* message) {
  std::snprintf(message, 128, "pass");
  using Fn = HBA_STATUS (*)(HBA_HANDLE, void*);
  auto fn = library ? reinterpret_cast<Fn>(::dlsym(library, "XRTFC_GetAdapterAttributes2")) : nullptr;
  if (!fn) {
    std::snprintf(message, 128, "unable to dlsym for XRTFC_GetAdapterAttributes2");
    return -2;
  }
  uint8_t buf[kTesselBufferSize] = {};
  HBA_STATUS rc = fn(vendorHandle, buf);
  if (rc != HBA_STATUS_OK) {
    std::snprintf(message, 128, "fail to read adapter attribs, adapterHandle 0x%x, retStatus 0x%x", vendorHandle, rc);
    return -3;
  }
  // The reply is read at fixed byte offsets: 2192 to 2195 hold the subsystem ID in the host's byte
  // order, copied with memcpy because the buffer has no guaranteed alignment. Bus, device/function
  // and segment follow as single bytes, a segment of 255 being taken as 0.
  std::memcpy(subsystemId, buf + 2192, 4);
  *bus = buf[2196];
  *devFunc = buf[2197];
  *segment = buf[2198] == 255 ? 0 : buf[2198];
  return 0;
}

// Works only while the adapter is open, since HBA_GetLibraryPath returns the vendor handle last
// opened in its library. The PCI identity is kept after the first success; a failed read is tried
// again at the next load.
int getPciSlotNum(FcHbaEntry* e) {
  if (e->pciKnown) return 0;
  char path[256];
  HBA_UINT32 vendor = 0;
  void* lib = HBA_GetLibraryPath(e->adapterNumber, path, &vendor);
  char message[128];
  uint32_t subsystem = 0;
  uint8_t bus = 0, devFunc = 0, segment = 0;
  if (getTesselPCIInfo(lib, vendor, &subsystem, &bus, &devFunc, &segment, message) != 0) {
    debug_message("fcahc: tessel access failed: %s", message);
    return 1;
  }
  e->pciKnown = 1;
  e->subsystemId = subsystem;
  e->bus = bus, e->devFunc = devFunc, e->segment = segment;
  int slot = 0;
  // The upper five bits of devFunc are the device and the lower three the function: 11 gives
  // device 1, function 3. If no slot is found, slotNumber stays as it was.
  if (get_pci_slot_number(segment, bus, devFunc >> 3, devFunc & 7, &slot) == 0) e->slotNumber = uint32_t(slot);
  return 0;
}

// Needs adapterHandle and portIndex set. When the attributes cannot be read, the record keeps its
// previous WWN and state.
int getFcPortData(FcHbaEntry* e) {
  HBA_PORTATTRIBUTES p;
  std::memset(&p, 0, sizeof p);
  if (HBA_GetAdapterPortAttributes(e->adapterHandle, e->portIndex, &p) != HBA_STATUS_OK) {
    debug_message("fcahc: HBA_GetAdapterPortAttributes() Failed!\n");
    return 1;
  }
  std::memcpy(e->portWWN, p.PortWWN.wwn, 8);
  fca_wwn_text(e->portWWN, e->portWWNText);
  e->portState = p.PortState;
  HBA_PORTSTATISTICS s;
  std::memset(&s, 0, sizeof s);
  (void)HBA_GetPortStatistics(e->adapterHandle, e->portIndex, &s);
  return 0;
}

// Called with the mutex held. An adapter that cannot be opened or read is passed over and its
// records keep their last values. Each adapter is closed before the next is opened, which the
// wrapper needs because it remembers one vendor handle per library.
void updateFcHbaTable() {
  if (g_tbl.empty()) return;
  for (uint32_t i = 0; i < g_adapterCount && i < g_spans.size(); ++i) {
    const AdapterSpan span = g_spans[i];
    FcHbaEntry& first = g_tbl[span.first];
    first.adapterNumber = i;
    if (openAdapter(&first) != 0) continue;
    if (getFcHbaData(&first) != 0) {
      closeAdapter(first.adapterHandle);
      continue;
    }
    getPciSlotNum(&first);
    // A firmware version found in SMBIOS replaces the vendor's. This comes before the port loop so
    // that the adapter's other records receive it too.
    if (const char* fw = SmbGetFwVersion(first.segment, first.bus, first.devFunc >> 3, 0); fw && fw[0])
      CopyField(first.firmwareVersion, fw, std::strlen(fw));
    // Ports beyond the records counted at start are dropped.
    uint32_t ports = std::min(std::max(first.numberOfPorts, 1u), span.records);
    for (uint32_t p = 0; p < ports; ++p) {
      FcHbaEntry& r = g_tbl[span.first + p];
      if (p > 0) CopyAdapterFields(first, r);
      r.portIndex = p;
      if (g_firstLoad) r.firstSeenPortState = -1;
      if (first.numberOfPorts > 0 && getFcPortData(&r) != 0)
        debug_message("fcahc: port %u of adapter %s not read\n", p, r.adapterName);
      DebugRecord(r);
    }
    closeAdapter(first.adapterHandle);
  }
  // Must follow the port reads, which would overwrite the corrected states.
  check_OS_FC_link();
}

// Each listing line corrects at most one record, the first whose driver name occurs in the line's
// driver word and whose port WWN is equal without regard to case. If the command cannot be run,
// the states stay as the vendor gave them.
void check_OS_FC_link() {
  std::string out;
  if (!listing::RunShell("localcli storage core adapter list | grep fc", &out)) {
    debug_message("fcahc: check_OS_FC_link Unable to popen \n");
    return;
  }
  for (const FcLinkLine& l : fc_link_lines(out)) {
    bool matched = false;
    for (uint32_t i = 0; i < g_spans.size() && !matched; ++i) {
      for (uint32_t p = 0; p < g_spans[i].records && !matched; ++p) {
        FcHbaEntry& e = g_tbl[g_spans[i].first + p];
        // An empty driver name has to be excluded, because strstr finds it in every text.
        if (!e.driverName[0] || !std::strstr(l.driver, e.driverName) || strcasecmp(e.portWWNText, l.wwn) != 0)
          continue;
        e.portState = fc_link_corrected_state(e.portState, l.link);
        matched = true;
      }
    }
  }
}

// The texts go with their lengths because the two WWN fields hold 16 digits and no NUL.
void send_fca_trap(const FcaHostCntlrRow* row, long condition) {
  modscalars::RowTrap t({1, 3, 6, 1, 4, 1, 232, 16, 2, 7, 1, 1}, {row->index}, condition);
  t.Text(11, row->location, row->locationLen);
  t.Integer(1, row->index);
  t.Integer(4, row->status);
  t.Integer(3, row->model);
  t.Text(10, row->serial, row->serialLen);
  t.Text(6, row->nodeWWN, row->nodeWWNLen);
  t.Text(12, row->portWWN, row->portWWNLen);
  t.Send(16028);
}

// Returns -1 without touching the container when the lock fails or the table is empty, otherwise
// 0. Row k shows record k - 1, so an index keeps naming the same record from one load to the next;
// rows already present are updated in place.
int netsnmp_arch_fcahc_container_load(netsnmp_container* container) {
  // Starts at 2 and only rises to the worst row: conditions 1 and 2 give 2, and a single 3 gives
  // 3.
  long overall = 2;
  if (lock_fca_mutex() != 0) return -1;
  updateFcHbaTable();
  if (g_tbl.empty()) {
    unlock_fca_mutex();
    return -1;
  }
  for (uint32_t k = 1; k <= g_recordCount; ++k) {
    FcHbaEntry& e = g_tbl[k - 1];
    auto* row = FindRow<FcaHostCntlrRow>(container, {long(k)});
    bool fresh = row == nullptr;
    if (fresh && !(row = NewRow<FcaHostCntlrRow>({long(k)}))) continue;
    row->index = k;
    uint32_t converged = 0;
    row->model = get_fca_cntlr_model(e.subsystemId, e.modelDescription, &converged);
    row->slot = e.slotNumber;
    char text[64];
    std::snprintf(text, sizeof text, "Slot %u", e.slotNumber);
    row->locationLen = CopyText(row->location, sizeof row->location, text);
    // Segment 0, bus 0x3b and devFunc 1 give "0000:3b:00.1".
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%1x", e.segment, e.bus, e.devFunc >> 3, e.devFunc & 7);
    row->pciLocationLen = CopyText(row->pciLocation, sizeof row->pciLocation, text);
    row->serialLen = CopyText(row->serial, sizeof row->serial, e.serialNumber);
    row->firmwareLen = CopyText(row->firmware, sizeof row->firmware, e.firmwareVersion);
    row->optionRomLen = CopyText(row->optionRom, sizeof row->optionRom, e.optionRomVersion);
    // All 16 bytes may be used, leaving no room for a NUL, so the length field alone marks the
    // end.
    row->nodeWWNLen = strnlen(e.nodeWWNText, 16);
    std::memcpy(row->nodeWWN, e.nodeWWNText, row->nodeWWNLen);
    row->portWWNLen = strnlen(e.portWWNText, 16);
    std::memcpy(row->portWWN, e.portWWNText, row->portWWNLen);

    // A port down since the first load and never online reads as state 1.
    long state = e.portState;
    // A port first seen down (6) is shown as state 1, which gives condition 1. Once it has been
    // online (2), firstSeenPortState stays online, so a later loss of link passes through as 6 and
    // gives status 7, condition 3.
    if (e.firstSeenPortState == -1) {
      e.firstSeenPortState = int32_t(e.portState);
      if (e.firstSeenPortState == HBA_PORTSTATE_LINKDOWN) state = 1;
    } else if (e.portState == HBA_PORTSTATE_ONLINE) {
      e.firstSeenPortState = HBA_PORTSTATE_ONLINE;
    } else if (e.firstSeenPortState == HBA_PORTSTATE_LINKDOWN) {
      state = 1;
    }
    row->status = fc_port_status(state);
    row->condition = row->conditionCopy = fc_status_condition(row->status);
    if (fresh) {
      // A new row starts with its current status as the last one, so the first load sends no
      // traps.
      row->lastStatus = row->status;
      if (InsertRow(container, row) != 0) continue;
    } else if (row->lastStatus != row->status) {
      debug_message("fcahc:container:load:  FCA StatusChg Detected.\n");
      send_fca_trap(row, row->condition);
      // Stored after the trap, so each change is announced once.
      row->lastStatus = row->status;
    }
    overall = std::max(overall, row->condition);
  }
  g_firstLoad = 0;
  kFcaStatus.SetCondition(overall);
  unlock_fca_mutex();
  return 0;
}

// With an empty table the mutex is left in place and g_mutexMade stays true, so a later
// xrtFca_init_table uses it again. No load may be running when this is called.
void xrtFca_data_deinit() {
  HBA_FreeLibrary();
  if (!g_tbl.empty()) {
    g_tbl.clear();
    g_spans.clear();
    g_adapterCount = g_recordCount = 0;
    g_firstLoad = 0;
    if (g_mutexMade) pthread_mutex_destroy(&g_mutex);
    g_mutexMade = false;
  }
}

// Takes no lock. The pointer is null for an empty table and is valid only until the next
// initialisation or deinit.
const FcHbaEntry* fca_records(uint32_t* count) {
  if (count) *count = g_recordCount;
  return g_tbl.empty() ? nullptr : g_tbl.data();
}
