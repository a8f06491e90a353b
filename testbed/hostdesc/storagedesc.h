// Test bed: the host's storage as the description states it: the storage
// adapter and device lists, the NVMe driver's state for the management
// library stand-in (testbed/vmkmgmt), and the dual SD/USB boot module (its
// two USB LUNs, the USB device list and its event log LUN, a plain file of
// 128 blocks).
#pragma once
#include <string>

#include "hostdesc.h"

namespace testbed {

// The boot module's event log: events (runs of printable text) one a line,
// zero bytes after them up to 128 blocks of 512 bytes.
std::string BootModuleLog(const rapidjson::Value& bootModule);
// Appends one event after the last one of the log LUN file below root.
void AppendBootModuleEvent(const std::string& root, const HostDesc& desc, const std::string& event);
// The log LUN's fixed path ("/vmfs/devices/disks/NAME"), empty without a boot module.
std::string BootModuleLogPath(const HostDesc& desc);

}  // namespace testbed
