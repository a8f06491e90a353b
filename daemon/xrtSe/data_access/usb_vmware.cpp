/*
 * Finds the boot module at start, keeps its one record in g_usb and turns new entries of its event
 * log into traps. Init fills the record from two listings and makes the first log scan; the timed
 * check repeats the scan, and the table load copies the record into row 1. A scan changes the
 * record in place and hands back the traps to raise. The newest stamp goes to a file so that a
 * restarted daemon does not raise old events again. Init must come first, since the other entry
 * points do nothing until a module is found.
 */
#include "usb_vmware.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "listing.h"
#include "platform/hostroot.h"
#include "serows.h"
#include "setrap.h"
#include "wqslog.h"

namespace {

constexpr size_t kLogBytes = 65536;
constexpr int kCheckSeconds = 60;
const oid kColumnOid[] = {1, 3, 6, 1, 4, 1, 232, 1, 2, 15, 1, 1};

struct State {
  bool found = false, present = false;
  std::string logPath;
  std::string stampPath;
  time_t nextCheck = 0;
  BrennockRecord rec{};
  BootLogState log;
} g_usb;

size_t Len(const char* s, size_t size) { return strnlen(s, size); }

// Names the binding as column, then instance 1, the index of the only row. For an integer, value
// must point to a long and n is ignored.
void AddColumn(netsnmp_variable_list** vars, int column, u_char type, const void* value, size_t n) {
  oid name[OID_LENGTH(kColumnOid) + 2];
  std::memcpy(name, kColumnOid, sizeof kColumnOid);
  name[OID_LENGTH(kColumnOid)] = oid(column);
  name[OID_LENGTH(kColumnOid) + 1] = 1;
  if (type == ASN_INTEGER) se_trap_add_int(vars, name, OID_LENGTH(name), *static_cast<const long*>(value));
  else se_trap_add_text(vars, name, OID_LENGTH(name), value, n);
}

void AddText(netsnmp_variable_list** vars, int column, const char* text, size_t size) {
  AddColumn(vars, column, ASN_OCTET_STR, text, Len(text, size));
}

void SendUSBTrap(int code, const BrennockRecord& r) {
  DEBUGMSGTL(("usb_vmware", "Send SNMP trap start\n"));
  netsnmp_variable_list* vars = se_trap_head(r.condition);
  AddColumn(&vars, 1, ASN_INTEGER, &r.index, 0);
  AddText(&vars, 5, r.devPath, sizeof r.devPath);
  AddText(&vars, 8, r.product, sizeof r.product);
  AddText(&vars, 9, r.firmware, sizeof r.firmware);
  AddText(&vars, 10, r.serial, sizeof r.serial);
  AddText(&vars, 11, r.partNumber, sizeof r.partNumber);
  // Read errors (1010) carry columns 13 and 15, write errors (1011) columns 14 and 16: the count
  // bytes, then the limit bytes, one byte per card.
  if (code == 1010 || code == 1011) {
    const CardBytes& counts = code == 1010 ? r.readErrors : r.writeErrors;
    const CardBytes& limits = code == 1010 ? r.readLimits : r.writeLimits;
    AddColumn(&vars, code == 1010 ? 13 : 14, ASN_OCTET_STR, counts.b, counts.len);
    AddColumn(&vars, code == 1010 ? 15 : 16, ASN_OCTET_STR, limits.b, limits.len);
    AddColumn(&vars, 20, ASN_INTEGER, &r.errorCard, 0);
  } else if (code == 1012) {
    AddColumn(&vars, 19, ASN_INTEGER, &r.failedCard, 0);
  }
  se_trap_raise(code, vars);
}

// Gives no value when the file cannot be opened, and the first scan then holds back no trap. Only
// the first word is read, cut to 20 characters, the length the scan itself saves.
std::optional<std::string> ReadStampFile() {
  std::ifstream in(qvsrv::host::HostPath(g_usb.stampPath));
  if (!in) return std::nullopt;
  std::string word;
  in >> word;
  return word.substr(0, 20);
}

void WriteStampFile(const std::string& stamp) {
  std::ofstream out(qvsrv::host::HostPath(g_usb.stampPath), std::ios::trunc);
  out << stamp;
}

}  // namespace

// The pointer leads into g_usb, so a later scan changes what it shows.
const BrennockRecord* usb_brennock_record() { return g_usb.present ? &g_usb.rec : nullptr; }

void read_Brennock_error_log() {
  debug_message("usb_vmware: read_Brennock_error_log() start.\n");
  if (!g_usb.found) {
    debug_message("usb_vmware: read_Brennock_error_log(): Brennock not found. Return.\n");
    return;
  }
  debug_message("usb_vmware: read_Brennock_error_log():  brennock_LogFileDev is [%s]\n", g_usb.logPath.c_str());
  if (g_usb.logPath.empty()) return;
  // The first 128 blocks of the log LUN, read from its device node (the path
  // comes from a command's output and goes to no shell or command).
  std::string buf;
  {
    std::ifstream in(qvsrv::host::HostPath(g_usb.logPath), std::ios::binary);
    if (!in) {
      debug_message("usb_vmware: read_Brennock_error_log(): Unable to open [%s]\n", g_usb.logPath.c_str());
      return;
    }
    debug_message("usb_vmware: Reading Brennock error log...\n");
    buf.resize(kLogBytes);
    in.read(buf.data(), std::streamsize(kLogBytes));
    buf.resize(size_t(in.gcount()));
  }
  debug_message("usb_vmware: Number of bytes read from logfile is [%d].\n", int(buf.size()));
  DEBUGMSGTL(("usb_vmware", "Reading logbuffer backwards and saving last events to global table...\n"));
  std::optional<std::string> stamp;
  // The file matters only to the first scan after init; later scans compare with the stamp kept in
  // g_usb.log.
  if (!g_usb.log.started) {
    stamp = ReadStampFile();
    if (stamp) DEBUGMSGTL(("usb_vmware", "Last Time Stamp from file is [%s]\n", stamp->c_str()));
  }
  BootLogScan scan = ScanBootLog(g_usb.log, g_usb.rec, reinterpret_cast<const uint8_t*>(buf.data()), buf.size(),
                                 stamp);
  for (const auto& [code, rec] : scan.traps) SendUSBTrap(code, rec);
  // This holds after any scan that found an event, even an old one, so the file may be rewritten
  // with the same stamp.
  if (scan.changed) {
    WriteStampFile(scan.stamp);
    DEBUGMSGTL(("usb_vmware", "Last Time Stamp is [%s]\n", scan.stamp.c_str()));
  }
  DEBUGMSGTL(("usb_vmware", "Total current event count is [%d]\n", scan.counted));
  debug_message("usb_vmware: read_Brennock_error_log() end\n");
}

void netsnmp_arch_usb_init() {
  debug_message("usb_vmware: netsnmp_arch_usb_init() start\n");
  // A fresh state drops the old record, scan position and check time, so the next log scan counts
  // as a first one.
  g_usb = State{};
  g_usb.stampPath = std::string("/opt/wqsdv/tmp") + "/" + "wqsusb-tstamp.txt";
  std::string devices;
  if (!listing::Run({"/sbin/localcli", "storage", "core", "device", "list"}, &devices)) {
    debug_message("usb_vmware: Unable to popen storage core device list \n");
    return;
  }
  BootModuleFound f = ParseStorageDeviceList(devices);
  if (!f.found) {
    debug_message("usb_vmware:  brennock_found [%d]\n", 0);
    debug_message("usb_vmware: netsnmp_arch_usb_init() end\n");
    return;
  }
  debug_message("usb_vmware: Brennock boot FOUND!\n");
  g_usb.found = true;
  debug_message("usb_vmware: Brennock FOUND. Copy data to global table.\n");
  g_usb.present = true;
  // This clears the whole record, so it has to run before the product and serial are filled in.
  InitBrennockRecord(&g_usb.rec, f);
  std::ifstream in(qvsrv::host::HostPath("/vmfs/devices/usbdevices"));
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    UsbIdentity u = ParseUsbDevices(ss.str());
    if (u.found) {
      DEBUGMSGTL(("usb_vmware", "  Manufacturer is [%s].\n", u.manufacturer.c_str()));
      DEBUGMSGTL(("usb_vmware", "  ProductStr is [%s]  len is [%d].\n", u.product.c_str(), int(u.product.size())));
      std::snprintf(g_usb.rec.product, sizeof g_usb.rec.product, "%s %s", u.manufacturer.c_str(), u.product.c_str());
      std::snprintf(g_usb.rec.serial, sizeof g_usb.rec.serial, "%s", u.serial.c_str());
      DEBUGMSGTL(("usb_vmware", "  SerialNumber is [%s] len is [%d].\n", u.serial.c_str(), int(u.serial.size())));
    }
  }
  // The log is read once the record holds the USB identity, so that traps of
  // the first scan carry it.
  if (f.logFound) {
    g_usb.logPath = f.logPath;
    debug_message("usb_vmware: FOUND Brennock LOGFILELUN!!!!  devpath is [%s]...\n", f.logPath.c_str());
    read_Brennock_error_log();
  }
  debug_message("usb_vmware:  brennock_found [%d]\n", 1);
  debug_message("usb_vmware: netsnmp_arch_usb_init() end\n");
}

int netsnmp_arch_usbport_container_load(netsnmp_container* container) {
  debug_message("usb_vmware: netsnmp_arch_usbport_container_load() start\n");
  if (!g_usb.present || !container) return 0;
  // A row already there is overwritten in place, so repeated loads do not add a second one.
  auto* row = FindRow<UsbPortRow>(container, {1});
  if (!row) {
    row = NewRow<UsbPortRow>({1});
    if (!row) return -1;
    row->rec = g_usb.rec;
    InsertRow(container, row);
  } else {
    row->rec = g_usb.rec;
  }
  debug_message("usb_vmware: loaded [%d] USB Port entries\n", int(CONTAINER_SIZE(container)));
  return 0;
}

int check_usb_device_events() {
  if (!g_usb.found) return 0;
  time_t now = qvsrv::clk::Wall();
  if (now < g_usb.nextCheck) return 0;
  debug_message("usb_vmware: check_usb_device_events() inside timeToScan...\n");
  // The next time is set before the log is read, so a failed read also waits the full interval: a
  // check at 1000 allows the next at 1060.
  g_usb.nextCheck = now + kCheckSeconds;
  // Traps raised by the scan stay queued until this scope ends, by which time the stamp file has
  // been written.
  SeJobScope job;
  read_Brennock_error_log();
  return 0;
}
