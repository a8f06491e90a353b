// The iSCSI MIB module (1.3.6.1.4.1.232.169): three scalars and the
// instance, portal, session and connection attribute tables, fed from the
// host's localcli iSCSI listings, with the connection traps 169001 (a
// connection came) and 169002 (a connection went). Called by the daemon's
// module table.
#pragma once

void init_xrtiScsi();
void deinit_xrtiScsi();
