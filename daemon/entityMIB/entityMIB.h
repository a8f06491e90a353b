// The entity MIB module: the standard physical entity table (the server, from
// its SMBIOS system and BIOS records) and logical entity table (the host's
// own SNMP agent while it is enabled), one row each. Called by the daemon's
// module table; no deinit and no periodic check.
#pragma once

void init_entityPhysical();
void init_entityLogical();
