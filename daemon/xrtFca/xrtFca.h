// The Fibre Channel MIB module (1.3.6.1.4.1.232.16): MIB revision and
// condition scalars, xrtFcaHostCntlrTable (one row per adapter port) and
// trap 16028. Called by the daemon's module table.
#pragma once

void init_xrtFibreArray();
// Periodic: reloads the table every 120 s; always 0.
int check_FcaHostCntlr_status();
void xrtFca_deinit();
