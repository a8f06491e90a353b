#include "emuaccounts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>

namespace testbed {

namespace {

const std::string kAccounts = "/redfish/v1/AccountService/Oem/Zev/AppAccounts/";
const std::string kRecreate = "/Actions/ZevKepAppAccount.RecreateAccount/";
const std::string kSessionsPath = "/redfish/v1/SessionService/Sessions/";

std::string Quote(const std::string& s) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.String(s.c_str(), rapidjson::SizeType(s.size()));
  return b.GetString();
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

std::string NewToken() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  return Hex(b, sizeof b);
}

std::string AccountJson(const EmuAppAccount& a) {
  return "{\"@odata.id\":" + Quote(kAccounts + a.id + "/") + ",\"Id\":" + Quote(a.id) +
         ",\"HostAppId\":" + Quote(a.hostAppId) + ",\"HostAppName\":" + Quote(a.hostAppName) +
         ",\"Active\":" + (a.active ? "true" : "false") + "}";
}

bool StringMember(const rapidjson::Document& d, const char* name, std::string* out) {
  if (!d.IsObject()) return false;
  auto m = d.FindMember(name);
  if (m == d.MemberEnd() || !m->value.IsString()) return false;
  *out = m->value.GetString();
  return true;
}

bool NeedSession(EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs) {
  if (s.SessionOf(rq) != nullptr) return true;
  rs.Error(401, "Base.1.8.NoValidSession", "A session is needed");
  return false;
}

}  // namespace

EmuAppAccounts::EmuAppAccounts(EmuRedfish& service, EmuAppAccountsConfig config)
    : service_(service), config_(config) {
  service.AddRoute("POST", kSessionsPath,
                   [this](EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs) { return Session(s, rq, rs); });
  service.AddRoute("", kAccounts,
                   [this](EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs) { return Collection(s, rq, rs); });
  service.AddRoute("", kAccounts + "*",
                   [this](EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs) { return Member(s, rq, rs); });
}

std::vector<EmuAppAccount> EmuAppAccounts::Accounts() {
  std::vector<EmuAppAccount> out;
  service_.WithState([&](EmuRedfish&) { out = accounts_; });
  return out;
}

std::string EmuAppAccounts::Add(const std::string& hostAppId, const std::string& hostAppName,
                                const std::string& token, bool active) {
  std::string id;
  service_.WithState([&](EmuRedfish&) {
    id = std::to_string(nextId_++);
    accounts_.push_back({id, hostAppId, hostAppName, token, active});
  });
  return id;
}

void EmuAppAccounts::SetActive(const std::string& id, bool active) {
  service_.WithState([&](EmuRedfish&) {
    if (EmuAppAccount* a = Find(id)) a->active = active;
  });
}

void EmuAppAccounts::SetConfig(const EmuAppAccountsConfig& config) {
  service_.WithState([&](EmuRedfish&) { config_ = config; });
}

EmuAppAccount* EmuAppAccounts::Find(const std::string& id) {
  for (auto& a : accounts_)
    if (a.id == id) return &a;
  return nullptr;
}

std::string EmuAppAccounts::DerivedToken(const std::string& token, const std::string& hostAppName,
                                         const std::string& hostAppId) {
  if (token.size() != 32) return "";
  unsigned char key[16];
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (std::sscanf(token.c_str() + 2 * i, "%2x", &v) != 1) return "";
    key[i] = static_cast<unsigned char>(v);
  }
  unsigned char iv[48];
  unsigned ivLen = 0;
  EVP_Digest(key, sizeof key, iv, &ivLen, EVP_sha384(), nullptr);
  // One PRF block: IV || counter 1 || label || 0x00 || context || 128 (bits).
  std::string input(reinterpret_cast<char*>(iv), ivLen);
  input += std::string("\x00\x00\x00\x01", 4) + hostAppName + std::string(1, '\0') + hostAppId +
           std::string("\x00\x00\x00\x80", 4);
  unsigned char mac[64];
  unsigned macLen = 0;
  HMAC(EVP_sha384(), key, sizeof key, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
       &macLen);
  return Hex(mac, 16);
}

bool EmuAppAccounts::Session(EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs) {
  rapidjson::Document d;
  d.Parse(rq.body.c_str(), rq.body.size());
  std::string appToken, hostAppId, hostAppName;
  if (d.HasParseError() || !StringMember(d, "AppToken", &appToken)) return false;  // a user-name login
  StringMember(d, "HostAppId", &hostAppId);
  StringMember(d, "HostAppName", &hostAppName);
  bool computed = d.HasMember("ComputedAT") && d["ComputedAT"].IsTrue();
  if (computed && config_.refuseComputed) {
    rs.Error(400, "Base.1.8.PropertyUnknown", "The property ComputedAT is not a known property");
    return true;
  }
  EmuAppAccount* account = nullptr;
  for (auto& a : accounts_)
    if (a.hostAppId == hostAppId) account = &a;
  if (account == nullptr) {
    rs.Error(401, "Base.1.8.NoValidSession", "No application account for the id");
    return true;
  }
  if (!account->active) {
    rs.Error(403, "Base.1.8.InsufficientPrivilege", "The application account is inactive");
    return true;
  }
  std::string expected = computed ? DerivedToken(account->token, hostAppName, hostAppId) : account->token;
  if (expected.empty() || appToken != expected || (computed && hostAppName != account->hostAppName)) {
    rs.Error(401, "Base.1.8.NoValidSession", "Invalid application token");
    return true;
  }
  if (computed) account->token = expected;
  if (s.RefuseLoginWhenFull(rs)) return true;
  EmuRedfishSession& session = s.OpenSession("app:" + account->hostAppName);
  std::string location = kSessionsPath + session.id;
  rs.Json(config_.sessionStatus, "{\"@odata.id\":" + Quote(location) + ",\"Id\":" + Quote(session.id) + "}");
  if (config_.sessionToken) rs.SetHeader("X-Auth-Token", session.token);
  rs.SetHeader("Location", location);
  return true;
}

bool EmuAppAccounts::Collection(EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs) {
  if (!NeedSession(s, rq, rs)) return true;
  if (rq.method == "GET") {
    std::string members;
    for (const auto& a : accounts_) members += (members.empty() ? "" : ",") + AccountJson(a);
    rs.Json(200, "{\"@odata.id\":" + Quote(kAccounts) + ",\"Members\":[" + members +
                     "],\"Members@odata.count\":" + std::to_string(accounts_.size()) + "}");
    return true;
  }
  if (rq.method != "POST") {
    rs.Error(405, "Base.1.8.OperationNotAllowed", "GET or POST only");
    return true;
  }
  rapidjson::Document d;
  d.Parse(rq.body.c_str(), rq.body.size());
  EmuAppAccount a;
  if (d.HasParseError() || !StringMember(d, "HostAppName", &a.hostAppName) ||
      !StringMember(d, "HostAppId", &a.hostAppId)) {
    rs.Error(400, "Base.1.8.PropertyMissing", "HostAppName and HostAppId are needed");
    return true;
  }
  for (const auto& other : accounts_) {
    if (other.hostAppId == a.hostAppId) {
      rs.Error(409, "Base.1.8.ResourceAlreadyExists", "The id has an account");
      return true;
    }
  }
  a.id = std::to_string(nextId_++);
  a.token = NewToken();
  accounts_.push_back(a);
  rs.Json(201, AccountJson(a));
  if (config_.tokenHeader) rs.SetHeader("X-Auth-AppToken", a.token);
  rs.SetHeader("Location", kAccounts + a.id + "/");
  return true;
}

bool EmuAppAccounts::Member(EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs) {
  if (!NeedSession(s, rq, rs)) return true;
  std::string rest = rq.path.substr(kAccounts.size());
  bool recreate = rest.size() > kRecreate.size() && rest.compare(rest.size() - kRecreate.size(), kRecreate.size(),
                                                                  kRecreate) == 0;
  std::string id = recreate ? rest.substr(0, rest.size() - kRecreate.size()) : rest;
  if (!id.empty() && id.back() == '/') id.pop_back();
  EmuAppAccount* account = Find(id);
  if (account == nullptr) {
    rs.Error(404, "Base.1.8.ResourceMissingAtURI", "No application account " + id);
    return true;
  }
  if (recreate && rq.method == "POST") {
    account->token = NewToken();
    account->active = true;
    rs.Json(200, "{\"error\":{\"code\":\"Base.1.8.Success\",\"message\":\"The account was recreated\","
                 "\"@Message.ExtendedInfo\":[{\"MessageId\":\"Base.1.8.Success\",\"MessageArgs\":[]},"
                 "{\"MessageId\":\"ZevKep.AppTokenRecreated\",\"MessageArgs\":[" +
                     Quote(account->token) + "]}]}}");
    return true;
  }
  if (!recreate && rq.method == "GET") {
    rs.Json(200, AccountJson(*account));
    return true;
  }
  if (!recreate && rq.method == "DELETE") {
    for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
      if (it->id != id) continue;
      if (config_.deleteAnswersJson)
        rs.Json(200, AccountJson(*it));
      else
        rs.status = 204;
      accounts_.erase(it);
      break;
    }
    return true;
  }
  rs.Error(405, "Base.1.8.OperationNotAllowed", "Not allowed here");
  return true;
}

}  // namespace testbed
