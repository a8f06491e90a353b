// The NIC MIB module (1.3.6.1.4.1.232.18) with the standard interface, IP
// address and route tables: registration, the periodic link check and its
// traps. Called by the daemon's module table.
#pragma once
#include "modscalars.h"

// MIB 18, revision 1.45, health slot 14.
constexpr modscalars::ModuleStatus kNicStatus{18, 1, 45, 14};

void init_xrtNic();
void deinit_xrtNic();
// Periodic (rotation slot 0): the link check, every 30 s.
void check_nic_link_status();
