// The iSCSI MIB module (1.3.6.1.4.1.232.169): three scalars and the
// instance, portal, session and connection attribute tables, fed from the
// host's localcli iSCSI listings, with the connection traps 169001 (a
// connection came) and 169002 (a connection went). Called by the daemon's
// module table.
#pragma once
#include "modscalars.h"

// MIB 169 (beyond the MIB status array), revision 1.2, health slot 18.
constexpr modscalars::ModuleStatus kIscsiStatus{169, 1, 2, 18};

void init_xrtiScsi();
void deinit_xrtiScsi();
