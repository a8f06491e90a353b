// Credentials of the library: the 128-byte Credentials record, its internal
// form (passwords held obscured, certificates loaded into a key context),
// command-line credential switches, credential files and the reversible
// obscuring of credential texts.
//
// All functions return library codes (qvsrvrc.h) and are at global scope.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace qvsrv::crypto {
class PublicKeyContext;
}

enum CredentialType : int32_t {
  CHIF_CredentialType_Default = 0,
  CHIF_CredentialType_None = 1,
  CHIF_CredentialType_SystemService = 2,
  CHIF_CredentialType_Stored = 3,
  CHIF_CredentialType_UserAndPassword = 4,
  CHIF_CredentialType_ObscuredUserAndPassword = 5,
  CHIF_CredentialType_Certificate = 6,
  CHIF_CredentialType_SmartCard = 7,
  CHIF_CredentialType_PublicKey = 8,
  CHIF_CredentialType_SessionToken = 9,
};

constexpr size_t kCredentialsSize = 128;
constexpr size_t kMaxSessionTokenLength = 96;

// Each variant begins with the type; the record is their union.
struct Credentials {
  union {
    ::CredentialType CredentialType;
    struct {
      ::CredentialType type;
      char* pszUserName;
      char* pszPassword;
    } UserAndPassword;
    struct {
      ::CredentialType type;
      char* pszNamedCertificate;
      char* pszPfxFile;
      char* pszCertificateFile;
      char* pszKeyFile;
      char* pszKeyPassword;
      int32_t bKeyPasswordObscured;
      const void* pPfxData;
      uint64_t cbPfxData;
      const void* pCertificateData;
      uint64_t cbCertificateData;
      const void* pKeyData;
      uint64_t cbKeyData;
    } Certificate;
    struct {
      ::CredentialType type;
      qvsrv::crypto::PublicKeyContext* pPublicKey;
      int32_t bBorrowed;
    } PublicKey;
    struct {
      ::CredentialType type;
      uint32_t cchToken;
      char szToken[120];
    } SessionToken;
    uint8_t raw[kCredentialsSize];
  };

  // Releases what the record owns and wipes its 128 bytes.
  static void Free(Credentials* creds);
};
static_assert(sizeof(Credentials) == kCredentialsSize, "Credentials is 128 bytes");

// ParseCredentials flag bits: each switches off short switch names.
enum : unsigned {
  CRED_NO_SINGLE_DASH = 0x0001,
  CRED_NO_U_P = 0x0002,
  CRED_NO_USER = 0x0004,
  CRED_NO_PW = 0x0008,
  CRED_NO_CERT = 0x0010,
  CRED_NO_KEY = 0x0020,
  CRED_NO_PFX = 0x0040,
  CRED_NO_NC = 0x0080,
  CRED_NO_KP = 0x0100,
  CRED_NO_CAC = 0x0200,
  CRED_NO_ST = 0x0400,
  CRED_NO_C = 0x0800,
  CRED_NO_ENC = 0x1000,
  CRED_NO_NOSEC = 0x2000,
};

int ProcessCredentials(const Credentials* in, Credentials* out);
int ParseCredentials(Credentials* creds, int* argc, char*** argv, unsigned flags);
int LoadCredentialsFromFile(Credentials* creds, const char* path);
// The credential file's lines from memory (same rules as the file).
int LoadCredentialsFromMemory(Credentials* creds, const void* text, size_t length);
int SaveCredentialsToFile(const Credentials* creds, const char* path);
// Tests: called at the steps of a save (1 copy made, 2 written, 3 named
// beside the file, 4 renamed over it); null: none.
void SetCredentialSaveHookForTesting(void (*hook)(int step));

char* ObscureText(const char* text);
char* DecodeObscuredText(const char* text);
void WipeAndFree(char* text);
char* DuplicateText(const char* text);

// Runs init exactly once per process for the flag; returns its result (0 on
// the calls after the first).
int CallOnce(pthread_once_t* once, int (*init)());
