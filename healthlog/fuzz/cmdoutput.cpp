// Every command-output reader of the health-log records on one input; the
// first byte picks the CPU count of the CSV reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bblib.h"
#include "zulparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int cpus = data[0] % 40;
  std::string s(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)ZulFirstNumber(s);
  (void)ZulCountLess(s, 2);
  (void)ZulModuleNames(s, 64);
  (void)ZulModuleGet(s);
  (void)ZulProcesses(s, 64);
  (void)ZulLoadAverages(s);
  uint64_t v;
  (void)ZulKeyedNumber(s, "Free:", &v);
  (void)ZulCpuCount(s);
  ZulCpuUsage u;
  if (ZulEsxtopUsage(s, cpus, &u))
    for (uint32_t x : u.used) (void)ZulPercentByte(x);
  (void)ZulFilesystems(s);
  (void)ZulDfUsage(s);
  (void)ZulStatTime(s);
  (void)ZulTrimNonAlnum(s);
  std::string uuid;
  (void)ParsePlatformUuid(s, &uuid);
  return 0;
}
