// Host information: the ESXi host's OS identity, memory figures, uptime and
// version digit, the software inventory from the host's image database, a
// shell-command runner and three cutters for fixed-width text fields.
#pragma once
#include <cstdint>

struct dirent;

struct DistroInfo {
  char product[128];        // product name from the version library
  char osName[128];         // long version text, trailing non-graphic characters removed
  char osDescription[256];  // the same, longer field
  char systemKind[128];     // "Server"
  char distroId[32];        // "Server_3"
  char versionText[128];    // short version text
  char sysDescr[256];       // first line of "uname -a", newline included
  uint32_t major;           // left 0
  uint32_t minor;           // left 0
  uint32_t build;           // build number from the version library
  uint32_t reserved;        // 0
};

// Memory figures in MB.
struct MemInfo {
  uint32_t totalPhys;
  uint32_t freePhys;
  uint32_t totalVirt;  // reserved memory
  uint32_t freeVirt;   // available memory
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
  char kind[64];  // "module" or "driver"
};

// Fills the process-wide identity once and copies it out; a first call with
// no record only clears it.
void getDistro(DistroInfo* out);
// First character of the ESXi version ("7" for 7.x), 0 when unknown.
char get_distro();
void get_vsish_mem_info(MemInfo* out);
// Uptime in hundredths of a second, 0 when unknown.
unsigned long get_uptime_ticks();
// The command line through the shell; its exit status, -1 when it could not run.
// Callers pass fixed command lines only, never text from outside.
int run_system_command(const char* command);

void cut_at_non_alnum(char* text, int length);
void cut_at_paren(char* text, int length);
// Keeps the text from its first to its last letter or digit, cut at its first
// double blank (length at most 71).
void trim_non_alnum(char* text, int length);

// Software inventory. The table is process-wide; callers that rebuild it hold
// lock_sw_table around the rebuild.
void init_sw_installed_table();
SwInstalledEntry* get_software_installed_table(int* count);
int find_sw_installed_entry(const char* name, SwInstalledEntry* out);
int lock_sw_table();
int unlock_sw_table();
void free_sw_installed_table();
void deinit_sw_installed_table();
int read_bulletins(int count, struct dirent** list, SwInstalledEntry* out, const char* dir);
// Parse the listed files of a directory (fixed path ending in '/') into out;
// the number of files parsed.
int parse_component_files(struct dirent** list, int count, SwInstalledEntry* out, const char* dir);
int parse_bulletin_files(struct dirent** list, int count, SwInstalledEntry* out, const char* dir);
// Tests: forget the kept identity.
void ResetDistroForTesting();
