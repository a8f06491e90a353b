// Cryptographic wrappers of the library over OpenSSL 3: ECDH on P-384,
// digests and HMACs, certificate-and-key holder, AES-256 ciphers and keys,
// random bytes, the host channel's key derivation and error-queue logging.
//
// Each class is a facade that carries its implementation object inside
// itself; callers reach the operations through the implementation pointer
// (operator-> or Impl()). Every operation returns a library code (qvsrvrc.h).
// Key material is wiped with 0xFF bytes.
#pragma once
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

namespace qvsrv::crypto {

// Algorithm identifiers: family in bits 0-7, mode in bits 8-15, size in
// bytes from bit 19 up.
constexpr uint32_t CRYPTO_ALG_MD5 = 0x00800001;
// Shifting an identifier right by 19 gives its size field. 0x00A00002 yields 20, the length of a
// SHA-1 digest, and 0x01800002 yields 48 for SHA-384. A new identifier has to keep to this layout,
// or its size can no longer be read from the value.
constexpr uint32_t CRYPTO_ALG_SHA1 = 0x00A00002;
constexpr uint32_t CRYPTO_ALG_SHA256 = 0x01000002;
constexpr uint32_t CRYPTO_ALG_SHA384 = 0x01800002;
constexpr uint32_t CRYPTO_ALG_SHA512 = 0x02000002;
// Sets only a mode bit, so by itself it names no hash and has no size. The digest identifiers
// leave the mode field at zero, so the two combine without a clash: 0x01000002 | 0x100 is
// 0x01000102, still family 2 and 32 bytes.
constexpr uint32_t CRYPTO_ALG_HMAC = 0x100;
constexpr uint32_t CRYPTO_ALG_AES256_GCM = 0x01000203;
// For RSA the size field is the modulus length in bytes: 0x04000004 >> 19 is 128, which is 1024
// bits.
constexpr uint32_t CRYPTO_ALG_RSA1024 = 0x04000004;
constexpr uint32_t CRYPTO_ALG_RSA2048 = 0x08000004;
constexpr uint32_t CRYPTO_ALG_RSA4096 = 0x10000004;
// The size is that of one P-384 coordinate: 0x01808005 >> 19 is 48 bytes. Bit 15 is set too, and
// it lies in the mode field, so it does not disturb the size.
constexpr uint32_t CRYPTO_ALG_EC_P384 = 0x01808005;
constexpr uint32_t CRYPTO_ALG_ECDH_P384 = 0x01808006;
// Both derivation identifiers share family 8 and differ only in mode, 1 or 2. Their size field is
// zero, so the length of the derived key cannot come from them and has to come from the key object
// or from outLength.
constexpr uint32_t CRYPTO_ALG_KDF_COPY = 0x108;
constexpr uint32_t CRYPTO_ALG_KDF_SMIF = 0x208;

constexpr int CRYPTO_SIG_RSA_PKCS1 = 4;
constexpr int CRYPTO_SIG_ECDSA = 7;
constexpr int CRYPTO_SIG_RSA_PSS = 0x104;

constexpr int CRYPTO_ENC_DETECT = 0;
constexpr int CRYPTO_ENC_DER = 1;
constexpr int CRYPTO_ENC_PEM = 2;

// Largest symmetric key the key object holds.
constexpr size_t kMaxSymmetricKeySize = 32;

// Declared early because the derivation functions and ECDH take a SymmetricKey by reference before
// the class is defined. A reference needs no complete type.
class SymmetricKey;

// Module start-up, once per process; 0 when ready, else -1.
int Initialize();
int GenerateRandomBytes(void* buffer, size_t count);
int _CreateMsgDigest(uint32_t algorithm, const void* data, size_t length, void* out, size_t outLength,
                     const void* key, size_t keyLength);
// The two overloads differ in where the result goes. This one fills a key object, which has its
// own algorithm and length, while the other writes to a raw buffer whose length the caller must
// state.
int DeriveKey(uint32_t kdf, const void* secret, size_t secretLength, SymmetricKey& key);
int DeriveKey(uint32_t kdf, const void* secret, size_t secretLength, uint8_t* out, size_t outLength);
int DeriveKey_SMIF(const void* secret, size_t secretLength, uint8_t* out, size_t outLength);
const EVP_MD* GetMsgDigestType(uint32_t identifier);
bool IsOpenSslVersion3OrLater();
// Same rule over a given version text (for the version-text parser).
bool IsVersionText3OrLater(const char* text);
const char* GetBackEndName();
void DebugPrintCryptoErrorMsg(const char* context);
void DebugPrintX509StoreErrorMsg(X509_STORE_CTX* ctx, const char* context);

// Runs one key agreement over a single object, because the own key pair, the peer's key and the
// shared secret are all kept here between calls. The secret depends on both keys, so choosing the
// curve, generating the pair and importing the peer's octets come before ComputeSharedSecret, and
// DeriveKey comes after it. The public key from ExportOurPublicKey goes to the other side, which
// needs it to reach the same secret.
class ECDH {
 public:
  // The number in a Reserved name is the method's place in the list, counted from 1 after the
  // destructor: Reserved3 is third and Reserved6 sixth. The placeholders hold those places, so a
  // method inserted above them shifts the virtual slots that follow and makes the numbers wrong.
  class ImplBase {
   public:
    virtual ~ImplBase() = default;
    virtual int SetCurve(uint32_t identifier) = 0;
    virtual int GenerateKeyPair() = 0;
    virtual int Reserved3() = 0;
    virtual int Reserved4() = 0;
    virtual int ExportOurPublicKey(uint8_t* buffer, size_t* size) = 0;
    virtual int Reserved6() = 0;
    virtual int ImportPeerPublicKey(const uint8_t* octets, size_t length) = 0;
    virtual int ComputeSharedSecret() = 0;
    virtual int DeriveKey(uint32_t kdf, SymmetricKey& key) = 0;
  };
  class ECDHImpl final : public ImplBase {
   public:
    ECDHImpl() = default;
    ~ECDHImpl() override;
    int SetCurve(uint32_t identifier) override;
    int GenerateKeyPair() override;
    // -4 is the library code for a request that is not supported.
    int Reserved3() override { return -4; }
    int Reserved4() override { return 129; }
    int ExportOurPublicKey(uint8_t* buffer, size_t* size) override;
    int Reserved6() override { return -4; }
    int ImportPeerPublicKey(const uint8_t* octets, size_t length) override;
    int ComputeSharedSecret() override;
    int DeriveKey(uint32_t kdf, SymmetricKey& key) override;

   private:
    // Raw OpenSSL handles, null until there is a key. Copying the object would copy just the
    // addresses and leave two objects with the same keys, which is one reason the facade forbids
    // copies.
    EVP_PKEY* own_ = nullptr;
    EVP_PKEY* peer_ = nullptr;
    int curve_ = 0;
    // The array has a fixed size, so secretLength_ tells how many of its bytes count. A P-384
    // secret is one 48-byte coordinate and leaves the rest of the 128 unused; code that reads the
    // secret must go by the length, not by sizeof.
    uint8_t secret_[128] = {};
    uint64_t secretLength_ = 0;
  };

  // The pointer leads into the object itself. A memberwise copy would still point at the storage
  // of its source and dangle once that is gone, so copying is deleted. That also suppresses the
  // implicit moves, so the object has to stay where it was built and is passed by reference or
  // pointer.
  ECDH() : impl_(&storage_) {}
  ECDH(const ECDH&) = delete;
  ECDH& operator=(const ECDH&) = delete;
  ImplBase* Impl() { return impl_; }
  ImplBase* operator->() { return impl_; }

 private:
  ECDHImpl storage_;
  ImplBase* impl_;
};

// Computes one digest, or one keyed digest, over data fed in pieces. Algorithm and key are fixed
// by the constructor and no method changes them, so a different hash or key needs a new object.
// Update may be called repeatedly before Finish writes the result, and GetSize tells how large the
// result buffer has to be.
class MsgDigest {
 public:
  class ImplBase {
   public:
    virtual ~ImplBase() = default;
    virtual size_t GetSize() = 0;
    virtual int Update(const void* data, size_t length) = 0;
    virtual int Finish(void* buffer, size_t length) = 0;
  };
  class MsgDigestImpl final : public ImplBase {
   public:
    MsgDigestImpl(uint32_t algorithm, const void* key, size_t keyLength);
    ~MsgDigestImpl() override;
    size_t GetSize() override { return size_; }
    int Update(const void* data, size_t length) override;
    int Finish(void* buffer, size_t length) override;

   private:
    // OpenSSL keeps a plain hash and a MAC in different context types, hence a slot for each. Both
    // start as null.
    EVP_MD_CTX* md_ = nullptr;
    EVP_MAC_CTX* mac_ = nullptr;
    size_t size_ = 0;
  };

  // The key arguments default to none, which makes an unkeyed digest the short form. Being
  // explicit, the constructor does not let a bare integer turn into a digest object unnoticed.
  explicit MsgDigest(uint32_t algorithm, const void* key = nullptr, size_t keyLength = 0)
      : storage_(algorithm, key, keyLength), impl_(&storage_) {}
  MsgDigest(const MsgDigest&) = delete;
  MsgDigest& operator=(const MsgDigest&) = delete;
  ImplBase* Impl() { return impl_; }
  ImplBase* operator->() { return impl_; }

 private:
  MsgDigestImpl storage_;
  ImplBase* impl_;
};

// Holds a certificate with its public key and, separately, a private key, and offers the signing,
// verifying, encrypting and decrypting that use them. The three handles are independent: each Has
// method tests its own pointer, so an object may have a certificate without a private key. Callers
// should ask HasPrivateKey before work that needs one.
class PublicKeyContext {
 public:
  class ImplBase {
   public:
    virtual ~ImplBase() = default;
    virtual int ImportCertificate(const void* data, size_t length, int encoding) = 0;
    virtual int Reserved2() = 0;
    virtual int ImportNamedCertificate(const char* name) = 0;
    virtual int Reserved4() = 0;
    virtual int ImportSmartCard() = 0;
    virtual int ImportPFX(const void* data, size_t length, const char* password, int encoding) = 0;
    virtual int ImportPrivateKey(const void* data, size_t length, const char* password, int encoding) = 0;
    virtual bool HasCertificate() = 0;
    virtual bool HasPublicKey() = 0;
    virtual bool HasPrivateKey() = 0;
    virtual uint32_t GetKeyType() = 0;
    virtual int GetSignatureAlgorithm(int* scheme, uint32_t* digest) = 0;
    virtual int ExportCertificate(uint8_t* buffer, size_t* size, int format) = 0;
    virtual X509* GetCertificate() = 0;
    virtual EVP_PKEY* GetPrivateKey() = 0;
    virtual bool IsSelfSigned() = 0;
    virtual bool IsDefaultCertificate() = 0;
    virtual int ValidateCertificate() = 0;
    virtual int Encrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength) = 0;
    virtual int Decrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength) = 0;
    virtual size_t GetSignatureSize() = 0;
    // Takes a finished digest and not the message, so the hash must be named as well: a PKCS#1
    // signature embeds the identity of its hash, and the digest bytes alone do not tell it. The
    // length is passed by pointer because it is not the same for every key; a DER-encoded ECDSA
    // signature even varies from one signing to the next.
    virtual int SignMsgDigest(uint32_t digestId, const uint8_t* digest, size_t digestLength, uint8_t* sig,
                              size_t* sigLength) = 0;
    virtual int VerifyMsgDigest(uint32_t digestId, const uint8_t* digest, size_t digestLength,
                                const uint8_t* sig, size_t sigLength) = 0;
  };
  class PublicKeyImpl final : public ImplBase {
   public:
    PublicKeyImpl() = default;
    ~PublicKeyImpl() override;
    int ImportCertificate(const void* data, size_t length, int encoding) override;
    int Reserved2() override { return 0; }
    // Named and smart card certificates are answered with -4, not supported, without a look at the
    // arguments. Certificates therefore come in through the calls that take data.
    int ImportNamedCertificate(const char*) override { return -4; }
    int Reserved4() override { return 0; }
    int ImportSmartCard() override { return -4; }
    int ImportPFX(const void* data, size_t length, const char* password, int encoding) override;
    int ImportPrivateKey(const void* data, size_t length, const char* password, int encoding) override;
    bool HasCertificate() override { return cert_ != nullptr; }
    bool HasPublicKey() override { return pub_ != nullptr; }
    bool HasPrivateKey() override { return priv_ != nullptr; }
    uint32_t GetKeyType() override { return keyType_; }
    int GetSignatureAlgorithm(int* scheme, uint32_t* digest) override;
    int ExportCertificate(uint8_t* buffer, size_t* size, int format) override;
    // Hands out the held pointer without taking a reference for the caller. The caller must not
    // free it and must not use it after this object is gone; the same goes for GetPrivateKey.
    X509* GetCertificate() override { return cert_; }
    EVP_PKEY* GetPrivateKey() override { return priv_; }
    bool IsSelfSigned() override { return selfSigned_ != 0; }
    bool IsDefaultCertificate() override { return defaultCert_ != 0; }
    int ValidateCertificate() override;
    int Encrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength) override;
    int Decrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength) override;
    size_t GetSignatureSize() override;
    int SignMsgDigest(uint32_t digestId, const uint8_t* digest, size_t digestLength, uint8_t* sig,
                      size_t* sigLength) override;
    int VerifyMsgDigest(uint32_t digestId, const uint8_t* digest, size_t digestLength, const uint8_t* sig,
                        size_t sigLength) override;

   private:
    int ProcessCertificate();
    // Returns nothing, so what it finds out can reach the other methods only through the members.
    void GetCertificateType();

    X509* cert_ = nullptr;
    // Kept as bytes and compared with zero by the accessors, so any nonzero value reads as true.
    uint8_t selfSigned_ = 0;
    uint8_t defaultCert_ = 0;
    uint32_t keyType_ = 0;
    EVP_PKEY* pub_ = nullptr;
    EVP_PKEY* priv_ = nullptr;
  };

  PublicKeyContext() : impl_(&storage_) {}
  PublicKeyContext(const PublicKeyContext&) = delete;
  PublicKeyContext& operator=(const PublicKeyContext&) = delete;
  ImplBase* Impl() { return impl_; }
  ImplBase* operator->() { return impl_; }

 private:
  PublicKeyImpl storage_;
  ImplBase* impl_;
};

// Holds an algorithm identifier and the key bytes for it inside the object, without a heap block.
// The algorithm comes first, because ImportKey and ExportKey are given no length: both sides have
// to agree on GetKeySize() beforehand, and the array limits it to 32 bytes.
class SymmetricKey {
 public:
  class ImplBase {
   public:
    virtual ~ImplBase() = default;
    virtual int SetAlgorithm(uint32_t identifier) = 0;
    virtual uint32_t GetAlgorithm() = 0;
    virtual size_t GetKeySize() = 0;
    virtual int GenerateKey() = 0;
    virtual int ImportKey(const uint8_t* bytes) = 0;
    virtual int ExportKey(uint8_t* buffer) = 0;
    virtual const uint8_t* GetKeyData() = 0;
    virtual int Reserved8() = 0;
  };
  class SymmetricKeyImpl final : public ImplBase {
   public:
    SymmetricKeyImpl() = default;
    ~SymmetricKeyImpl() override = default;
    int SetAlgorithm(uint32_t identifier) override;
    uint32_t GetAlgorithm() override { return algorithm_; }
    size_t GetKeySize() override { return keyLength_; }
    int GenerateKey() override;
    int ImportKey(const uint8_t* bytes) override;
    int ExportKey(uint8_t* buffer) override;
    // Points into the object and is no copy, so it shows later changes of the key and ends with
    // the object. Only the first GetKeySize() bytes belong to the key.
    const uint8_t* GetKeyData() override { return key_; }
    int Reserved8() override { return -4; }

   private:
    uint32_t algorithm_ = 0;
    uint8_t key_[kMaxSymmetricKeySize] = {};
    // One byte is enough, since the length cannot exceed the 32 bytes of the array.
    uint8_t keyLength_ = 0;
  };

  // The default of 0 names no algorithm, so a key can be declared first and given its algorithm
  // later through SetAlgorithm.
  explicit SymmetricKey(uint32_t identifier = 0);
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;
  ImplBase* Impl() { return impl_; }
  ImplBase* operator->() { return impl_; }

 private:
  SymmetricKeyImpl storage_;
  ImplBase* impl_;
};

// Encrypts and decrypts with a key that it refers to but does not contain. The plain calls take
// only an IV, while the authenticated ones add a nonce length and a tag: encryption writes the
// tag, and decryption reads it to check the data. Callers must store or send the nonce and the tag
// beside the ciphertext, because decryption needs both.
class SymmetricCipher {
 public:
  class ImplBase {
   public:
    virtual ~ImplBase() = default;
    virtual int SetKey(SymmetricKey* key) = 0;
    virtual int Encrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength,
                        const uint8_t* iv) = 0;
    virtual int EncryptAuthenticated(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength,
                                     const uint8_t* nonce, size_t nonceLength, uint8_t* tag,
                                     size_t tagLength) = 0;
    virtual int Decrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength,
                        const uint8_t* iv) = 0;
    virtual int DecryptAuthenticated(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength,
                                     const uint8_t* nonce, size_t nonceLength, const uint8_t* tag,
                                     size_t tagLength) = 0;
  };
  class SymmetricCipherImpl final : public ImplBase {
   public:
    SymmetricCipherImpl() = default;
    // Cleanup is not virtual, so the call from the destructor reaches exactly this class's
    // version.
    ~SymmetricCipherImpl() override { Cleanup(); }
    int SetKey(SymmetricKey* key) override;
    int Encrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength, const uint8_t* iv) override;
    int EncryptAuthenticated(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength,
                             const uint8_t* nonce, size_t nonceLength, uint8_t* tag, size_t tagLength) override;
    int Decrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength, const uint8_t* iv) override;
    int DecryptAuthenticated(const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength,
                             const uint8_t* nonce, size_t nonceLength, const uint8_t* tag,
                             size_t tagLength) override;

   private:
    void Cleanup();
    // One routine with room for all four public calls: the flag gives the direction, and the tag
    // arguments matter only to the authenticated pair. The tag is not const here because
    // encryption writes through it.
    int EncryptionOperation(bool encrypt, const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength,
                            const uint8_t* iv, size_t ivLength, uint8_t* tag, size_t tagLength);

    // A pointer and not a copy, so the SymmetricKey must outlive its use by this cipher.
    SymmetricKey* key_ = nullptr;
    uint8_t gcm_ = 0;
    EVP_CIPHER_CTX* ctx_ = nullptr;
  };

  explicit SymmetricCipher(SymmetricKey* key = nullptr);
  SymmetricCipher(const SymmetricCipher&) = delete;
  SymmetricCipher& operator=(const SymmetricCipher&) = delete;
  ImplBase* Impl() { return impl_; }
  ImplBase* operator->() { return impl_; }

 private:
  SymmetricCipherImpl storage_;
  ImplBase* impl_;
};

}  // namespace qvsrv::crypto
