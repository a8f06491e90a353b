// Cryptographic wrappers over OpenSSL 3.
#include "security/crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "security/credentials.h"
#include "base/debuglog.h"
#include "platform/hostroot.h"
#include "base/qvbuffer.h"

#ifndef QVSRV_DEFAULT_KEP_ISSUER
// Issuer of the controller's factory-default certificate (build setting).
#define QVSRV_DEFAULT_KEP_ISSUER \
  "CN=Default Issuer (Do not trust), O=Zev Enterprise Company LLC, OU=ISS, L=Houston, ST=Texas, C=US"
#endif

namespace qvsrv::crypto {
namespace {

struct ModuleState {
  uint8_t ready;
  pthread_mutex_t mutex;
  pthread_mutexattr_t attr;
};
ModuleState g_module;
pthread_once_t g_initOnce = PTHREAD_ONCE_INIT;

// The name printer's flags: RFC 2253 escaping, quote escaping, ", " between
// components, short names, stored order.
constexpr unsigned long kNameFlags = 0x2031F;

uint8_t KeyLengthOf(uint32_t identifier) { return static_cast<uint8_t>((identifier >> 19) & 0xFF); }

bool ResolvePem(const void* data, size_t length, int hint) {
  if (hint != CRYPTO_ENC_DETECT) return hint == CRYPTO_ENC_PEM;
  return length >= 10 && std::memcmp(data, "-----BEGIN", 10) == 0;
}

int CheckEncoding(const void* data, size_t length, int hint) {
  if (hint != CRYPTO_ENC_DETECT) return hint;
  return ResolvePem(data, length, hint) ? CRYPTO_ENC_PEM : CRYPTO_ENC_DER;
}

// Pass-phrase source for PEM readers: the given password or nothing. OpenSSL
// never falls back to prompting on the terminal.
int PassphraseCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const char* pw = static_cast<const char*>(userdata);
  if (pw == nullptr || size <= 0) return 0;
  size_t n = std::strlen(pw);
  if (n > static_cast<size_t>(size)) return 0;
  std::memcpy(buf, pw, n);
  return static_cast<int>(n);
}

BIO* MemBio(const void* data, size_t length) {
  if (length > 0x7FFFFFFF) return nullptr;
  return BIO_new_mem_buf(data, static_cast<int>(length));
}

int InitializeOnce() {
  std::memset(&g_module, 0, sizeof(g_module));
  pthread_mutexattr_init(&g_module.attr);
  pthread_mutexattr_settype(&g_module.attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(&g_module.mutex, &g_module.attr) != 0) return -1;
  QV_DBG_INFO("crypto::Initialize: Using %s version\n", OpenSSL_version(OPENSSL_VERSION));
  QV_DBG_INFO("crypto::Initialize: Cryptography module ready\n");
  g_module.ready = 1;
  return 0;
}

std::string GetCertNameString(X509_NAME* name) {
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return out;
  if (X509_NAME_print_ex(bio, name, 0, kNameFlags) >= 0) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    if (n > 0 && p != nullptr) out.assign(p, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

using PkeyInit = int (*)(EVP_PKEY_CTX*);
using PkeyCipherStep = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// One encryption or decryption under key; OpenSSL's errors are logged under
// context.
int PkeyCipher(EVP_PKEY* key, PkeyInit init, PkeyCipherStep step, const uint8_t* in, size_t inLength, uint8_t* out,
               size_t* outLength, const char* context) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  int ok = ctx != nullptr && init(ctx) == 1 && step(ctx, out, outLength, in, inLength) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    DebugPrintCryptoErrorMsg(context);
    return -1;
  }
  return 0;
}

// A key context made ready to sign or verify a digest: RSA keys take PKCS #1
// padding and the digest's type. False when a step fails.
bool InitDigestSignature(EVP_PKEY_CTX* ctx, EVP_PKEY* key, PkeyInit init, uint32_t digestId) {
  if (ctx == nullptr || init(ctx) != 1) return false;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return true;
  const EVP_MD* md = GetMsgDigestType(digestId);
  return md != nullptr && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
}

}  // namespace

int Initialize() {
  CallOnce(&g_initOnce, InitializeOnce);
  if (g_module.ready) return 0;
  QV_DBG_ERROR("crypto::Initialize: Cryptography module initialization failed\n");
  return -1;
}

int GenerateRandomBytes(void* buffer, size_t count) {
  if (!g_module.ready) return -1;
  if (count > 0x7FFFFFFF) return -1;
  pthread_mutex_lock(&g_module.mutex);
  int ok = RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(count));
  pthread_mutex_unlock(&g_module.mutex);
  return ok == 1 ? 0 : -1;
}

int _CreateMsgDigest(uint32_t algorithm, const void* data, size_t length, void* out, size_t outLength,
                     const void* key, size_t keyLength) {
  if (!g_module.ready) return -1;
  MsgDigest md(algorithm, key, keyLength);
  md->Update(data, length);
  return md->Finish(out, outLength);
}

const EVP_MD* GetMsgDigestType(uint32_t identifier) {
  switch (identifier) {
    case CRYPTO_ALG_SHA1:
    case CRYPTO_ALG_SHA1 | CRYPTO_ALG_HMAC:
      return EVP_sha1();
    case CRYPTO_ALG_SHA256:
    case CRYPTO_ALG_SHA256 | CRYPTO_ALG_HMAC:
      return EVP_sha256();
    case CRYPTO_ALG_SHA384:
    case CRYPTO_ALG_SHA384 | CRYPTO_ALG_HMAC:
      return EVP_sha384();
    case CRYPTO_ALG_SHA512:
    case CRYPTO_ALG_SHA512 | CRYPTO_ALG_HMAC:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

bool IsVersionText3OrLater(const char* text) {
  if (text == nullptr) return false;
  const char* first = std::strchr(text, ' ');
  if (first == nullptr) return false;
  const char* second = std::strchr(first + 1, ' ');
  if (second == nullptr) return false;
  std::string word(first + 1, static_cast<size_t>(second - first - 1));
  int major = 0, minor = 0, patch = 0;
  if (std::sscanf(word.c_str(), "%d.%d.%d", &major, &minor, &patch) != 3) return false;
  return major > 2;
}

bool IsOpenSslVersion3OrLater() { return IsVersionText3OrLater(OpenSSL_version(OPENSSL_VERSION)); }

const char* GetBackEndName() { return "openssl"; }

void DebugPrintCryptoErrorMsg(const char* context) {
  unsigned long e;
  char text[512];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof(text));
    QV_DBG_ERROR("%s: %s\n", context, text);
  }
}

void DebugPrintX509StoreErrorMsg(X509_STORE_CTX* ctx, const char* context) {
  int err = X509_STORE_CTX_get_error(ctx);
  QV_DBG_ERROR("%s: %s (depth %d)\n", context, X509_verify_cert_error_string(err),
               X509_STORE_CTX_get_error_depth(ctx));
}

// Key derivation.

int DeriveKey(uint32_t kdf, const void* secret, size_t secretLength, uint8_t* out, size_t outLength) {
  if (out == nullptr) return -2;
  std::memset(out, 0, outLength);
  if (kdf == CRYPTO_ALG_KDF_COPY) {
    size_t n = secretLength < outLength ? secretLength : outLength;
    if (n) std::memcpy(out, secret, n);
    return 0;
  }
  if (kdf == CRYPTO_ALG_KDF_SMIF) return DeriveKey_SMIF(secret, secretLength, out, outLength);
  return -19;
}

int DeriveKey(uint32_t kdf, const void* secret, size_t secretLength, SymmetricKey& key) {
  uint8_t buffer[kMaxSymmetricKeySize] = {};
  size_t n = key->GetKeySize();
  int rc = -17;
  if (n <= sizeof(buffer)) {
    rc = DeriveKey(kdf, secret, secretLength, buffer, n);
    if (rc == 0) rc = key->ImportKey(buffer);
  }
  SecureFillMemoryFF(buffer, sizeof(buffer));
  return rc;
}

int DeriveKey_SMIF(const void* secret, size_t secretLength, uint8_t* out, size_t outLength) {
  if (outLength != 32) return -17;
  struct {
    uint8_t m[256];
  } stack = {};
  uint8_t d[64] = {};
  uint8_t t[64] = {};
  static const uint8_t kLabel[] = {0x01, 0x00, 0x00, 0x00, 'C',  'H', 'I', 'F', '_', 'K', 'D',
                                   'F',  0x00, 'K',  'e',  'p',  ' ', 'a', 'n', 'd', ' ', 'S',
                                   'e',  'r',  'v',  'e',  'r',  0x00, 0x02, 0x00, 0x00};
  static_assert(sizeof(kLabel) == 31, "KDF input is 31 bytes");
  std::memcpy(stack.m, kLabel, sizeof(kLabel));
  int rc = _CreateMsgDigest(CRYPTO_ALG_SHA384, secret, secretLength, d, sizeof(d), nullptr, 0);
  if (rc == 0) rc = _CreateMsgDigest(CRYPTO_ALG_SHA512 | CRYPTO_ALG_HMAC, stack.m, sizeof(kLabel), t, sizeof(t), d, sizeof(d));
  if (rc == 0) std::memcpy(out, t, 32);
  SecureFillMemoryFF(t, sizeof(t));
  SecureFillMemoryFF(d, sizeof(d));
  SecureFillMemoryFF(stack.m, sizeof(stack.m));
  return rc;
}

// ECDH

ECDH::ECDHImpl::~ECDHImpl() {
  EVP_PKEY_free(own_);
  EVP_PKEY_free(peer_);
  SecureFillMemoryFF(secret_, sizeof(secret_));
}

int ECDH::ECDHImpl::SetCurve(uint32_t identifier) {
  DebugScope scope("SetCurve");
  if (identifier != CRYPTO_ALG_ECDH_P384) return -1;
  curve_ = NID_secp384r1;
  return 0;
}

int ECDH::ECDHImpl::GenerateKeyPair() {
  DebugScope scope("GenerateKeyPair");
  if (curve_ == 0 || own_ != nullptr) return -20;
  own_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1");
  if (own_ == nullptr) {
    DebugPrintCryptoErrorMsg("crypto::GenerateKeyPair");
    return -1;
  }
  return 0;
}

int ECDH::ECDHImpl::ExportOurPublicKey(uint8_t* buffer, size_t* size) {
  DebugScope scope("ExportOurPublicKey");
  if (own_ == nullptr) return -20;
  if (size == nullptr) return -2;
  size_t needed = 0;
  if (EVP_PKEY_get_octet_string_param(own_, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &needed) != 1) return -1;
  if (*size < needed) return -18;
  size_t written = 0;
  if (EVP_PKEY_get_octet_string_param(own_, OSSL_PKEY_PARAM_PUB_KEY, buffer, *size, &written) != 1) return -1;
  *size = written;
  return 0;
}

int ECDH::ECDHImpl::ImportPeerPublicKey(const uint8_t* octets, size_t length) {
  DebugScope scope("ImportPeerPublicKey");
  if (curve_ == 0 || peer_ != nullptr) return -20;
  if (octets == nullptr || length == 0) return -1;
  char group[] = "secp384r1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(octets), length),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  int ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
           EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok || key == nullptr) {
    EVP_PKEY_free(key);
    DebugPrintCryptoErrorMsg("crypto::ImportPeerPublicKey");
    return -1;
  }
  peer_ = key;
  return 0;
}

int ECDH::ECDHImpl::ComputeSharedSecret() {
  DebugScope scope("ComputeSharedSecret");
  if (own_ == nullptr || peer_ == nullptr) return -20;
  int bits = EVP_PKEY_get_bits(own_);
  secretLength_ = static_cast<uint64_t>((bits + 7) / 8);
  if (secretLength_ > sizeof(secret_)) {
    secretLength_ = 0;
    return -1;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own_, nullptr);
  size_t len = sizeof(secret_);
  int ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer_) == 1 &&
           EVP_PKEY_derive(ctx, secret_, &len) == 1 && len == secretLength_;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    secretLength_ = 0;
    SecureFillMemoryFF(secret_, sizeof(secret_));
    DebugPrintCryptoErrorMsg("crypto::ComputeSharedSecret");
    return -1;
  }
  return 0;
}

int ECDH::ECDHImpl::DeriveKey(uint32_t kdf, SymmetricKey& key) {
  if (secretLength_ == 0) return -20;
  return crypto::DeriveKey(kdf, secret_, secretLength_, key);
}

// MsgDigest

MsgDigest::MsgDigestImpl::MsgDigestImpl(uint32_t algorithm, const void* key, size_t keyLength) {
  bool hmac = key != nullptr && keyLength != 0;
  if (hmac) algorithm = (algorithm & ~0xFF00u) | CRYPTO_ALG_HMAC;
  const EVP_MD* type = GetMsgDigestType(algorithm);
  if (type == nullptr) {
    QV_DBG_ERROR("crypto::MsgDigestImpl: Invalid algorithm (0x%08X)\n", algorithm);
    return;
  }
  if (hmac) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr) mac_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[32];
    std::snprintf(digest, sizeof(digest), "%s", EVP_MD_get0_name(type));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (mac_ == nullptr ||
        EVP_MAC_init(mac_, static_cast<const unsigned char*>(key), keyLength, params) != 1) {
      QV_DBG_ERROR("crypto::MsgDigestImpl: HMAC init failed\n");
      DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl");
      EVP_MAC_CTX_free(mac_);
      mac_ = nullptr;
      return;
    }
  } else {
    md_ = EVP_MD_CTX_new();
    if (md_ == nullptr || EVP_DigestInit_ex(md_, type, nullptr) != 1) {
      QV_DBG_ERROR("crypto::MsgDigestImpl: EVP_DigestInit_ex failed\n");
      DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl");
      EVP_MD_CTX_free(md_);
      md_ = nullptr;
      return;
    }
  }
  QV_DBG_DETAIL("crypto::MsgDigestImpl: %s\n",
                IsOpenSslVersion3OrLater() ? "Calling EVP_MD_get_size" : "Calling EVP_MD_size");
  size_ = static_cast<size_t>(EVP_MD_get_size(type));
}

MsgDigest::MsgDigestImpl::~MsgDigestImpl() {
  EVP_MD_CTX_free(md_);
  EVP_MAC_CTX_free(mac_);
}

int MsgDigest::MsgDigestImpl::Update(const void* data, size_t length) {
  if (length == 0) return 0;
  if (mac_ != nullptr) return EVP_MAC_update(mac_, static_cast<const unsigned char*>(data), length) == 1 ? 0 : -1;
  if (md_ != nullptr) return EVP_DigestUpdate(md_, data, length) == 1 ? 0 : -1;
  return 0;
}

int MsgDigest::MsgDigestImpl::Finish(void* buffer, size_t length) {
  if (mac_ == nullptr && md_ == nullptr) return -1;
  if (length < size_) {
    QV_DBG_ERROR("crypto::MsgDigestImpl::Finish: Buffer is too small (%lu < %lu)\n",
                 static_cast<unsigned long>(length), static_cast<unsigned long>(size_));
    return -18;
  }
  if (mac_ != nullptr) {
    size_t out = 0;
    return EVP_MAC_final(mac_, static_cast<unsigned char*>(buffer), &out, length) == 1 ? 0 : -1;
  }
  unsigned int out = 0;
  return EVP_DigestFinal_ex(md_, static_cast<unsigned char*>(buffer), &out) == 1 ? 0 : -1;
}

// PublicKeyContext

PublicKeyContext::PublicKeyImpl::~PublicKeyImpl() {
  EVP_PKEY_free(pub_);
  EVP_PKEY_free(priv_);
  X509_free(cert_);
}

int PublicKeyContext::PublicKeyImpl::ImportCertificate(const void* data, size_t length, int encoding) {
  DebugScope scope("ImportCertificate");
  if (cert_ != nullptr) return -20;
  if (data == nullptr || length == 0) return -3;
  int enc = CheckEncoding(data, length, encoding);
  X509* cert = nullptr;
  if (enc == CRYPTO_ENC_PEM) {
    BIO* bio = MemBio(data, length);
    if (bio != nullptr) cert = PEM_read_bio_X509(bio, nullptr, PassphraseCallback, nullptr);
    BIO_free(bio);
  } else if (length <= 0x7FFFFFFF) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    cert = d2i_X509(nullptr, &p, static_cast<long>(length));
  }
  if (cert == nullptr) {
    QV_DBG_ERROR("crypto::ImportCertificate: X509 parse failed\n");
    DebugPrintCryptoErrorMsg("crypto::ImportCertificate");
    return -3;
  }
  cert_ = cert;
  return ProcessCertificate();
}

int PublicKeyContext::PublicKeyImpl::ProcessCertificate() {
  pub_ = X509_get_pubkey(cert_);
  if (pub_ == nullptr) return -3;
  int id = EVP_PKEY_get_base_id(pub_);
  keyType_ = 0;
  if (id == EVP_PKEY_RSA) {
    int bits = EVP_PKEY_get_size(pub_) * 8;
    if (bits == 1024) keyType_ = CRYPTO_ALG_RSA1024;
    else if (bits == 2048) keyType_ = CRYPTO_ALG_RSA2048;
    else if (bits == 4096) keyType_ = CRYPTO_ALG_RSA4096;
  } else if (id == EVP_PKEY_EC) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pub_, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) == 1 &&
        std::strcmp(group, "secp384r1") == 0)
      keyType_ = CRYPTO_ALG_EC_P384;
  }
  if (keyType_ == 0) {
    QV_DBG_ERROR("crypto::ProcessCertificate: Unknown public key type\n");
    return -19;
  }
  GetCertificateType();
  return 0;
}

void PublicKeyContext::PublicKeyImpl::GetCertificateType() {
  std::string subject = GetCertNameString(X509_get_subject_name(cert_));
  std::string issuer = GetCertNameString(X509_get_issuer_name(cert_));
  if (subject.empty()) QV_DBG_ERROR("crypto::PublicKeyImpl: Can't get certificate Subject\n");
  else QV_DBG_DETAIL("crypto::PublicKeyImpl: Subject: %.*s\n", static_cast<int>(subject.size()), subject.data());
  if (issuer.empty()) QV_DBG_ERROR("crypto::PublicKeyImpl: Can't get certificate Issuer\n");
  else QV_DBG_DETAIL("crypto::PublicKeyImpl: Issuer:  %.*s\n", static_cast<int>(issuer.size()), issuer.data());
  if (subject.empty() || issuer.empty()) return;
  if (subject == issuer) {
    selfSigned_ = 1;
    QV_DBG_DETAIL("crypto::PublicKeyImpl: Self-signed certificate\n");
  }
  if (issuer == QVSRV_DEFAULT_KEP_ISSUER) {
    defaultCert_ = 1;
    QV_DBG_DETAIL("crypto::PublicKeyImpl: Default Kep certificate\n");
  }
}

int PublicKeyContext::PublicKeyImpl::ImportPFX(const void* data, size_t length, const char* password,
                                               int encoding) {
  DebugScope scope("ImportPFX");
  if (cert_ != nullptr || pub_ != nullptr || priv_ != nullptr) return -20;
  if (data == nullptr || length == 0) return -3;
  if (CheckEncoding(data, length, encoding) != CRYPTO_ENC_DER) return -3;
  BIO* bio = MemBio(data, length);
  PKCS12* p12 = bio != nullptr ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
  BIO_free(bio);
  if (p12 == nullptr) {
    QV_DBG_ERROR("crypto::ImportPFX: d2i_PKCS12_bio failed\n");
    DebugPrintCryptoErrorMsg("crypto::ImportPFX");
    return -3;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  int ok = PKCS12_parse(p12, password, &key, &cert, nullptr);
  PKCS12_free(p12);
  if (ok != 1) {
    QV_DBG_ERROR("crypto::ImportPFX: PKCS12_parse failed\n");
    DebugPrintCryptoErrorMsg("crypto::ImportPFX");
    return -3;
  }
  if (cert == nullptr) {
    EVP_PKEY_free(key);
    QV_DBG_ERROR("crypto::ImportPFX: No certificate found\n");
    return -3;
  }
  cert_ = cert;
  priv_ = key;
  return ProcessCertificate();
}

int PublicKeyContext::PublicKeyImpl::ImportPrivateKey(const void* data, size_t length, const char* password,
                                                      int encoding) {
  DebugScope scope("ImportPrivateKey");
  if (pub_ == nullptr || priv_ != nullptr) return -20;
  EVP_PKEY* key = nullptr;
  if (data != nullptr && length != 0) {
    BIO* bio = MemBio(data, length);
    if (bio != nullptr) {
      if (CheckEncoding(data, length, encoding) == CRYPTO_ENC_PEM) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, PassphraseCallback, const_cast<char*>(password));
      } else if (password != nullptr) {
        X509_SIG* sig = d2i_PKCS8_bio(bio, nullptr);
        if (sig != nullptr) {
          PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(sig, password, static_cast<int>(std::strlen(password)));
          if (info != nullptr) key = EVP_PKCS82PKEY(info);
          PKCS8_PRIV_KEY_INFO_free(info);
          X509_SIG_free(sig);
        }
      }
      BIO_free(bio);
    }
  }
  if (key == nullptr || cert_ == nullptr || X509_check_private_key(cert_, key) != 1) {
    if (key != nullptr) QV_DBG_ERROR("crypto::ImportPrivateKey: Private key doesn't match certificate\n");
    else QV_DBG_ERROR("crypto::ImportPrivateKey: PKCS #8 import failed\n");
    DebugPrintCryptoErrorMsg("crypto::ImportPrivateKey");
    EVP_PKEY_free(key);
    return -3;
  }
  priv_ = key;
  return 0;
}

int PublicKeyContext::PublicKeyImpl::GetSignatureAlgorithm(int* scheme, uint32_t* digest) {
  int s = 0;
  uint32_t d = 0;
  int rc = -1;
  if (cert_ != nullptr) {
    rc = 0;
    switch (X509_get_signature_nid(cert_)) {
      case NID_md5WithRSAEncryption: s = 4; d = CRYPTO_ALG_MD5; break;
      case NID_sha1WithRSAEncryption: s = 4; d = CRYPTO_ALG_SHA1; break;
      case NID_sha256WithRSAEncryption: s = 4; d = CRYPTO_ALG_SHA256; break;
      case NID_sha384WithRSAEncryption: s = 4; d = CRYPTO_ALG_SHA384; break;
      case NID_sha512WithRSAEncryption: s = 4; d = CRYPTO_ALG_SHA512; break;
      case NID_ecdsa_with_SHA1: s = 7; d = CRYPTO_ALG_SHA1; break;
      case NID_ecdsa_with_SHA256: s = 7; d = CRYPTO_ALG_SHA256; break;
      case NID_ecdsa_with_SHA384: s = 7; d = CRYPTO_ALG_SHA384; break;
      case NID_ecdsa_with_SHA512: s = 7; d = CRYPTO_ALG_SHA512; break;
      case NID_rsassaPss: s = 0x104; d = 0; break;
      default: break;
    }
  }
  if (scheme) *scheme = s;
  if (digest) *digest = d;
  return rc;
}

int PublicKeyContext::PublicKeyImpl::ExportCertificate(uint8_t* buffer, size_t* size, int format) {
  if (format != CRYPTO_ENC_DER) return -3;
  if (cert_ == nullptr) return -1;
  int len = i2d_X509(cert_, nullptr);
  if (len <= 0) return -1;
  if (size == nullptr || *size < static_cast<size_t>(len)) return -17;
  // i2d_X509 would allocate a block of its own for a null buffer.
  if (buffer == nullptr) return -2;
  unsigned char* p = buffer;
  if (i2d_X509(cert_, &p) != len) return -1;
  *size = static_cast<size_t>(len);
  return 0;
}

int PublicKeyContext::PublicKeyImpl::ValidateCertificate() {
  DebugScope scope("ValidateCertificate");
  if (defaultCert_) return -26;
  if (selfSigned_) return -25;
  if (cert_ == nullptr) return -27;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return -27;
  for (const char* fixed : {"/etc/kep-ca.pem", "/etc/bmc-ca.pem"}) {
    std::string path = host::HostPath(fixed);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (X509_STORE_load_file(store, path.c_str()) != 1) DebugPrintCryptoErrorMsg("crypto::ValidateCertificate");
    }
  }
  X509_STORE_set_default_paths(store);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  int rc = -27;
  if (ctx != nullptr && X509_STORE_CTX_init(ctx, store, cert_, nullptr) == 1) {
    if (X509_verify_cert(ctx) == 1) rc = 0;
    else DebugPrintX509StoreErrorMsg(ctx, "crypto::ValidateCertificate");
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return rc;
}

int PublicKeyContext::PublicKeyImpl::Encrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength) {
  if (pub_ == nullptr) return -20;
  if (EVP_PKEY_get_base_id(pub_) != EVP_PKEY_RSA) return -4;
  return PkeyCipher(pub_, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, in, inLength, out, outLength, "crypto::Encrypt");
}

int PublicKeyContext::PublicKeyImpl::Decrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength) {
  if (priv_ == nullptr) return -20;
  if (pub_ == nullptr || EVP_PKEY_get_base_id(pub_) != EVP_PKEY_RSA) return -4;
  return PkeyCipher(priv_, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, in, inLength, out, outLength, "crypto::Decrypt");
}

size_t PublicKeyContext::PublicKeyImpl::GetSignatureSize() {
  if (pub_ == nullptr) return 0;
  QV_DBG_DETAIL("crypto::GetSignatureSize: %s\n",
                IsOpenSslVersion3OrLater() ? "Calling EVP_PKEY_get_size" : "Calling EVP_PKEY_size");
  return static_cast<size_t>(EVP_PKEY_get_size(pub_));
}

int PublicKeyContext::PublicKeyImpl::SignMsgDigest(uint32_t digestId, const uint8_t* digest, size_t digestLength,
                                                   uint8_t* sig, size_t* sigLength) {
  DebugScope scope("SignMsgDigest");
  if (priv_ == nullptr) return -20;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv_, nullptr);
  int ok = InitDigestSignature(ctx, priv_, EVP_PKEY_sign_init, digestId) && sigLength != nullptr &&
           EVP_PKEY_sign(ctx, sig, sigLength, digest, digestLength) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    DebugPrintCryptoErrorMsg("crypto::SignMsgDigest");
    return -1;
  }
  return 0;
}

int PublicKeyContext::PublicKeyImpl::VerifyMsgDigest(uint32_t digestId, const uint8_t* digest, size_t digestLength,
                                                     const uint8_t* sig, size_t sigLength) {
  DebugScope scope("VerifyMsgDigest");
  if (pub_ == nullptr) return -20;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub_, nullptr);
  int ok = InitDigestSignature(ctx, pub_, EVP_PKEY_verify_init, digestId) &&
           EVP_PKEY_verify(ctx, sig, sigLength, digest, digestLength) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    DebugPrintCryptoErrorMsg("crypto::VerifyMsgDigest");
    return -22;
  }
  return 0;
}

// SymmetricKey

SymmetricKey::SymmetricKey(uint32_t identifier) : impl_(&storage_) {
  if (identifier != 0) storage_.SetAlgorithm(identifier);
}

int SymmetricKey::SymmetricKeyImpl::SetAlgorithm(uint32_t identifier) {
  uint8_t len = KeyLengthOf(identifier);
  if (len > sizeof(key_)) return -17;  // the key object holds 32 bytes
  algorithm_ = identifier;
  keyLength_ = len;
  return 0;
}

int SymmetricKey::SymmetricKeyImpl::GenerateKey() { return GenerateRandomBytes(key_, keyLength_); }

int SymmetricKey::SymmetricKeyImpl::ImportKey(const uint8_t* bytes) {
  if (bytes == nullptr) return -2;
  std::memcpy(key_, bytes, keyLength_);
  return 0;
}

int SymmetricKey::SymmetricKeyImpl::ExportKey(uint8_t* buffer) {
  if (buffer == nullptr) return -2;
  std::memcpy(buffer, key_, keyLength_);
  return 0;
}

// SymmetricCipher

SymmetricCipher::SymmetricCipher(SymmetricKey* key) : impl_(&storage_) {
  if (key != nullptr) storage_.SetKey(key);
}

void SymmetricCipher::SymmetricCipherImpl::Cleanup() {
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
}

int SymmetricCipher::SymmetricCipherImpl::SetKey(SymmetricKey* key) {
  Cleanup();
  key_ = key;
  gcm_ = key != nullptr && (((*key)->GetAlgorithm() >> 8) & 0xFF) == 2;
  ctx_ = EVP_CIPHER_CTX_new();
  return ctx_ != nullptr ? 0 : -1;
}

int SymmetricCipher::SymmetricCipherImpl::Encrypt(const uint8_t* in, size_t inLength, uint8_t* out,
                                                  size_t* outLength, const uint8_t* iv) {
  if (key_ != nullptr && gcm_) return -4;
  return EncryptionOperation(true, in, inLength, out, outLength, iv, 16, nullptr, 0);
}

int SymmetricCipher::SymmetricCipherImpl::Decrypt(const uint8_t* in, size_t inLength, uint8_t* out,
                                                  size_t* outLength, const uint8_t* iv) {
  if (key_ != nullptr && gcm_) return -4;
  return EncryptionOperation(false, in, inLength, out, outLength, iv, 16, nullptr, 0);
}

int SymmetricCipher::SymmetricCipherImpl::EncryptAuthenticated(const uint8_t* in, size_t inLength, uint8_t* out,
                                                               size_t* outLength, const uint8_t* nonce,
                                                               size_t nonceLength, uint8_t* tag, size_t tagLength) {
  if (key_ != nullptr && !gcm_) return -4;
  return EncryptionOperation(true, in, inLength, out, outLength, nonce, nonceLength, tag, tagLength);
}

int SymmetricCipher::SymmetricCipherImpl::DecryptAuthenticated(const uint8_t* in, size_t inLength, uint8_t* out,
                                                               size_t* outLength, const uint8_t* nonce,
                                                               size_t nonceLength, const uint8_t* tag,
                                                               size_t tagLength) {
  if (key_ != nullptr && !gcm_) return -4;
  return EncryptionOperation(false, in, inLength, out, outLength, nonce, nonceLength, const_cast<uint8_t*>(tag),
                             tagLength);
}

int SymmetricCipher::SymmetricCipherImpl::EncryptionOperation(bool encrypt, const uint8_t* in, size_t inLength,
                                                              uint8_t* out, size_t* outLength, const uint8_t* iv,
                                                              size_t ivLength, uint8_t* tag, size_t tagLength) {
  DebugScope scope("EncryptionOperation");
  if (key_ == nullptr || ctx_ == nullptr) return -20;
  if (outLength == nullptr || out == nullptr || iv == nullptr || inLength > 0x7FFFFFF0) return -2;
  if ((*key_)->GetKeySize() != 32) return -17;
  // Room for the whole result before anything is written: GCM writes the
  // input length, CBC up to one more block.
  size_t needed = gcm_ ? inLength : (encrypt ? (inLength / 16 + 1) * 16 : inLength);
  if (*outLength < needed) return -18;
  if (gcm_ && (tag == nullptr || tagLength == 0 || tagLength > 16 || ivLength == 0 || ivLength > 128)) return -2;
  const int dir = encrypt ? 1 : 0;
  auto fail = [&](const char* msg) {
    QV_DBG_ERROR("crypto::SymmetricCipherImpl: %s failed\n", msg);
    DebugPrintCryptoErrorMsg("crypto::SymmetricCipherImpl");
    return -1;
  };
  if (EVP_CipherInit_ex(ctx_, gcm_ ? EVP_aes_256_gcm() : EVP_aes_256_cbc(), nullptr, nullptr, nullptr, dir) != 1)
    return fail("EVP_CipherInit_ex[1]");
  if (gcm_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLength), nullptr) != 1)
    return fail("EVP_CTRL_GCM_SET_IVLEN");
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, (*key_)->GetKeyData(), iv, dir) != 1)
    return fail("EVP_CipherInit_ex[2]");
  int n = 0;
  if (EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(inLength)) != 1) return fail("EVP_CipherUpdate");
  size_t total = static_cast<size_t>(n);
  if (gcm_ && !encrypt && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLength), tag) != 1)
    return fail("EVP_CTRL_GCM_SET_TAG");
  int f = 0;
  if (EVP_CipherFinal_ex(ctx_, out + total, &f) != 1) {
    QV_DBG_ERROR("crypto::SymmetricCipherImpl: EVP_CipherFinal_ex failed\n");
    DebugPrintCryptoErrorMsg("crypto::SymmetricCipherImpl");
    return (gcm_ && !encrypt) ? -21 : -1;
  }
  total += static_cast<size_t>(f);
  if (gcm_ && encrypt && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLength), tag) != 1)
    return fail("EVP_CTRL_GCM_GET_TAG");
  *outLength = total;
  return 0;
}

}  // namespace qvsrv::crypto
