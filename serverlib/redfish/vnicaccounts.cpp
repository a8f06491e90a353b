/*
 * Lists, compares, creates, reactivates and removes application accounts on a controller over the
 * virtual NIC, together with the matching tokens in the local store. A listing logs a
 * redfish::Client in, GETs the account collection and fills a map from account Id to application
 * id and name. Membership tests and comparisons work on that map, and account changes are sent on
 * a client that is already logged in. The credentials choose the login: useSalt 1 takes the salt,
 * otherwise the user name and password are used. Results are 0 or an error code, and out
 * parameters count only on 0.
 */
#include "redfish/vnicaccounts.h"

#include <openssl/crypto.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <strings.h>

#include <cstring>
#include <exception>
#include <memory>

#include "base/debuglog.h"
#include "base/qvsrvrc.h"
#include "token/tpmlog.h"
#include "token/vnictoken.h"
#include "redfish/url.h"
#include "redfish/vnic.h"

namespace {

// BadArguments demands exactly this length, so an id of 35 or 37 characters is refused just like
// an empty one.
constexpr size_t kHostAppIdLength = 36;

TpmLog Log(const String& hostAppId, const char* function) {
  return TpmLog(hostAppId, VnicModuleName, String::Borrow(function));
}

// The bytes are overwritten before Clear, because clearing a string need not erase what it held.
// OPENSSL_cleanse is used since a plain memset of a buffer that is about to go may be optimised
// away. An empty string skips the overwrite, so wiping twice does no harm.
void Wipe(String& s) {
  if (s.Length() > 0) OPENSSL_cleanse(const_cast<char*>(s.Data()), s.Length());
  s.Clear();
}

// Both ends are included: 204 counts as success, while 207 or a redirect such as 302 does not.
bool IsStatusOk(int status) { return status >= 200 && status <= 206; }

// A call's arguments: the id with its 36 characters, and the call's other
// arguments (given). Logs "InvalidParameter" and returns true when they fail.
bool BadArguments(const TpmLog& log, const String& hostAppId, bool given) {
  // The caller folds the checks of its other arguments into given, so one log line and one result
  // cover them all. Note the sense: true means the call must stop.
  if (given && !hostAppId.IsEmpty() && hostAppId.Length() == kHostAppIdLength) return false;
  log.Error("InvalidParameter");
  return true;
}

// A controller account of the application: the whole id, and the name when
// one is given.
bool Matches(const StringPair& account, const String& hostAppId, const String* hostAppName) {
  // A null name matches on the id alone. An empty name is not null and matches only an account
  // whose name is empty as well.
  return account.first == hostAppId && (hostAppName == nullptr || account.second == *hostAppName);
}

// The first account (in Id order) of the application, or null.
const AppAccountMap::value_type* FindAccount(const AppAccountMap& accounts, const String& hostAppId,
                                             const String* hostAppName) {
  // The map is sorted by StringLess, so when an application has two accounts the same one is
  // picked on each call. The pointer refers into the map: the caller must keep the map alive and
  // unchanged while using it.
  for (const auto& entry : accounts)
    if (Matches(entry.second, hostAppId, hostAppName)) return &entry;
  return nullptr;
}

// Path of an account (plus a suffix); the controller's Id is encoded so that
// it cannot change what the request does.
String AccountPath(const String& id, const String& suffix) {
  // No separator is added here. A slash between the collection and the Id has to come with
  // AppAccountsPath, and DeleteAccount passes the trailing one as the suffix.
  return String::FromFormat("%s%s%s", AppAccountsPath.c_str(), URL::Encode(id.c_str()).c_str(), suffix.c_str());
}

// Steps after the login of an account listing: the GET and its checks.
int ReadAccounts(redfish::Client& client, const TpmLog& log, const String& hostAppId, AppAccountMap& accounts) {
  // The query asks the service to put the members' contents into the collection answer. The loop
  // below reads the application id and name straight from each member and follows no links.
  String path = AppAccountsPath + "?$expand=.";
  HttpResponse response;
  int rc = client.Transaction("GET", path.c_str(), nullptr, nullptr, 0, response);
  if (rc != 0) {
    QV_DBG_ERROR("VNIC::GetAppAccountIdsFromKEP : ERROR: Get %s failed: %s (%d)\n", path.c_str(),
                 GetReturnCodeMessage(rc), rc);
    return rc;
  }
  // Transaction returning 0 means only that an answer arrived; the HTTP status and content type
  // are judged here, before the body is parsed.
  rc = VNIC::IsValidRedfishResponse(hostAppId, response);
  if (rc != 0) {
    log.Error("IsValidRedfishResponse failed");
    return rc;
  }
  rapidjson::Document doc;
  if (!GetJSON(response, doc)) {
    log.Error("GetJSON failed, Invalid JSON");
    return QVSRV_RC_InvalidDataFormat;
  }
  // The order of the tests matters: rapidjson's HasMember and operator[] need an object, and
  // GetArray needs an array, so each test guards the next.
  if (!doc.IsObject() || !doc.HasMember("Members") || !doc["Members"].IsArray()) {
    log.Error("\"Members\" not found or is not an array in the response.");
    return QVSRV_RC_InvalidData;
  }
  for (const auto& member : doc["Members"].GetArray()) {
    // A member that is no object, or lacks one of the three texts, is skipped and the listing goes
    // on. One odd entry thus does not hide the other accounts.
    if (!member.IsObject()) continue;
    auto id = member.FindMember("Id");
    auto appId = member.FindMember("HostAppId");
    auto name = member.FindMember("HostAppName");
    if (id == member.MemberEnd() || appId == member.MemberEnd() || name == member.MemberEnd() ||
        !id->value.IsString() || !appId->value.IsString() || !name->value.IsString())
      continue;
    // Should two members carry the same Id, the later one replaces the earlier. The map is not
    // cleared first, so entries the caller left in it stay.
    accounts[String(id->value.GetString())] = StringPair(String(appId->value.GetString()),
                                                          String(name->value.GetString()));
  }
  log.Info("End");
  return QVSRV_RC_Success;
}

// DELETE of an account on a logged-in client; a 2xx answer without a body
// (204) succeeds as well as a JSON one.
int DeleteAccount(redfish::Client& client, const TpmLog& log, const String& hostAppId, const String& accountId) {
  String path = AccountPath(accountId, String::Borrow("/"));
  HttpResponse response;
  int rc = client.Transaction("DELETE", path.c_str(), nullptr, nullptr, 0, response);
  if (rc != 0) {
    QV_DBG_ERROR("VNIC::RemoveAppTokenKEP : hostAppId:%s, ERROR: Post %s failed: %s (%d)\n",
                 AppIdTail(hostAppId).c_str(), path.c_str(), GetReturnCodeMessage(rc), rc);
    return rc;
  }
  // An empty 2xx answer must be accepted before IsValidRedfishResponse is asked, since that
  // function refuses an answer without a JSON content type. A 204 without a body gives 0 here; a
  // 404 without a body still goes on to the full check and fails.
  if (IsStatusOk(response.status) && response.body.IsEmpty()) rc = 0;
  else rc = VNIC::IsValidRedfishResponse(hostAppId, response);
  if (rc != 0) {
    log.Error("IsValidRedfishResponse failed");
    return rc;
  }
  log.Info("End");
  return 0;
}

}  // namespace

// Runs for every copy of the record and on early returns and exceptions too, so the functions
// below that build credentials on the stack need no wiping code of their own.
VNICLoginCredentials::~VNICLoginCredentials() {
  Wipe(salt);
  Wipe(userName);
  Wipe(password);
}

// Only the fields of the chosen login count: with useSalt 1 the salt must be filled, with 0 both
// user name and password. Another value of useSalt is invalid.
bool VNICLoginCredentials::IsValid() const {
  return useSalt == 1 ? !salt.IsEmpty() : useSalt == 0 && !userName.IsEmpty() && !password.IsEmpty();
}

String GetContentMediaType(const HttpResponse& response) {
  // For "application/json; charset=utf-8" the semicolon stands at offset 16, so the first 16
  // characters, "application/json", are kept. Without a semicolon the header value is returned as
  // it is.
  String type = response.headers.Get("Content-Type");
  const char* semicolon = std::strchr(type.c_str(), ';');
  if (semicolon) type = String(type, 0, size_t(semicolon - type.c_str()));
  return type;
}

bool IsJsonResponse(const HttpResponse& response) {
  return GetContentMediaType(response).CompareNoCase("application/json") == 0;
}

bool GetJSON(const HttpResponse& response, rapidjson::Document& doc) {
  // The content type is tested first, so an HTML error page is not handed to the parser. An empty
  // body is a parse error in rapidjson and gives false as well.
  if (!IsJsonResponse(response)) return false;
  doc.Parse(response.body.c_str(), response.body.Length());
  return !doc.HasParseError() && !doc.IsNull();
}

namespace VNIC {

namespace {

// Shared by both public RedfishLogin forms; a null hostAppName means a login without the
// application's name. ReadyToUse comes first, because without a reachable service there is nothing
// to log in to, and its code goes back unchanged. Exceptions are left to the callers, which hold
// the try blocks.
int Login(const String& hostAppId, const String* hostAppName, const VNICLoginCredentials& creds,
          redfish::Client& client, const TpmLog& log) {
  log.Info("Start");
  int rc = ReadyToUse();
  if (rc != 0) {
    log.Error("ReadyToUse failed");
    return rc;
  }
  rc = client.SetServerName(VnicServerName.c_str());
  if (rc != 0) {
    QV_DBG_ERROR("VNIC::RedfishLogin: SetServerName failed, %s (%d)\n", GetReturnCodeMessage(rc), rc);
    return rc;
  }
  // The salt forms pass only the salt, no password. Anything but 1 in useSalt takes the user name
  // and password branch, where hostAppName plays no part.
  if (creds.useSalt == 1) {
    rc = hostAppName ? client.Login(hostAppId, *hostAppName, creds.salt) : client.Login(hostAppId, creds.salt);
    if (rc != 0) QV_DBG_ERROR("VNIC::RedfishLogin with salt: Redfish login failed: %s (%d)\n", GetReturnCodeMessage(rc), rc);
  } else {
    rc = client.Login(creds.userName.c_str(), creds.password.c_str());
    if (rc != 0)
      QV_DBG_ERROR("VNIC::RedfishLogin with UID and PWD: Redfish login failed: %s (%d)\n", GetReturnCodeMessage(rc), rc);
  }
  if (rc == 0) log.Info("End");
  return rc;
}

}  // namespace

int RedfishLogin(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds,
                 redfish::Client& client) {
  TpmLog log = Log(hostAppId, "RedfishLogin");
  try {
    return Login(hostAppId, &hostAppName, creds, client, log);
  } catch (...) {
    // Must be called inside the handler: it turns the exception being handled into the code that
    // the caller receives. The other functions here end the same way.
    return TpmLogCaught(log);
  }
}

int RedfishLogin(const String& hostAppId, const VNICLoginCredentials& creds, redfish::Client& client) {
  TpmLog log = Log(hostAppId, "RedfishLogin with creds");
  try {
    return Login(hostAppId, nullptr, creds, client, log);
  } catch (...) {
    return TpmLogCaught(log);
  }
}

int IsValidRedfishResponse(const String& hostAppId, const HttpResponse& response) {
  TpmLog log = Log(hostAppId, "IsValidRedfishResponse");
  // The content type is judged before the status. A 404 with an HTML page therefore gives
  // QVSRV_RC_InvalidDataFormat, and only a JSON answer with a bad status gives
  // QVSRV_RC_HttpErrorStatus.
  if (!IsJsonResponse(response)) {
    log.Error("Response is not JSON Format");
    return QVSRV_RC_InvalidDataFormat;
  }
  if (IsStatusOk(response.status)) {
    log.Info("End");
    return QVSRV_RC_Success;
  }
  QV_DBG_ERROR("VNIC::IsValidRedfishResponse: hostAppId:%s ERROR: Response not OK, %d\n", AppIdTail(hostAppId).c_str(),
               response.status);
  return QVSRV_RC_HttpErrorStatus;
}

namespace {

// The login (with the application's name when one is given) and the account
// listing; the client stays logged in.
int LoginAndReadAccounts(const TpmLog& log, const String& hostAppId, const String* hostAppName,
                         const VNICLoginCredentials& creds, redfish::Client& client, AppAccountMap& accounts) {
  log.Info("Start");
  // The pointer picks the overload: the name goes into the login only when the caller has one. The
  // listing itself is not filtered by id or name, so callers search the map themselves.
  int rc = hostAppName ? RedfishLogin(hostAppId, *hostAppName, creds, client) : RedfishLogin(hostAppId, creds, client);
  if (rc != 0) {
    log.Error("RedfishLogin failed");
    return rc;
  }
  return ReadAccounts(client, log, hostAppId, accounts);
}

}  // namespace

// The client belongs to the caller and is still logged in on success, which lets
// ReactivateAppToken and RemoveAccount change an account without a second login.
int GetAppAccountIdsFromKEP(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds,
                            redfish::Client& client, AppAccountMap& accounts) {
  TpmLog log = Log(hostAppId, "GetAppAccountIdsFromKEP");
  try {
    return LoginAndReadAccounts(log, hostAppId, &hostAppName, creds, client, accounts);
  } catch (...) {
    return TpmLogCaught(log);
  }
}

namespace {

// Leaves the client logged in, for a caller that goes on to change an account.
int GetAppAccountIdsFromKEP(const String& hostAppId, const VNICLoginCredentials& creds, redfish::Client& client,
                            AppAccountMap& accounts) {
  TpmLog log = Log(hostAppId, "GetAppAccountIdsFromKEP with creds");
  try {
    return LoginAndReadAccounts(log, hostAppId, nullptr, creds, client, accounts);
  } catch (...) {
    return TpmLogCaught(log);
  }
}

}  // namespace

// For callers that want the listing only: the client lives just for this call. The four-argument
// call below reaches the overload in the unnamed namespace above.
int GetAppAccountIdsFromKEP(const String& hostAppId, const VNICLoginCredentials& creds, AppAccountMap& accounts) {
  redfish::Client client;
  return GetAppAccountIdsFromKEP(hostAppId, creds, client, accounts);
}

int GetAppIdsFromKEP(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds,
                     std::vector<StringPair>& ids) {
  TpmLog log = Log(hostAppId, "GetAppIdsFromKEP");
  try {
    log.Info("Start");
    redfish::Client client;
    AppAccountMap accounts;
    int rc = GetAppAccountIdsFromKEP(hostAppId, hostAppName, creds, client, accounts);
    if (rc != 0) {
      log.Error("GetAppAccountsFromKEP failed");
      return rc;
    }
    // The account Ids are dropped here and the pairs are appended in Id order. The vector is not
    // emptied first, so callers should pass an empty one.
    for (const auto& entry : accounts) ids.push_back(entry.second);
    log.Info("End");
    return 0;
  } catch (...) {
    return TpmLogCaught(log);
  }
}

int AppIdExistsInKEP(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds,
                     bool& found) {
  TpmLog log = Log(hostAppId, "AppIdExistsInKEP");
  try {
    log.Info("Start");
    std::vector<StringPair> ids;
    int rc = GetAppIdsFromKEP(hostAppId, hostAppName, creds, ids);
    if (rc != 0) {
      log.Error("GetAppIdsFromKEP failed");
      return rc;
    }
    // Written only after the listing succeeded; on a failure the caller's value stays as it was
    // and must not be read as an answer.
    found = false;
    // The name is left out of the comparison on purpose of the call: an account with this
    // application id counts as present even when it is registered under another name.
    for (const StringPair& p : ids) found = found || Matches(p, hostAppId, nullptr);
    log.Info(found ? "Success : AppId Present in KEP" : "Success : AppId not Present in KEP");
    return 0;
  } catch (...) {
    return TpmLogCaught(log);
  }
}

// Asks the token store and the controller and succeeds only when they agree: registered is true
// with both and false with neither. When just one side knows the application, the code names that
// side and registered is left untouched. GenerateAndSaveAppToken relies on this to stop before it
// creates an account.
int IsHostAppRegisteredWithTPMAndKep(const String& hostAppId, const String& hostAppName,
                                     const VNICLoginCredentials& creds, bool& registered) {
  TpmLog log = Log(hostAppId, "IsHostAppRegisteredWithTPMAndKep");
  try {
    log.Info("Start");
    if (BadArguments(log, hostAppId, !hostAppName.IsEmpty() && creds.IsValid())) return QVSRV_RC_InvalidParameter;
    bool inTpm = false, inKep = false;
    // The store is asked first; if that fails, no login to the controller is attempted.
    int rc = AppIdExistsInTPM(hostAppId, inTpm);
    if (rc != 0) {
      log.Error("AppIdExistsInTPM failed");
      return rc;
    }
    rc = AppIdExistsInKEP(hostAppId, hostAppName, creds, inKep);
    if (rc != 0) {
      log.Error("appIdExistsInKEP failed");
      return rc;
    }
    if (inTpm && inKep) {
      log.Info("Success : AppId Present in both KEP and TPM");
      registered = true;
      return 0;
    }
    if (!inTpm && !inKep) {
      log.Info("Success : AppId not Present in both KEP and TPM");
      registered = false;
      return 0;
    }
    if (inTpm) {
      log.Error("AppId Present in TPM but not in KEP");
      return QVSRV_RC_AppIdPresentInTpm;
    }
    log.Error("AppId Present in Kep but not in TPM");
    return QVSRV_RC_AppIdPresentInKep;
  } catch (...) {
    return TpmLogCaught(log);
  }
}

// Builds one row per application id in the store, then one per account that no stored id matched.
// With ids A and B in the store and accounts for B and C, the rows are A (store only, name "NA"),
// B (both, with the account's name) and C (controller only).
int CompareAppIds(const String& hostAppId, const String& hostAppName, const String& salt,
                  std::vector<AppIdStatus>& list) {
  TpmLog log = Log(hostAppId, "CompareAppIds");
  try {
    log.Info("Start");
    if (BadArguments(log, hostAppId, !hostAppName.IsEmpty() && !salt.IsEmpty())) return QVSRV_RC_InvalidParameter;
    // Emptied before the first step that can fail, so a failed store or controller query leaves an
    // empty list and not the rows of an earlier call.
    list.clear();
    std::vector<String> tpmIds;
    int rc = GetAppIdsInTPM(hostAppId, tpmIds);
    if (rc != 0) {
      log.Error("GetAppIdsInTPM failed");
      return rc;
    }
    // The login uses the caller's own name and salt, but the listing covers the accounts of other
    // applications too, which the comparison needs.
    VNICLoginCredentials creds;
    creds.salt = salt;
    creds.useSalt = 1;
    std::vector<StringPair> kepIds;
    rc = GetAppIdsFromKEP(hostAppId, hostAppName, creds, kepIds);
    if (rc != 0) {
      log.Error("GetAppIdsInKEP failed");
      return rc;
    }
    // One flag per account, set when a stored id claims it; the second loop uses the flags to
    // avoid listing that account again.
    std::vector<bool> matched(kepIds.size(), false);
    for (const String& id : tpmIds) {
      AppIdStatus s;
      s.hostAppId = id;
      // Stays in the row when no account is found, since the ids read from the store come without
      // names.
      s.hostAppName = "NA";
      s.foundInTPM = 1;
      for (size_t i = 0; i < kepIds.size(); ++i) {
        if (!Matches(kepIds[i], id, nullptr)) continue;
        s.hostAppName = kepIds[i].second;
        s.foundInKEP = 1;
        matched[i] = true;
        // A stored id claims at most one account, the first in Id order. A further account with
        // the same id keeps its flag clear and gets a row of its own below.
        break;
      }
      list.push_back(s);
    }
    for (size_t i = 0; i < kepIds.size(); ++i) {
      if (matched[i]) continue;
      AppIdStatus s;
      s.hostAppId = kepIds[i].first;
      s.hostAppName = kepIds[i].second;
      s.foundInKEP = 1;
      list.push_back(s);
    }
    log.Info("End");
    return 0;
  } catch (...) {
    // An exception may strike between two push_back calls; clearing keeps a half-built list from
    // being taken for a full one.
    list.clear();
    return TpmLogCaught(log);
  }
}

namespace {

// The five texts of an account change are all needed.
bool BadAccountArguments(const TpmLog& log, const String& hostAppId, const String& hostAppName, const String& salt,
                         const String& userName, const String& password) {
  return BadArguments(log, hostAppId,
                      !hostAppName.IsEmpty() && !salt.IsEmpty() && !userName.IsEmpty() && !password.IsEmpty());
}

// The account body: {"HostAppName":...,"HostAppId":...} with JSON escaping.
std::string AccountBody(const String& hostAppName, const String& hostAppId) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  w.StartObject();
  w.Key("HostAppName");
  // The explicit length spares the writer a search for the end, and the writer escapes quotes,
  // backslashes and control characters, so a name cannot break out of its JSON string.
  w.String(hostAppName.c_str(), rapidjson::SizeType(hostAppName.Length()));
  w.Key("HostAppId");
  w.String(hostAppId.c_str(), rapidjson::SizeType(hostAppId.Length()));
  w.EndObject();
  return std::string(out.GetString(), out.GetSize());
}

// POST of the account body on a logged-in client, and the answer's checks.
int PostAccount(redfish::Client& client, const TpmLog& log, const char* function, const String& path,
                const String& hostAppId, const String& hostAppName, HttpResponse& response, const char* invalid) {
  // The body has to stay in a named variable: Transaction gets a bare pointer and size into it.
  // The response is handed back to the caller, because the new token is read from its header or
  // body.
  std::string body = AccountBody(hostAppName, hostAppId);
  int rc = client.Transaction("POST", path.c_str(), nullptr, body.data(), body.size(), response);
  if (rc != 0) {
    QV_DBG_ERROR("%s :hostAppId:%s Redfish Post failed: %s (%d)\n", function, AppIdTail(hostAppId).c_str(),
                 GetReturnCodeMessage(rc), rc);
    return rc;
  }
  rc = IsValidRedfishResponse(hostAppId, response);
  if (rc != 0) log.Error(invalid);
  return rc;
}

}  // namespace

// Registers an application that neither side knows yet: agreement check, login, POST of the
// account, token from the answer's header, token into the store. The user name and password are
// for the controller, the salt only goes to SaveAppToken.
int GenerateAndSaveAppToken(const String& hostAppId, const String& hostAppName, const String& salt,
                            const String& userName, const String& password) {
  TpmLog log = Log(hostAppId, "GenerateAndSaveAppToken");
  // Declared outside the try block so that the handler can wipe it when a later step throws.
  String token;
  try {
    log.Info("Start");
    if (BadAccountArguments(log, hostAppId, hostAppName, salt, userName, password)) return QVSRV_RC_InvalidParameter;
    // useSalt stays 0, so both the registration check and the login go by user name and password;
    // the application has no token to log in with at this point.
    VNICLoginCredentials creds;
    creds.userName = userName;
    creds.password = password;
    bool registered = false;
    int rc = IsHostAppRegisteredWithTPMAndKep(hostAppId, hostAppName, creds, registered);
    if (rc != 0) {
      log.Error("IsHostAppRegisteredWithTPMAndKep failed");
      return rc;
    }
    if (registered) {
      log.Error("AppId already registered! Cannot Proceed");
      return QVSRV_RC_AppIdAlreadyRegistered;
    }
    // The registration check used a client of its own that is gone by now, hence the fresh client
    // and second login.
    redfish::Client client;
    rc = RedfishLogin(hostAppId, hostAppName, creds, client);
    if (rc != 0) {
      log.Error("RedfishLogin failed");
      return rc;
    }
    HttpResponse response;
    rc = PostAccount(client, log, "VNIC::GenerateAndSaveAppToken", AppAccountsPath, hostAppId, hostAppName, response,
                     "IsValidRedfishResponse failed");
    if (rc != 0) return rc;
    token = response.headers.Get(AppTokenHeaderName.c_str());
    if (token.IsEmpty()) {
      log.Error("App Token not found in Kep Reponse");
      return QVSRV_RC_NotFound;
    }
    rc = SaveAppToken(hostAppId, token, salt);
    // Wiped before the result is looked at, so the failure and success paths both leave without
    // the token in this variable.
    Wipe(token);
    if (rc != 0) {
      log.Error("SaveAppToken Failed");
      return rc;
    }
    log.Info("End");
    return 0;
  } catch (...) {
    Wipe(token);
    return TpmLogCaught(log);
  }
}

// Gets a new token for an account that already exists and stores it. The listing supplies the
// account's Id, which is needed for the path of the action; the POST then runs on the same
// logged-in client.
int ReactivateAppToken(const String& hostAppId, const String& hostAppName, const String& salt,
                       const String& userName, const String& password) {
  TpmLog log = Log(hostAppId, "ReactivateAppToken");
  String token;
  try {
    log.Info("Start");
    if (BadAccountArguments(log, hostAppId, hostAppName, salt, userName, password)) return QVSRV_RC_InvalidParameter;
    VNICLoginCredentials creds;
    creds.salt = salt;
    creds.userName = userName;
    creds.password = password;
    redfish::Client client;
    AppAccountMap accounts;
    int rc = GetAppAccountIdsFromKEP(hostAppId, hostAppName, creds, client, accounts);
    if (rc != 0) {
      log.Error("ReactivateAppToken GetAppAccountsFromKEP failed");
      return rc;
    }
    // Id and name must both match, unlike in AppIdExistsInKEP. The result points into accounts,
    // which therefore has to outlive the building of the path.
    const auto* account = FindAccount(accounts, hostAppId, &hostAppName);
    if (account == nullptr) {
      log.Error("AppId not present in Kep to regenerate taken");
      return QVSRV_RC_AppIdPresentInKep;
    }
    log.Info("App account id found");
    String path = AccountPath(account->first, RecreateAccountAction);
    HttpResponse response;
    rc = PostAccount(client, log, "VNIC::ReactivateAppToken", path, hostAppId, hostAppName, response,
                     "VNIC::ReactivateAppToken IsValidRedfishResponse failed");
    if (rc != 0) return rc;
    rapidjson::Document doc;
    if (!GetJSON(response, doc)) {
      log.Error("VNIC::ReactivateAppToken GetJSON failed, Invalid JSON");
      return QVSRV_RC_InvalidDataFormat;
    }
    // Lookups go through a const reference, where operator[] cannot touch the document; every key
    // is tested for presence and type before it is read, since rapidjson asserts on a missing
    // member.
    const rapidjson::Value& root = doc;
    if (!root.IsObject() || !root.HasMember(ErrorKey.c_str()) || !root[ErrorKey.c_str()].IsObject()) {
      log.Error("\"error\" not found in the response.");
      return QVSRV_RC_InvalidData;
    }
    const rapidjson::Value& error = root[ErrorKey.c_str()];
    if (!error.HasMember(ExtendedInfoKey.c_str()) || !error[ExtendedInfoKey.c_str()].IsArray()) {
      log.Error("\"Message.ExtendedInfo\" not found in the response.");
      return QVSRV_RC_InvalidData;
    }
    // The token is looked for in the message arguments of all entries. Entries that are no object
    // or have no argument array are passed over.
    for (const auto& message : error[ExtendedInfoKey.c_str()].GetArray()) {
      if (!message.IsObject()) continue;
      auto args = message.FindMember(MessageArgsKey.c_str());
      if (args == message.MemberEnd() || !args->value.IsArray()) continue;
      for (const auto& arg : args->value.GetArray()) {
        // A token is recognised only by being a text of 32 characters; other arguments are
        // ignored. If several fit, the last one stays, and the wipe below erases the one it
        // replaces.
        if (!arg.IsString() || arg.GetStringLength() != 32) continue;
        Wipe(token);
        token.Assign(arg.GetString(), arg.GetStringLength());
        log.Info("Successfully received reactivated AppToken from Kep");
      }
    }
    if (token.IsEmpty()) {
      log.Error("Reactivated AppToken not found in Kep Reponse");
      return QVSRV_RC_NotFound;
    }
    rc = SaveAppToken(hostAppId, token, salt);
    Wipe(token);
    if (rc != 0) {
      log.Error("ReactivateAppToken SaveAppToken failed for recreated app account");
      return rc;
    }
    QV_DBG_INFO("Recreated appToken saved successfully\n");
    log.Info("End");
    return 0;
  } catch (...) {
    Wipe(token);
    return TpmLogCaught(log);
  }
}

namespace {

// The removal of the application's first account (matched by the name too
// when one is given); none there is no failure.
int RemoveAccount(const TpmLog& log, const String& hostAppId, const String* hostAppName,
                  const VNICLoginCredentials& creds) {
  // Listing, search and DELETE share one client, so the account is removed in the session that
  // found it.
  log.Info("Start");
  redfish::Client client;
  AppAccountMap accounts;
  // Qualified: the overload of this unnamed namespace hides the public one.
  int rc = hostAppName ? VNIC::GetAppAccountIdsFromKEP(hostAppId, *hostAppName, creds, client, accounts)
                       : GetAppAccountIdsFromKEP(hostAppId, creds, client, accounts);
  if (rc != 0) {
    log.Error("GetAppAccountsFromKEP failed");
    return rc;
  }
  const auto* account = FindAccount(accounts, hostAppId, hostAppName);
  if (account == nullptr) {
    // Removing an account that is not there counts as done, which lets a removal be repeated after
    // a partial failure.
    log.Info("AppId not present in Kep");
    return 0;
  }
  return DeleteAccount(client, log, hostAppId, account->first);
}

}  // namespace

int RemoveAppTokenKEP(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds) {
  TpmLog log = Log(hostAppId, "RemoveAppTokenKEP");
  try {
    return RemoveAccount(log, hostAppId, &hostAppName, creds);
  } catch (...) {
    return TpmLogCaught(log);
  }
}

int RemoveAppTokenKEP(const String& hostAppId, const VNICLoginCredentials& creds) {
  TpmLog log = Log(hostAppId, "RemoveAppTokenKEP with creds");
  try {
    return RemoveAccount(log, hostAppId, nullptr, creds);
  } catch (...) {
    return TpmLogCaught(log);
  }
}

namespace {

// The removal from the controller (matched by the name too when one is given)
// and from the store. The controller step's failure is a warning; the token
// goes from the store all the same. The result names the store's failure
// first, else the controller's, so that an account left on the controller is
// reported.
int RemoveBoth(const TpmLog& log, const String& hostAppId, const String* hostAppName,
               const VNICLoginCredentials& creds) {
  log.Info("Start");
  if (BadArguments(log, hostAppId, (hostAppName == nullptr || !hostAppName->IsEmpty()) && creds.IsValid()))
    return QVSRV_RC_InvalidParameter;
  // The RemoveAppTokenKEP forms catch exceptions themselves and return a code, so a throw during
  // the controller's work does not keep the store from being cleaned below.
  int kep = hostAppName ? RemoveAppTokenKEP(hostAppId, *hostAppName, creds) : RemoveAppTokenKEP(hostAppId, creds);
  if (kep != 0) log.Warn("RemoveAppTokenKEP failed");
  int tpm = RemoveAppTokenTPM(hostAppId);
  if (tpm != 0) {
    log.Error("RemoveAppTokenTPM failed");
    return tpm;
  }
  if (kep != 0) log.Error("App account left on Kep");
  else log.Info("End");
  // With the store cleaned, the result is the controller's: 0 when both steps worked, otherwise
  // the code of the account left behind.
  return kep;
}

}  // namespace

int RemoveAppToken(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds) {
  TpmLog log = Log(hostAppId, "RemoveAppToken");
  try {
    return RemoveBoth(log, hostAppId, &hostAppName, creds);
  } catch (...) {
    return TpmLogCaught(log);
  }
}

// Wraps the salt into credentials and calls the credentials form, which does the argument checks:
// an empty salt fails there, in IsValid.
int RemoveAppToken(const String& hostAppId, const String& hostAppName, const String& salt) {
  TpmLog log = Log(hostAppId, "RemoveAppToken(salt)");
  try {
    log.Info("Start");
    VNICLoginCredentials creds;
    creds.salt = salt;
    creds.useSalt = 1;
    int rc = RemoveAppToken(hostAppId, hostAppName, creds);
    log.Info("End");
    return rc;
  } catch (...) {
    return TpmLogCaught(log);
  }
}

int RemoveAppToken(const String& hostAppId, const VNICLoginCredentials& creds) {
  TpmLog log = Log(hostAppId, "RemoveAppToken with creds");
  try {
    return RemoveBoth(log, hostAppId, nullptr, creds);
  } catch (...) {
    return TpmLogCaught(log);
  }
}

int RemoveAppToken(const String& hostAppId, const char* userName, const char* password) {
  TpmLog log = Log(hostAppId, "RemoveAppToken with Kep credentials");
  try {
    log.Info("Start");
    VNICLoginCredentials creds;
    // useSalt keeps its default 0, so these two texts are what IsValid demands; the call below
    // then matches the account by id alone, as there is no name.
    creds.userName = userName;
    creds.password = password;
    int rc = RemoveAppToken(hostAppId, creds);
    log.Info("End");
    return rc;
  } catch (...) {
    return TpmLogCaught(log);
  }
}

}  // namespace VNIC
