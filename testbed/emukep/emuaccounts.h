// Test bed: the emulated controller's application accounts, added to its
// Redfish service (emuredfish.h) as routes, so both roads reach them.
// Not product code; it shares no protocol code with the server library.
//
// ---------------------------------------------------------------------------
// What a client can rely on
// ---------------------------------------------------------------------------
//   GET    /redfish/v1/AccountService/Oem/Zev/AppAccounts/   (session needed;
//            "?$expand=." or not) {"@odata.id":..,"Members":[{"@odata.id":..,
//            "Id":"<n>","HostAppId":..,"HostAppName":..,"Active":true},..]}
//   POST   the same path {"HostAppName":..,"HostAppId":..} (session needed):
//            201, header X-Auth-AppToken (32 lower-case hex characters, a new
//            random token), body the account; an id that has an account: 409;
//            a body without both strings: 400.
//   POST   .../AppAccounts/<Id>/Actions/ZevKepAppAccount.RecreateAccount/
//            (session needed): a new token, the account active again; 200
//            {"error":{"code":"Base.1.8.Success","message":..,
//             "@Message.ExtendedInfo":[{"MessageId":"Base.1.8.Success",
//             "MessageArgs":[]},{"MessageId":"ZevKep.AppTokenRecreated",
//             "MessageArgs":["<token>"]}]}}; unknown Id 404.
//   DELETE .../AppAccounts/<Id>/ (session needed): 204 without a body (200
//            with a JSON body when deleteAnswersJson); unknown Id 404.
//   POST   /redfish/v1/SessionService/Sessions/ with a body holding
//            "AppToken" (bodies without it go on to the user-name login):
//            the account is found by the whole "HostAppId"; none: 401; an
//            inactive account: 403. With "ComputedAT": true the token must
//            be the key derivation of the account's current token (SP 800-108
//            feedback mode, HMAC-SHA-384, key = the token's 16 bytes, IV =
//            SHA-384 of the key, label = "HostAppName", context = "HostAppId",
//            128 bits, lower-case hex), and the current token becomes it;
//            without it the token must equal the current token. A match opens
//            a session: 201, X-Auth-Token and Location. Otherwise 401. With
//            refuseComputed set a body with "ComputedAT" gets 400 whose error
//            message names "ComputedAT".
// ---------------------------------------------------------------------------
#pragma once
#include <string>
#include <vector>

#include "emuredfish.h"

namespace testbed {

struct EmuAppAccount {
  std::string id;
  std::string hostAppId;
  std::string hostAppName;
  std::string token;  // current application token
  bool active = true;
};

struct EmuAppAccountsConfig {
  bool refuseComputed = false;     // a controller that does not know "ComputedAT"
  bool deleteAnswersJson = false;  // DELETE answers 200 with a JSON body
  bool tokenHeader = true;         // account creation answers with X-Auth-AppToken
  int sessionStatus = 201;         // status of a successful app-token session answer
  bool sessionToken = true;        // the session answer carries X-Auth-Token
};

class EmuAppAccounts {
 public:
  // Adds the routes to the service, which must outlive this object's use.
  explicit EmuAppAccounts(EmuRedfish& service, EmuAppAccountsConfig config = {});

  // Under the service lock.
  std::vector<EmuAppAccount> Accounts();
  // Adds an account with a given token (tests); returns its Id.
  std::string Add(const std::string& hostAppId, const std::string& hostAppName, const std::string& token,
                  bool active = true);
  void SetActive(const std::string& id, bool active);
  void SetConfig(const EmuAppAccountsConfig& config);

  // The derived token of a current token for an application (lower-case hex);
  // "" for a token that is not 32 hex characters.
  static std::string DerivedToken(const std::string& token, const std::string& hostAppName,
                                  const std::string& hostAppId);

 private:
  bool Collection(EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs);
  bool Member(EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs);
  bool Session(EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs);
  EmuAppAccount* Find(const std::string& id);

  EmuRedfish& service_;
  EmuAppAccountsConfig config_;
  std::vector<EmuAppAccount> accounts_;
  int nextId_ = 1;
};

}  // namespace testbed
