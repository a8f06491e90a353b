// The IDE/SATA MIB module (1.3.6.1.4.1.232.14): MIB revision and condition
// scalars, xrtIdeControllerTable (the embedded SATA controller),
// xrtIdeAtaDiskTable (its ATA disks) and the disk status and wear traps.
// Called by the daemon's module table.
#pragma once
#include "modscalars.h"

// MIB 14, revision 1.25, health slot 12.
constexpr modscalars::ModuleStatus kIdeStatus{14, 1, 25, 12};

void init_xrtIde();
// Periodic: a forced disk refresh every 60 s; always 0.
int check_ide_drv_status();
void xrtIde_deinit();
