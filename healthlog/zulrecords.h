// The health-log daemon's record writers: the one-time event records and the
// periodic usage records, and what they build the records from.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "zulparse.h"

// Event records.
void log_one_time_records();
void log_os_boot();
void log_os_shutdown();
void log_os_info();
void log_software();
void log_services();
void log_drivers();
// The time stamp text of a file ("stat -c %y"); its length, 0 when none.
int get_file_time(const std::string& path, std::string* text);

// Usage records.
void log_os_usage();
void log_memory_usage();
void log_proc_usage();
void log_vol_info();
void log_vol_usage();
void free_volume_list();

// Process-wide state the main loop owns.
struct ZulUsageState {
  uint32_t cpuInterval = 0;  // "JTHVM9" seconds, 0 = off
  uint32_t diskInterval = 0; // "JTHVMA" seconds, 0 = off
  bool loggedOs = false, loggedMemory = false, loggedProc = false, loggedVolume = false;
};
ZulUsageState& ZulUsage();

struct VolumeNode {
  uint16_t index = 0;
  uint64_t capacity = 0;
  std::string unit, identifier, name;
  uint8_t utilization = 0;
  bool changed = false;
};
const std::vector<VolumeNode>& ZulVolumeList();

// Record builders (exposed for tests).
std::vector<uint8_t> BuildOsInfoRecord(const std::string& product, const std::string& version, uint32_t major,
                                       uint32_t minor, uint32_t build, uint32_t servicePack);
std::vector<uint8_t> BuildTextRecord(uint16_t flags, const std::vector<std::string>& texts, size_t pad);
uint16_t SeriesFlags(size_t index, size_t count);
std::vector<uint8_t> BuildVolumeInfoRecord(const VolumeNode& v);
std::vector<uint8_t> BuildVolumeUsageRecord(const VolumeNode& v);

// The boot marker.
constexpr const char* kZulBootMarker = "/tmp/zulboot.marker";
