// Crypto wrappers: known answers, key agreement, certificates and keys,
// signatures and the cipher's failure paths.
#include "security/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "hostbed.h"
#include "base/qvsrvrc.h"

using namespace qvsrv::crypto;

namespace {

// Reads two digits per byte and stops at the terminator, so a lone last digit is dropped: "abc"
// gives the single byte 0xab. std::stoi throws if a pair does not start with a hex digit, which
// fails the test that passed the string.
std::vector<uint8_t> Hex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// Writes the high nibble first and in lower case, so 0xa9 becomes "a9". Expected strings in the
// tables must be lower case too, because they are compared as text.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

class Crypto : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no fixture test runs on a module that
  // did not start. It runs before each fixture test and so relies on repeated Initialize calls
  // returning 0.
  void SetUp() override { ASSERT_EQ(Initialize(), 0); }
};

}  // namespace

// First in this file: the module is not started yet.
TEST(CryptoModule, RandomBytesNeedTheModule) {
  uint8_t a[16] = {}, b[16] = {};
  // Holds only while nothing in this process has called Initialize. Moving a fixture test ahead of
  // this one, or shuffling the test order, would break the expectation.
  EXPECT_EQ(GenerateRandomBytes(a, sizeof(a)), -1);
  ASSERT_EQ(Initialize(), 0);
  // The second call is deliberate: starting a started module must succeed, since SetUp does it
  // again for each fixture test.
  ASSERT_EQ(Initialize(), 0);
  ASSERT_EQ(GenerateRandomBytes(a, sizeof(a)), 0);
  ASSERT_EQ(GenerateRandomBytes(b, sizeof(b)), 0);
  // Both buffers start as zeros, so a generator that reported success without writing would leave
  // them equal and fail here. Two real 16-byte draws match with a chance of 1 in 2^128.
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

TEST(CryptoModule, VersionTextAndBackEnd) {
  EXPECT_TRUE(IsVersionText3OrLater("OpenSSL 3.0.8 7 Feb 2023"));
  EXPECT_FALSE(IsVersionText3OrLater("OpenSSL 1.1.1w 11 Sep 2023"));
  // The major version is 3 here, yet the text is refused because nothing follows the version
  // number. The accepted form has further text after it, as in the first case.
  EXPECT_FALSE(IsVersionText3OrLater("OpenSSL 3.0.8"));
  EXPECT_FALSE(IsVersionText3OrLater("OpenSSL x.y z"));
  EXPECT_FALSE(IsVersionText3OrLater(nullptr));
  EXPECT_STREQ(GetBackEndName(), "openssl");
}

TEST_F(Crypto, DigestAndHmacKnownAnswers) {
  struct Case {
    uint32_t alg;
    // A null key selects the plain digest; a non-null key selects HMAC, with or without the HMAC
    // flag in alg.
    const char* key;
    const char* data;
    const char* expect;
  } cases[] = {
      {CRYPTO_ALG_SHA1, nullptr, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CRYPTO_ALG_SHA256, nullptr, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {CRYPTO_ALG_SHA384, nullptr, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {CRYPTO_ALG_SHA512, nullptr, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      // RFC 4231 test case 2; the plain identifier becomes HMAC when a key is given.
      {CRYPTO_ALG_SHA256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {CRYPTO_ALG_SHA384, "Jefe", "what do ya want for nothing?",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {CRYPTO_ALG_SHA512 | CRYPTO_ALG_HMAC, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const auto& c : cases) {
    // 64 bytes hold the longest digest in the table, SHA-512.
    uint8_t out[64];
    // strlen must not be given a null pointer, so the unkeyed cases pass length 0 explicitly.
    size_t keyLen = c.key ? std::strlen(c.key) : 0;
    MsgDigest md(c.alg, c.key, keyLen);
    size_t size = md->GetSize();
    // Two hex digits per byte: SHA-384 has 48 bytes and 96 expected characters. This is fatal
    // because size later bounds the read of out in ToHex.
    ASSERT_EQ(size * 2, std::strlen(c.expect)) << std::hex << c.alg;
    md->Update(c.data, std::strlen(c.data));
    ASSERT_EQ(md->Finish(out, sizeof(out)), 0);
    EXPECT_EQ(ToHex(out, size), c.expect) << std::hex << c.alg;
    // The one-call form must give the same digest as the create, update and finish sequence above.
    ASSERT_EQ(_CreateMsgDigest(c.alg, c.data, std::strlen(c.data), out, sizeof(out), c.key, keyLen), 0);
    EXPECT_EQ(ToHex(out, size), c.expect);
  }
}

TEST_F(Crypto, DigestRefusesSmallBufferAndUnknownAlgorithms) {
  uint8_t out[64];
  MsgDigest sha384(CRYPTO_ALG_SHA384);
  // SHA-384 produces 48 bytes, so an offer of 32 is refused rather than filled with a truncated
  // digest.
  EXPECT_EQ(sha384->Finish(out, 32), QVSRV_RC_BufferTooSmall);
  EXPECT_EQ(GetMsgDigestType(CRYPTO_ALG_MD5), nullptr);
  // An object for an unsupported algorithm can still be built and fed: its size is 0 and Update
  // returns 0. The error appears only at Finish, so a caller that ignores Finish's result would
  // miss it.
  MsgDigest md5(CRYPTO_ALG_MD5);
  EXPECT_EQ(md5->GetSize(), 0u);
  EXPECT_EQ(md5->Update("x", 1), 0);
  EXPECT_EQ(md5->Finish(out, sizeof(out)), -1);
  EXPECT_NE(GetMsgDigestType(CRYPTO_ALG_SHA1 | CRYPTO_ALG_HMAC), nullptr);
  EXPECT_EQ(GetMsgDigestType(0x01000302), nullptr);
}

TEST_F(Crypto, GcmKnownAnswersAndTagCheck) {
  // AES-256-GCM vectors from the original GCM test-case list (cases 14 and 15).
  struct Case {
    const char *key, *iv, *pt, *ct, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    auto key = Hex(c.key), iv = Hex(c.iv), pt = Hex(c.pt);
    SymmetricKey k(CRYPTO_ALG_AES256_GCM);
    // ImportKey receives a pointer without a length, so the size implied by the algorithm has to
    // match the vector: 64 hex digits make 32 bytes.
    ASSERT_EQ(k->GetKeySize(), 32u);
    ASSERT_EQ(k->ImportKey(key.data()), 0);
    SymmetricCipher cipher(&k);
    std::vector<uint8_t> ct(pt.size());
    uint8_t tag[16];
    // len is the buffer's capacity going in and the number of bytes written coming out. GCM adds
    // no padding, so the ciphertext is as long as the plaintext, 16 and 64 bytes in these cases.
    size_t len = ct.size();
    ASSERT_EQ(cipher->EncryptAuthenticated(pt.data(), pt.size(), ct.data(), &len, iv.data(), iv.size(), tag, 16), 0);
    EXPECT_EQ(ToHex(ct.data(), len), c.ct);
    EXPECT_EQ(ToHex(tag, 16), c.tag);

    std::vector<uint8_t> back(ct.size());
    // Set again before each call, because the previous call used len for its own result.
    len = back.size();
    ASSERT_EQ(cipher->DecryptAuthenticated(ct.data(), ct.size(), back.data(), &len, iv.data(), iv.size(), tag, 16), 0);
    EXPECT_EQ(back, pt);
    // One flipped tag bit with key, IV and ciphertext unchanged means that only the tag comparison
    // can cause the refusal.
    tag[5] ^= 0x01;
    len = back.size();
    EXPECT_EQ(cipher->DecryptAuthenticated(ct.data(), ct.size(), back.data(), &len, iv.data(), iv.size(), tag, 16),
              QVSRV_RC_IncorrectGcmTag);
  }
}

TEST_F(Crypto, CbcKnownAnswerModesAndBounds) {
  // SP 800-38A F.2.5, first block; the default padding adds one block.
  auto key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  auto pt = Hex("6bc1bee22e409f96e93d7e117393172a");
  SymmetricKey k(0x01000103);  // AES-256, mode byte 1: CBC
  ASSERT_EQ(k->ImportKey(key.data()), 0);
  SymmetricCipher cipher(&k);
  uint8_t out[32];
  // The 16-byte plaintext already fills a block, so padding adds a whole further block and the
  // output needs 32 bytes. 31 is the largest size that must be refused.
  size_t len = 31;
  EXPECT_EQ(cipher->Encrypt(pt.data(), pt.size(), out, &len, iv.data()), QVSRV_RC_BufferTooSmall);
  len = sizeof(out);
  ASSERT_EQ(cipher->Encrypt(pt.data(), pt.size(), out, &len, iv.data()), 0);
  ASSERT_EQ(len, 32u);
  // Only the first 16 bytes are compared with the published block; the other 16 are the encrypted
  // padding. The decryption below covers them, since it must strip the padding and return exactly
  // pt.
  EXPECT_EQ(ToHex(out, 16), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  uint8_t back[32];
  size_t blen = sizeof(back);
  ASSERT_EQ(cipher->Decrypt(out, len, back, &blen, iv.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + blen), pt);

  uint8_t tag[16];
  len = sizeof(out);
  // The key's mode decides which pair of calls works: a CBC key refuses the authenticated calls,
  // and a GCM key refuses the plain ones below.
  EXPECT_EQ(cipher->EncryptAuthenticated(pt.data(), 16, out, &len, iv.data(), 12, tag, 16), QVSRV_RC_NotSupported);
  SymmetricKey g(CRYPTO_ALG_AES256_GCM);
  // No key bytes were imported into g, so the refusal that follows rests on the mode alone.
  SymmetricCipher gcm(&g);
  EXPECT_EQ(gcm->Encrypt(pt.data(), 16, out, &len, iv.data()), QVSRV_RC_NotSupported);
  SymmetricCipher none;
  // With no key attached there is no mode to judge, so the result is InvalidOperation instead of
  // NotSupported.
  EXPECT_EQ(none->EncryptAuthenticated(pt.data(), 16, out, &len, iv.data(), 12, tag, 16), QVSRV_RC_InvalidOperation);
  // A key identifier whose size does not fit the 32-byte key object.
  SymmetricKey big;
  EXPECT_EQ(big->SetAlgorithm(0x7F800203), QVSRV_RC_InvalidSize);
  // The refused algorithm leaves no size behind, so code that sizes a copy from GetKeySize sees 0.
  EXPECT_EQ(big->GetKeySize(), 0u);
}

TEST_F(Crypto, HostChannelKeyDerivation) {
  uint8_t secret[48];
  // Bytes 0 to 47 give a fixed secret, which is what makes the expected key below reproducible.
  for (int i = 0; i < 48; ++i) secret[i] = static_cast<uint8_t>(i);
  uint8_t out[48];
  // Both a shorter and a longer output than 32 bytes are refused: the function neither truncates
  // nor extends the derived key.
  EXPECT_EQ(DeriveKey_SMIF(secret, 48, out, 16), QVSRV_RC_InvalidSize);
  EXPECT_EQ(DeriveKey_SMIF(secret, 48, out, 48), QVSRV_RC_InvalidSize);
  ASSERT_EQ(DeriveKey_SMIF(secret, 48, out, 32), 0);
  // Computed with the openssl command: HMAC-SHA-512 keyed by SHA-384(secret)
  // padded to 64 bytes, over the 31-byte counter-mode input.
  EXPECT_EQ(ToHex(out, 32), "cba8b2c3361429cab551db4c9a73c8b433e3c3c1270f6195853b22bf2825869e");

  SymmetricKey key(CRYPTO_ALG_AES256_GCM);
  // Deriving into a key object must store the same 32 bytes that the raw function returned above.
  ASSERT_EQ(DeriveKey(CRYPTO_ALG_KDF_SMIF, secret, 48, key), 0);
  EXPECT_EQ(ToHex(key->GetKeyData(), 32), "cba8b2c3361429cab551db4c9a73c8b433e3c3c1270f6195853b22bf2825869e");

  SymmetricKey copy(CRYPTO_ALG_AES256_GCM);
  // A secret shorter than the key is padded with zeros at the end: 20 secret bytes followed by 12
  // zero bytes fill the 32-byte key.
  ASSERT_EQ(DeriveKey(CRYPTO_ALG_KDF_COPY, secret, 20, copy), 0);
  uint8_t expect[32] = {};
  std::memcpy(expect, secret, 20);
  EXPECT_EQ(std::memcmp(copy->GetKeyData(), expect, 32), 0);
  EXPECT_EQ(DeriveKey(0x308, secret, 20, copy), QVSRV_RC_InvalidAlgorithm);
  // The refused derivation must leave the key from the earlier call untouched, not cleared or half
  // written.
  EXPECT_EQ(std::memcmp(copy->GetKeyData(), expect, 32), 0);
}

TEST_F(Crypto, EcdhAgreesOnP384Only) {
  ECDH bad;
  // CRYPTO_ALG_EC_P384 is what GetKeyType reports for certificate keys; key agreement takes
  // CRYPTO_ALG_ECDH_P384. After the refusal the object has no curve, so generating a pair is an
  // InvalidOperation.
  EXPECT_EQ(bad->SetCurve(CRYPTO_ALG_EC_P384), -1);
  EXPECT_EQ(bad->GenerateKeyPair(), QVSRV_RC_InvalidOperation);

  ECDH a, b;
  ASSERT_EQ(a->SetCurve(CRYPTO_ALG_ECDH_P384), 0);
  ASSERT_EQ(b->SetCurve(CRYPTO_ALG_ECDH_P384), 0);
  ASSERT_EQ(a->GenerateKeyPair(), 0);
  // An object makes one key pair; a second request is refused, so a public key already exported
  // cannot stop matching its private half.
  EXPECT_EQ(a->GenerateKeyPair(), QVSRV_RC_InvalidOperation);
  ASSERT_EQ(b->GenerateKeyPair(), 0);
  uint8_t pa[256], pb[256];
  // An uncompressed P-384 point takes 1 + 48 + 48 = 97 bytes, so 96 is one byte short. The leading
  // byte is 0x04, checked below.
  size_t la = 96;
  EXPECT_EQ(a->ExportOurPublicKey(pa, &la), QVSRV_RC_BufferTooSmall);
  la = sizeof(pa);
  size_t lb = sizeof(pb);
  ASSERT_EQ(a->ExportOurPublicKey(pa, &la), 0);
  ASSERT_EQ(b->ExportOurPublicKey(pb, &lb), 0);
  EXPECT_EQ(la, 97u);
  EXPECT_EQ(pa[0], 0x04);
  // The order is curve, key pair, peer key, shared secret, derived key. Asking for the secret or
  // the derived key before the peer's key is present gives InvalidOperation.
  EXPECT_EQ(a->ComputeSharedSecret(), QVSRV_RC_InvalidOperation);
  SymmetricKey ka(CRYPTO_ALG_AES256_GCM), kb(CRYPTO_ALG_AES256_GCM);
  EXPECT_EQ(a->DeriveKey(CRYPTO_ALG_KDF_SMIF, ka), QVSRV_RC_InvalidOperation);
  // A point that is not on the curve is refused.
  uint8_t off[97];
  std::memcpy(off, pb, 97);
  // Bytes 1 to 48 are X and 49 to 96 are Y, so this changes Y alone. At most two Y values fit one
  // X, so the altered point leaves the curve.
  off[50] ^= 0x01;
  ECDH c;
  ASSERT_EQ(c->SetCurve(CRYPTO_ALG_ECDH_P384), 0);
  EXPECT_EQ(c->ImportPeerPublicKey(off, 97), -1);
  // A 40-byte point is too short. The result is -1 again and not InvalidOperation, so the failed
  // import before it did not use up the object's one peer key.
  EXPECT_EQ(c->ImportPeerPublicKey(pb, 40), -1);

  ASSERT_EQ(a->ImportPeerPublicKey(pb, lb), 0);
  // After a successful import the peer key is fixed; even the same key is refused a second time.
  EXPECT_EQ(a->ImportPeerPublicKey(pb, lb), QVSRV_RC_InvalidOperation);
  ASSERT_EQ(b->ImportPeerPublicKey(pa, la), 0);
  ASSERT_EQ(a->ComputeSharedSecret(), 0);
  ASSERT_EQ(b->ComputeSharedSecret(), 0);
  ASSERT_EQ(a->DeriveKey(CRYPTO_ALG_KDF_SMIF, ka), 0);
  ASSERT_EQ(b->DeriveKey(CRYPTO_ALG_KDF_SMIF, kb), 0);
  // Each side combined its own private key with the other's public key, so equal results show that
  // the agreement and the derivation match on both ends.
  EXPECT_EQ(std::memcmp(ka->GetKeyData(), kb->GetKeyData(), 32), 0);
  EXPECT_EQ(a->Reserved3(), -4);
  EXPECT_EQ(a->Reserved4(), 129);
}

TEST_F(Crypto, CertificateImportKeyTypesAndFlags) {
  const auto& m = cryptofix::Get();
  // The generating script sends its error output to gen.log, so printing that file shows which
  // openssl command failed.
  ASSERT_TRUE(m.ok) << cryptofix::ReadAll(m.Path("gen.log"));
  struct Case {
    const char* file;
    int rc;
    uint32_t type;
    bool self;
    bool def;
  } cases[] = {
      {"kep.pem", 0, CRYPTO_ALG_EC_P384, false, false},
      {"kep.der", 0, CRYPTO_ALG_EC_P384, false, false},
      {"client.pem", 0, CRYPTO_ALG_RSA2048, false, false},
      {"self.pem", 0, CRYPTO_ALG_RSA2048, true, false},
      {"default.pem", 0, CRYPTO_ALG_RSA2048, true, true},
      {"rsa3072.pem", QVSRV_RC_InvalidAlgorithm, 0, false, false},
      {"p256.pem", QVSRV_RC_InvalidAlgorithm, 0, false, false},
  };
  // A certificate with an unsupported key is refused but still kept: rsa3072.pem returns
  // InvalidAlgorithm, yet HasCertificate is true and a further import is an InvalidOperation. Its
  // type stays 0 and its self-signed flag false, although the file is self-signed, so
  // HasCertificate alone does not mean the key is usable.
  for (const auto& c : cases) {
    auto bytes = cryptofix::ReadBytes(m.Path(c.file));
    PublicKeyContext ctx;
    EXPECT_EQ(ctx->ImportCertificate(bytes.data(), bytes.size(), CRYPTO_ENC_DETECT), c.rc) << c.file;
    EXPECT_TRUE(ctx->HasCertificate()) << c.file;
    EXPECT_EQ(ctx->GetKeyType(), c.type) << c.file;
    EXPECT_EQ(ctx->IsSelfSigned(), c.self) << c.file;
    EXPECT_EQ(ctx->IsDefaultCertificate(), c.def) << c.file;
    EXPECT_EQ(ctx->ImportCertificate(bytes.data(), bytes.size(), CRYPTO_ENC_DETECT), QVSRV_RC_InvalidOperation);
  }
  PublicKeyContext junk;
  const char garbage[] = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(junk->ImportCertificate(garbage, sizeof(garbage), CRYPTO_ENC_DETECT), QVSRV_RC_InvalidDataFormat);
  // The bytes start a DER SEQUENCE whose 0x82 promises two length bytes, but only one follows.
  // InvalidDataFormat, not InvalidOperation, also shows that the failed PEM import left the
  // context empty.
  EXPECT_EQ(junk->ImportCertificate("\x30\x82\x01", 3, CRYPTO_ENC_DER), QVSRV_RC_InvalidDataFormat);
  // Both outputs start as non-zero values so that the zeros below prove the failing call cleared
  // them.
  int scheme = -1;
  uint32_t digest = 1;
  EXPECT_EQ(junk->GetSignatureAlgorithm(&scheme, &digest), -1);
  EXPECT_EQ(scheme, 0);
  EXPECT_EQ(digest, 0u);

  auto kep = cryptofix::ReadBytes(m.Path("kep.pem"));
  PublicKeyContext ctx;
  ASSERT_EQ(ctx->ImportCertificate(kep.data(), kep.size(), 0), 0);
  EXPECT_EQ(ctx->GetSignatureAlgorithm(&scheme, &digest), 0);
  // This describes the issuer's signature on the certificate, not the certificate's own key:
  // kep.pem holds a P-384 key but was signed by the RSA test CA.
  EXPECT_EQ(scheme, CRYPTO_SIG_RSA_PKCS1);
  EXPECT_EQ(digest, CRYPTO_ALG_SHA256);
  auto der = cryptofix::ReadBytes(m.Path("kep.der"));
  std::vector<uint8_t> out(4096);
  // One byte less than the encoded certificate needs.
  size_t size = der.size() - 1;
  EXPECT_EQ(ctx->ExportCertificate(out.data(), &size, CRYPTO_ENC_DER), QVSRV_RC_InvalidSize);
  EXPECT_EQ(ctx->ExportCertificate(out.data(), &size, CRYPTO_ENC_PEM), QVSRV_RC_InvalidDataFormat);
  size = out.size();
  // A null buffer writes nothing and does not claim success.
  EXPECT_EQ(ctx->ExportCertificate(nullptr, &size, CRYPTO_ENC_DER), QVSRV_RC_InvalidParameter);
  EXPECT_EQ(size, out.size());
  ASSERT_EQ(ctx->ExportCertificate(out.data(), &size, CRYPTO_ENC_DER), 0);
  // The certificate was imported as PEM, so equality with kep.der shows that the export returns
  // the exact DER encoding.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(size)), der);
}

TEST_F(Crypto, ValidationAgainstCaFiles) {
  const auto& m = cryptofix::Get();
  ASSERT_TRUE(m.ok);
  testbed::HostRoot root;
  // Builds a new context per file because a context accepts one certificate. The import check is
  // EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
  auto check = [&](const char* file) {
    auto bytes = cryptofix::ReadBytes(m.Path(file));
    PublicKeyContext ctx;
    EXPECT_EQ(ctx->ImportCertificate(bytes.data(), bytes.size(), 0), 0) << file;
    return ctx->ValidateCertificate();
  };
  // default.pem is also self-signed, so this result fixes the precedence: the default issuer is
  // reported ahead of the self-signed state.
  EXPECT_EQ(check("default.pem"), QVSRV_RC_DefaultCertificate);
  EXPECT_EQ(check("self.pem"), QVSRV_RC_SelfSignedCertificate);
  // Neither CA file present: only the default paths, which do not know the test CA.
  EXPECT_EQ(check("kep.pem"), QVSRV_RC_CertificateChainInvalid);
  // Written between two checks of the same kep.pem, so the CA file is the only thing that turns
  // the result from a chain error into 0. It must therefore be picked up at validation time.
  root.WriteFile("/etc/bmc-ca.pem", cryptofix::ReadAll(m.Path("ca.pem")));
  EXPECT_EQ(check("kep.pem"), 0);
  // expired.pem comes from the CA that is now known and fails on its dates; foreign.pem is within
  // its dates and fails on its issuer. Both give the same code, so callers cannot tell the two
  // apart.
  EXPECT_EQ(check("expired.pem"), QVSRV_RC_CertificateChainInvalid);
  EXPECT_EQ(check("foreign.pem"), QVSRV_RC_CertificateChainInvalid);
}

TEST_F(Crypto, PrivateKeysPfxAndSignatures) {
  const auto& m = cryptofix::Get();
  ASSERT_TRUE(m.ok);
  auto cert = cryptofix::ReadBytes(m.Path("client.pem"));
  auto key = cryptofix::ReadBytes(m.Path("client.key"));
  auto encKey = cryptofix::ReadBytes(m.Path("client-enc.key"));
  auto p8 = cryptofix::ReadBytes(m.Path("client.p8.der"));
  auto pfx = cryptofix::ReadBytes(m.Path("client.pfx"));
  auto otherKey = cryptofix::ReadBytes(m.Path("self.key"));

  PublicKeyContext empty;
  // A private key is accepted only after a certificate, because it has to be matched against the
  // certificate's public key.
  EXPECT_EQ(empty->ImportPrivateKey(key.data(), key.size(), nullptr, 0), QVSRV_RC_InvalidOperation);

  struct Case {
    const std::vector<uint8_t>* key;
    const char* password;
    int rc;
  } cases[] = {
      {&key, nullptr, 0},
      {&encKey, cryptofix::kKeyPass, 0},
      {&encKey, "wrong", QVSRV_RC_InvalidDataFormat},
      {&encKey, nullptr, QVSRV_RC_InvalidDataFormat},  // never prompts
      {&p8, cryptofix::kKeyPass, 0},
      {&p8, "wrong", QVSRV_RC_InvalidDataFormat},
      {&otherKey, nullptr, QVSRV_RC_InvalidDataFormat},
  };
  // Each case gets a fresh context with client.pem. otherKey is a well-formed key belonging to
  // self.pem, so its refusal comes from the mismatch, though it shares its code with a wrong pass
  // phrase.
  for (const auto& c : cases) {
    PublicKeyContext ctx;
    ASSERT_EQ(ctx->ImportCertificate(cert.data(), cert.size(), 0), 0);
    EXPECT_EQ(ctx->ImportPrivateKey(c.key->data(), c.key->size(), c.password, 0), c.rc);
    // A refused key must not stay behind in the context.
    EXPECT_EQ(ctx->HasPrivateKey(), c.rc == 0);
  }

  PublicKeyContext pemAsPfx;
  EXPECT_EQ(pemAsPfx->ImportPFX(cert.data(), cert.size(), cryptofix::kKeyPass, 0), QVSRV_RC_InvalidDataFormat);
  PublicKeyContext wrongPfx;
  EXPECT_EQ(wrongPfx->ImportPFX(pfx.data(), pfx.size(), "wrong", 0), QVSRV_RC_InvalidDataFormat);
  PublicKeyContext ctx;
  // A PFX carries certificate and key together, so this starts from an empty context without a
  // separate certificate import.
  ASSERT_EQ(ctx->ImportPFX(pfx.data(), pfx.size(), cryptofix::kKeyPass, 0), 0);
  ASSERT_TRUE(ctx->HasPrivateKey());
  EXPECT_EQ(ctx->GetKeyType(), CRYPTO_ALG_RSA2048);
  // A 2048-bit modulus gives signatures of 2048 / 8 = 256 bytes.
  EXPECT_EQ(ctx->GetSignatureSize(), 256u);

  // RSA PKCS#1 v1.5 over a SHA-384 digest, checked by the openssl command.
  uint8_t digest[48];
  const char msg[] = "handshake";
  // 9 is the length of "handshake" without its terminator. The same 9 bytes go into msg.bin,
  // otherwise the openssl check would hash different data.
  ASSERT_EQ(_CreateMsgDigest(CRYPTO_ALG_SHA384, msg, 9, digest, 48, nullptr, 0), 0);
  uint8_t sig[512];
  size_t sigLen = sizeof(sig);
  ASSERT_EQ(ctx->SignMsgDigest(CRYPTO_ALG_SHA384, digest, 48, sig, &sigLen), 0);
  EXPECT_EQ(sigLen, 256u);
  EXPECT_EQ(ctx->VerifyMsgDigest(CRYPTO_ALG_SHA384, digest, 48, sig, sigLen), 0);
  {
    // The temporary streams are destroyed at the end of their statements, which flushes and closes
    // the files before openssl reads them.
    std::ofstream(m.Path("msg.bin"), std::ios::binary).write(msg, 9);
    std::ofstream(m.Path("msg.sig"), std::ios::binary).write(reinterpret_cast<char*>(sig), static_cast<long>(sigLen));
    // openssl hashes the message itself and takes the public key from the certificate, so it
    // confirms the signature without relying on the wrappers' own verify.
    EXPECT_EQ(cryptofix::Sh("cd '" + m.dir + "' && openssl x509 -in client.pem -pubkey -noout > client.pub && "
                            "openssl dgst -sha384 -verify client.pub -signature msg.sig msg.bin >/dev/null"),
              0);
  }
  sig[10] ^= 1;
  EXPECT_EQ(ctx->VerifyMsgDigest(CRYPTO_ALG_SHA384, digest, 48, sig, sigLen), QVSRV_RC_IncorrectSignature);

  // RSA encryption round trip; an EC certificate refuses it.
  uint8_t enc[256], dec[256];
  // RSA output is as long as the modulus, so 256 bytes is exactly enough for the ciphertext.
  // decLen returns as 9, the length of the recovered text.
  size_t encLen = sizeof(enc), decLen = sizeof(dec);
  ASSERT_EQ(ctx->Encrypt(reinterpret_cast<const uint8_t*>(msg), 9, enc, &encLen), 0);
  ASSERT_EQ(ctx->Decrypt(enc, encLen, dec, &decLen), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), decLen), "handshake");
  auto kep = cryptofix::ReadBytes(m.Path("kep.pem"));
  PublicKeyContext ec;
  ASSERT_EQ(ec->ImportCertificate(kep.data(), kep.size(), 0), 0);
  encLen = sizeof(enc);
  EXPECT_EQ(ec->Encrypt(reinterpret_cast<const uint8_t*>(msg), 9, enc, &encLen), QVSRV_RC_NotSupported);
  // This context holds only a certificate, so signing fails for lack of a private key, while the
  // encryption above is refused because of the key type.
  EXPECT_EQ(ec->SignMsgDigest(CRYPTO_ALG_SHA384, digest, 48, sig, &sigLen), QVSRV_RC_InvalidOperation);
}

TEST_F(Crypto, EcdsaSignatureFromOpensslVerifies) {
  // The controller signs SHA-512 of its ECDH key with its P-384 key.
  const auto& m = cryptofix::Get();
  ASSERT_TRUE(m.ok);
  // 97 bytes is the size of an exported P-384 public key. Random bytes serve as well as a real
  // point here, because only their hash is signed.
  ASSERT_EQ(cryptofix::Sh("cd '" + m.dir + "' && head -c 97 /dev/urandom > point.bin && "
                          "openssl dgst -sha512 -sign kep.key -out point.sig point.bin"),
            0);
  auto point = cryptofix::ReadBytes(m.Path("point.bin"));
  auto sig = cryptofix::ReadBytes(m.Path("point.sig"));
  uint8_t d[64];
  ASSERT_EQ(_CreateMsgDigest(CRYPTO_ALG_SHA512, point.data(), point.size(), d, 64, nullptr, 0), 0);
  auto kep = cryptofix::ReadBytes(m.Path("kep.der"));
  PublicKeyContext ctx;
  ASSERT_EQ(ctx->ImportCertificate(kep.data(), kep.size(), CRYPTO_ENC_DER), 0);
  // An ECDSA signature from openssl is DER-encoded and varies in length, so the file's actual size
  // is passed. Only the certificate is loaded, since verifying needs no private key.
  EXPECT_EQ(ctx->VerifyMsgDigest(CRYPTO_ALG_SHA512, d, 64, sig.data(), sig.size()), 0);
  // Alters the digest and keeps the signature, the reverse of the RSA test, which alters the
  // signature.
  d[0] ^= 1;
  EXPECT_EQ(ctx->VerifyMsgDigest(CRYPTO_ALG_SHA512, d, 64, sig.data(), sig.size()), QVSRV_RC_IncorrectSignature);
}
