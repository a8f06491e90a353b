// A host description grown for benchmarks: many worlds, packages and modules,
// so that a walk of the host MIB is long enough to measure.
#pragma once
#include "hostdesc.h"

namespace testbed {

// Adds worlds (four to a cartel) and software components up to the counts
// given, and 100 modules named after every fifth component.
void GrowHost(HostDesc& desc, int worlds, int packages);

}  // namespace testbed
