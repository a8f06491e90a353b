// Pure parsers of the system expansion module's outside input, each over a
// whole command output, file or driver answer: the storage adapter list, the
// storage device list (the dual SD/USB boot module), the USB device list,
// the NVMe identify and health pages, and the boot module's event log with
// the record it keeps current.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// ---- "localcli storage core adapter list" -------------------------------

struct HbaAddressEntry {
  char hbaName[256];
  char pciAddress[256];
  uint32_t segment, bus, device, function;
};

// Lines after the two heading lines: the adapter name (first word) and the
// first parenthesised "SSSS:BB:DD.F" of the line; lines without a whole
// address are left out. At most max entries.
int ParseAdapterList(const std::string& text, HbaAddressEntry* out, int max);

// ---- NVMe identify and health pages ---------------------------------------

struct NvmeIdentity {
  char serial[21];
  char model[72];
  char firmware[9];
};
// Controller identify page (4096 bytes).
NvmeIdentity ParseIdentifyController(const uint8_t* page, size_t len);
// Namespace identify page: size in MB from the size in blocks and the block
// size of the formatted LBA format (512 bytes when the format gives none).
uint64_t ParseNamespaceSizeMb(const uint8_t* page, size_t len);

struct NvmeHealth {
  int64_t temperature;  // degrees Celsius
  int64_t percentUsed;
  uint64_t powerOnHours;  // low 32 bits of the log field
  bool criticalWarning;
};
NvmeHealth ParseHealthLog(const uint8_t* page, size_t len);
// 94 or less: 2; 95-97: 4; 98-99: 5; 100 and more: 6.
int64_t NvmeWearStatus(int64_t percentUsed);

// ---- "localcli storage core device list" ----------------------------------

struct BootModuleFound {
  bool found = false;  // the boot LUN
  int size = 0;
  std::string devPath, vendor, model;
  bool logFound = false;  // the log LUN
  std::string logPath;
};
BootModuleFound ParseStorageDeviceList(const std::string& text);

// ---- "/vmfs/devices/usbdevices" -------------------------------------------

struct UsbIdentity {
  bool found = false;
  std::string manufacturer, product, serial;
};
UsbIdentity ParseUsbDevices(const std::string& text);

// ---- the boot module record and its event log -----------------------------

struct CardBytes {
  uint8_t b[2];
  size_t len;
};

struct BrennockRecord {
  long index;  // 1
  long col2;   // 2
  long col4;   // 4 (3 is empty)
  char devPath[256];  // 5
  long size;          // 6
  char vendor[128];   // 7
  char product[256];  // 8
  char firmware[64];  // 9
  char serial[128];   // 10
  char partNumber[64];  // 11
  long cards;           // 12
  CardBytes readErrors, writeErrors, readLimits, writeLimits;  // 13-16
  long condition;   // 17
  long col18;       // 18
  long failedCard;  // 19
  long errorCard;   // 20
  long redundancy;  // 21
  CardBytes present;  // 22
};
// The record of a boot module found at discovery.
void InitBrennockRecord(BrennockRecord* rec, const BootModuleFound& found);

// What the reader keeps between scans.
struct BootLogState {
  bool started = false;    // a scan has found events
  int savedSession = 0;
  char lastStamp[21] = {};  // first 20 characters of the newest event seen
};

struct BootLogScan {
  bool changed = false;      // events were found: the record and state were updated
  std::string stamp;         // the new last time stamp, for the stamp file
  std::vector<std::pair<int, BrennockRecord>> traps;  // code and the record as it was then
  int events = 0;            // events read from the buffer
  int counted = 0;           // events of the current session taken
};

// One scan of the log buffer (the first 128 blocks of the log LUN). At the
// first scan, stampFile is the stamp file's first word when the file exists
// (a restart: events up to it are applied without traps). A buffer with no
// events changes nothing. A new log session is taken as a start.
BootLogScan ScanBootLog(BootLogState& state, BrennockRecord& rec, const uint8_t* buf, size_t len,
                        const std::optional<std::string>& stampFile);

// The events of a buffer, newest first (at most 512, 127 characters each).
std::vector<std::string> SplitBootLogEvents(const uint8_t* buf, size_t len);
