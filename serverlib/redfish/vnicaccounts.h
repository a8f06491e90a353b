// The virtual NIC module's application accounts: logging a redfish::Client
// in over the virtual NIC (application token or user name and password),
// checking the controller's JSON answers, listing the controller's
// application accounts, comparing them with the token store, the module's
// entry points to the token store, and creating, reactivating and removing
// an account together with its stored token.
//
// A controller account belongs to a host application when its HostAppId
// equals the application's whole 36-character id (and, where a name is
// given, its HostAppName equals the name).
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include <rapidjson/document.h>

#include "redfish/httpmsg.h"
#include "base/qvstring.h"
#include "redfish/redfishclient.h"
#include "token/vnictoken.h"

struct VNICLoginCredentials {
  String salt;
  String userName;
  String password;
  uint8_t useSalt = 0;

  VNICLoginCredentials() = default;
  VNICLoginCredentials(const VNICLoginCredentials&) = default;
  VNICLoginCredentials& operator=(const VNICLoginCredentials&) = default;
  ~VNICLoginCredentials();
  bool IsValid() const;
};

struct AppIdStatus {
  String hostAppId;
  String hostAppName;
  uint8_t foundInTPM = 0;
  uint8_t foundInKEP = 0;
};

// Account "Id" -> (HostAppId, HostAppName).
using AppAccountMap = std::map<String, StringPair, StringLess>;

// The response's Content-Type up to its first ';' ("" without one).
String GetContentMediaType(const HttpResponse& response);
bool IsJsonResponse(const HttpResponse& response);
// True when the response is JSON, its body parses and the root is not null.
bool GetJSON(const HttpResponse& response, rapidjson::Document& doc);

namespace VNIC {


int RedfishLogin(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds,
                 redfish::Client& client);
int RedfishLogin(const String& hostAppId, const VNICLoginCredentials& creds, redfish::Client& client);
int IsValidRedfishResponse(const String& hostAppId, const HttpResponse& response);
int GetAppAccountIdsFromKEP(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds,
                            redfish::Client& client, AppAccountMap& accounts);
int GetAppAccountIdsFromKEP(const String& hostAppId, const VNICLoginCredentials& creds, AppAccountMap& accounts);
int GetAppIdsFromKEP(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds,
                     std::vector<StringPair>& ids);
int AppIdExistsInKEP(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds,
                     bool& found);
int IsHostAppRegisteredWithTPMAndKep(const String& hostAppId, const String& hostAppName,
                                     const VNICLoginCredentials& creds, bool& registered);
int CompareAppIds(const String& hostAppId, const String& hostAppName, const String& salt,
                  std::vector<AppIdStatus>& list);

// Account changes.
int GenerateAndSaveAppToken(const String& hostAppId, const String& hostAppName, const String& salt,
                            const String& userName, const String& password);
int ReactivateAppToken(const String& hostAppId, const String& hostAppName, const String& salt,
                       const String& userName, const String& password);
int RemoveAppTokenKEP(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds);
int RemoveAppTokenKEP(const String& hostAppId, const VNICLoginCredentials& creds);
// Remove the account on the controller and the token from the store. The
// token is removed even when the controller cannot be reached; the result is
// then the controller step's failure, so that an account left behind is
// reported.
int RemoveAppToken(const String& hostAppId, const String& hostAppName, const VNICLoginCredentials& creds);
int RemoveAppToken(const String& hostAppId, const String& hostAppName, const String& salt);
int RemoveAppToken(const String& hostAppId, const VNICLoginCredentials& creds);
// The user name and password form (texts, so that it differs from the name
// and secret form).
int RemoveAppToken(const String& hostAppId, const char* userName, const char* password);

}  // namespace VNIC
