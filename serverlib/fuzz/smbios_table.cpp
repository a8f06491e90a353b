// The library SMBIOS reader over an arbitrary structure table: every lookup,
// string and fixed field stays inside the table.
#include <cstdint>
#include <cstring>

#include "token/smbiostable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SMBIOS s;
  if (!s.LoadFromMemory(data, size)) return 0;
  // Adds up what the lookups return so that each result is used. Taking strlen reads every string
  // up to its terminator, which makes a string that runs out of the table show as a bad read.
  size_t total = 0;
  for (unsigned type = 0; type < 256; ++type) {
    // At most three records of a type are tried, ending at the first one missing.
    for (int n = 0; n < 3; ++n) {
      const uint8_t* r = s.GetRecordByType(type, n);
      if (r == nullptr) break;
      // String numbers in SMBIOS start at 1 and 0 means no string, so 0 and numbers past a
      // record's last string are asked for too.
      for (unsigned k = 0; k < 6; ++k) total += std::strlen(s.GetString(r, k));
    }
  }
  total += std::strlen(s.GetSystemManufacturer()) + std::strlen(s.GetSystemFamily()) +
           std::strlen(s.GetChassisAssetTag()) + std::strlen(s.GetOem193String8()) + std::strlen(s.GetOem195String());
  total += s.GetRomVersionString().Length() + s.GetSPSVersionString().Length() + s.GetBBDate().Length() +
           s.GetOem195WordString().Length() + std::strlen(s.GetCPLDName(1)) + std::strlen(s.GetPowerPICVersionString());
  total += s.GetCPLDVersion(2) + s.GetOem224Mode() + s.GetSystemUUID()[15] + s.GetBiosMinorRelease();
  total += s.GetReservedMemoryAreaList(0x44444824).Count<const uint8_t*>();
  total += s.GetRecordByHandle(0x100) != nullptr;
  return total == 0xFFFFFFFF;
}
