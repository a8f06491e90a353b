/*
 * Wraps each token-store request in log lines and gives it a newly created store utility, so no
 * connection carries over from one call to the next. The calls pass StoreCall a lambda that
 * forwards to the matching TPMRequestHandler function, and AppIdExistsInTPM searches the list that
 * GetAppIdsInTPM returns.
 */
#include "token/vnictoken.h"

#include <memory>

#include "base/qvsrvrc.h"
#include "token/tpmlog.h"
#include "token/tpmutility.h"

namespace VNIC {

namespace {

// A UUID in text form: 32 hex digits and 4 hyphens.
constexpr size_t kHostAppIdLength = 36;

TpmLog Log(const String& hostAppId, const char* function) {
  return TpmLog(hostAppId, String::Borrow("VNIC"), String::Borrow(function));
}

// One token-store request with a utility of its own.
template <typename F>
int StoreCall(const String& hostAppId, const char* function, F call) {
  TpmLog log = Log(hostAppId, function);
  log.Info("Start");
  std::unique_ptr<Kep::VNIC::TPMUtility> utility;
  Kep::VNIC::TPMUtility::Create(utility);
  // The handler borrows the pointer; the unique_ptr destroys the utility on return or exception.
  int rc = call(utility.get());
  log.Info("End");
  return rc;
}

}  // namespace

int SaveAppToken(const String& hostAppId, const String& token, const String& salt) {
  return StoreCall(hostAppId, "SaveAppToken", [&](Kep::VNIC::TPMUtility* u) {
    return TPMRequestHandler::SaveAppToken(u, hostAppId, token, salt);
  });
}

int RetrieveAppToken(const String& hostAppId, const String& salt, String& token) {
  return StoreCall(hostAppId, "RetrieveAppToken", [&](Kep::VNIC::TPMUtility* u) {
    return TPMRequestHandler::RetrieveAppToken(u, hostAppId, salt, token);
  });
}

int RemoveAppTokenTPM(const String& hostAppId) {
  return StoreCall(hostAppId, "RemoveAppTokenTPM",
                   [&](Kep::VNIC::TPMUtility* u) { return TPMRequestHandler::RemoveAppToken(u, hostAppId); });
}

int Sign(const String& hostAppId, const String& data, String& signature, uint8_t& flag) {
  return StoreCall(hostAppId, "Sign", [&](Kep::VNIC::TPMUtility* u) {
    return TPMRequestHandler::Sign(u, hostAppId, data, signature, flag);
  });
}

int GetAppIdsInTPM(const String& hostAppId, std::vector<String>& ids) {
  return StoreCall(hostAppId, "GetAppIdsInTPM", [&](Kep::VNIC::TPMUtility* u) {
    return TPMRequestHandler::GetAppIdsInBlob(u, hostAppId, ids);
  });
}

int AppIdExistsInTPM(const String& hostAppId, bool& found) {
  TpmLog log = Log(hostAppId, "AppIdExistsInTPM");
  try {
    log.Info("Start");
    // This check precedes the write to found, so a wrong length leaves the caller's value
    // unchanged.
    if (hostAppId.Length() != kHostAppIdLength) {
      log.Error("InvalidParameter");
      return QVSRV_RC_InvalidParameter;
    }
    // From here on, a failed read leaves found false.
    found = false;
    std::vector<String> ids;
    int rc = GetAppIdsInTPM(hostAppId, ids);
    if (rc != 0) {
      log.Error("GetAppIdsInTPM failed");
      return rc;
    }
    for (const String& id : ids) found = found || id == hostAppId;
    if (found) log.Info("AppId Present");
    log.Info("End");
    return 0;
  } catch (...) {
    // StoreCall catches nothing itself, so an exception from creating the utility ends here as a
    // return code.
    return TpmLogCaught(log);
  }
}

}  // namespace VNIC
