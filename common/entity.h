// The entity MIB file "/etc/config/ent_mib/wqs.xml" that the host's own SNMP
// agent reads: the controller's SNMP agent as one logical entity.
#pragma once

constexpr const char* kEntMibDir = "/etc/config/ent_mib";
constexpr const char* kEntMibFile = "/etc/config/ent_mib/wqs.xml";

// At most every 1800 s (the first call at once): 0 written or skipped, 1
// failed. A failed query still moves the next rewrite 1800 s on.
int update_ent_mib_xml();
// The community written in the file (a setting, "public" by default).
const char* ent_mib_community();
// Tests: the next call rewrites at once.
void ResetEntityForTesting();
