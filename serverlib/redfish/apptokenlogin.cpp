// Application-token logins of redfish::Client over the virtual NIC, and the
// key derivation of the computed token.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <exception>
#include <memory>

#include "base/debuglog.h"
#include "base/qvsrvrc.h"
#include "redfish/redfishclient.h"
#include "token/tpmlog.h"
#include "token/tpmutility.h"
#include "redfish/vnic.h"
#include "redfish/vnicaccounts.h"

namespace redfish {

namespace {

constexpr size_t kHostAppIdLength = 36;
// In hexadecimal digits, two to a byte: 32 digits give the 16-byte key. A computed token has the
// same length, so it can serve as the key of a later derivation.
constexpr size_t kTokenLength = 32;

// The application-token session body, members in wire order.
std::string SessionBody(const String& appToken, const String* hostAppName, const String& hostAppId, bool computed) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  w.StartObject();
  // The member is left out, not sent as false, when the stored token itself goes on the wire.
  if (computed) {
    w.Key("ComputedAT");
    w.Bool(true);
  }
  w.Key("AppToken");
  w.String(appToken.c_str(), rapidjson::SizeType(appToken.Length()));
  w.Key("Signature");
  w.String("");
  w.Key("DigestType");
  w.String("None");
  // Null when the login has no application name; the member is then absent.
  if (hostAppName) {
    w.Key("HostAppName");
    w.String(hostAppName->c_str(), rapidjson::SizeType(hostAppName->Length()));
  }
  w.Key("HostAppId");
  w.String(hostAppId.c_str(), rapidjson::SizeType(hostAppId.Length()));
  w.EndObject();
  // Copied out before the writer's buffer is overwritten; wiping the returned string is left to
  // the caller.
  std::string body(out.GetString(), out.GetSize());
  std::memset(const_cast<char*>(out.GetString()), 0, out.GetSize());
  return body;
}

// Overwrites the bytes before clearing, since clear() sets the size to zero and the extent to
// overwrite would be lost.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void Wipe(String& s) {
  if (s.Length() > 0) OPENSSL_cleanse(const_cast<char*>(s.Data()), s.Length());
  s.Clear();
}

// Value 0 to 15 of a hexadecimal digit in either case, or -1 for another character; 'B' gives 66 -
// 65 + 10 = 11.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Common checks of both application-token logins; 0 to go on.
int CheckLogin(const Client& client, const TpmLog& log, const String& hostAppId, const String* hostAppName,
               const String& salt) {
  // The order of the checks decides which code a caller sees when several fail: a client without a
  // transport gets NotConnected even if its parameters are bad too.
  if (client.pTransport == nullptr) {
    log.Error("pTransport is not initialized, SetServerName before login");
    return QVSRV_RC_NotConnected;
  }
  // A successful login overwrites the held token and location, so a client that still holds a
  // session is refused here.
  if (!client.sessionAuthToken.IsEmpty()) {
    log.Error("Already logged in");
    return QVSRV_RC_NotSupported;
  }
  // A null hostAppName means the login uses no name and passes; a name that is given but empty is
  // refused.
  if (hostAppId.IsEmpty() || hostAppId.Length() != kHostAppIdLength || salt.IsEmpty() ||
      (hostAppName && hostAppName->IsEmpty())) {
    log.Error("Invalid input parameter");
    return QVSRV_RC_InvalidParameter;
  }
  if (!client.m_VnicServer) {
    log.Error("Only vnic login allowed");
    return QVSRV_RC_NotSupported;
  }
  return 0;
}

// One session POST: 0 with the session's token and location, or the failure
// (the answer, when one came, stays in response). A session answer must be
// JSON with a status of 200 to 206 and carry X-Auth-Token.
int PostAppTokenSession(Client& client, const TpmLog& log, const String& hostAppId, const std::string& body,
                        HttpResponse& response, String& token, String& location) {
  // Login may use the same response for a second attempt, so the first answer is dropped before
  // the post.
  response.Reset();
  int rc = client.Post(SessionsPath.c_str(), body.c_str(), response);
  if (rc != 0) {
    QV_DBG_ERROR("Redfish::Client::Login : ERROR: hostAppId:%s Post %s failed: %s (%d)\n",
                 AppIdTail(hostAppId).c_str(), SessionsPath.c_str(), GetReturnCodeMessage(rc), rc);
    return rc;
  }
  // Tested before the status: an error answer that is not JSON gives InvalidDataFormat, so the
  // callers' mapping of 403, which also needs HttpErrorStatus, does not apply to it.
  if (!IsJsonResponse(response)) {
    log.Error("Response is not JSON Format");
    return QVSRV_RC_InvalidDataFormat;
  }
  if (response.status < 200 || response.status > 206) {
    // Only the status: the body of a session answer may carry the session.
    QV_DBG_ERROR("Redfish::Client::Login : ERROR: hostAppId:%s Response not OK, %d\n", AppIdTail(hostAppId).c_str(),
                 response.status);
    log.Error("Session answer without a session");
    return QVSRV_RC_HttpErrorStatus;
  }
  // Both outputs are set before the token is checked, so they count as a session only when 0 is
  // returned.
  token = response.headers.Get("X-Auth-Token");
  location = response.headers.Get("Location");
  if (token.IsEmpty()) {
    log.Error("Session answer without X-Auth-Token");
    return QVSRV_RC_InvalidData;
  }
  return 0;
}

}  // namespace

// Derives a fresh token from the stored one and logs in with it; once the session is granted, that
// token is saved. If the server's refusal mentions ComputedAT, the stored token is sent instead
// and nothing is saved. Each step runs only while rc is 0, so every outcome, exceptions included,
// reaches the wipes at the end.
int Client::Login(const String& hostAppId, const String& hostAppName, const String& salt) {
  TpmLog log(hostAppId, String::Borrow("Client with app id, app name & salt"), String::Borrow("Login"));
  // Declared outside the try block so that the wipes after it reach them when an exception cuts
  // the login short.
  String stored, computed, token, location;
  std::string body;
  int rc = QVSRV_RC_ExceptionCaught;
  try {
    log.Info("Start");
    rc = CheckLogin(*this, log, hostAppId, &hostAppName, salt);
    if (rc == 0) {
      rc = VNIC::RetrieveAppToken(hostAppId, salt, stored);
      if (rc != 0) log.Error("RetrieveAppToken failed");
    }
    if (rc == 0) {
      // The stored token is the key, the application name the label and the application id the
      // context, so another name or id gives another token.
      rc = KeyBasedKeyDeriveAppToken(stored.c_str(), stored.Length(), hostAppName.c_str(), hostAppName.Length(),
                                     hostAppId.c_str(), hostAppId.Length(), computed);
      if (rc != 0) log.Error("KeyBasedKeyDeriveAppToken failed");
    }
    // Tells the save step which token opened the session; cleared when the stored one is sent.
    bool sentComputed = true;
    HttpResponse response;
    if (rc == 0) {
      body = SessionBody(computed, &hostAppName, hostAppId, true);
      rc = PostAppTokenSession(*this, log, hostAppId, body, response, token, location);
      Wipe(body);
      // A 403 is final: it is mapped here and skips the retry below, even if its body mentions
      // ComputedAT.
      if (rc == QVSRV_RC_HttpErrorStatus && response.status == 403) {
        rc = QVSRV_RC_InactiveAppAccount;
      } else if (rc != 0 && response.status >= 300 && std::strstr(response.body.c_str(), "ComputedAT") != nullptr) {
        // Reached by other failures with a status of 300 or more whose body contains ComputedAT. A
        // 400 that names the property is retried; a 500 that does not name it keeps its error.
        QV_DBG_WARN("Redfish::Client::Login try to create session using seed app token and without the "
                    "'ComputedAT' property\n");
        sentComputed = false;
        // Same name and id as before, but with the stored token and no ComputedAT member.
        body = SessionBody(stored, &hostAppName, hostAppId, false);
        rc = PostAppTokenSession(*this, log, hostAppId, body, response, token, location);
        Wipe(body);
        if (rc == QVSRV_RC_HttpErrorStatus && response.status == 403) rc = QVSRV_RC_InactiveAppAccount;
      }
    }
    if (rc == 0) {
      // The session is held first, so that a failed save can still end it.
      sessionAuthToken = token;
      sessionLocation = location;
      // After a login with the stored token there is no new token to keep.
      if (sentComputed) {
        // Saved only after the server has accepted it, so a refused token never reaches the store.
        int saved = VNIC::SaveAppToken(hostAppId, computed, salt);
        if (saved != 0) {
          log.Error("SaveAppToken Failed for recreated app account");
          Logout();
          // Set after Logout() so that the caller gets the reason of the failed save; the return
          // below then writes it to lastResult as well.
          rc = saved;
        } else {
          QV_DBG_INFO("Redfish::Client::Login new appToken saved successfully\n");
        }
      }
    }
    // Stands after both attempts, so one line covers a 403 from either.
    if (rc == QVSRV_RC_InactiveAppAccount) log.Error("Application account is inactive");
    if (rc == 0) log.Info("End");
  } catch (...) {
    rc = TpmLogCaught(log);
  }
  Wipe(stored);
  Wipe(computed);
  Wipe(token);
  Wipe(body);
  return lastResult = rc;
}

// Logs in with the stored token as it is: no derivation, no application name, no second attempt
// and no save. The checks, the session post and the mapping of 403 are those of the login with a
// name.
int Client::Login(const String& hostAppId, const String& salt) {
  TpmLog log(hostAppId, String::Borrow("Client app id & salt"), String::Borrow("Login"));
  String stored, token, location;
  std::string body;
  int rc = QVSRV_RC_ExceptionCaught;
  try {
    log.Info("Start");
    rc = CheckLogin(*this, log, hostAppId, nullptr, salt);
    if (rc == 0) {
      rc = VNIC::RetrieveAppToken(hostAppId, salt, stored);
      if (rc != 0) log.Error("RetrieveAppToken failed");
    }
    if (rc == 0) {
      HttpResponse response;
      body = SessionBody(stored, nullptr, hostAppId, false);
      rc = PostAppTokenSession(*this, log, hostAppId, body, response, token, location);
      if (rc == QVSRV_RC_HttpErrorStatus && response.status == 403) rc = QVSRV_RC_InactiveAppAccount;
    }
    if (rc == 0) {
      // The session is taken over only on success; a failed login leaves the client's members as
      // they were.
      sessionAuthToken = token;
      sessionLocation = location;
      log.Info("End");
    }
  } catch (...) {
    rc = TpmLogCaught(log);
  }
  Wipe(stored);
  Wipe(token);
  Wipe(body);
  return lastResult = rc;
}

// Takes "id:salt" and splits at the first colon, so the salt may hold colons itself: "id:a:b"
// gives the salt "a:b". The rest is the login by id and salt.
int Client::Login(const char* text) {
  const char* colon = text ? std::strchr(text, ':') : nullptr;
  // Refuses null and text without a colon. An empty id, as in ":salt", passes here and is refused
  // by CheckLogin.
  if (colon == nullptr || *text == '\0') return lastResult = QVSRV_RC_InvalidParameter;
  String hostAppId;
  hostAppId.Assign(text, size_t(colon - text));
  String salt(colon + 1);
  int rc = Login(hostAppId, salt);
  // This copy of the salt is local, so it is wiped whatever the login returned.
  Wipe(salt);
  return rc;
}

// Turns the 32-digit token into a 16-byte key, hashes that key with SHA-384 to get the feedback
// seed, and derives 16 new bytes, returned as 32 lower-case digits. The same inputs give the same
// token. On failure out is left untouched.
int Client::KeyBasedKeyDeriveAppToken(const char* token, size_t tokenLength, const char* label, size_t labelLength,
                                      const char* context, size_t contextLength, String& out) {
  if (token == nullptr || label == nullptr || context == nullptr || tokenLength != kTokenLength) {
    QV_DBG_ERROR("Invalid parameters %s.\n", "token, label, context or token length");
    return QVSRV_RC_InvalidParameter;
  }
  unsigned char key[16];
  for (size_t i = 0; i < sizeof key; ++i) {
    int hi = HexNibble(token[2 * i]), lo = HexNibble(token[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Digits before the bad one are already in the key, so it is cleansed on this early return
      // too.
      OPENSSL_cleanse(key, sizeof key);
      QV_DBG_ERROR("Invalid parameters %s.\n", "token is not hexadecimal");
      return QVSRV_RC_InvalidParameter;
    }
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    key[i] = uint8_t(hi << 4 | lo);
  }
  // 48 bytes is the size of a SHA-384 digest (384 / 8); the check of ivLen below holds the two
  // together.
  unsigned char iv[48];
  unsigned char derived[16];
  int rc = 0;
  {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA384", nullptr), EVP_MD_free);
    unsigned ivLen = 0;
    if (!ctx) {
      QV_DBG_ERROR("Failed to create EVP_MD_CTX.\n");
      rc = QVSRV_RC_GeneralFailure;
    } else if (!md) {
      QV_DBG_ERROR("Failed to fetch SHA384 digest.\n");
      rc = QVSRV_RC_GeneralFailure;
    } else if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
               EVP_DigestUpdate(ctx.get(), key, sizeof key) != 1 ||
               EVP_DigestFinal_ex(ctx.get(), iv, &ivLen) != 1 || ivLen != sizeof iv) {
      QV_DBG_ERROR("DigestInit,DigestUpdate,DigestFinal failed.\n");
      rc = QVSRV_RC_GeneralFailure;
    }
  }
  // The generic function's salt parameter carries the label and its info parameter the context,
  // which is how OpenSSL's KBKDF names them; the digest goes in as the seed.
  if (rc == 0)
    rc = KeyBasedKeyDeriveGeneric(key, sizeof key, reinterpret_cast<const unsigned char*>(label), labelLength,
                                  reinterpret_cast<const unsigned char*>(context), contextLength, iv, sizeof iv,
                                  derived, sizeof derived, "SHA384", "feedback", "HMAC");
  if (rc == 0) {
    // Two digits a byte and one place for the terminator: the last snprintf starts at 30 and puts
    // its zero at 32.
    char hex[2 * sizeof derived + 1];
    for (size_t i = 0; i < sizeof derived; ++i) std::snprintf(hex + 2 * i, 3, "%02x", derived[i]);
    out.Assign(hex, 2 * sizeof derived);
    OPENSSL_cleanse(hex, sizeof hex);
  }
  // Reached on success and on failure of the digest or the derivation, so none of these buffers
  // outlives the call uncleansed.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  OPENSSL_cleanse(derived, sizeof derived);
  return rc;
}

// Wraps OpenSSL's KBKDF: checks the names, fetches the algorithm, fills a parameter list and
// derives outLen bytes into out. Salt, info and seed are optional; key, out and the three names
// are not.
int Client::KeyBasedKeyDeriveGeneric(const unsigned char* key, size_t keyLen, const unsigned char* salt,
                                     size_t saltLen, const unsigned char* info, size_t infoLen,
                                     const unsigned char* seed, size_t seedLen, unsigned char* out, size_t outLen,
                                     const char* digest, const char* mode, const char* mac) {
  if (key == nullptr || out == nullptr || outLen == 0 || digest == nullptr || mode == nullptr || mac == nullptr) {
    QV_DBG_ERROR("Invalid input parameters - key, out, alg, mode, or mac is NULL.\n");
    return QVSRV_RC_InvalidParameter;
  }
  // The comparison is exact, so "Feedback" is refused. An unknown mode or MAC gives
  // GeneralFailure, whereas a null argument gives InvalidParameter.
  if (std::strcmp(mode, "counter") != 0 && std::strcmp(mode, "feedback") != 0 &&
      std::strcmp(mode, "double-pipeline") != 0) {
    QV_DBG_ERROR("Unsupported KBKDF mode: %s. Supported modes: %s, %s, %s.\n", mode, "counter", "feedback",
                 "double-pipeline");
    return QVSRV_RC_GeneralFailure;
  }
  if (std::strcmp(mac, "HMAC") != 0 && std::strcmp(mac, "CMAC") != 0 && std::strcmp(mac, "KMAC128") != 0 &&
      std::strcmp(mac, "KMAC256") != 0) {
    QV_DBG_ERROR("Unsupported MAC algorithm: %s. Supported MACs: %s, %s, %s, %s.\n", mac, "HMAC", "CMAC", "KMAC128",
                 "KMAC256");
    return QVSRV_RC_GeneralFailure;
  }
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "KBKDF", nullptr), EVP_KDF_free);
  if (!kdf) {
    QV_DBG_ERROR("Failed to fetch KBKDF EVP_KDF_fetch.\n");
    return QVSRV_RC_GeneralFailure;
  }
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) {
    QV_DBG_ERROR("Failed to create KDF context.\n");
    return QVSRV_RC_GeneralFailure;
  }
  // Exactly enough: three names, the key, up to three optional values and the end marker make 8. A
  // further parameter needs a larger array.
  OSSL_PARAM params[8];
  size_t n = 0;
  // A length of 0 lets OpenSSL measure the string. The entries point at the caller's buffers
  // without copying, so those must stay valid until the derivation is done.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char*>(mac), 0);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key), keyLen);
  // Null or empty optional values are left out of the list altogether, here and in the two cases
  // below.
  if (salt && saltLen)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), saltLen);
  if (info && infoLen)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info), infoLen);
  if (seed && seedLen)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<unsigned char*>(seed), seedLen);
  // Closes the list after the entries actually added, since OpenSSL reads up to this marker.
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out, outLen, params) != 1) {
    QV_DBG_ERROR("EVP_KDF_derive failed with mode=%s, mac=%s, digest=%s\n", mode, mac, digest);
    return QVSRV_RC_GeneralFailure;
  }
  QV_DBG_INFO("KBKDF derivation successful with mode = %s, mac = %s, digest = %s\n", mode, mac, digest);
  return QVSRV_RC_Success;
}

}  // namespace redfish
