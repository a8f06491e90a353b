// What the host module takes from the daemon's common utilities: the host
// information readers, the software inventory, the NVRAM interval and the
// daemon's logger.
#pragma once
#include <cstdint>

struct DistroInfo {
  char product[128];
  char osName[128];
  char osDescription[256];
  char systemKind[128];
  char distroId[32];
  char versionText[128];
  char sysDescr[256];
  uint32_t build;
};

struct MemInfo {
  uint32_t totalPhys;
  uint32_t freePhys;
  uint32_t totalVirtual;
  uint32_t freeVirtual;
};

struct SwInstalledEntry {
  char name[128];
  char version[128];
  char installDate[128];
  char releaseDate[128];
  char vendor[128];
  char acceptanceLevel[128];
  char summary[256];
  char description[256];
  char kind[64];
};

void getDistro(DistroInfo* out);
void get_vsish_mem_info(MemInfo* out);
unsigned long get_uptime_ticks();
SwInstalledEntry* get_software_installed_table(int* count);
int lock_sw_table();
int unlock_sw_table();
int getIntervalEV(int which);

void debug_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void info_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
