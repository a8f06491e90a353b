// Test bed: the host description's network ("nics": physical NICs, the
// controller's virtual NIC, vSwitches, VMkernel interfaces and routes) and the
// changes tests make to it.
#pragma once
#include <string>

#include "hostdesc.h"

namespace testbed {

// The statistics counters of a NIC ("nics.physical[].stats") in the order of
// the NIC management library's statistics record (64-bit words).
extern const char* const kNicStatNames[18];

// The "nics" generator on its own: rewrites the network listings and the
// library stand-in's files (a test's cable pull takes effect at once).
void GenNics(const HostDesc& desc, const std::string& root);

// The physical NIC of that name: its link "Up" or "Down". False when absent.
bool SetNicLink(HostDesc& desc, const std::string& name, bool up);
// Keeps the first `count` physical NICs (and their uplinks); the virtual NIC
// present or not.
void KeepNics(HostDesc& desc, int count, bool vnic);
// Grows the host to `count` physical NICs: new 10 GbE functions on buses from
// 0x40 (two ports each) with their PCI functions, all uplinks of one
// distributed switch.
void GrowNics(HostDesc& desc, int count);

}  // namespace testbed
