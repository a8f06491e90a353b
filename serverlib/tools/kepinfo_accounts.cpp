// kepinfo's application-account walk: detection, a Redfish login with the
// user name and password of a credential file, then the suite's application
// account created, checked, used, reactivated and removed, with the token
// file's state after each step.
#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "token/appsecret.h"
#include "security/credentials.h"
#include "redfish/detect.h"
#include "platform/hostroot.h"
#include "base/qvbuffer.h"
#include "kepinfo.h"
#include "base/qvsrvrc.h"
#include "redfish/redfishclient.h"
#include "redfish/vnicaccounts.h"

namespace {

const String kHostAppId = String::Borrow("56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9");
const String kHostAppName = String::Borrow("WQS");

bool Step(const char* what, int rc) {
  std::printf("%s: %s (%d)\n", what, rc == 0 ? "ok" : GetReturnCodeMessage(rc), rc);
  return rc == 0;
}

// Prints the size from the file system beside the number of ids the store reports, so the two can
// be compared. If the file is missing, the count and rc are not printed.
void TokenFile() {
  struct stat st {};
  std::vector<String> ids;
  int rc = VNIC::GetAppIdsInTPM(kHostAppId, ids);
  if (::stat(qvsrv::host::HostPath("/opt/wqsdv/vital/AppToken.dat").c_str(), &st) != 0)
    std::printf("token file: missing\n");
  else
    std::printf("token file: %lld bytes, %zu application ids (%d)\n", static_cast<long long>(st.st_size), ids.size(),
                rc);
}

// A client of its own keeps this login apart from the session of an earlier step.
int TokenLogin(const String& secret) {
  redfish::Client client;
  int rc = client.SetServerName("vnic:");
  if (rc == 0) rc = client.Login(kHostAppId, kHostAppName, secret);
  return rc;
}

}  // namespace

// Missing credentials or a missing secret end the walk at once. After that, each step runs even if
// an earlier one failed, so the account removal is still tried, and one failure makes the result
// 1.
int RunAccountWalk(const char* credentialFile) {
  Credentials creds{};
  String userName, pass;
  // Wipes the password on every return path. It is declared after pass, so it is destroyed first,
  // while the text still exists.
  struct Wiper {
    String& text;
    ~Wiper() {
      if (text.Length() > 0) SecureZeroMemory(const_cast<char*>(text.Data()), text.Length());
    }
  } wipePassword{pass};
  if (LoadCredentialsFromFile(&creds, credentialFile) == 0) {
    if (creds.CredentialType == CHIF_CredentialType_ObscuredUserAndPassword) {
      char* user = DecodeObscuredText(creds.UserAndPassword.pszUserName);
      char* password = DecodeObscuredText(creds.UserAndPassword.pszPassword);
      userName = user;
      pass = password;
      // userName and pass hold their own copies by now, so the decoded buffers can go.
      WipeAndFree(user);
      WipeAndFree(password);
    } else if (creds.CredentialType == CHIF_CredentialType_UserAndPassword) {
      userName = creds.UserAndPassword.pszUserName;
      pass = creds.UserAndPassword.pszPassword;
    }
  }
  Credentials::Free(&creds);
  // A file that did not load and a credential of another type also end here, since both leave the
  // names empty.
  if (userName.IsEmpty() || pass.IsEmpty()) {
    std::fprintf(stderr, "kepinfo: %s holds no user name and password\n", credentialFile);
    return 1;
  }

  String secret;
  if (!Step("application secret", VNIC::GetApplicationSecret(secret))) return 1;

  uint32_t type = 0;
  int32_t security = 0;
  // The step stands to the left of && so that it runs even when ok is already false. The later
  // steps keep this order.
  bool ok = Step("controller detection", UTIL::DetectKEP(kHostAppId, &type, &security));
  std::printf("controller type %u, security state %d\n", type, security);
  {
    redfish::Client client;
    int rc = client.SetServerName("vnic:");
    if (rc == 0) rc = client.Login(userName.c_str(), pass.c_str());
    ok = Step("redfish login with credentials", rc) && ok;
  }
  TokenFile();
  ok = Step("create application account",
            VNIC::GenerateAndSaveAppToken(kHostAppId, kHostAppName, secret, userName, pass)) && ok;
  TokenFile();
  bool found = false;
  // Code 0 says only that the store was read; found says whether the id is there.
  ok = Step("application id in the token store", VNIC::AppIdExistsInTPM(kHostAppId, found)) && found && ok;
  VNICLoginCredentials account;
  account.userName = userName;
  account.password = pass;
  bool registered = false;
  ok = Step("registered on both sides",
            VNIC::IsHostAppRegisteredWithTPMAndKep(kHostAppId, kHostAppName, account, registered)) && registered && ok;
  ok = Step("redfish login with the application token", TokenLogin(secret)) && ok;
  ok = Step("reactivate application account",
            VNIC::ReactivateAppToken(kHostAppId, kHostAppName, secret, userName, pass)) && ok;
  ok = Step("redfish login with the new application token", TokenLogin(secret)) && ok;
  ok = Step("remove application account", VNIC::RemoveAppToken(kHostAppId, kHostAppName, secret)) && ok;
  // found is still true from the earlier check if that one succeeded; the call resets it before
  // reading the store.
  ok = Step("application id gone from the token store", VNIC::AppIdExistsInTPM(kHostAppId, found)) && !found && ok;
  TokenFile();
  return ok ? 0 : 1;
}
