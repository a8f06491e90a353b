// Credentials: records, internal form, switches, files and obscured texts.
#include "security/credentials.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "security/crypto.h"
#include "base/debuglog.h"
#include "base/qvbuffer.h"
#include "base/qvfile.h"
#include "base/qvsrvrc.h"

namespace {

// Seed of the obscured texts' check value (shared by encoder and decoder).
constexpr uint32_t kCheckSeed = 0x5A3C96E1u;

// Folds the bytes into 32 bits, multiplying by 4 before each addition, so the order of the bytes
// matters. Overflow wraps modulo 2^32, which unsigned arithmetic defines. For the single byte 0x41
// the seed 0x5A3C96E1 becomes 0x68F25B84 and the result is 0x68F25BC5. Changing the seed or the
// factor makes texts already saved in credential files undecodable.
uint32_t CheckValue(const uint8_t* bytes, size_t len) {
  uint32_t check = kCheckSeed;
  for (size_t i = 0; i < len; ++i) check = check * 4u + bytes[i];
  return check;
}

// XOR bytes [0, last] with the key, walking down from `last` with the key
// index cycling 0, 1, 2, 3.
void Mask(uint8_t* block, size_t last, const uint8_t* key) {
  size_t k = 0;
  // The test runs before the decrement, so the unsigned index ends after 0 without wrapping. With
  // last = 4, bytes 4, 3, 2, 1, 0 take key bytes 0, 1, 2, 3, 0. XOR undoes itself, so ObscureText
  // and DecodeObscuredText both call this with the same range.
  for (size_t j = last + 1; j-- > 0;) {
    block[j] ^= key[k];
    k = (k + 1) & 3;
  }
}

// pthread_once accepts just a function without arguments or result, so the initializer and its
// result pass through these globals. The lock keeps two flags from mixing their values.
std::mutex g_onceLock;
int (*g_onceInit)() = nullptr;
int g_onceResult = 0;
void OnceTrampoline() { g_onceResult = g_onceInit(); }

}  // namespace

// The lock is held while init runs, so init must not call CallOnce itself: the mutex is not
// recursive.
int CallOnce(pthread_once_t* once, int (*init)()) {
  std::lock_guard<std::mutex> lock(g_onceLock);
  g_onceInit = init;
  // Reset before each call, because the trampoline is skipped once the flag has fired. A failure
  // code therefore reaches just the call that ran init; later callers get 0 and must learn of the
  // failure some other way.
  g_onceResult = 0;
  pthread_once(once, OnceTrampoline);
  return g_onceResult;
}

// Null is copied as an empty text, so the result is a separate block in both cases and belongs to
// the caller.
char* DuplicateText(const char* text) {
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(AllocMem(n + 1));
  std::memcpy(copy, text, n + 1);
  return copy;
}

// The length comes from strlen, so the text must be NUL-terminated and still intact. Null is
// accepted because ObscureText and unset record fields can yield it.
void WipeAndFree(char* text) {
  if (text == nullptr) return;
  SecureFillMemoryFF(text, std::strlen(text));
  FreeMem(text);
}

// Builds text, 4 check bytes and 4 key bytes in one block, masks the first two parts and encodes
// the whole as Base64. "admin" gives 5 + 4 + 4 = 13 bytes, hence 20 Base64 characters. Null and
// empty input both give null, so callers must be ready for a null result. The caller owns the
// returned text.
char* ObscureText(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  size_t len = std::strlen(text);
  uint8_t* block = static_cast<uint8_t*>(AllocMem(len + 8));
  std::memcpy(block, text, len);
  uint32_t check = CheckValue(block, len);
  // The check value is stored lowest byte first, independent of the machine's byte order;
  // DecodeObscuredText reassembles it the same way.
  for (int i = 0; i < 4; ++i) block[len + i] = static_cast<uint8_t>(check >> (8 * i));
  uint8_t* key = block + len + 4;
  for (int i = 0; i < 4; ++i) {
    uint8_t b;
    // Zero is drawn again because XOR with 0 would leave every fourth byte of the block readable
    // as it was.
    do b = static_cast<uint8_t>(std::rand() & 0xFF); while (b == 0);
    key[i] = b;
  }
  // The range ends at the last check byte, len + 3. The key behind it stays unmasked, since the
  // decoder has to read it first.
  Mask(block, len + 3, key);
  char* out = Base64Encode(block, len + 8, nullptr);
  SecureFillMemoryFF(block, len + 8);
  FreeMem(block);
  return out;
}

// Reverses ObscureText: takes the key from the last 4 bytes, unmasks the rest and compares the
// check value. Null is returned for bad Base64, a block too short, a wrong check or an embedded
// NUL. The caller owns the result and should release it with WipeAndFree.
char* DecodeObscuredText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = 0;
  uint8_t* block = Base64Decode(text, std::strlen(text), &n);
  if (block == nullptr) return nullptr;
  // Check and key alone take 8 bytes. A shorter block would make n - 8 and n - 5 below wrap around
  // to huge values.
  if (n < 8) {
    SecureFillMemoryFF(block, n);
    FreeMem(block);
    return nullptr;
  }
  uint8_t key[4];
  std::memcpy(key, block + n - 4, 4);
  // For the 13-byte block of "admin" the last masked index is 8: text in 0 to 4, check in 5 to 8,
  // key in 9 to 12.
  Mask(block, n - 5, key);
  uint32_t check = static_cast<uint32_t>(block[n - 8]) | static_cast<uint32_t>(block[n - 7]) << 8 |
                   static_cast<uint32_t>(block[n - 6]) << 16 | static_cast<uint32_t>(block[n - 5]) << 24;
  // Clears check and key, and at the same time gives the text its terminating NUL, as the decoded
  // block itself is returned. The check must have been read out before this.
  std::memset(block + n - 8, 0, 8);
  SecureZeroMemory(key, sizeof(key));
  // A NUL inside the text would cut it short of what was checked.
  if (CheckValue(block, n - 8) != check || std::memchr(block, 0, n - 8) != nullptr) {
    SecureFillMemoryFF(block, n);
    FreeMem(block);
    return nullptr;
  }
  return reinterpret_cast<char*>(block);
}

// The type decides which union member is read, so it must match how the record was filled. Texts
// are expected to come from this library's allocator. Types without a case here own nothing
// outside the record.
void Credentials::Free(Credentials* creds) {
  if (creds == nullptr) return;
  switch (creds->CredentialType) {
    case CHIF_CredentialType_UserAndPassword:
    case CHIF_CredentialType_ObscuredUserAndPassword:
      WipeAndFree(creds->UserAndPassword.pszUserName);
      WipeAndFree(creds->UserAndPassword.pszPassword);
      break;
    case CHIF_CredentialType_Certificate:
      // The texts of a certificate record (as ParseCredentials fills it).
      WipeAndFree(creds->Certificate.pszKeyPassword);
      // File and certificate names are freed without wiping, unlike the key password. The
      // pPfxData, pCertificateData and pKeyData pointers are not released here, so their memory
      // stays with whoever supplied it.
      FreeMem(creds->Certificate.pszNamedCertificate);
      FreeMem(creds->Certificate.pszPfxFile);
      FreeMem(creds->Certificate.pszCertificateFile);
      FreeMem(creds->Certificate.pszKeyFile);
      break;
    case CHIF_CredentialType_PublicKey:
      // A borrowed key context, as ProcessCredentials sets it for public key input, belongs to the
      // caller and must survive this call.
      if (!creds->PublicKey.bBorrowed) delete creds->PublicKey.pPublicKey;
      break;
    default:
      break;
  }
  // Zeroing also sets the type to Default and clears the pointers, so a second Free of the same
  // record releases nothing.
  SecureZeroMemory(creds, sizeof(*creds));
}

// ProcessCredentials

namespace {

// The mode has to be set before Load, because certificate and key files may hold binary data.
bool LoadBinary(const char* path, FileData& file) {
  file.mode = "rb";
  return path != nullptr && file.Load(path);
}

// Uses the first complete source in a fixed order: named certificate, PFX file, PFX in memory,
// certificate and key files, certificate and key in memory. Later sources are ignored once one is
// chosen, and a failed import does not fall through to the next. With no complete source the
// result is QVSRV_RC_InvalidParameter.
int ImportCertificateCredentials(const Credentials& in, qvsrv::crypto::PublicKeyContext& ctx) {
  using namespace qvsrv::crypto;
  const auto& c = in.Certificate;
  if (c.pszNamedCertificate != nullptr) return ctx->ImportNamedCertificate(c.pszNamedCertificate);
  if (c.pszPfxFile != nullptr) {
    FileData file;
    if (!LoadBinary(c.pszPfxFile, file)) return QVSRV_RC_IoError;
    return ctx->ImportPFX(file.buffer.data, file.buffer.size, c.pszKeyPassword, CRYPTO_ENC_DER);
  }
  if (c.pPfxData != nullptr && c.cbPfxData != 0)
    return ctx->ImportPFX(c.pPfxData, c.cbPfxData, c.pszKeyPassword, CRYPTO_ENC_DER);
  if (c.pszCertificateFile != nullptr && c.pszKeyFile != nullptr) {
    FileData cert;
    if (!LoadBinary(c.pszCertificateFile, cert)) return QVSRV_RC_IoError;
    // The certificate goes in first, and the key file is not even opened if that import fails.
    int rc = ctx->ImportCertificate(cert.buffer.data, cert.buffer.size, CRYPTO_ENC_DETECT);
    if (rc != 0) return rc;
    FileData key;
    if (!LoadBinary(c.pszKeyFile, key)) return QVSRV_RC_IoError;
    rc = ctx->ImportPrivateKey(key.buffer.data, key.buffer.size, c.pszKeyPassword, CRYPTO_ENC_DETECT);
    // The raw key bytes are wiped whether or not the import succeeded; rc is kept until after the
    // wipe.
    SecureZeroMemory(key.buffer.data, key.buffer.size);
    return rc;
  }
  if (c.pCertificateData != nullptr && c.cbCertificateData != 0 && c.pKeyData != nullptr && c.cbKeyData != 0) {
    int rc = ctx->ImportCertificate(c.pCertificateData, c.cbCertificateData, CRYPTO_ENC_DETECT);
    if (rc != 0) return rc;
    return ctx->ImportPrivateKey(c.pKeyData, c.cbKeyData, c.pszKeyPassword, CRYPTO_ENC_DETECT);
  }
  return QVSRV_RC_InvalidParameter;
}

}  // namespace

// Turns a caller's record into the internal form. The output is zeroed before the input is read,
// so the two must be different records, and the output must not own anything yet or that would
// leak. After success the caller releases it with Credentials::Free.
int ProcessCredentials(const Credentials* in, Credentials* out) {
  if (out == nullptr) return QVSRV_RC_InvalidParameter;
  SecureZeroMemory(out, sizeof(*out));
  if (in == nullptr) return QVSRV_RC_InvalidParameter;
  const int type = in->CredentialType;
  if (type > 9 || type < 0) {
    QV_DBG_ERROR("ProcessCredentials: Invalid credential type (%d)\n", type);
    return QVSRV_RC_InvalidParameter;
  }
  switch (type) {
    case CHIF_CredentialType_Default:
      QV_DBG_DETAIL("ProcessCredentials: CredentialType = Default\n");
      // Default input becomes None, so the internal form does not contain Default after a
      // successful call.
      out->CredentialType = CHIF_CredentialType_None;
      break;
    case CHIF_CredentialType_None:
      QV_DBG_DETAIL("ProcessCredentials: CredentialType = None\n");
      out->CredentialType = CHIF_CredentialType_None;
      break;
    case CHIF_CredentialType_SystemService:
      QV_DBG_ERROR("ProcessCredentials: System Service credentials aren't supported\n");
      // The type is left in the output although the call fails; nothing is allocated, so there is
      // nothing to free.
      out->CredentialType = CHIF_CredentialType_SystemService;
      return QVSRV_RC_NotSupported;
    case CHIF_CredentialType_Stored:
      QV_DBG_ERROR("ProcessCredentials: Stored credentials aren't supported\n");
      out->CredentialType = CHIF_CredentialType_Stored;
      return QVSRV_RC_NotSupported;
    case CHIF_CredentialType_UserAndPassword:
    case CHIF_CredentialType_ObscuredUserAndPassword: {
      if (in->UserAndPassword.pszUserName == nullptr) {
        QV_DBG_ERROR("ProcessCredentials: Invalid parameter: pszUserName == NULL\n");
        return QVSRV_RC_InvalidParameter;
      }
      if (in->UserAndPassword.pszPassword == nullptr) {
        QV_DBG_ERROR("ProcessCredentials: Invalid parameter: pszPassword == NULL\n");
        return QVSRV_RC_InvalidParameter;
      }
      QV_DBG_DETAIL("ProcessCredentials: CredentialType = User name and password\n");
      out->CredentialType = CHIF_CredentialType_ObscuredUserAndPassword;
      if (type == CHIF_CredentialType_UserAndPassword) {
        // ObscureText returns null for an empty text, so an empty user name or password arrives
        // here as a null pointer in the output. The null checks above concern the input.
        out->UserAndPassword.pszUserName = ObscureText(in->UserAndPassword.pszUserName);
        out->UserAndPassword.pszPassword = ObscureText(in->UserAndPassword.pszPassword);
      } else {
        // Texts that are already obscured are copied unchanged; whether they decode is not tested
        // here.
        out->UserAndPassword.pszUserName = DuplicateText(in->UserAndPassword.pszUserName);
        out->UserAndPassword.pszPassword = DuplicateText(in->UserAndPassword.pszPassword);
      }
      break;
    }
    case CHIF_CredentialType_Certificate: {
      QV_DBG_DETAIL("ProcessCredentials: CredentialType = Certificate\n");
      auto* ctx = new qvsrv::crypto::PublicKeyContext();
      out->CredentialType = CHIF_CredentialType_PublicKey;
      // The context is attached to the output before the import, so that Credentials::Free(out) on
      // the failure path deletes it.
      out->PublicKey.pPublicKey = ctx;
      out->PublicKey.bBorrowed = 0;
      int rc = ImportCertificateCredentials(*in, *ctx);
      // Only two library codes pass through unchanged. Everything else, such as the
      // QVSRV_RC_IoError of a PFX file that can't be read, is reported as QVSRV_RC_AccessDenied.
      if (rc != 0) {
        int result;
        if (rc == QVSRV_RC_InvalidParameter) {
          QV_DBG_ERROR("ProcessCredentials: Invalid certificate parameters\n");
          result = QVSRV_RC_InvalidParameter;
        } else if (rc == QVSRV_RC_NotSupported) {
          QV_DBG_ERROR("ProcessCredentials: Unsupported certificate options\n");
          result = QVSRV_RC_NotSupported;
        } else {
          QV_DBG_ERROR("ProcessCredentials: Failed to use certificate\n");
          result = QVSRV_RC_AccessDenied;
        }
        Credentials::Free(out);
        return result;
      }
      break;
    }
    case CHIF_CredentialType_SmartCard: {
      QV_DBG_DETAIL("ProcessCredentials: CredentialType = Smart Card\n");
      auto* ctx = new qvsrv::crypto::PublicKeyContext();
      out->CredentialType = CHIF_CredentialType_PublicKey;
      out->PublicKey.pPublicKey = ctx;
      out->PublicKey.bBorrowed = 0;
      int rc = (*ctx)->ImportSmartCard();
      if (rc != 0) {
        int result = QVSRV_RC_AccessDenied;
        if (rc == QVSRV_RC_NotSupported) {
          QV_DBG_ERROR("ProcessCredentials: Smart Card credentials aren't supported\n");
          result = QVSRV_RC_NotSupported;
        } else if (rc == QVSRV_RC_Canceled) {
          QV_DBG_ERROR("ProcessCredentials: User cancel\n");
          result = QVSRV_RC_Canceled;
        } else {
          QV_DBG_ERROR("ProcessCredentials: Failed to use Smart Card credentials\n");
        }
        Credentials::Free(out);
        return result;
      }
      break;
    }
    case CHIF_CredentialType_PublicKey:
      QV_DBG_DETAIL("ProcessCredentials: CredentialType = Public Key\n");
      out->CredentialType = CHIF_CredentialType_PublicKey;
      // Only the pointer is shared, so the caller must keep the key context alive as long as the
      // output is in use.
      out->PublicKey.pPublicKey = in->PublicKey.pPublicKey;
      out->PublicKey.bBorrowed = 1;
      break;
    case CHIF_CredentialType_SessionToken:
      QV_DBG_DETAIL("ProcessCredentials: CredentialType = Session Token\n");
      // The token is stored inside the record, so copying the bytes gives an independent record
      // with nothing further to own.
      std::memcpy(out, in, sizeof(*out));
      break;
    default:
      break;
  }
  QV_DBG_DETAIL("ProcessCredentials: return QVSRV_RC_Success\n");
  return QVSRV_RC_Success;
}

// ParseCredentials

namespace {

enum class Switch {
  User, Password, Cert, Key, Pfx, Named, KeyPassword, SmartCard, Token, CredFile, CredFmt, Enc, NoSec,
};

struct SwitchName {
  const char* name;
  Switch sw;
  unsigned offBit;  // flag bit that switches this name off, 0 = none
};

// Each row is switched off by its own bit, not the whole switch: CRED_NO_USER disables USER while
// KEPUSER and BMCUSER still work. One bit may cover several rows, as CRED_NO_U_P does for U and P.
// The first row that matches wins.
const SwitchName kSwitches[] = {
    {"U", Switch::User, CRED_NO_U_P},          {"USER", Switch::User, CRED_NO_USER},
    {"KEPUSER", Switch::User, 0},              {"BMCUSER", Switch::User, 0},
    {"P", Switch::Password, CRED_NO_U_P},      {"PW", Switch::Password, CRED_NO_PW},
    {"KEPPW", Switch::Password, 0},            {"BMCPW", Switch::Password, 0},
    {"CERT", Switch::Cert, CRED_NO_CERT},      {"CERTFILE", Switch::Cert, CRED_NO_CERT},
    {"KEPCERT", Switch::Cert, 0},              {"BMCCERT", Switch::Cert, 0},
    {"KEY", Switch::Key, CRED_NO_KEY},         {"KEPKEY", Switch::Key, 0},
    {"BMCKEY", Switch::Key, 0},                {"PFX", Switch::Pfx, CRED_NO_PFX},
    {"KEPPFX", Switch::Pfx, 0},                {"BMCPFX", Switch::Pfx, 0},
    {"NC", Switch::Named, CRED_NO_NC},         {"NAMEDCERT", Switch::Named, 0},
    {"KP", Switch::KeyPassword, CRED_NO_KP},   {"KEPKP", Switch::KeyPassword, 0},
    {"BMCKP", Switch::KeyPassword, 0},         {"CAC", Switch::SmartCard, CRED_NO_CAC},
    {"SMARTCARD", Switch::SmartCard, 0},       {"ST", Switch::Token, CRED_NO_ST},
    {"AUTHTOKEN", Switch::Token, 0},           {"SESSIONTOKEN", Switch::Token, 0},
    {"C", Switch::CredFile, CRED_NO_C},        {"CREDFILE", Switch::CredFile, 0},
    {"KEPCRED", Switch::CredFile, 0},          {"BMCCRED", Switch::CredFile, 0},
    {"CREDFMT", Switch::CredFmt, 0},           {"KEPCREDFMT", Switch::CredFmt, 0},
    {"BMCCREDFMT", Switch::CredFmt, 0},        {"ENC", Switch::Enc, CRED_NO_ENC},
    {"NOSEC", Switch::NoSec, CRED_NO_NOSEC},
};

// The parser skips an extra argument according to this answer, so a new switch without a parameter
// must be added here, or it would swallow the argument after it.
bool TakesParameter(Switch sw) {
  return sw != Switch::SmartCard && sw != Switch::Enc && sw != Switch::NoSec;
}

// Switches whose parameter is crossed out in the caller's arguments.
bool SecretParameter(Switch sw) {
  return sw == Switch::User || sw == Switch::Password || sw == Switch::KeyPassword || sw == Switch::Token;
}

// Sets the record's type; -15 when another kind is already set.
int SetType(Credentials* creds, CredentialType type) {
  int cur = creds->CredentialType;
  if (cur == CHIF_CredentialType_Default) {
    creds->CredentialType = type;
    return 0;
  }
  auto isUser = [](int t) {
    return t == CHIF_CredentialType_UserAndPassword || t == CHIF_CredentialType_ObscuredUserAndPassword;
  };
  // Plain and obscured user records count as one kind, and the type already set stays as it is.
  if (cur == type || (isUser(cur) && isUser(type))) return 0;
  return QVSRV_RC_ConflictingOptions;
}

// The switch an argument names, or null for an argument that stays in the
// output (no switch, a lone "-", a switched-off or unknown name).
const SwitchName* FindSwitch(const char* arg, unsigned flags) {
  // Either one or two dashes introduce a switch, and case is ignored, so -user and --USER are the
  // same. A lone "--" leaves an empty name, which matches no row and stays in the output.
  if (arg == nullptr || arg[0] != '-' || arg[1] == '\0') return nullptr;
  bool single = arg[1] != '-';
  if (single && (flags & CRED_NO_SINGLE_DASH)) return nullptr;
  const char* name = single ? arg + 1 : arg + 2;
  for (const auto& s : kSwitches) {
    if (s.offBit != 0 && (flags & s.offBit)) continue;
    if (strcasecmp(name, s.name) == 0) return &s;
  }
  return nullptr;
}

// Overwrites in place and keeps the length, so the argument must be writable, and its value must
// have been copied before this is called.
void Cross(char* text) {
  for (char* p = text; *p; ++p) *p = 'X';
}

void ReplaceText(char*& field, const char* value) {
  // A repeated switch replaces the earlier value, whose copy is wiped. The new value must not
  // point into the old one, because that is freed before the copy is made.
  if (field != nullptr) WipeAndFree(field);
  field = DuplicateText(value);
}

// Makes the encoded format apply to switches that came before it. Those that follow are handled by
// the parser's own encoded flag, so both have to be updated together.
void ApplyEncoded(Credentials* creds) {
  if (creds->CredentialType == CHIF_CredentialType_UserAndPassword)
    creds->CredentialType = CHIF_CredentialType_ObscuredUserAndPassword;
  else if (creds->CredentialType == CHIF_CredentialType_Certificate)
    creds->Certificate.bKeyPasswordObscured = 1;
}

}  // namespace

// Takes the credential switches out of the argument list. {"prog", "-U", "admin", "list"} becomes
// {"prog", "list"} with a count of 2. The new array belongs to the caller, but its strings are
// still those of the old one. On failure count and array pointer stay untouched, while the record
// may be partly filled and must still be freed.
int ParseCredentials(Credentials* creds, int* argc, char*** argv, unsigned flags) {
  if (creds == nullptr || argc == nullptr || argv == nullptr || *argv == nullptr || *argc < 1)
    return QVSRV_RC_InvalidParameter;
  // The record is zeroed without being freed, so it must not own anything on entry.
  SecureZeroMemory(creds, sizeof(*creds));
  const int count = *argc;
  char** args = *argv;
  // One extra slot holds the closing null pointer; the output can't grow beyond the input count.
  char** out = static_cast<char**>(CallocMem(static_cast<size_t>(count) + 1, sizeof(char*)));
  int outCount = 0;
  out[outCount++] = args[0];
  bool encoded = false;
  int rc = 0;

  for (int i = 1; i < count; ++i) {
    char* arg = args[i];
    const SwitchName* found = FindSwitch(arg, flags);
    if (rc != 0) {
      // After a failure nothing more is parsed, but every later secret is
      // still crossed out.
      if (found != nullptr && TakesParameter(found->sw) && i + 1 < count && args[i + 1] != nullptr) {
        ++i;
        if (SecretParameter(found->sw)) Cross(args[i]);
      }
      continue;
    }
    if (found == nullptr) {
      out[outCount++] = arg;
      continue;
    }
    char* param = nullptr;
    if (TakesParameter(found->sw)) {
      if (i + 1 >= count || args[i + 1] == nullptr) {
        QV_DBG_ERROR("ParseCredentials: Missing parameter after %s switch\n", arg);
        rc = QVSRV_RC_MissingParameter;
        continue;
      }
      // The next argument is taken as it stands, even if it looks like a switch: in "-U -P" the
      // user name is "-P".
      param = args[++i];
    }
    switch (found->sw) {
      case Switch::User:
        rc = SetType(creds, encoded ? CHIF_CredentialType_ObscuredUserAndPassword : CHIF_CredentialType_UserAndPassword);
        if (rc) break;
        ReplaceText(creds->UserAndPassword.pszUserName, param);
        QV_DBG_INFO("ParseCredentials: User name = %s\n", param);
        break;
      case Switch::Password:
        rc = SetType(creds, encoded ? CHIF_CredentialType_ObscuredUserAndPassword : CHIF_CredentialType_UserAndPassword);
        if (rc) break;
        ReplaceText(creds->UserAndPassword.pszPassword, param);
        QV_DBG_INFO("ParseCredentials: User password = (hidden)\n");
        break;
      case Switch::Cert:
        rc = SetType(creds, CHIF_CredentialType_Certificate);
        if (rc) break;
        ReplaceText(creds->Certificate.pszCertificateFile, param);
        QV_DBG_INFO("ParseCredentials: Certificate file = %s\n", param);
        break;
      case Switch::Key:
        rc = SetType(creds, CHIF_CredentialType_Certificate);
        if (rc) break;
        ReplaceText(creds->Certificate.pszKeyFile, param);
        QV_DBG_INFO("ParseCredentials: Private Key file = %s\n", param);
        break;
      case Switch::Pfx:
        rc = SetType(creds, CHIF_CredentialType_Certificate);
        if (rc) break;
        ReplaceText(creds->Certificate.pszPfxFile, param);
        QV_DBG_INFO("ParseCredentials: PFX file = %s\n", param);
        break;
      case Switch::Named:
        rc = SetType(creds, CHIF_CredentialType_Certificate);
        if (rc) break;
        ReplaceText(creds->Certificate.pszNamedCertificate, param);
        QV_DBG_INFO("ParseCredentials: Named certificate = %s\n", param);
        break;
      case Switch::KeyPassword:
        rc = SetType(creds, CHIF_CredentialType_Certificate);
        if (rc) break;
        ReplaceText(creds->Certificate.pszKeyPassword, param);
        creds->Certificate.bKeyPasswordObscured = encoded ? 1 : 0;
        QV_DBG_INFO("ParseCredentials: Key password = (hidden)\n");
        break;
      case Switch::SmartCard:
        rc = SetType(creds, CHIF_CredentialType_SmartCard);
        if (rc) break;
        QV_DBG_INFO("ParseCredentials: Use Smart Card\n");
        break;
      case Switch::Token: {
        size_t len = std::strlen(param);
        // The limit of 96 is below the 120 bytes of szToken, so a NUL remains behind even the
        // longest accepted token.
        if (len > kMaxSessionTokenLength) {
          QV_DBG_ERROR("ParseCredentials: Token is too large\n");
          rc = QVSRV_RC_InvalidParameter;
          break;
        }
        rc = SetType(creds, CHIF_CredentialType_SessionToken);
        if (rc) break;
        // Clears the whole field first, so a shorter second token does not keep the tail of the
        // first.
        std::memset(creds->SessionToken.szToken, 0, sizeof(creds->SessionToken.szToken));
        std::memcpy(creds->SessionToken.szToken, param, len);
        creds->SessionToken.cchToken = static_cast<uint32_t>(len);
        QV_DBG_INFO("ParseCredentials: Token = (hidden)\n");
        break;
      }
      case Switch::CredFile: {
        QV_DBG_INFO("ParseCredentials: Credential file = %s\n", param);
        // Loading frees what earlier switches stored, so a certificate switch before the file is
        // dropped without a conflict, while one after it meets a user record and is refused.
        int lr = LoadCredentialsFromFile(creds, param);
        if (lr != 0) {
          QV_DBG_ERROR("ParseCredentials: Failed to load credentials\n");
          rc = lr;
        }
        // The file replaces the record; only switches after it change it.
        break;
      }
      case Switch::CredFmt:
        if (strcasecmp(param, "encoded") == 0) {
          QV_DBG_INFO("ParseCredentials: Credential format = %s\n", param);
          ApplyEncoded(creds);
          encoded = true;
        } else if (strcasecmp(param, "plain") == 0) {
          QV_DBG_INFO("ParseCredentials: Credential format = %s\n", param);
          // The format can go from plain to encoded but not back: values parsed since then are
          // already marked as encoded.
          if (encoded) rc = QVSRV_RC_ConflictingOptions;
        } else {
          QV_DBG_ERROR("ParseCredentials: Invalid credential format: %s\n", param);
          rc = QVSRV_RC_InvalidParameter;
        }
        break;
      case Switch::Enc:
        QV_DBG_INFO("ParseCredentials: Credential format = encoded\n");
        ApplyEncoded(creds);
        encoded = true;
        break;
      case Switch::NoSec:
        if (creds->CredentialType != CHIF_CredentialType_Default) {
          QV_DBG_ERROR("ParseCredentials: Conflicting credential types\n");
          rc = QVSRV_RC_ConflictingOptions;
          break;
        }
        creds->CredentialType = CHIF_CredentialType_None;
        QV_DBG_INFO("ParseCredentials: Credentials disabled\n");
        break;
    }
    // Crossed out on every outcome, so a refused secret is not left readable.
    if (SecretParameter(found->sw)) Cross(param);
  }

  // Combinations are checked after the loop because the switches may come in any order. A
  // certificate file needs its key file, and PFX, named certificate and certificate file exclude
  // one another.
  if (rc == 0 && creds->CredentialType == CHIF_CredentialType_Certificate) {
    const auto& c = creds->Certificate;
    bool bad = false;
    if (c.pszPfxFile && (c.pszCertificateFile || c.pszKeyFile || c.pszNamedCertificate)) bad = true;
    if (c.pszCertificateFile && c.pszNamedCertificate) bad = true;
    if (c.pszCertificateFile && !c.pszKeyFile) {
      QV_DBG_ERROR("ParseCredentials: Private key is required for certificate\n");
      rc = QVSRV_RC_ConflictingOptions;
    }
    if (c.pszNamedCertificate && (c.pszPfxFile || c.pszKeyFile)) bad = true;
    if (bad) {
      QV_DBG_ERROR("ParseCredentials: Conflicting certificate options\n");
      rc = QVSRV_RC_ConflictingOptions;
    }
  }
  if (rc != 0) {
    // Only the pointer array is released; the strings in it belong to the caller's arguments.
    FreeMem(out);
    return rc;
  }
  out[outCount] = nullptr;
  *argc = outCount;
  *argv = out;
  return 0;
}

// Credential files

namespace {

// Replaces the record with the lines of a credential file. The old content is freed first, so the
// record must be valid or zeroed on entry. Without a credfmt line the values count as plain.
int ReadCredentialLines(Credentials* creds, qvsrv::TextFileReader& reader) {
  Credentials::Free(creds);
  creds->CredentialType = CHIF_CredentialType_UserAndPassword;
  char* line;
  while ((line = reader.ReadLine()) != nullptr) {
    while (*line == ' ' || *line == '\t') ++line;
    if (*line == '\0' || *line == '#' || *line == ';') continue;
    char* name = nullptr;
    char* value = nullptr;
    if (!qvsrv::TextFileReader::Split(line, &name, &value, '=')) continue;
    // The format line only changes the type and the values are stored as read, so it may stand
    // before or after them. An unknown format is logged and leaves the type as it was.
    if (strcasecmp(name, "credfmt") == 0) {
      if (strcasecmp(value, "plain") == 0) creds->CredentialType = CHIF_CredentialType_UserAndPassword;
      else if (strcasecmp(value, "encoded") == 0) creds->CredentialType = CHIF_CredentialType_ObscuredUserAndPassword;
      else QV_DBG_ERROR("LoadCredentialsFromFile: Invalid credential format\n");
    } else if (strcasecmp(name, "user") == 0) {
      ReplaceText(creds->UserAndPassword.pszUserName, value);
    } else if (strcasecmp(name, "password") == 0) {
      ReplaceText(creds->UserAndPassword.pszPassword, value);
    } else {
      QV_DBG_ERROR("LoadCredentialsFromFile: Invalid directive\n");
    }
  }
  // The loaded text held the secrets too.
  if (reader.Data() != nullptr && reader.End() > reader.Data())
    SecureZeroMemory(const_cast<char*>(reader.Data()), static_cast<size_t>(reader.End() - reader.Data()));
  // Both values are required. A half-filled record is freed rather than returned, so after a
  // failure here the caller holds an empty one.
  if (creds->UserAndPassword.pszUserName == nullptr || creds->UserAndPassword.pszPassword == nullptr) {
    Credentials::Free(creds);
    return QVSRV_RC_InvalidData;
  }
  return 0;
}

void (*g_saveHook)(int step) = nullptr;

// Steps 2 to 4 are also reported when an earlier operation failed, so a hook can't take the step
// number as proof of success.
void SaveStep(int step) {
  if (g_saveHook != nullptr) g_saveHook(step);
}

// The mark and the tail length describe the names that copyName builds in WriteFileInPlace. If one
// side changes alone, leftover copies are no longer recognised.
constexpr char kSavingMark[] = ".saving-";
constexpr size_t kSavingTail = 6;  // hexadecimal digits after the mark

// The directory and the file name of a path.
void SplitPath(const char* path, std::string* dir, std::string* base) {
  std::string p = path;
  // "cred" gives "." and "cred", "/cred" gives "/" and "cred", and "/etc/app/cred" gives
  // "/etc/app" and "cred".
  size_t slash = p.rfind('/');
  *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  *base = slash == std::string::npos ? p : p.substr(slash + 1);
}

// Removes the finished copies that saves killed before their rename left
// beside the file ("NAME.saving-" and six hexadecimal digits). A save at work
// holds a lock on its copy until the rename, so only the dead ones go.
void RemoveStaleCopies(const std::string& dir, const std::string& base) {
  RemoveStaleSaveCopies(dir, base + kSavingMark, kSavingTail, "0123456789abcdef", true, [&](const char* name) {
    QV_DBG_INFO("Credentials: removed %s/%s left by an interrupted save\n", dir.c_str(), name);
  });
}

// Writes text as the whole new content of path. The bytes go to an unnamed
// file in the target's directory that is linked beside the target and
// renamed over it only when complete, so an interrupted save leaves the old
// file whole; a copy left by a save killed between the link and the rename is
// removed by the next save or load. A symbolic link at path is refused (its
// target's mode would decide who may read the record). A new file is private
// to its owner; an existing one keeps its mode. The directory is synced after
// the rename. Where unnamed files are not available, the named copy is made
// at once.
int WriteFileInPlace(const char* path, const std::string& text) {
  std::string dir, base;
  SplitPath(path, &dir, &base);
  mode_t mode = 0600;
  struct stat st;
  // lstat looks at the link itself, where stat would follow it and hide it from the test. A
  // missing file makes the call fail, which leaves the mode at 0600.
  if (::lstat(path, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      QV_DBG_ERROR("SaveCredentialsToFile: Can't create %s: it is a symbolic link\n", path);
      return QVSRV_RC_GeneralFailure;
    }
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  RemoveStaleCopies(dir, base);
  auto copyName = [&] {
    char suffix[16];
    // The mask keeps the number within six hexadecimal digits and the format pads it to that
    // width: 0x2F becomes "00002f".
    snprintf(suffix, sizeof suffix, "%06x", static_cast<unsigned>(std::rand()) & 0xFFFFFF);
    return std::string(path) + kSavingMark + suffix;
  };

  std::string tmp;  // the copy's name while it has one
  // The file is opened in the target's own directory because link and rename can't cross file
  // systems.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  const bool unnamed = fd >= 0;
  for (int attempt = 0; !unnamed && attempt < 16; ++attempt) {
    tmp = copyName();
    // O_EXCL refuses a name that exists already, so another save's copy is not opened by accident.
    // Only that case is worth another random name; other errors end the loop.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  // Without a descriptor the last name tried belongs to someone else or to nothing, so it is
  // forgotten before the cleanup could unlink it.
  if (fd < 0) tmp.clear();
  // Held until the copy is renamed or removed: tells a save at work from a dead one.
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || fchmod(fd, mode) != 0) {
    QV_DBG_ERROR("SaveCredentialsToFile: Can't create %s\n", path);
    if (!tmp.empty()) ::unlink(tmp.c_str());
    if (fd >= 0) ::close(fd);
    return QVSRV_RC_GeneralFailure;
  }
  SaveStep(1);
  int rc = 0;
  ssize_t n = ::write(fd, text.data(), text.size());
  // A short write counts as failure, as does -1. The data must reach the disk before the rename,
  // or a crash could leave the new name on incomplete content.
  if (n != static_cast<ssize_t>(text.size()) || fsync(fd) != 0) {
    QV_DBG_ERROR("SaveCredentialsToFile: Can't write %s\n", path);
    rc = QVSRV_RC_GeneralFailure;
  }
  SaveStep(2);
  if (rc == 0 && unnamed) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      tmp = copyName();
      // Linking by descriptor alone needs a privilege on Linux, so an ordinary process goes
      // through its /proc entry, where AT_SYMLINK_FOLLOW leads to the open file.
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (::linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0 ||
          (errno != EEXIST && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0))
        break;
      // An empty name records that no link was made. A name collision is retried with a new
      // suffix, and other errors stop the loop.
      tmp.clear();
      if (errno != EEXIST) break;
    }
    if (tmp.empty()) {
      QV_DBG_ERROR("SaveCredentialsToFile: Can't create %s\n", path);
      rc = QVSRV_RC_GeneralFailure;
    }
  }
  SaveStep(3);
  if (rc == 0) {
    // The rename swaps the file in one step, so a reader sees either the old content or the new.
    // The copy's name is gone afterwards, hence the clear, which keeps the cleanup below from
    // unlinking anything.
    if (::rename(tmp.c_str(), path) == 0) {
      tmp.clear();
    } else {
      QV_DBG_ERROR("SaveCredentialsToFile: Can't create %s\n", path);
      rc = QVSRV_RC_GeneralFailure;
    }
  }
  SaveStep(4);
  // Runs just when a named copy is left after a failure, and before close, so the lock still
  // covers the copy while it is removed.
  if (!tmp.empty()) ::unlink(tmp.c_str());
  ::close(fd);
  // The rename is an entry in the directory, which fsync on the file does not cover.
  if (rc == 0) SyncDirectory(dir);
  return rc;
}

}  // namespace

void SetCredentialSaveHookForTesting(void (*hook)(int step)) { g_saveHook = hook; }

// If the file can't be opened, the record keeps its old content; once reading starts, the old
// content is gone even if the lines turn out invalid.
int LoadCredentialsFromFile(Credentials* creds, const char* path) {
  if (creds == nullptr) return QVSRV_RC_InvalidParameter;
  if (path != nullptr && *path != '\0') {
    std::string dir, base;
    SplitPath(path, &dir, &base);
    RemoveStaleCopies(dir, base);
  }
  qvsrv::TextFileReader reader;
  if (path == nullptr || !reader.Load(path)) {
    QV_DBG_ERROR("LoadCredentialsFromFile: Can't open %s\n", path ? path : "(null)");
    return QVSRV_RC_GeneralFailure;
  }
  return ReadCredentialLines(creds, reader);
}

// The record is untouched when the text can't be loaded; otherwise it is replaced as for a file.
int LoadCredentialsFromMemory(Credentials* creds, const void* text, size_t length) {
  if (creds == nullptr) return QVSRV_RC_InvalidParameter;
  qvsrv::TextFileReader reader;
  if (!reader.LoadFromMemory(text, length)) return QVSRV_RC_GeneralFailure;
  return ReadCredentialLines(creds, reader);
}

// Writes three lines after the comment: credfmt, user and password. Only the two user name and
// password types can be stored. The file is marked as encoded whatever the record's type, so
// loading it gives an obscured record.
int SaveCredentialsToFile(const Credentials* creds, const char* path) {
  if (creds == nullptr ||
      (creds->CredentialType != CHIF_CredentialType_UserAndPassword &&
       creds->CredentialType != CHIF_CredentialType_ObscuredUserAndPassword)) {
    QV_DBG_ERROR("SaveCredentialsToFile: Unsupported credential type\n");
    return QVSRV_RC_InvalidData;
  }
  if (path == nullptr || *path == '\0') {
    QV_DBG_ERROR("SaveCredentialsToFile: Can't create %s\n", "(null)");
    return QVSRV_RC_GeneralFailure;
  }
  std::string text;
  // Reserving keeps the appends from moving the text to a new buffer while it fits in 1024 bytes;
  // each move would leave a copy that the wipe at the end doesn't reach.
  text.reserve(1024);
  text += "# Management processor credentials\n";
  text += "credfmt=encoded\n";
  auto addValue = [&](const char* label, const char* value) {
    text += label;
    if (value != nullptr) {
      // An obscured record's values are already in the file's form. Obscuring them again would
      // make the loader decode to the obscured text instead of the real one.
      if (creds->CredentialType == CHIF_CredentialType_ObscuredUserAndPassword) {
        text += value;
      } else {
        char* obscured = ObscureText(value);
        // An empty value has no obscured form and comes back as null, so the line ends right after
        // its "=" sign.
        if (obscured != nullptr) text += obscured;
        WipeAndFree(obscured);
      }
    }
    text += '\n';
  };
  addValue("user=", creds->UserAndPassword.pszUserName);
  addValue("password=", creds->UserAndPassword.pszPassword);

  int rc = WriteFileInPlace(path, text);
  // The wipe comes after the write and before the string is destroyed, and it runs for failed
  // saves too.
  SecureZeroMemory(text.data(), text.size());
  if (rc == 0) QV_DBG_INFO("SaveCredentialsToFile: Saved to %s\n", path);
  return rc;
}
