// The TPM utility against a software TPM (swtpm) on the emulated host's TPM
// node: connection, the token encryption (checked against OpenSSL computed
// here), signing with the persistent key (checked with the key's public part
// read by the TPM tools), recovery and handle cleaning, and the log lines.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hostdesc.h"
#include "base/qvbuffer.h"
#include "token/smbiostable.h"
#include "base/qvsrvrc.h"
#include "token/tokenstore.h"
#include "token_fixture.h"
#include "token/tpmkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kep::VNIC::EncryptDecryptResponseForm;
using Kep::VNIC::SignResponseForm;
using Kep::VNIC::TPMUtility;
using tokenfix::TokenEnv;

// Log lines show this id shortened to XXbde9, its last four characters, which the expected texts
// below rely on.
const String kId(tokenfix::kSuiteId);

// The caller owns the utility. Creating one does not connect it: Sign opens and closes the
// connection itself, while RecoverTPM needs a ConnectTPM before it.
std::unique_ptr<TPMUtility> MakeUtility() {
  std::unique_ptr<TPMUtility> u;
  TPMUtility::Create(u);
  return u;
}

// AES-256-CFB-128 under SHA-256(key || UUID text || salt), computed here.
Bytes Reference(const Bytes& aesKey, const std::string& uuid, const std::string& salt, const Bytes& iv,
                const Bytes& in) {
  // The three parts are joined without separators or lengths, so order and exact text matter. For
  // "salt-one" that makes 32 + 36 + 8 = 76 bytes to hash.
  Bytes material = aesKey;
  material.insert(material.end(), uuid.begin(), uuid.end());
  material.insert(material.end(), salt.begin(), salt.end());
  unsigned char key[32];
  unsigned len = 0;
  EVP_Digest(material.data(), material.size(), key, &len, EVP_sha256(), nullptr);
  // CFB works as a stream: the output is as long as the input and nothing is padded, so no final
  // call is needed to get the last bytes.
  Bytes out(in.size());
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key, iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Fills a request with a fixed key and IV, so that equal input gives equal output and can be
// compared with Reference. With encrypt set to 1 the input is plain text, with 0 it is cipher
// text.
EncryptDecryptResponseForm Form(const Bytes& input, uint8_t encrypt, const std::string& salt) {
  EncryptDecryptResponseForm f;
  f.hostAppId = kId;
  f.aesKey = Bytes(32, 0x42);
  f.iv = Bytes(16, 0x17);
  f.salt = Bytes(salt.begin(), salt.end());
  f.input = input;
  f.encrypt = encrypt;
  return f;
}

// Runs without a TPM on purpose: encryption uses the key in the form, the system UUID and the
// salt, and must work with no device.
TEST(TpmUtility, EncryptDecryptIsAesCfbUnderTheHostKey) {
  TokenEnv env(false);
  auto u = MakeUtility();
  const std::string token = "0123456789abcdef0123456789abcdef";
  const Bytes plain(token.begin(), token.end());

  auto enc = Form(plain, 1, "salt-one");
  u->EncryptDecrypt(enc);
  ASSERT_EQ(enc.result, 0);
  EXPECT_EQ(enc.output, Reference(Bytes(32, 0x42), tokenfix::kTestUuidText, "salt-one", Bytes(16, 0x17), plain));

  auto dec = Form(enc.output, 0, "salt-one");
  u->EncryptDecrypt(dec);
  ASSERT_EQ(dec.result, 0);
  EXPECT_EQ(dec.output, plain);

  // The salt enters the hash that yields the key, so another salt changes the bytes but not their
  // number.
  auto other = Form(plain, 1, "salt-two");
  u->EncryptDecrypt(other);
  EXPECT_EQ(other.output.size(), plain.size());
  EXPECT_NE(other.output, enc.output);

  // The same utility object is used again, so the changed result also shows that the UUID is asked
  // for anew and not kept from the first call.
  Kep::VNIC::SetSystemUuidSource([] { return GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}; });
  auto otherHost = Form(plain, 1, "salt-one");
  u->EncryptDecrypt(otherHost);
  EXPECT_EQ(otherHost.output.size(), plain.size());
  EXPECT_NE(otherHost.output, enc.output);

  // Without the system UUID nothing is encrypted.
  Kep::VNIC::SetSystemUuidSource(tokenfix::ZeroUuid);
  // The form is new, so the empty output below was never filled, not even with the plain text.
  auto none = Form(plain, 1, "salt-one");
  u->EncryptDecrypt(none);
  EXPECT_EQ(none.result, QVSRV_RC_EncryptDecryptFailed);
  EXPECT_TRUE(none.output.empty());
  EXPECT_TRUE(env.Logged("System UUID not available"));
  EXPECT_EQ(env.Log().find("salt-one"), std::string::npos) << "no salt in the log";
}

TEST(TpmUtility, ConnectAndDisconnect) {
  TokenEnv env;
  auto u = MakeUtility();
  EXPECT_TRUE(u->ConnectTPM(kId));
  EXPECT_TRUE(env.Logged("Semaphore object is not implemented for VMWare"));
  EXPECT_TRUE(env.Logged("Semaphore object grabbed successfully."));
  // Without this the next check could match lines of the first connection.
  env.ClearLog();
  // Connecting twice is no error: the second call returns true and just logs a warning.
  // Disconnecting twice is treated alike further down.
  EXPECT_TRUE(u->ConnectTPM(kId));
  EXPECT_TRUE(env.Logged("TPMLOG TPMUtility::ConnectTPM : hostAppId:\"XXbde9\", WarnMessage:\"Already Connected !\""));
  u->DisconnectTPM(kId);
  EXPECT_FALSE(u->IsConnected());
  EXPECT_TRUE(env.Logged("Semaphore object released successfully."));
  env.ClearLog();
  u->DisconnectTPM(kId);
  EXPECT_TRUE(env.Logged("WarnMessage:\"Already Disconnected !\""));

  // Stopped after the disconnect, so the next connect has to open the device anew and finds
  // nothing there.
  env.Tpm()->Stop();
  env.ClearLog();
  EXPECT_FALSE(u->ConnectTPM(kId));
  EXPECT_FALSE(u->IsConnected());
  EXPECT_TRUE(env.Logged("ErrorMessage:\"TPM_ConnectTPMFailed\""));
}

TEST(TpmUtility, EncodeToBase64BreaksLinesAt64) {
  auto u = MakeUtility();
  Bytes text;
  // 48 bytes make 16 groups of three and so 64 characters, exactly one full line, which gets no
  // line feed.
  ASSERT_TRUE(u->EncodeToBase64(kId, Bytes(48, 0xAB), text));
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 0);
  ASSERT_TRUE(u->EncodeToBase64(kId, Bytes(49, 0xAB), text));
  // 49 bytes need 17 groups, that is 68 characters; the line feed after the first 64 makes 69.
  ASSERT_EQ(text.size(), 69u);
  EXPECT_EQ(text[64], '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  ASSERT_TRUE(u->EncodeToBase64(kId, Bytes(96, 0), text));
  EXPECT_EQ(text.size(), 128u + 1) << "no line feed after the last full line";
}

// A missing key is not reported as an error: result stays 0 and signed_ is 0. Callers must look at
// signed_ before they use the signature.
TEST(TpmUtility, SignWithoutThePersistentKeySignsNothing) {
  TokenEnv env;
  auto u = MakeUtility();
  SignResponseForm f;
  f.hostAppId = kId;
  f.data = Bytes{'h', 'e', 'l', 'l', 'o'};
  u->Sign(f);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.signed_, 0);
  EXPECT_TRUE(f.signature.empty());
  EXPECT_TRUE(env.Logged("TPM_SIAKReadPublicFailed TPM::RC:TPM_RC_HANDLE"));
  EXPECT_TRUE(env.Logged("InfoMessage:\"Success\""));
  // Sign connected by itself, and it must let go of the TPM on this path too.
  EXPECT_FALSE(u->IsConnected());
}

TEST(TpmUtility, SignWithThePersistentKeyVerifies) {
  TokenEnv env;
  // The key has to be at this handle before signing, since that is where Sign looks for it; the
  // test above shows what happens when it is empty.
  env.Tpm()->MakePersistentSigningKey(0x81010002);
  std::string pem = env.Root().Path() + "/.swtpm/siak.pem";
  // The TPM tools read the public key on their own connection, so the check does not depend on the
  // code under test. Output is discarded and the exit status alone tells whether the PEM file was
  // written.
  ASSERT_EQ(std::system(("TPM2TOOLS_TCTI='" + env.Tpm()->Tcti() + "' TSS2_LOG=all+NONE tpm2_readpublic -c 0x81010002 -f pem -o '" +
                         pem + "' >/dev/null 2>&1").c_str()),
            0);
  auto u = MakeUtility();
  const std::string data = "data to be signed";
  String signature;
  uint8_t isSigned = 0;
  EXPECT_EQ(TPMRequestHandler::Sign(u.get(), kId, String(data.c_str()), signature, isSigned), 0);
  EXPECT_EQ(isSigned, 1);
  // 256 signature bytes: 344 Base64 characters in lines of 64.
  ASSERT_EQ(signature.Length(), 344u + 5);
  // 344 characters fill five lines of 64 and leave 24 over, hence the five line feeds, the first
  // at index 64.
  EXPECT_EQ(signature[64], '\n');

  // Takes the line feeds out again, so that the decoder gets plain Base64.
  std::string flat;
  for (size_t i = 0; i < signature.Length(); ++i)
    if (signature[i] != '\n') flat.push_back(signature[i]);
  size_t sigLen = 0;
  // The decoder allocates the buffer, which is released with FreeMem at the end.
  uint8_t* sig = Base64Decode(flat.data(), flat.size(), &sigLen);
  ASSERT_NE(sig, nullptr);
  FILE* f = std::fopen(pem.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(key, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The verification hashes the data itself with SHA-256, so the signature must cover the text as
  // passed in and not its hex or Base64 form. No padding is set, which for an RSA key means
  // OpenSSL's default, PKCS #1 v1.5.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig, sigLen, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  FreeMem(sig);
}

TEST(TpmUtility, SignWithoutTpmFailsToConnect) {
  TokenEnv env(false);
  auto u = MakeUtility();
  SignResponseForm f;
  f.hostAppId = kId;
  u->Sign(f);
  // No TPM is an error in result, unlike a TPM without the key, which gives 0.
  EXPECT_EQ(f.result, QVSRV_RC_TpmConnectFailed);
  EXPECT_TRUE(env.Logged("Connect TPM Failed"));
}

TEST(TpmUtility, RecoverFlushesDanglingTransientHandles) {
  TokenEnv env;
  auto u = MakeUtility();
  // Called before any connection, recovery just logs an error; it does not connect by itself.
  u->RecoverTPM(kId);
  EXPECT_TRUE(env.Logged("ErrorMessage:\"TPM is not connected !\""));

  // Two keys are left loaded, which gives the count of 2 expected in the log below.
  env.Tpm()->LoadTransientKey();
  env.Tpm()->LoadTransientKey();
  ASSERT_TRUE(u->ConnectTPM(kId));
  env.ClearLog();
  // The top byte of a TPM handle is its type and the low 24 bits its index, so 0 to 0xFFFFFF
  // covers every handle of the type. No persistent key was made here, so none is found.
  u->CleanHandlesOfType(kId, tpm::TPM_HT_PERSISTENT, 0, 0xFFFFFF);
  EXPECT_TRUE(env.Logged("No dangling PERSISTENT handle"));

  env.ClearLog();
  u->RecoverTPM(kId);
  EXPECT_TRUE(env.Logged("DictionaryAttackLockReset Success"));
  EXPECT_TRUE(env.Logged("Cleaned 2 TRANSIENT dangling handle"));
  env.ClearLog();
  // A second pass finds nothing, which proves that the handles were flushed and not merely
  // counted.
  u->CleanHandlesOfType(kId, tpm::TPM_HT_TRANSIENT, 0, 0xFFFFFF);
  EXPECT_TRUE(env.Logged("No dangling TRANSIENT handle"));
  u->DisconnectTPM(kId);
}

TEST(TpmKit, CommandsRaiseWithoutDeviceAndKeepCodesWhenAllowed) {
  TokenEnv env;
  tpm::Tpm2 t;
  EXPECT_THROW(t.GetRandom(8), tpm::TpmError);
  tpm::TpmTbsDevice dev;
  ASSERT_TRUE(dev.Connect());
  // Only the address is handed over, so dev must outlive its use by t.
  t.SetDevice(&dev);
  // A TPM may return fewer random bytes than asked for in one command, at most as many as its
  // largest digest. The size check makes sure that the caller still gets all 48.
  Bytes a = t.GetRandom(48);
  Bytes b = t.GetRandom(48);
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, b);
  EXPECT_THROW(t.ReadPublic(0x81010002), tpm::TpmError);
  // The same command that threw just before now returns, and its code is read separately.
  t.AllowErrors().ReadPublic(0x81010002);
  EXPECT_EQ(t.GetLastResponseCode(), tpm::TPM_RC_HANDLE);
  tpm::HashResult h = t.Hash(Bytes{'a', 'b', 'c'}, tpm::TPM_ALG_SHA256, tpm::TPM_RH_OWNER);
  EXPECT_EQ(h.digest, tpm::Crypto::Hash(tpm::TPM_ALG_SHA256, Bytes{'a', 'b', 'c'}));
  // In a response code with bit 7 set, the bits from 8 up say which handle or parameter is meant.
  // 0x18B loses that 0x100 and becomes 0x08B, so it can be compared with a constant. 0x921 has bit
  // 7 clear and stays as it is.
  EXPECT_EQ(tpm::NormaliseRc(0x18B), 0x08Bu);
  EXPECT_EQ(tpm::NormaliseRc(0x921), 0x921u);
  dev.Close();
  EXPECT_THROW(t.GetRandom(8), tpm::TpmError);
}

}  // namespace

namespace {

// Without a test source the key takes the UUID of the host's SMBIOS table.
TEST(TpmUtility, KeyTakesTheSmbiosSystemUuid) {
  // Uses a bare host root, because TokenEnv would install a test source for the UUID and the table
  // would not be read.
  testbed::HostRoot root;
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &err)) << err;
  // Drops a table loaded earlier, so that the next use reads the one just written. The call at the
  // end does the same for later tests.
  GetSmbios().Unload();
  std::string uuid = testbed::DescStr(desc.Section("smbios")["system"], "uuid");
  // The UUID is hashed as text, so letter case changes the key; the library uses capitals. The
  // fixed test UUID has digits only and could not show this.
  for (char& c : uuid) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto u = MakeUtility();
  const Bytes plain(32, 'a');
  auto enc = Form(plain, 1, "salt");
  u->EncryptDecrypt(enc);
  ASSERT_EQ(enc.result, 0);
  EXPECT_EQ(enc.output, Reference(Bytes(32, 0x42), uuid, "salt", Bytes(16, 0x17), plain));
  GetSmbios().Unload();
}

}  // namespace
