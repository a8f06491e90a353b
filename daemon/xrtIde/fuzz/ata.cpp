// Fuzz target: the ATA answer decoders (IDENTIFY DEVICE data, the sense data
// of SMART RETURN STATUS) and the endurance rules on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ideparse.h"
#include "sgio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t id[512] = {};
  std::memcpy(id, data, size < 512 ? size : 512);
  char rev[9];
  sata_identify_revision(id, rev);
  sata_identify_capacity(id);
  sata_smart_status(data, int(size < 64 ? size : 64));
  EnduranceFilter f;
  for (size_t i = 0; i < size && i < 64; ++i) {
    long used = ide_filter_endurance(f, data[i]);
    ide_wear_status(used);
    ide_remaining_hours(long(data[i]) * 977, used);
  }
  return 0;
}
