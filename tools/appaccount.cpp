/*
 * Runs the application-account commands as a chain of checks ahead of one library call. Creating,
 * reactivating and checking expiry first detect the controller type; creating, deleting and
 * reactivating ask the TPM whether the app id is there. The host's application secret is then read
 * for the library call or the login. Reactivation also needs a trial login that fails as inactive,
 * and ends by sending the credentials on. Apart from validateAppToken and isAppIdInTPM, the
 * operations return nothing, so their outcome shows only in the printed text.
 */
#include "appaccount.h"

#include <cstdio>

#include "token/appsecret.h"
#include "platform/clock.h"
#include "redfish/detect.h"
#include "pipemsg.h"
#include "base/qvsrvrc.h"
#include "base/qvstring.h"
#include "redfish/redfishclient.h"
#include "redfish/vnicaccounts.h"
#include "token/vnictoken.h"
#include "wqscli.h"


namespace wqscli {

namespace {

String Id() { return String::Borrow(kHostAppId); }
String Name() { return String::Borrow(kHostAppName); }

// The numeric order alone does not decide: KepTypeOlderByPciIds is ruled out by name, whatever its
// value.
bool NeedsAppAccount(uint32_t type) { return type >= UTIL::KepTypeNewest && type != UTIL::KepTypeOlderByPciIds; }

// An owned library copy of a credential text, cleared when it goes.
struct Secret {
  String text;
  explicit Secret(const std::string& s) : text(s) {}
  Secret() = default;
  ~Secret() {
    // The wipe runs before the String member releases its buffer. It covers this copy only; the
    // std::string it was made from is left as it was.
    if (text.Length()) proxy::WipeBytes(const_cast<char*>(text.Data()), text.Length());
  }
};

// The application secret of the host (a root-only setting file).
int ApplicationSecret(Secret& secret) {
  int rc = VNIC::GetApplicationSecret(secret.text);
  if (rc != 0) std::fprintf(stderr, "Application secret is not available. Error: %s\n", GetReturnCodeMessage(rc));
  return rc;
}

// Detection with one retry 10 s later; false after the second failure.
bool DetectWithRetry(uint32_t& type) {
  int32_t security = 0;
  int rc = UTIL::DetectKEP(Id(), &type, &security);
  if (rc == 0) return true;
  std::printf("DetectKEP failed %s\n", GetReturnCodeMessage(rc));
  std::printf("Waiting for 10 seconds to retry... \n");
  // Without the flush, buffered output could hold the message back until after the pause.
  std::fflush(stdout);
  qvsrv::clk::SleepMs(10000);
  return UTIL::DetectKEP(Id(), &type, &security) == 0;
}

}  // namespace

// A failed lookup also returns false, so callers treat it as "not there": creation goes on, while
// deletion and reactivation stop.
bool isAppIdInTPM() {
  bool found = false;
  int rc = VNIC::AppIdExistsInTPM(Id(), found);
  if (rc == 0) return found;
  std::fprintf(stderr, "App Id check in TPM Failed. Error: %s", GetReturnCodeMessage(rc));
  return false;
}

void generateAppToken(const std::string& user, const std::string& password) {
  uint32_t type = 0;
  int32_t security = 0;
  // Detection is tried once here, and both a failure and an unsuitable type return without a
  // message.
  if (UTIL::DetectKEP(Id(), &type, &security) != 0 || !NeedsAppAccount(type)) return;
  if (isAppIdInTPM()) {
    std::printf("App account token already exists on the TPM\n");
    return;
  }
  Secret salt;
  if (ApplicationSecret(salt) != 0) return;
  Secret u(user), p(password);
  int rc = VNIC::GenerateAndSaveAppToken(Id(), Name(), salt.text, u.text, p.text);
  if (rc == 0)
    std::printf("App account successfully created in Kep and stored in TPM.\n");
  else
    std::fprintf(stderr, "App account generation failed!\nError: %s\n", GetReturnCodeMessage(rc));
}

void deleteAppAccount() {
  if (!isAppIdInTPM()) {
    std::printf("No existing App account found!\n");
    return;
  }
  Secret salt;
  if (ApplicationSecret(salt) != 0) return;
  int rc = VNIC::RemoveAppToken(Id(), Name(), salt.text);
  if (rc == 0)
    std::printf("App account deleted successfully.\n");
  else
    std::fprintf(stderr, "App account Failed. Error: %s\n", GetReturnCodeMessage(rc));
}

// The code may come from reading the secret, setting the server name or the login itself, so
// callers must test for the exact code they mean, not just for nonzero.
int validateAppToken() {
  Secret salt;
  int rc = ApplicationSecret(salt);
  if (rc != 0) return rc;
  redfish::Client client(nullptr);
  rc = client.SetServerName("vnic:");
  if (rc != 0) {
    std::fprintf(stderr, "Failed to set VNIC server name for token validation.\n");
    return rc;
  }
  return client.Login(Id(), Name(), salt.text);  // the client logs its session out when it goes
}

void checkAppTokenExpiry() {
  uint32_t type = 0;
  if (!DetectWithRetry(type)) return;
  if (!NeedsAppAccount(type)) {
    std::printf("App token expiry check requires Kep 7 or higher.\n");
    return;
  }
  int rc = validateAppToken();
  if (rc == QVSRV_RC_Success)
    std::printf("App token is valid and active.\n");
  else if (rc == QVSRV_RC_InactiveAppAccount)
    std::printf("App token has expired.Please Restart WQS using /etc/init.d/wqsdv restart \n Reactivate appaccount "
                "using the command appaccount reactivate -u <kep_username> -p <kep_password>\n");
}

void reactivateAppAccount(const std::string& user, const std::string& password) {
  uint32_t type = 0;
  if (!DetectWithRetry(type) || !NeedsAppAccount(type)) return;
  if (!isAppIdInTPM()) {
    std::printf("No existing app token found. Use 'create' command instead.\n");
    return;
  }
  int rc = validateAppToken();
  if (rc == QVSRV_RC_Success) {
    std::printf("App token is still valid. No reactivation needed.\n");
    return;
  }
  // Only the inactive-account code leads on to reactivation; any other failure, such as an
  // unreadable secret, stops here with the token untouched.
  if (rc != QVSRV_RC_InactiveAppAccount) {
    std::fprintf(stderr, "App token login failed with error code %d. This is not a token expiry issue.\n", rc);
    return;
  }
  std::printf("App token is expired . Reactivating...\n");
  // The secret is read again because validateAppToken wiped its own copy on return.
  Secret salt;
  if (ApplicationSecret(salt) != 0) return;
  {
    // The inner block wipes the user and password copies as soon as the library call is done; the
    // secret's copy lasts until the function returns.
    Secret u(user), p(password);
    rc = VNIC::ReactivateAppToken(Id(), Name(), salt.text, u.text, p.text);
  }
  if (rc != 0) {
    std::fprintf(stderr, "App token reactivation failed! Error: %s\n", GetReturnCodeMessage(rc));
    return;
  }
  // Reached only after the library reported success, so credentials are not sent on after a failed
  // reactivation.
  sendLoginCreds(user, password, proxy::CLI_MSG_REACTIVATE);
}

}  // namespace wqscli
