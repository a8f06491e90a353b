// Controller detection: which management controller the server carries and
// how to reach it, from the host's PCI list ("/bin/esxcli hardware pci list"),
// a host-channel status query, or the Redfish service root over the virtual
// NIC. Types: 1-7 the controller generation (7 also: the newest controller by
// its PCI ids), 100 an older controller known by its PCI ids, 101 a
// generation above 7 named by the service root; 0 not identified.
//
// The host-channel probe switches channel security off only for its own
// channels and restores the process's setting before it returns.
#pragma once
#include <cstdint>
#include <vector>

#include "base/qvstring.h"
#include "token/tpmlog.h"

namespace UTIL {

constexpr uint32_t KepTypeUnknown = 0;
constexpr uint32_t KepTypeNewest = 7;
constexpr uint32_t KepTypeOlderByPciIds = 100;
constexpr uint32_t KepTypeAboveNewest = 101;

int DetectKEP(const String& hostAppId, uint32_t* type, int32_t* securityState);
int DetectKEPUsingVNIC(const String& hostAppId, uint32_t* type);
// Type of a Windows-style hardware id ("VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx"):
// 7, 100 or 0.
uint32_t ClassifyHardwareId(const String& hardwareId);

}  // namespace UTIL

int DetectKEPUsingPCID(const TpmLog& log, const String& hostAppId, uint32_t* type);
int readPCIDsFromVMWare(const TpmLog& log, const std::vector<String>& newest, const std::vector<String>& older,
                        uint32_t* type);
int DetectKEPUsingSMIF(const String& hostAppId, uint32_t* type);
