// The host MIB module (1.3.6.1.4.1.232.11): OS scalars, memory, uptime, the
// heartbeat trap, and the file-system, running-software and installed-software
// tables. Called by the daemon's module table.
#pragma once

// Fills the host identity once; called before init_xrtHost.
void init_xrtHostDistro();
// Registers the module's objects and starts the heartbeat trap.
void init_xrtHost();
int deinit_xrtHost();
// Periodic: refreshes the memory figures every 300 s.
void update_mem_info();
// The heartbeat ("test") trap 11003.
void SendxrtHostGenericTrap();

// The shared MIB status arrays that every module writes its entry into and
// that the host module serves (objects 2.10.1 and 2.10.7).
extern unsigned char xrtHostMibStatusArray[80];
extern unsigned char xrtHostMibHealthStatusArray[256];
