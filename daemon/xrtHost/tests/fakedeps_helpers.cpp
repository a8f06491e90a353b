// Stand-ins for the common utilities the host module reads (host identity,
// memory, uptime, software inventory, NVRAM interval, logger).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fakedeps.h"

namespace xrthost_test {
FakeHost& Fake() {
  static FakeHost f;
  return f;
}
}  // namespace xrthost_test

using xrthost_test::Fake;

void getDistro(DistroInfo* out) {
  if (out) *out = Fake().distro;
}
void get_vsish_mem_info(MemInfo* out) {
  if (out) *out = Fake().mem;
}
unsigned long get_uptime_ticks() { return Fake().uptimeTicks; }
SwInstalledEntry* get_software_installed_table(int* count) {
  *count = int(Fake().software.size());
  return Fake().software.empty() ? nullptr : Fake().software.data();
}
int lock_sw_table() { return 0; }
int unlock_sw_table() { return 0; }
int getIntervalEV(int which) { return which == 8 ? Fake().heartbeatSeconds : 0; }

void debug_message(const char*, ...) {}
void info_message(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  Fake().infoLines.push_back(line);
}
