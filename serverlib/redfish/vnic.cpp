/*
 * Finds the controller's Redfish service on the virtual NIC and proves that it accepts a TCP
 * connection before giving out its address. ReadyToUse asks GetServiceDetails for one candidate
 * after another, tests each with VerifyConnectivity and stores the first that answers in
 * s_VnicServiceDetails, from which the address and port getters read. Exists finds the SMBIOS type
 * 42 record and keeps pointers to its Redfish data; the SMBIOS candidate, GetFQDN and
 * GetHostAddress depend on them, so they call it first.
 */
#include "redfish/vnic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <regex>

#include "base/debuglog.h"
#include "platform/clock.h"
#include "base/qvsrvrc.h"
#include "token/smbiostable.h"

#ifndef WQSDV_VNIC_SERVICE_ADDRESS
// Can be replaced by a build definition, but must stay an IPv4 address, since GetServiceDetails
// marks it as format 1.
#define WQSDV_VNIC_SERVICE_ADDRESS "169.254.0.1"
#endif

const String VnicModuleName = String::Borrow("VNIC");
const String VnicServerName = String::Borrow("vnic:");
const String DefaultServiceAddress = String::Borrow(WQSDV_VNIC_SERVICE_ADDRESS);
const String AppAccountsPath = String::Borrow("/redfish/v1/AccountService/Oem/Zev/AppAccounts/");
const String RecreateAccountAction = String::Borrow("/Actions/ZevKepAppAccount.RecreateAccount/");
const String AppTokenHeaderName = String::Borrow("X-Auth-AppToken");
const String ErrorKey = String::Borrow("error");
const String ExtendedInfoKey = String::Borrow("@Message.ExtendedInfo");
const String MessageArgsKey = String::Borrow("MessageArgs");
const String SessionsPath = String::Borrow("/redfish/v1/SessionService/Sessions/");
const String NoneText = String::Borrow("None");
const String EmptyText = String::Borrow("");
const String ServiceRootPath = String::Borrow("/redfish/v1");
const String OemKey = String::Borrow("Oem");
const String VendorKey = String::Borrow("Zev");
const String MonikerKey = String::Borrow("Moniker");
const String ProductGenerationKey = String::Borrow("PRODGEN");
const String UtilModuleName = String::Borrow("UTIL");

namespace {

// The last endpoint that passed the connection test; ReadyToUse empties it when no candidate
// answers.
VNICServiceDetails s_VnicServiceDetails;
// These three are set and cleared together. A non-null record pointer tells Exists that the search
// has already succeeded, so the data pointer and length must be valid whenever it is set.
const uint8_t* s_HostInterfaceRecord = nullptr;
const uint8_t* s_RedfishServiceData = nullptr;
size_t s_RedfishServiceDataLength = 0;

// An address that never answers costs about 50 seconds: three waits of 10 seconds and two pauses
// of 10 between them. With three candidates, ReadyToUse can block for about 150 seconds.
constexpr int kTries = 3;
constexpr int kConnectWaitMs = 10000;
constexpr int kRetryPauseMs = 10000;
// The readers below use fixed offsets up to 91, where the host name starts, so 92 bytes make all
// of them valid without further checks.
constexpr size_t kMinRedfishData = 92;

void ResetDetails(VNICServiceDetails& d) {
  d.ipFormat = 0;
  d.address.Clear();
  d.port = 0;
}

void Forget() {
  s_HostInterfaceRecord = nullptr;
  s_RedfishServiceData = nullptr;
  s_RedfishServiceDataLength = 0;
}

// One connection try; the pending socket error decides, since a refused
// connect also makes the socket writable.
bool TryConnect(const VNICServiceDetails& details) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  // Port 0 stands for the HTTPS default here, so a candidate without a usable port can still be
  // tested.
  uint16_t port = htons(uint16_t(details.port == 0 ? 443 : details.port));
  int family = details.ipFormat == 2 ? AF_INET6 : AF_INET;
  bool ok;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = port;
    // inet_pton returns 1 only for a well-formed numeric address, so host names fail here and are
    // never looked up.
    ok = inet_pton(AF_INET, details.address.c_str(), &in->sin_addr) == 1;
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    ok = inet_pton(AF_INET6, details.address.c_str(), &in6->sin6_addr) == 1;
    len = sizeof *in6;
  }
  if (!ok) {
    QV_DBG_ERROR("VNIC::VerifyConnectivity(), ErrorMessage: Invalid IP\n");
    return false;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QV_DBG_ERROR("VNIC::VerifyConnectivity(), ErrorMessage: INVALID_SOCKET\n");
    return false;
  }
  bool connected = false;
  // Non-blocking mode makes connect return at once, so the wait is bounded by kConnectWaitMs
  // instead of the system's own, often much longer, connect timeout.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    QV_DBG_INFO("VNIC::VerifyConnectivity(), InProgress, time(10)s\n");
    struct pollfd p = {fd, POLLOUT, 0};
    int n;
    // A signal can interrupt the wait; it is then started again with the full time, so the limit
    // applies to each wait and not to the sum.
    do n = qvsrv::clk::Poll(&p, 1, kConnectWaitMs);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
      QV_DBG_ERROR("VNIC::VerifyConnectivity(), ErrorMessage: Timeout\n");
    } else if (n > 0) {
      int err = 0;
      socklen_t elen = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (err == 0 && (p.revents & POLLOUT)) {
        connected = true;
      } else {
        QV_DBG_ERROR("VNIC::VerifyConnectivity(), Socket Error Detected. Code: %d, Message: %s\n", err,
                     std::strerror(err));
      }
    } else {
      QV_DBG_ERROR("VNIC::VerifyConnectivity(), ErrorMessage: Failed, %s\n", std::strerror(errno));
    }
  } else {
    QV_DBG_ERROR("VNIC::VerifyConnectivity(), ErrorMessage: Failed, %s\n", std::strerror(errno));
  }
  ::close(fd);
  return connected;
}

}  // namespace

namespace VNIC {

void ResetForTesting() {
  // The pointers must go before the table they refer to is unloaded; otherwise Exists would still
  // report success from its cached record.
  Forget();
  GetSmbios().Unload();
  ResetDetails(s_VnicServiceDetails);
}

// Searches the type 42 record for a Redfish protocol entry with an IPv4 service address. Only
// success is cached: after a failure the next call searches again, so a record that appears later
// can still be found.
bool Exists() {
  QV_DBG_INFO("VNIC::Exists() start\n");
  if (s_HostInterfaceRecord != nullptr) return true;
  try {
    SMBIOS& smbios = GetSmbios();
    const uint8_t* r = smbios.GetRecordByType(42, 0);
    if (r == nullptr) {
      QV_DBG_ERROR("VNIC::Exists, ErrorMessage: No Type 42 SMBIOS Record present\n");
      return false;
    }
    // Every read below stays inside the structure's formatted area.
    const size_t length = r[1];
    // n is the length of the interface data that starts at offset 6. It reads as 0 when the record
    // is too short to hold it, which the next test refuses.
    const size_t n = length > 5 ? r[5] : 0;
    if (length < 6 || r[4] != 0x40 || n == 0) {
      QV_DBG_ERROR("VNIC::Exists, ErrorMessage: Type 42 SMBIOS Record, Not a Network Interface\n");
      return false;
    }
    if (length < 7 || r[6] != 0x02 || n <= 7) {
      QV_DBG_ERROR("VNIC::Exists, ErrorMessage: Type 42 SMBIOS Record, Not a USB Interface\n");
      return false;
    }
    Forget();
    // The protocol count follows the interface data, and the entries follow the count. With n = 8
    // the count is at offset 14 and the first entry at 15.
    if (6 + n < length) {
      unsigned count = r[6 + n];
      size_t at = 7 + n;
      for (unsigned i = 0; i < count && at + 2 <= length; ++i) {
        unsigned type = r[at], dataLength = r[at + 1];
        const uint8_t* data = r + at + 2;
        // An entry that runs past the record ends the walk, because the position of the next one
        // could not be trusted either.
        if (at + 2 + dataLength > length) break;
        // The length test must come before data[51], which a shorter entry may not have. Type 4 is
        // Redfish over IP, and 1 at offset 51 marks an IPv4 service address; other entries are
        // skipped.
        if (type == 4 && dataLength >= kMinRedfishData && data[51] == 1) {
          s_HostInterfaceRecord = r;
          s_RedfishServiceData = data;
          s_RedfishServiceDataLength = dataLength;
          QV_DBG_INFO("VNIC::Exists() end\n");
          return true;
        }
        at += 2 + dataLength;
      }
    }
    QV_DBG_ERROR("VNIC::Exists, ErrorMessage: No IPv4 protocol\n");
    return false;
  } catch (const std::exception& e) {
    QV_DBG_ERROR("VNIC::Exists(), ErrorMessage: Generic Exception %s\n", e.what());
    Forget();
    return false;
  }
}

// Returns 1 for dotted IPv4, 2 for IPv6 and 0 for anything else, including a regex failure. IPv6
// must be written with all eight groups: "fe80:0:0:0:0:0:0:1" gives 2, but "fe80::1" gives 0.
int32_t GetIPFormat(const String& text) {
  try {
    static const char kV4[] =
        "^((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\\.){3}(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])$";
    static const char kV6[] = "^([a-fA-F0-9]{1,4}:){7}[a-fA-F0-9]{1,4}$";
    std::string s(text.Data(), text.Length());
    if (std::regex_match(s, std::regex(kV4, std::regex::ECMAScript))) return 1;
    if (std::regex_match(s, std::regex(kV6, std::regex::ECMAScript))) return 2;
  } catch (const std::exception& e) {
    QV_DBG_ERROR("VNIC::GetIPFormat(), ErrorMessage: %s\n", e.what());
  }
  return 0;
}

// Fills in one candidate without testing whether it can be reached: 0 is SMBIOS, 1 the built-in
// address, 2 the environment. When found is false, out is left empty.
void GetServiceDetails(int32_t source, VNICServiceDetails& out, bool& found) {
  ResetDetails(out);
  found = false;
  switch (source) {
    case 0: {
      QV_DBG_INFO("VNIC::GetServiceDetails(), Using SMBIOS\n");
      if (!Exists()) {
        QV_DBG_ERROR("VNIC::GetServiceDetails(), ErrorMessage: %s\n", "VNIC::Exists returned false");
        return;
      }
      FormatAddress(out.address, 1, s_RedfishServiceData + 52);
      // Fixed at IPv4 because Exists accepts no entry with another service address format.
      out.ipFormat = 1;
      // The port is stored low byte first: the bytes BB 01 give 0xBB + 0x100 = 443.
      int port = s_RedfishServiceData[84] | s_RedfishServiceData[85] << 8;
      out.port = port == 0 ? 443 : port;
      found = true;
      return;
    }
    case 1:
      QV_DBG_INFO("VNIC::GetServiceDetails(), Using DefaultIP\n");
      out.ipFormat = 1;
      out.address = DefaultServiceAddress;
      out.port = 443;
      found = true;
      return;
    case 2: {
      QV_DBG_INFO("VNIC::GetServiceDetails(), Using EnvVariable\n");
      String ip;
      if (!ip.AssignEnv("ZEV_VNIC_SERVICE_IP")) {
        QV_DBG_WARN("VNIC::GetServiceDetails(), WarnMessage: %s\n", "Environment Variable: ZEV_VNIC_SERVICE_IP not found");
        return;
      }
      int32_t format = GetIPFormat(ip);
      if (format == 0) {
        QV_DBG_ERROR("VNIC::GetServiceDetails(), ErrorMessage: %s, value:%s\n",
                     "Unknown IP Format in Environment Variable: ZEV_VNIC_SERVICE_IP", ip.c_str());
        return;
      }
      out.ipFormat = format;
      out.address = ip;
      // Set before the port is read, because the port variable is optional and its absence must
      // not discard the address.
      found = true;
      String port;
      if (!port.AssignEnv("ZEV_VNIC_SERVICE_PORT")) {
        QV_DBG_WARN("VNIC::GetServiceDetails(), WarnMessage: %s\n",
                    "Environment Variable: ZEV_VNIC_SERVICE_PORT not found, using default");
        out.port = 443;
      } else {
        // Text that does not start with a number gives 0, which TryConnect and GetServiceAddress
        // both turn into 443.
        out.port = int32_t(std::strtol(port.c_str(), nullptr, 10));
      }
      return;
    }
    default:
      QV_DBG_ERROR("VNIC::GetServiceDetails(), ErrorMessage: %s\n", "Source not yet implemented ");
      return;
  }
}

bool VerifyConnectivity(const VNICServiceDetails& details) {
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    QV_DBG_INFO("VNIC::VerifyConnectivity() Start\n");
    QV_DBG_INFO("VNIC::VerifyConnectivity() %s:%d\n", details.address.c_str(), int(details.port));
    bool ok = false;
    try {
      ok = TryConnect(details);
    } catch (const std::exception& e) {
      QV_DBG_ERROR("VNIC::Exists(), ErrorMessage: Generic Exception %s\n", e.what());
    }
    if (ok) {
      QV_DBG_INFO("VNIC::VerifyConnectivity(), InfoMessage: Success\n");
      return true;
    }
    // No pause after the last try, so a failed candidate hands over to the next one at once.
    if (attempt < kTries) {
      QV_DBG_INFO("VerifyConnectivity failed. Retrying %d.\n", attempt);
      qvsrv::clk::SleepMs(kRetryPauseMs);
    }
  }
  return false;
}

// Runs the whole search on each call, even if an earlier one succeeded, so the stored endpoint
// reflects the latest test. Without root it returns before touching the stored endpoint.
int ReadyToUse() {
  QV_DBG_INFO("VNIC::ReadyToUse : Start \n");
  try {
    if (geteuid() != 0) {
      QV_DBG_ERROR("VNIC::ReadyToUse : Not running as root on Linux.\n");
      return QVSRV_RC_InsufficientPrivileges;
    }
    QV_DBG_INFO("VNIC::ReadyToUse : Running as root on Linux.\n");
    // The order is the priority: the environment variables count only when neither the SMBIOS
    // address nor the built-in one answers.
    for (int32_t source = 0; source <= 2; ++source) {
      VNICServiceDetails details;
      bool found = false;
      GetServiceDetails(source, details, found);
      if (!found || details.address.IsEmpty()) continue;
      if (VerifyConnectivity(details)) {
        QV_DBG_INFO("VNIC::GetServiceDetails(), Message :%s \n", "VerifyConnectivity Success");
        s_VnicServiceDetails = details;
        return QVSRV_RC_Success;
      }
    }
    // Cleared so that an endpoint from an earlier successful call does not outlive this failure.
    ResetDetails(s_VnicServiceDetails);
    QV_DBG_INFO("VNIC::ReadyToUse : End \n");
    return QVSRV_RC_VnicConnectFailed;
  } catch (const std::exception& e) {
    ResetDetails(s_VnicServiceDetails);
    QV_DBG_ERROR("VNIC::ReadyToUse : Generic Exception %s\n", e.what());
  } catch (...) {
    ResetDetails(s_VnicServiceDetails);
    QV_DBG_ERROR("VNIC::ReadyToUse : %s\n", "Unknown Exception");
  }
  // Reached only from the two handlers above; the other paths return inside the try block.
  return QVSRV_RC_ExceptionCaught;
}

String GetIPAddress() {
  QV_DBG_INFO("VNIC::GetIPAddress() start\n");
  if (ReadyToUse() != 0) {
    QV_DBG_ERROR("VNIC::GetIPAddress(), ErrorMessage: ReadyToUse failed\n");
    return String();
  }
  return s_VnicServiceDetails.address;
}

// Returns 443 on failure too, so the result does not show whether the service was found. Calling
// this after GetIPAddress repeats the search and may settle on another candidate;
// GetServiceAddress takes both values from one search.
uint32_t GetServicePort() {
  QV_DBG_INFO("GetServicePort() start\n");
  if (ReadyToUse() != 0) {
    QV_DBG_ERROR("VNIC::GetServicePort(), ErrorMessage: ReadyToUse failed\n");
    return 443;
  }
  return uint32_t(s_VnicServiceDetails.port);
}

// On failure the address is empty, the port is 443 and the code from ReadyToUse is returned
// unchanged.
int GetServiceAddress(String& address, uint32_t& port) {
  address.Clear();
  port = 443;
  int rc = ReadyToUse();
  if (rc != 0) return rc;
  address = s_VnicServiceDetails.address;
  // The connection test used the low 16 bits; so does the URL.
  port = uint32_t(s_VnicServiceDetails.port) & 0xFFFF;
  if (port == 0) port = 443;
  return rc;
}

String GetFQDN() {
  DebugScope scope("VNIC::GetFQDN");
  String name;
  if (!Exists()) return name;
  size_t n = s_RedfishServiceData[90];
  // The stored name length is cut to what the entry holds: with 100 bytes of data and a length
  // byte of 20, only 100 - 91 = 9 characters are taken.
  if (91 + n > s_RedfishServiceDataLength) n = s_RedfishServiceDataLength > 91 ? s_RedfishServiceDataLength - 91 : 0;
  name.Assign(reinterpret_cast<const char*>(s_RedfishServiceData + 91), n);
  return name;
}

String GetHostAddress() {
  DebugScope scope("VNIC::GetHostAddress");
  String address;
  // This is the host's end of the link, at offset 18 with its own format byte at 17; the service's
  // address is the one at offset 52.
  if (Exists()) FormatAddress(address, s_RedfishServiceData[17], s_RedfishServiceData + 18);
  return address;
}

String GetDeviceID() {
  DebugScope scope("VNIC::GetDeviceID");
  Exists();
  return String();
}

String GetSubnet() {
  DebugScope scope("VNIC::GetSubnet");
  Exists();
  return String();
}

int ConfigureOSNetworkStack() {
  QV_DBG_INFO("ConfigureOSNetworkStack() start\n");
  if (!Exists()) return QVSRV_RC_NotFound;
  // Nothing is changed on the host: the service is either there or not.
  return ReadyToUse() == 0 ? QVSRV_RC_NotSupported : QVSRV_RC_Success;
}

}  // namespace VNIC
