// The daemon's MIB modules: one table, one row per module, in the order of
// the init list. Each module's row names its init, its periodic check with the
// main-loop rotation slot it runs in, and its deinit with its place in the
// deinit list. Every function takes no arguments and its result is ignored.
#pragma once
#include <cstddef>

struct MibModule {
  const char* name;
  const char* initLine;  // debug line written before init (category "wqsd")
  void (*init)();        // registers the module's scalars and tables
  int slot;              // rotation slot 0..5 of check, -1: no periodic check
  void (*check)();       // keeps its own time gate
  int deinitRank;        // place in the deinit list (lower first), -1: no deinit
  void (*deinit)();
};

// Rotation slots of the main loop (slot 5 is followed by the entity file).
constexpr int kRotationSlots = 6;
constexpr int kSlotNicLink = 0, kSlotIde = 1, kSlotFca = 2, kSlotNvme = 3, kSlotUsb = 4, kSlotMemory = 5;
// Deinit places, in the daemon's order.
constexpr int kDeinitIscsi = 1, kDeinitIde = 2, kDeinitStdPci = 3, kDeinitNic = 4, kDeinitHost = 5, kDeinitFca = 6;

// The rows (may be empty).
const MibModule* mib_modules(size_t* count);

// The init list: each row's line, then its init.
void init_mib_modules();
// The deinit list: the rows by place, then the start-up's own data (software
// inventory, PCI database, SMBIOS), then a pause of 2 s.
void deinit_mib_modules();
// One rotation slot: the checks of the rows in that slot (slot 5 then
// rewrites the entity file).
void run_rotation_slot(int slot);
