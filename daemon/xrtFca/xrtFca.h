// The Fibre Channel MIB module (1.3.6.1.4.1.232.16): MIB revision and
// condition scalars, xrtFcaHostCntlrTable (one row per adapter port) and
// trap 16028. Called by the daemon's module table.
#pragma once
#include "modscalars.h"

// MIB 16, revision 1.34, health slot 13.
constexpr modscalars::ModuleStatus kFcaStatus{16, 1, 34, 13};

void init_xrtFibreArray();
// Periodic: reloads the table every 120 s; always 0.
int check_FcaHostCntlr_status();
void xrtFca_deinit();
