// SMBIOS record reader on arbitrary device contents: load, walk, parse every
// supported type and run every lookup.
#include <cstdlib>
#include <string>

#include "smbiosrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (SmBiosLoad(data, size) == 0) {
    for (uint8_t t : {0, 1, 9, 195, 204, 222}) {
      void* p = nullptr;
      int n = 0;
      getSmBiosRecordsByType(t, &p, &n);
      std::free(p);
    }
    const uint8_t* r = nullptr;
    while (SmbNextRecord(&r))
      for (int i = 0; i < 4; ++i) (void)SmbGetString(r, i);
    for (int bus : {0, 1, 0x12}) {
      std::free(SmbGetPciLocation(0, bus, 0, 0));
      (void)SmbGetPartNumber(0, bus, 0, 0);
      (void)SmbGetPciName(0, bus, 0, 1);
      (void)SmbGetFwVersion(0, bus, 0, 0);
      (void)SmbGetNicPortNum(0, bus, 0);
    }
    (void)SmbGetHdModel("SER1");
    (void)SmbGetHdLoc("SER1");
  }
  SmBiosDeinit();
  return 0;
}
