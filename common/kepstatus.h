// Controller status and the supported-server check, and the controller's
// own IPv4 and IPv6 addresses (for the entity file).
#pragma once
#include "wqsglue.h"

constexpr const char* kKepStatusFile = "/opt/wqsdv/tmp/kepstatus";

// 1 when the server is supported: the newest controller, or a controller that
// reports generation 6 (answer cached in the status file).
int check_system_supported();
// 0 with the address text (at most 15 characters), 1 when no channel opened,
// -1 when the exchange failed.
int get_Kep_IPv4(char* text);
// 0 with the address text (at most 127 characters, empty when IPv6 is off or
// no address is ready) and the two flags; 1 when no channel opened, -1 when
// the exchange failed or the controller answered with a non-zero status.
int get_Kep_IPv6(char* text, int* ipv6Enabled, int* ipv4Enabled);
// The check by PCI ids of "/sbin/localcli hardware pci list": 1 or 0.
int system_is_supported(int generation);
// One IPMI request tunnelled in a controller channel packet: 0 or non-zero.
int OsKcsExecCmd_CHIF(int handle, KcsCmdBlock* block);
