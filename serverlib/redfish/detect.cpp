/*
 * Finds the controller type by trying sources in turn. DetectKEP starts with the PCI listing,
 * retried while it gives no match, and goes on by the type it finds: 0 falls back to the virtual
 * NIC, while the older type is refined by asking the controller over the host channel, which is
 * also when the security state is read. Functions hand results over through *type, which a probe
 * leaves alone when it has nothing to report, so it has to be 0 before the first one runs.
 * ClassifyHardwareId applies the same id lists to a single hardware id without touching the host.
 */
#include "redfish/detect.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <string>

#include "channel/chifchannel.h"
#include "security/chifsecurity.h"
#include "platform/clock.h"
#include "platform/cmdrun.h"
#include "base/qvsrvrc.h"
#include "channel/smif.h"

namespace {

// The loop pauses only between attempts, so ten attempts mean nine pauses, about 90 seconds before
// a host without a match moves on.
constexpr int kPciAttempts = 10;
constexpr unsigned kPciRetrySeconds = 10;
// Used for the log text only. The command that runs is the argument list in readPCIDsFromVMWare,
// so change both together.
constexpr char kPciCommand[] = "/bin/esxcli hardware pci list";

std::vector<String> NewestIds() {
  // Four of these ids are also in the older list; only 0x03ba tells the newest controller apart.
  std::vector<String> ids = {"0x103c", "0x3306", "0x3307", "0x03ba", "0x1590"};
  std::sort(ids.begin(), ids.end(), StringLess());
  return ids;
}

std::vector<String> OlderIds() {
  std::vector<String> ids = {"0x103c", "0x3306", "0x3307", "0x00e4", "0x027f", "0x1590"};
  std::sort(ids.begin(), ids.end(), StringLess());
  return ids;
}

TpmLog UtilLog(const String& hostAppId, const char* function) {
  return TpmLog(hostAppId, String::Borrow("UTIL"), String::Borrow(function));
}

// Ids of the list that the lower-cased listing names as a vendor, device,
// subvendor or subdevice id, sorted and without duplicates.
std::vector<String> FoundIds(const std::string& text, const std::vector<String>& list) {
  // The listing is lower-cased before the search, so these forms and the ids must be lower case
  // too. The first two are also found inside the "sub" forms.
  static const char* const kForms[] = {"vendor id: ", "device id: ", "subvendor id: ", "subdevice id: "};
  std::vector<String> found;
  for (const String& id : list) {
    for (const char* form : kForms) {
      if (text.find(std::string(form) + id.c_str()) != std::string::npos) {
        found.push_back(id);
        break;
      }
    }
  }
  std::sort(found.begin(), found.end(), StringLess());
  // std::unique drops only neighbouring duplicates, hence the sort before it. The caller compares
  // the number of ids, so a repeated one would distort the result.
  found.erase(std::unique(found.begin(), found.end(), [](const String& a, const String& b) { return a == b; }),
              found.end());
  return found;
}

// Host-channel security off for the probe's own channels; the process's
// setting comes back when the probe ends.
class ProbeSecurityOff {
 public:
  ProbeSecurityOff() {
    ChifInitialize("Kep");
    // The earlier state is saved before security is switched off. With nested guards the inner one
    // sees it already off and leaves it off, so the outer one does the restoring.
    wasDisabled_ = ChifIsSecurityDisabled() != 0;
    ChifDisableSecurity();
  }
  ~ProbeSecurityOff() {
    if (!wasDisabled_) ChifEnableSecurity();
    ChifTerminate();
  }
  ProbeSecurityOff(const ProbeSecurityOff&) = delete;
  ProbeSecurityOff& operator=(const ProbeSecurityOff&) = delete;

 private:
  bool wasDisabled_ = false;
};

}  // namespace

// *type must be 0 on entry: it is written only on a match, and the return code is taken from it at
// the end.
int readPCIDsFromVMWare(const TpmLog& log, const std::vector<String>& newest, const std::vector<String>& older,
                        uint32_t* type) {
  try {
    log.Info("readPCIDsFromVMWare");
    log.Info(String("Executing command: ") + kPciCommand);
    qvsrv::cmd::Result result;
    if (qvsrv::cmd::Run({"/bin/esxcli", "hardware", "pci", "list"}, result) != 0) {
      log.Error("popen() failed for /bin/esxcli");
      return QVSRV_RC_GeneralFailure;
    }
    // A non-zero exit status is only logged; whatever output arrived is still searched.
    if (result.status != 0) log.Error(String::FromFormat("pclose returned non-zero rc= %d", result.status));
    if (result.out.empty()) {
      log.Error("esxcli returned empty output");
      return QVSRV_RC_GeneralFailure;
    }
    std::string text = result.out;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::vector<String> foundNewest = FoundIds(text, newest);
    std::vector<String> foundOlder = FoundIds(text, older);
    // The newest type needs all 5 of its ids. The older type may miss one, so 5 of 6 is enough.
    // The four shared ids alone give 4 of 5 and 4 of 6, which matches neither.
    if (foundNewest.size() == newest.size())
      *type = UTIL::KepTypeNewest;
    else if (!older.empty() && foundOlder.size() >= older.size() - 1)
      *type = UTIL::KepTypeOlderByPciIds;
    log.Info(String::FromFormat("Detected Kep type is %u", *type));
    return *type != 0 ? QVSRV_RC_Success : QVSRV_RC_GeneralFailure;
  } catch (const std::exception& e) {
    log.Error(String("Exception: ") + e.what());
  } catch (...) {
    log.Error("Unknown exception");
  }
  return QVSRV_RC_ExceptionCaught;
}

int DetectKEPUsingPCID(const TpmLog& log, const String& /*hostAppId*/, uint32_t* type) {
  std::vector<String> newest = NewestIds();
  std::vector<String> older = OlderIds();
  int rc = QVSRV_RC_GeneralFailure;
  for (int attempt = 1; attempt <= kPciAttempts; ++attempt) {
    TpmLog attemptLog(log);
    attemptLog.Info(String::FromFormat("Retry (%d) read PCID device information on VMware ESXi.", attempt));
    rc = readPCIDsFromVMWare(attemptLog, newest, older, type);
    // The type, not the return code, ends the loop. When no attempt succeeds, the code of the last
    // one is returned.
    if (*type != 0) break;
    attemptLog.Error("Error obtaining PCID device information on VMware ESXi.");
    if (attempt < kPciAttempts) qvsrv::clk::Sleep(kPciRetrySeconds);
  }
  return rc;
}

int DetectKEPUsingSMIF(const String& hostAppId, uint32_t* type) {
  TpmLog log = UtilLog(hostAppId, "DetectKEPUsingSMIF");
  try {
    log.Info("Start");
    ProbeSecurityOff security;
    int generation = 0;
    {
      // The inner scope ends the channel before the result is judged, and while the guard still
      // keeps security off.
      CHIF::Channel channel(0);
      generation = channel.GetGeneration();
      channel.Close();
    }
    if (generation == 0) {
      log.Error("GetGeneration failed - unable to get Kep type");
      return QVSRV_RC_GeneralFailure;
    }
    // A generation above 7 leaves *type as the caller set it and still counts as success, so
    // DetectKEP then keeps the type found by PCI ids.
    if (generation >= 1 && generation <= 7) *type = uint32_t(generation);
    log.Info("End");
    return QVSRV_RC_Success;
  } catch (...) {
    return TpmLogCaught(log);
  }
}

namespace UTIL {

int DetectKEP(const String& hostAppId, uint32_t* type, int32_t* securityState) {
  TpmLog log = UtilLog(hostAppId, "DetectKEP");
  try {
    log.Info("Start");
    // Checked before the outputs are cleared, so a rejected id leaves *type and *securityState
    // untouched.
    if (hostAppId.Length() != 36) {
      log.Error("InvalidParameter");
      return QVSRV_RC_InvalidParameter;
    }
    *type = 0;
    *securityState = 0;
    int rc = DetectKEPUsingPCID(log, hostAppId, type);
    if (rc != 0) log.Error(String::FromFormat("DetectKEPUsingPCID failed, error: %d", rc));
    // A PCI failure is not final, it only leads to the fallback. A newest match (7) takes neither
    // branch and returns with *securityState still 0.
    if (*type == 0) {
      log.Info(String::FromFormat(
          "Failed to identify Kep type using DetectKEPUsingPCID, error: %d - fallback to DetectKEPUsingVNIC", rc));
      rc = DetectKEPUsingVNIC(hostAppId, type);
      if (rc != 0) {
        log.Error(String::FromFormat("DetectKEPUsingVNIC failed, error: %d", rc));
        return rc;
      }
    } else if (*type == 5 || *type == 6 || *type == KepTypeOlderByPciIds) {
      log.Info(String::FromFormat("Detecting Kep generation using SMIF call for Kep type %u", *type));
      // The security state is read on the probe's terms as well.
      ProbeSecurityOff security;
      rc = DetectKEPUsingSMIF(hostAppId, type);
      // The PCI result still stands when the host channel fails, so the caller gets type 100
      // together with the error code.
      if (rc != 0) {
        *type = KepTypeOlderByPciIds;
        log.Error(String::FromFormat("DetectKEPUsingSMIF failed, error: %d", rc));
        return rc;
      }
      *securityState = Kep::GetSecurityState(nullptr);
    }
    log.Info("End");
    return QVSRV_RC_Success;
  } catch (...) {
    return TpmLogCaught(log);
  }
}

uint32_t ClassifyHardwareId(const String& hardwareId) {
  std::string text = hardwareId.c_str();
  // Cuts length characters, offset places after the key, and returns them as "0x" plus lower case,
  // or an empty string when the key is missing or the text too short. "SUBSYS_00E4103C" gives
  // 0x00e4 at offset 0 and 0x103c at offset 4.
  auto part = [&](const char* key, size_t offset, size_t length) {
    size_t at = text.find(key);
    if (at == std::string::npos || at + std::strlen(key) + offset + length > text.size()) return std::string();
    std::string id = "0x" + text.substr(at + std::strlen(key) + offset, length);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return id;
  };
  std::string ids[] = {part("VEN_", 0, 4), part("DEV_", 0, 4), part("SUBSYS_", 0, 4), part("SUBSYS_", 4, 4)};
  // The test runs the other way from the PCI listing: each of the four parts must be in the list,
  // but the list need not be used up. "VEN_103C&DEV_3306&SUBSYS_00E4103C" fails the newest list at
  // 0x00e4 and passes the older one, giving 100.
  auto all = [&](const std::vector<String>& list) {
    return std::all_of(std::begin(ids), std::end(ids), [&](const std::string& id) {
      return !id.empty() && std::any_of(list.begin(), list.end(), [&](const String& s) { return id == s.c_str(); });
    });
  };
  // The order matters: an id made only of the shared values fits both lists and counts as newest.
  if (all(NewestIds())) return KepTypeNewest;
  if (all(OlderIds())) return KepTypeOlderByPciIds;
  return KepTypeUnknown;
}

}  // namespace UTIL
