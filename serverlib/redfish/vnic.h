// Virtual NIC service discovery: where the controller's Redfish service
// answers (the SMBIOS host interface record, the default service address,
// then ZEV_VNIC_SERVICE_IP / ZEV_VNIC_SERVICE_PORT) and whether a TCP
// connection to it succeeds; and the constant texts of the virtual NIC
// module.
#pragma once
#include <cstdint>

#include "base/qvstring.h"

struct VNICServiceDetails {
  int32_t ipFormat = 0;  // 0 none, 1 IPv4, 2 IPv6
  String address;
  int32_t port = 0;      // 0 means 443
};

extern const String VnicModuleName;
extern const String VnicServerName;
extern const String DefaultServiceAddress;
extern const String AppAccountsPath;
extern const String RecreateAccountAction;
extern const String AppTokenHeaderName;
extern const String ErrorKey;
extern const String ExtendedInfoKey;
extern const String MessageArgsKey;
extern const String SessionsPath;
extern const String NoneText;
extern const String EmptyText;
extern const String ServiceRootPath;
extern const String OemKey;
extern const String VendorKey;
extern const String MonikerKey;
extern const String ProductGenerationKey;
extern const String UtilModuleName;

namespace VNIC {

bool Exists();
int32_t GetIPFormat(const String& text);
// source: 0 SMBIOS, 1 default address, 2 environment.
void GetServiceDetails(int32_t source, VNICServiceDetails& out, bool& found);
bool VerifyConnectivity(const VNICServiceDetails& details);
// 0 with a reachable service stored, -60 not root, -50 none reachable, -35.
int ReadyToUse();
String GetIPAddress();
uint32_t GetServicePort();
// Address and port of one search together (0 when ReadyToUse succeeded);
// the port is 443 where the source gave none.
int GetServiceAddress(String& address, uint32_t& port);
String GetFQDN();
String GetHostAddress();
String GetDeviceID();
String GetSubnet();
int ConfigureOSNetworkStack();

// Tests: forget the accepted SMBIOS record (and reload the SMBIOS table).
void ResetForTesting();

}  // namespace VNIC
