// Fuzz target: the storage device and path listings through the inventory's
// filters and record builders, on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ideparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ide_count_ata_disks(text);
  std::vector<SataDisk> records(4, SataDisk{});
  ide_parse_device_values(ide_device_values(text), records);
  ide_parse_device_values(text, records);
  std::vector<std::string> unmatched;
  ide_parse_path_values(ide_path_values(text), records, &unmatched);
  ide_parse_path_values(text, records, &unmatched);
  std::vector<SataDisk> kept = records;
  ide_merge_paths(kept, records);
  std::string s(text.substr(0, 255));
  ide_location_bay(s.c_str());
  return 0;
}
