#include "fwdlibrary.h"

#include <memory>
#include <string>

#include "token/appsecret.h"
#include "base/qvsrvrc.h"
#include "redfish/redfishclient.h"
#include "redfish/vnic.h"
#include "redfish/vnicaccounts.h"
#include "token/vnictoken.h"
#include "wqsglue.h"

namespace proxy {

namespace {

// The daemon's Redfish session: kept for its life; it never logs out, so
// the session token stays valid for the channel and the health-log daemon.
std::unique_ptr<redfish::Client>& Session() {
  static std::unique_ptr<redfish::Client> client;
  return client;
}

redfish::Client& Fresh() {
  Session() = std::make_unique<redfish::Client>();
  Session()->m_LogoutOnDestroy = 0;
  return *Session();
}

redfish::Client& Current() { return Session() ? *Session() : Fresh(); }

String Secret(int* rc) {
  String s;
  *rc = VNIC::GetApplicationSecret(s);
  return s;
}

// c on the vNIC's service with the session of token and location.
bool OnSession(redfish::Client& c, const std::string& token, const std::string& location) {
  return c.SetServerName("vnic:") == 0 && c.UseAuthToken(token.c_str(), location.c_str()) == 0;
}

}  // namespace

LoginServices LibraryLoginServices() {
  LoginServices s;
  s.readyToUse = [] { return VNIC::ReadyToUse(); };
  s.message = [](int rc) { return std::string(GetReturnCodeMessage(rc)); };
  s.appIdExists = [](bool* present) { return VNIC::AppIdExistsInTPM(String(kWqsHostAppId), *present); };
  s.tokenLogin = [] {
    int rc = 0;
    String secret = Secret(&rc);
    if (rc != 0) return rc;
    redfish::Client& c = Current();
    if ((rc = c.SetServerName("vnic:")) != 0) return rc;
    return c.Login(String(kWqsHostAppId), String(kAppName), secret);
  };
  s.passwordLogin = [](const std::string& user, const std::string& password) {
    String address;
    uint32_t port = 0;
    int rc = VNIC::GetServiceAddress(address, port);
    if (rc != 0) return rc;
    // A new client: the one a refused token login leaves behind cannot log in again.
    redfish::Client& c = Fresh();
    std::string url = "https://" + std::string(address.c_str()) + ":" + std::to_string(port);
    if ((rc = c.SetServerName(url.c_str())) != 0) return rc;
    return c.Login(user.c_str(), password.c_str());
  };
  s.createAccount = [](const std::string& user, const std::string& password) {
    int rc = 0;
    String secret = Secret(&rc);
    if (rc != 0) return rc;
    return VNIC::GenerateAndSaveAppToken(String(kWqsHostAppId), String(kAppName), secret, String(user.c_str()),
                                         String(password.c_str()));
  };
  s.reset = [] { Fresh(); };
  s.sessionToken = [] { return std::string(Current().sessionAuthToken.c_str()); };
  s.sessionLocation = [] { return std::string(Current().sessionLocation.c_str()); };
  // Both on a client of their own, which never ends the session by itself.
  s.logout = [](const std::string& token, const std::string& location) {
    redfish::Client c;
    if (OnSession(c, token, location)) c.Logout();
  };
  s.sessionOpen = [](const std::string& token, const std::string& location) {
    redfish::Client c;
    if (location.empty() || !OnSession(c, token, location)) return false;
    HttpResponse r;
    return c.Transaction("GET", location.c_str(), nullptr, nullptr, 0, r) == 0 && r.status == 200;
  };
  return s;
}

}  // namespace proxy
