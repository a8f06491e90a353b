// Pure pieces of the IDE/SATA data layer: the host's storage device and path
// listings, the SATA disk records built from them, and the wear, endurance
// and remaining-hours rules.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SataDisk {
  uint32_t controller;  // host number of the path's target + 1 (0: no path seen)
  uint32_t disk;        // disk number of the path's target + 1
  char devicePath[256];
  char serial[64];
  char model[256];
  char fwrev[16];
  char pathState[16];
  uint32_t ssd;
  char deviceName[256];
};

// Lines of "localcli storage core device list" that name a local ATA disk.
int ide_count_ata_disks(std::string_view deviceList);
// The values of the device list that the disk inventory reads, five a
// device (size, devfs path, model, revision, is-SSD), one a line.
std::string ide_device_values(std::string_view deviceList);
// The values of "localcli storage core path list", four a path (UID with
// every run of two or more "_" turned into ";", adapter, state, target).
std::string ide_path_values(std::string_view pathList);
// Fills records (at most records.size(), in order) from the device values
// with every ATA device; false when the output ends inside a device.
bool ide_parse_device_values(std::string_view values, std::vector<SataDisk>& records);
// Gives the records their paths from the path values: serial, state and
// numbers of the record whose device name the path's UID ends with (else of
// the first whose device name holds the path's non-empty serial); false
// when the output ends inside a path or a target has no "."; a path whose
// target number is out of range is skipped, and the serial of a path that
// names no record is added to unmatched.
bool ide_parse_path_values(std::string_view values, std::vector<SataDisk>& records,
                           std::vector<std::string>* unmatched = nullptr);
// "sata.H:D" into the host and disk numbers; false without "." and for a
// negative number or one whose row number (number + 1) would pass INT32_MAX.
bool ide_target_numbers(const char* target, unsigned* host, unsigned* disk);
// The kept records refreshed from a fresh build: path state and serial by
// (controller, disk); "dead" for a kept record without a fresh one.
void ide_merge_paths(std::vector<SataDisk>& kept, const std::vector<SataDisk>& fresh);

// One disk's endurance filter: a change is taken after five differing
// readings in a row whose last equals their average; a failed read (255)
// is no reading.
struct EnduranceFilter {
  int32_t accepted = -1;
  bool pending = false;
  uint32_t runCount = 0, runSum = 0;
};
int32_t ide_filter_endurance(EnduranceFilter& f, int reading);
// Wear status of an endurance-used percentage.
long ide_wear_status(long used);
// Remaining hours of a solid-state disk from power-on hours and endurance
// used (percent); -1 when either is unknown.
long ide_remaining_hours(long hours, long used);
// Bay of a "SATA Drive Box %d Bay %d" location text; -1 for another text.
int ide_location_bay(const char* location);
