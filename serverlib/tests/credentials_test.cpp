// Credentials: obscured texts, internal form, switches and credential files.
#include "security/credentials.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "security/crypto.h"
#include "crypto_fixture.h"
#include "base/debuglog.h"
#include "hostbed.h"
#include "base/qvbuffer.h"
#include "base/qvsrvrc.h"

namespace {

// These three texts double as search keys: they are looked for in the debug log and in saved
// files, so they must stay distinctive enough not to occur there by chance.
constexpr const char* kUser = "operator7";
constexpr const char* kPassword = "S3cret-Pa55word";
constexpr const char* kToken = "tok-abcdef0123456789";

// Enables the library debug log into the test's host root and reads it back.
class LoggedTest : public ::testing::Test {
 protected:
  // Logging is switched on before the test body, so that what the credential code writes while it
  // handles the secrets can be searched afterwards. A derived fixture that overrides this has to
  // call it first.
  void SetUp() override {
    DebugLogEnable(nullptr, nullptr, "credentials test");
    DebugSetLevel(-1, 10);
  }
  // Runs after each test of the fixture, so every such test also checks that neither the password,
  // the token nor the key password reached the log. The log is reset before the file is read.
  void TearDown() override {
    DebugLogReset();
    std::string log = root_.ReadFile("/tmp/server.debug.log");
    for (const char* secret : {kPassword, kToken, cryptofix::kKeyPass})
      EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the debug log: " << secret;
  }
  // Gives the log so far in the middle of a test. It resets the log, reads the file and then
  // switches logging on again at the same level, since the rest of the test and the search in
  // TearDown still depend on it.
  std::string Log() {
    DebugLogReset();
    std::string log = root_.ReadFile("/tmp/server.debug.log");
    DebugLogEnable(nullptr, nullptr, "credentials test");
    DebugSetLevel(-1, 10);
    return log;
  }
  testbed::HostRoot root_;
};

// A command line that the parser may change. The strings live in store and argv starts out
// pointing at ptrs; the parser gets the addresses of argc and argv and may put another array in
// argv, while store still shows what was done to the characters themselves.
struct Args {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  int argc;
  char** argv;
  explicit Args(std::initializer_list<const char*> list) : Args(std::vector<const char*>(list)) {}
  explicit Args(const std::vector<const char*>& list) {
    for (const char* a : list) store.emplace_back(a);
    // Pointers are taken in a second loop, once store has stopped growing. Taken during the first
    // loop they could dangle, because a growing vector moves its strings and short ones keep their
    // characters inside the string object.
    for (auto& s : store) ptrs.push_back(s.data());
    // Ends the array with a null pointer as in a real argv. It is not counted in argc, which comes
    // from store.
    ptrs.push_back(nullptr);
    argc = static_cast<int>(store.size());
    argv = ptrs.data();
  }
  // Reads through argc and argv, not store, so it gives the arguments the parser left over.
  std::vector<std::string> Out() const {
    std::vector<std::string> v;
    for (int i = 0; i < argc; ++i) v.emplace_back(argv[i]);
    return v;
  }
  ~Args() {
    // After a successful parse argv may be a newly allocated array, which is released here. If it
    // still points at ptrs, the vector owns it and it must not be freed.
    if (argv != ptrs.data()) FreeMem(argv);
  }
};

// Decodes into a std::string and wipes the decoded buffer. Refused text comes back as "(null)", so
// a comparison with the expected text fails instead of building a string from a null pointer.
std::string Decoded(const char* obscured) {
  char* plain = DecodeObscuredText(obscured);
  std::string s = plain ? plain : "(null)";
  WipeAndFree(plain);
  return s;
}

}  // namespace

TEST(ObscuredText, RoundTripsAndRefusesDamage) {
  char* one = ObscureText("a");
  ASSERT_NE(one, nullptr);
  // One character plus 8 further bytes makes 9 bytes, and Base64 turns each 3 bytes into 4
  // characters: 9 / 3 * 4 = 12, without padding.
  EXPECT_EQ(std::strlen(one), 12u);
  EXPECT_EQ(Decoded(one), "a");
  WipeAndFree(one);
  // Empty and null input both give null, so a caller can't tell them apart by the result.
  EXPECT_EQ(ObscureText(""), nullptr);
  EXPECT_EQ(ObscureText(nullptr), nullptr);
  EXPECT_EQ(DecodeObscuredText(nullptr), nullptr);

  char* a = ObscureText(kPassword);
  char* b = ObscureText(kPassword);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::strstr(a, kPassword), nullptr);
  EXPECT_EQ(Decoded(a), kPassword);
  EXPECT_EQ(Decoded(b), kPassword);

  // On texts of up to 13 characters every bit of the masked text and check
  // bytes reaches the 32-bit check value.
  char* shortText = ObscureText("pw-12chars!!");
  size_t n = 0;
  uint8_t* block = Base64Decode(shortText, std::strlen(shortText), &n);
  WipeAndFree(shortText);
  // The decoded block is the text plus 8 bytes, here 12 + 8 = 20.
  ASSERT_EQ(n, 12u + 8);
  int accepted = 0;
  // Flips one bit at a time in bytes 0 to 15 of the 20, which makes 16 * 8 = 128 damaged blocks,
  // and each must be refused. The last four bytes are left out of the flips.
  for (size_t i = 0; i + 4 < n; ++i)
    for (int bit = 0; bit < 8; ++bit) {
      block[i] ^= static_cast<uint8_t>(1 << bit);
      char* text = Base64Encode(block, n, nullptr);
      char* plain = DecodeObscuredText(text);
      if (plain != nullptr) ++accepted;
      WipeAndFree(plain);
      FreeMem(text);
      // The same XOR again restores the bit, so each round differs from the good block in exactly
      // one bit.
      block[i] ^= static_cast<uint8_t>(1 << bit);
    }
  EXPECT_EQ(accepted, 0);
  FreeMem(block);
  // Seven bytes are valid Base64 but fewer than the 8 that come on top of any text, so the decoder
  // has to refuse by length.
  char* seven = Base64Encode("1234567", 7, nullptr);
  EXPECT_EQ(DecodeObscuredText(seven), nullptr);
  FreeMem(seven);
  EXPECT_EQ(DecodeObscuredText("!!not base64!!"), nullptr);
  WipeAndFree(a);
  WipeAndFree(b);

  // Unlike ObscureText, a null input here gives an allocated empty string, which the caller has to
  // free.
  char* dup = DuplicateText(nullptr);
  EXPECT_STREQ(dup, "");
  FreeMem(dup);
}

// Takes ProcessCredentials through the record types that need no certificate. The input records
// borrow constants or locals and are never freed; only the output record is passed to
// Credentials::Free.
TEST_F(LoggedTest, ProcessCredentialsInternalForms) {
  Credentials in{}, out{};
  // Plain user and password are held obscured.
  in.CredentialType = CHIF_CredentialType_UserAndPassword;
  in.UserAndPassword.pszUserName = const_cast<char*>(kUser);
  in.UserAndPassword.pszPassword = const_cast<char*>(kPassword);
  ASSERT_EQ(ProcessCredentials(&in, &out), 0);
  EXPECT_EQ(out.CredentialType, CHIF_CredentialType_ObscuredUserAndPassword);
  EXPECT_EQ(Decoded(out.UserAndPassword.pszUserName), kUser);
  EXPECT_EQ(Decoded(out.UserAndPassword.pszPassword), kPassword);
  Credentials again{};
  ASSERT_EQ(ProcessCredentials(&out, &again), 0);  // obscured texts are copied
  // Had the second pass obscured the text again, one decoding would give the obscured text and not
  // the password.
  EXPECT_EQ(Decoded(again.UserAndPassword.pszPassword), kPassword);
  Credentials::Free(&again);
  Credentials::Free(&out);
  // Free clears the whole record, so the same variable can be filled again by the next call.
  for (uint8_t b : out.raw) ASSERT_EQ(b, 0);

  // An empty user name is accepted and becomes null in the output, matching ObscureText, which
  // gives null for empty text. A null password, tried next, is refused.
  in.UserAndPassword.pszUserName = const_cast<char*>("");
  ASSERT_EQ(ProcessCredentials(&in, &out), 0);
  EXPECT_EQ(out.UserAndPassword.pszUserName, nullptr);
  Credentials::Free(&out);
  in.UserAndPassword.pszPassword = nullptr;
  EXPECT_EQ(ProcessCredentials(&in, &out), QVSRV_RC_InvalidParameter);

  struct Case {
    int type;
    int rc;
    int outType;
  } cases[] = {{0, 0, 1}, {1, 0, 1}, {2, -4, 2}, {3, -4, 3}, {7, -4, 0}, {10, -2, 0}, {-1, -2, 0}, {INT32_MIN, -2, 0}};
  // Each record is zero apart from its type. Types 0 and 1 both succeed and come out as type 1.
  // Types 2 and 3 are refused yet keep their type in the output, while 7, 10 and the negative
  // values leave type 0.
  for (const auto& c : cases) {
    Credentials r{};
    r.CredentialType = static_cast<CredentialType>(c.type);
    EXPECT_EQ(ProcessCredentials(&r, &out), c.rc) << c.type;
    EXPECT_EQ(out.CredentialType, c.outType) << c.type;
    Credentials::Free(&out);
  }
  EXPECT_NE(Log().find("ProcessCredentials: Invalid credential type (-1)"), std::string::npos);

  Credentials tok{};
  tok.CredentialType = CHIF_CredentialType_SessionToken;
  tok.SessionToken.cchToken = static_cast<uint32_t>(std::strlen(kToken));
  std::strcpy(tok.SessionToken.szToken, kToken);
  ASSERT_EQ(ProcessCredentials(&tok, &out), 0);
  // Compares the complete records, so a token has to pass through unchanged, including the unused
  // bytes after its 20 characters.
  EXPECT_EQ(std::memcmp(&tok, &out, sizeof(out)), 0);
  Credentials::Free(&out);

  qvsrv::crypto::PublicKeyContext mine;
  Credentials pk{};
  pk.CredentialType = CHIF_CredentialType_PublicKey;
  pk.PublicKey.pPublicKey = &mine;
  ASSERT_EQ(ProcessCredentials(&pk, &out), 0);
  EXPECT_EQ(out.PublicKey.pPublicKey, &mine);
  // The output points at the caller's own key context and marks it as borrowed. The context is a
  // local object here, so a Free that deleted it would corrupt memory.
  EXPECT_EQ(out.PublicKey.bBorrowed, 1);
  Credentials::Free(&out);  // borrowed: not deleted
}

TEST_F(LoggedTest, CertificateCredentials) {
  ASSERT_EQ(qvsrv::crypto::Initialize(), 0);
  const auto& m = cryptofix::Get();
  ASSERT_TRUE(m.ok);
  std::string cert = m.Path("client.pem"), key = m.Path("client-enc.key"), pfx = m.Path("client.pfx");
  auto pfxBytes = cryptofix::ReadBytes(pfx);
  auto certBytes = cryptofix::ReadBytes(m.Path("client.der"));
  auto keyBytes = cryptofix::ReadBytes(m.Path("client.key"));
  std::string missing = m.Path("nope.pfx");
  char* pass = const_cast<char*>(cryptofix::kKeyPass);

  Credentials in{};
  // Runs one case and then clears the input, so each case sets only the fields it needs and
  // nothing carries over from the one before. The type is set here because the clearing removes it
  // too. A failed ASSERT leaves only the lambda, and then skips that clearing.
  auto run = [&](const char* what, int rc) {
    in.CredentialType = CHIF_CredentialType_Certificate;
    Credentials out{};
    EXPECT_EQ(ProcessCredentials(&in, &out), rc) << what;
    if (rc == 0) {
      EXPECT_EQ(out.CredentialType, CHIF_CredentialType_PublicKey);
      ASSERT_NE(out.PublicKey.pPublicKey, nullptr);
      EXPECT_TRUE((*out.PublicKey.pPublicKey)->HasPrivateKey()) << what;
      // A key loaded from a certificate belongs to the output record, in contrast to a key context
      // handed in by the caller, so the Free below has to release it.
      EXPECT_EQ(out.PublicKey.bBorrowed, 0);
    } else {
      // A refused certificate must leave nothing in the output, neither a type nor a pointer.
      for (uint8_t b : out.raw) ASSERT_EQ(b, 0) << what;
    }
    Credentials::Free(&out);
    std::memset(&in, 0, sizeof(in));
  };
  in.Certificate.pszPfxFile = pfx.data();
  in.Certificate.pszKeyPassword = pass;
  run("pfx file", 0);
  in.Certificate.pPfxData = pfxBytes.data();
  in.Certificate.cbPfxData = pfxBytes.size();
  in.Certificate.pszKeyPassword = pass;
  run("pfx bytes", 0);
  in.Certificate.pszPfxFile = pfx.data();
  in.Certificate.pszKeyPassword = const_cast<char*>("wrong");
  run("pfx wrong password", QVSRV_RC_AccessDenied);
  // A missing file gives the same code as a wrong password, so callers can't tell the two apart by
  // the result.
  in.Certificate.pszPfxFile = missing.data();
  run("missing pfx", QVSRV_RC_AccessDenied);
  in.Certificate.pszCertificateFile = cert.data();
  in.Certificate.pszKeyFile = key.data();
  in.Certificate.pszKeyPassword = pass;
  run("cert and key files", 0);
  // Byte input needs both the pointer and the length. This key is given without a password, unlike
  // the key file in the case before.
  in.Certificate.pCertificateData = certBytes.data();
  in.Certificate.cbCertificateData = certBytes.size();
  in.Certificate.pKeyData = keyBytes.data();
  in.Certificate.cbKeyData = keyBytes.size();
  run("cert and key bytes", 0);
  // A key without a certificate is refused here and not by the parser, which accepts the key
  // switch on its own.
  in.Certificate.pszKeyFile = key.data();
  run("key file alone", QVSRV_RC_InvalidParameter);
  in.Certificate.pszNamedCertificate = const_cast<char*>("My cert");
  run("named certificate", QVSRV_RC_NotSupported);
  std::string log = Log();
  EXPECT_NE(log.find("ProcessCredentials: Invalid certificate parameters"), std::string::npos);
  EXPECT_NE(log.find("ProcessCredentials: Failed to use certificate"), std::string::npos);
}

TEST_F(LoggedTest, ParseCredentialsSwitches) {
  {
    // Mixes single and double dashes, upper and lower case, a plain argument and an unknown
    // switch. Only the two known switches and their values are taken out, so 7 arguments become 3
    // in their old order.
    Args a{"prog", "-U", kUser, "keep", "--pw", kPassword, "-x"};
    Credentials c{};
    ASSERT_EQ(ParseCredentials(&c, &a.argc, &a.argv, 0), 0);
    EXPECT_EQ(a.Out(), (std::vector<std::string>{"prog", "keep", "-x"}));
    EXPECT_EQ(a.argv[a.argc], nullptr);
    EXPECT_EQ(c.CredentialType, CHIF_CredentialType_UserAndPassword);
    // The record must hold its own copies: the values are still readable here although the
    // argument strings they came from have been crossed out.
    EXPECT_STREQ(c.UserAndPassword.pszUserName, kUser);
    EXPECT_STREQ(c.UserAndPassword.pszPassword, kPassword);
    // Crossing out happens in the caller's characters and keeps the length, so "operator7" becomes
    // nine X.
    EXPECT_EQ(a.store[2], std::string(std::strlen(kUser), 'X'));
    EXPECT_EQ(a.store[5], std::string(std::strlen(kPassword), 'X'));
    Credentials::Free(&c);
  }
  struct Case {
    std::initializer_list<const char*> args;
    unsigned flags;
    int rc;
    const char* logLine;
  } cases[] = {
      {{"prog", "-U"}, 0, QVSRV_RC_MissingParameter, "ParseCredentials: Missing parameter after -U switch"},
      {{"prog", "-U", "u", "-CERT", "c.pem"}, 0, QVSRV_RC_ConflictingOptions, nullptr},
      {{"prog", "-U", "u", "-NOSEC"}, 0, QVSRV_RC_ConflictingOptions, "ParseCredentials: Conflicting credential types"},
      {{"prog", "-CERT", "c.pem"}, 0, QVSRV_RC_ConflictingOptions,
       "ParseCredentials: Private key is required for certificate"},
      {{"prog", "-PFX", "a.pfx", "-KEY", "k.pem"}, 0, QVSRV_RC_ConflictingOptions,
       "ParseCredentials: Conflicting certificate options"},
      {{"prog", "-KEY", "k.pem"}, 0, 0, nullptr},
      {{"prog", "-CREDFMT", "weird"}, 0, QVSRV_RC_InvalidParameter, "ParseCredentials: Invalid credential format: weird"},
      {{"prog", "-ENC", "-CREDFMT", "plain"}, 0, QVSRV_RC_ConflictingOptions, nullptr},
      {{"prog", "-C", "/nonexistent/cred"}, 0, QVSRV_RC_GeneralFailure, "ParseCredentials: Failed to load credentials"},
  };
  for (const auto& c : cases) {
    Args a(c.args);
    int before = a.argc;
    Credentials cr{};
    EXPECT_EQ(ParseCredentials(&cr, &a.argc, &a.argv, c.flags), c.rc) << *(c.args.begin() + 1);
    // A refused parse must leave the count and the array pointer as they were. The text of secret
    // arguments may still have changed, which a later test checks.
    if (c.rc != 0) {
      EXPECT_EQ(a.argc, before);
      EXPECT_EQ(a.argv, a.ptrs.data());
    }
    if (c.logLine) {
      EXPECT_NE(Log().find(c.logLine), std::string::npos) << c.logLine;
    }
    Credentials::Free(&cr);  // also what a refused parse left in the record
  }
  // The key-file switch alone parses; the record then has no certificate.
  {
    Args a{"prog", "-KEY", "k.pem"};
    Credentials c{}, out{};
    ASSERT_EQ(ParseCredentials(&c, &a.argc, &a.argv, 0), 0);
    EXPECT_EQ(ProcessCredentials(&c, &out), QVSRV_RC_InvalidParameter);
    Credentials::Free(&c);
  }
}

TEST_F(LoggedTest, ParseCredentialsFlagsTokensAndFormats) {
  {
    // With this flag the short -U is treated as an unknown argument and stays on the command line
    // with its value, while the long name still works.
    Args a{"prog", "-U", "x", "-USER", kUser};
    Credentials c{};
    ASSERT_EQ(ParseCredentials(&c, &a.argc, &a.argv, CRED_NO_U_P), 0);
    EXPECT_EQ(a.Out(), (std::vector<std::string>{"prog", "-U", "x"}));
    EXPECT_STREQ(c.UserAndPassword.pszUserName, kUser);
    Credentials::Free(&c);
  }
  {
    // With this flag only the double-dash form is a switch, so "-USER x" is left in place for the
    // caller.
    Args a{"prog", "-USER", "x", "--USER", kUser};
    Credentials c{};
    ASSERT_EQ(ParseCredentials(&c, &a.argc, &a.argv, CRED_NO_SINGLE_DASH), 0);
    EXPECT_EQ(a.Out(), (std::vector<std::string>{"prog", "-USER", "x"}));
    Credentials::Free(&c);
  }
  // 96 characters is the longest token accepted and 97 the first refused, so the two strings sit
  // on either side of the limit.
  std::string t96(96, 't'), t97(97, 't');
  {
    Args a{"prog", "-ST", t96.c_str()};
    Credentials c{};
    ASSERT_EQ(ParseCredentials(&c, &a.argc, &a.argv, 0), 0);
    EXPECT_EQ(c.CredentialType, CHIF_CredentialType_SessionToken);
    EXPECT_EQ(c.SessionToken.cchToken, 96u);
    // Building the string reads up to a terminator, so equality also shows that one follows the
    // 96th character.
    EXPECT_EQ(std::string(c.SessionToken.szToken), t96);
    EXPECT_EQ(a.store[2], std::string(96, 'X'));
  }
  {
    Args a{"prog", "-ST", t97.c_str()};
    Credentials c{};
    EXPECT_EQ(ParseCredentials(&c, &a.argc, &a.argv, 0), QVSRV_RC_InvalidParameter);
  }
  {
    // A key password belongs to a certificate, so together with a token it is a conflict even
    // though no certificate switch is given.
    Args a{"prog", "-ST", kToken, "-KP", cryptofix::kKeyPass};
    Credentials c{};
    EXPECT_EQ(ParseCredentials(&c, &a.argc, &a.argv, 0), QVSRV_RC_ConflictingOptions);
  }
  {
    char* obscuredUser = ObscureText(kUser);
    char* obscuredPw = ObscureText(kPassword);
    // The -ENC switch declares the texts to be obscured already. They are stored as given, and one
    // decoding yields the password.
    Args a{"prog", "-ENC", "-KEPUSER", obscuredUser, "-BMCPW", obscuredPw};
    Credentials c{};
    ASSERT_EQ(ParseCredentials(&c, &a.argc, &a.argv, 0), 0);
    EXPECT_EQ(c.CredentialType, CHIF_CredentialType_ObscuredUserAndPassword);
    EXPECT_EQ(Decoded(c.UserAndPassword.pszPassword), kPassword);
    Credentials::Free(&c);
    WipeAndFree(obscuredUser);
    WipeAndFree(obscuredPw);
  }
  {
    // The format switch comes after the password it applies to, and its value is matched without
    // regard to case. For a certificate it sets a flag on the key password and doesn't change the
    // type to an obscured user and password.
    Args a{"prog", "-PFX", "a.pfx", "-KP", cryptofix::kKeyPass, "--credfmt", "ENCODED"};
    Credentials c{};
    ASSERT_EQ(ParseCredentials(&c, &a.argc, &a.argv, 0), 0);
    EXPECT_EQ(c.Certificate.bKeyPasswordObscured, 1);
    Credentials::Free(&c);
  }
  {
    // A smart card is accepted on the command line and only refused when the record is processed.
    Args a{"prog", "-cac"};
    Credentials c{}, out{};
    ASSERT_EQ(ParseCredentials(&c, &a.argc, &a.argv, 0), 0);
    EXPECT_EQ(c.CredentialType, CHIF_CredentialType_SmartCard);
    EXPECT_EQ(ProcessCredentials(&c, &out), QVSRV_RC_NotSupported);
  }
}

// A private directory for credential files and a plain record to save.
class CredentialFileTest : public LoggedTest {
 protected:
  // The base SetUp must run first so that logging is on. The directory is private to the test,
  // which lets the tests count its entries to find leftover files.
  void SetUp() override {
    LoggedTest::SetUp();
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    plain.CredentialType = CHIF_CredentialType_UserAndPassword;
    plain.UserAndPassword.pszUserName = const_cast<char*>(kUser);
    plain.UserAndPassword.pszPassword = const_cast<char*>(kPassword);
  }
  // These initialisers depend on order: root_ is in the base class and so exists already, and path
  // is built from dir and must be declared after it.
  std::string dir = root_.Path() + "/creds";
  std::string path = dir + "/kep.cred";
  // Points at the constants above and owns nothing, so it must not be passed to Credentials::Free.
  Credentials plain{};
};

TEST_F(CredentialFileTest, CredentialFiles) {
  ASSERT_EQ(SaveCredentialsToFile(&plain, path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = cryptofix::ReadAll(path);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("# Management processor credentials\ncredfmt=encoded\nuser=", 0), 0u);
  EXPECT_EQ(text.find(kPassword), std::string::npos);

  Credentials loaded{};
  ASSERT_EQ(LoadCredentialsFromFile(&loaded, path.c_str()), 0);
  EXPECT_EQ(loaded.CredentialType, CHIF_CredentialType_ObscuredUserAndPassword);
  EXPECT_EQ(Decoded(loaded.UserAndPassword.pszUserName), kUser);
  EXPECT_EQ(Decoded(loaded.UserAndPassword.pszPassword), kPassword);

  // Saving an obscured record writes its texts as they are.
  std::string path2 = dir + "/second.cred";
  ASSERT_EQ(SaveCredentialsToFile(&loaded, path2.c_str()), 0);
  EXPECT_EQ(cryptofix::ReadAll(path2), text);
  Credentials::Free(&loaded);

  // A failed write (file size limit) leaves the old file whole and no
  // temporary file behind.
  {
    // The first line of the file takes 35 bytes and the second 16, so a limit of 40 cuts the write
    // off inside the second line.
    struct rlimit old, small = {40, 40};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default going over the limit kills the process. With the signal ignored the write fails
    // with an error instead, which is the path under test.
    auto prev = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. An unprivileged process can't raise a hard limit again, so
    // lowering that would make the later restore fail.
    small.rlim_max = old.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = SaveCredentialsToFile(&plain, path.c_str());
    // Limit and signal handling are restored before the checks, so that nothing after the save
    // runs under the 40-byte limit.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(rc, QVSRV_RC_GeneralFailure);
    EXPECT_EQ(cryptofix::ReadAll(path), text);
    // The two expected names are kep.cred and second.cred.
    EXPECT_EQ(cryptofix::Sh("test $(ls '" + dir + "' | wc -l) -eq 2"), 0);
  }
  Credentials tok{};
  tok.CredentialType = CHIF_CredentialType_SessionToken;
  EXPECT_EQ(SaveCredentialsToFile(&tok, path.c_str()), QVSRV_RC_InvalidData);

  struct Case {
    const char* text;
    int rc;
    int type;
    const char* user;
  } cases[] = {
      {"user=alice\npassword=pw\n", 0, 4, "alice"},
      {"  # comment\n; other\n\nCREDFMT=Plain\nUser = bob \nPassword=pw\nuser=carol\n", 0, 4, "carol"},
      {"user=\npassword=pw\n", 0, 4, ""},
      {"user=alice\n", QVSRV_RC_InvalidData, 0, nullptr},
      {"credfmt=odd\nbogus=1\nuser=a\npassword=b\n", 0, 4, "a"},
      {"credfmt=encoded\nuser=a\npassword=b\n", 0, 5, "a"},
  };
  // The table shows the file rules: names ignore case, spaces around names and values are dropped,
  // and the last user wins, so bob gives way to carol. An empty user stays an empty string, a
  // missing password refuses the file, and unknown lines are passed over. With credfmt=encoded the
  // type is 5 and the text "a" is kept without being decoded.
  for (const auto& c : cases) {
    std::string p = dir + "/case.cred";
    // WriteFile takes a path inside the host root, so the root prefix is cut off the full path
    // first.
    root_.WriteFile(p.substr(root_.Path().size()), c.text);
    Credentials r{};
    EXPECT_EQ(LoadCredentialsFromFile(&r, p.c_str()), c.rc) << c.text;
    EXPECT_EQ(r.CredentialType, c.type) << c.text;
    if (c.user) {
      EXPECT_STREQ(r.UserAndPassword.pszUserName, c.user);
    } else {
      for (uint8_t b : r.raw) ASSERT_EQ(b, 0);
    }
    Credentials::Free(&r);
  }
  Credentials untouched{};
  untouched.CredentialType = CHIF_CredentialType_None;
  // A file that can't be opened leaves the caller's record as it was.
  EXPECT_EQ(LoadCredentialsFromFile(&untouched, (dir + "/absent").c_str()), QVSRV_RC_GeneralFailure);
  EXPECT_EQ(untouched.CredentialType, CHIF_CredentialType_None);
  EXPECT_NE(Log().find("LoadCredentialsFromFile: Invalid directive"), std::string::npos);
}

// A secret the parser has seen is crossed out whatever the outcome.
TEST_F(LoggedTest, RefusedSwitchesStillCrossOutTheirSecrets) {
  std::string t97(97, 't');
  struct {
    std::vector<const char*> args;
    int rc;
    std::vector<int> secrets;  // argument positions that must be crossed out
  } cases[] = {
      {{"prog", "-CERT", "c.pem", "-P", kPassword}, QVSRV_RC_ConflictingOptions, {4}},
      {{"prog", "-ST", t97.c_str()}, QVSRV_RC_InvalidParameter, {2}},
      {{"prog", "-ST", kToken, "-KP", cryptofix::kKeyPass}, QVSRV_RC_ConflictingOptions, {2, 4}},
      {{"prog", "-NOSEC", "-U", kUser}, QVSRV_RC_ConflictingOptions, {3}},
      {{"prog", "-PW", kPassword, "-C", "/nonexistent/cred"}, QVSRV_RC_GeneralFailure, {2}},
      {{"prog", "-U", kUser, "-ST", kToken}, QVSRV_RC_ConflictingOptions, {2, 4}},
      // Secrets after the switch that failed are crossed out too.
      {{"prog", "-U", kUser, "-ST", kToken, "-P", kPassword, "--bmckp", cryptofix::kKeyPass},
       QVSRV_RC_ConflictingOptions, {2, 4, 6, 8}},
      {{"prog", "-CREDFMT", "odd", "-P", kPassword, "--BMCPW", kPassword}, QVSRV_RC_InvalidParameter, {4, 6}},
      {{"prog", "-C", "/nonexistent/cred", "x", "-ST", kToken}, QVSRV_RC_GeneralFailure, {5}},
      {{"prog", "-ENC", "-CREDFMT", "plain", "-CERT", "-P", "-KP", cryptofix::kKeyPass}, QVSRV_RC_ConflictingOptions,
       {7}},
  };
  for (const auto& c : cases) {
    // Args copies the texts, so c.args keeps the originals to compare with after the parser has
    // crossed out its characters.
    Args a(c.args);
    Credentials cr{};
    // The remainder keeps the index in range for short cases: with three arguments 3 % 3 is 0 and
    // the program name is printed.
    EXPECT_EQ(ParseCredentials(&cr, &a.argc, &a.argv, 0), c.rc) << c.args[1] << " " << c.args[3 % c.args.size()];
    // Checks every argument after the program name, so crossing out too much fails as well. In the
    // last case "-P" is the value of -CERT and stays readable, which makes -KP the next switch and
    // position 7 its secret: after a failure, switches and values must still be paired correctly.
    for (size_t i = 1; i < c.args.size(); ++i) {
      bool secret = std::find(c.secrets.begin(), c.secrets.end(), int(i)) != c.secrets.end();
      EXPECT_EQ(a.store[i], secret ? std::string(std::strlen(c.args[i]), 'X') : std::string(c.args[i]))
          << "argument " << i << " after " << c.args[1];
    }
    Credentials::Free(&cr);
  }
}

// Switches act in command-line order: a credential file replaces the record,
// switches after it change the loaded record.
TEST_F(LoggedTest, CredentialFileAndSwitchesInOrder) {
  root_.WriteFile("/etc/plain.cred", "credfmt=plain\nuser=alice\npassword=pw-a\n", 0600);
  std::string file = root_("/etc/plain.cred");
  struct {
    std::vector<const char*> args;
    int type;
    const char* user;
  } cases[] = {
      {{"prog", "-ENC", "-C", file.c_str()}, CHIF_CredentialType_UserAndPassword, "alice"},
      {{"prog", "-C", file.c_str(), "-ENC"}, CHIF_CredentialType_ObscuredUserAndPassword, "alice"},
      {{"prog", "-U", "bob", "-C", file.c_str()}, CHIF_CredentialType_UserAndPassword, "alice"},
      {{"prog", "-C", file.c_str(), "-U", "bob"}, CHIF_CredentialType_UserAndPassword, "bob"},
      {{"prog", "--credfmt", "encoded", "-C", file.c_str()}, CHIF_CredentialType_UserAndPassword, "alice"},
  };
  for (const auto& c : cases) {
    Args a(c.args);
    Credentials cr{};
    ASSERT_EQ(ParseCredentials(&cr, &a.argc, &a.argv, 0), 0) << c.args[1];
    // A switch after the file changes only its own part. With -ENC the type becomes obscured but
    // the text stays "alice", and with -U the name becomes bob while the password from the file
    // remains. The same switches before the file have no effect on the result.
    EXPECT_EQ(cr.CredentialType, c.type) << c.args[1] << " " << c.args[3];
    EXPECT_STREQ(cr.UserAndPassword.pszUserName, c.user) << c.args[1] << " " << c.args[3];
    EXPECT_STREQ(cr.UserAndPassword.pszPassword, "pw-a");
    Credentials::Free(&cr);
  }
}

// A save killed while it writes leaves the old file whole and no copy of
// the record beside it; a new file is 0600, an existing one keeps its mode.
TEST_F(CredentialFileTest, InterruptedSaveLeavesNoCopy) {
  // Saves in a child process that the size limit kills during the write, and returns true only if
  // that signal ended it. The limits are set in the child, so the parent's own saves are not
  // affected.
  auto killedSave = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      struct rlimit none = {0, 0}, small = {40, 40};
      // The default action of SIGXFSZ also dumps core, and a core file would hold the password and
      // could land on disk.
      setrlimit(RLIMIT_CORE, &none);
      signal(SIGXFSZ, SIG_DFL);
      setrlimit(RLIMIT_FSIZE, &small);
      SaveCredentialsToFile(&plain, path.c_str());
      // Reached only if the save was not killed. It ends the child without running the rest of the
      // test or the fixture's TearDown there.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
  };
  // Returns the shell's exit status, so 0 means exactly one entry. Hidden names are counted too.
  auto entries = [&] { return cryptofix::Sh("test $(ls -A '" + dir + "' | wc -l) -eq 1"); };

  // The first kill happens with no earlier file, so afterwards the directory must be empty; the
  // second one, below, has an old file to preserve.
  EXPECT_TRUE(killedSave());
  EXPECT_NE(cryptofix::Sh("test -e '" + path + "'"), 0);
  EXPECT_EQ(cryptofix::Sh("test -z \"$(ls -A '" + dir + "')\""), 0) << "a copy of the record was left";

  ASSERT_EQ(SaveCredentialsToFile(&plain, path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text = cryptofix::ReadAll(path);
  EXPECT_TRUE(killedSave());
  EXPECT_EQ(cryptofix::ReadAll(path), text);
  EXPECT_EQ(entries(), 0) << "a copy of the record was left";

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(SaveCredentialsToFile(&plain, path.c_str()), 0);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(cryptofix::ReadAll(path), text);  // new key bytes: a new file was written
  EXPECT_EQ(entries(), 0);
}

// The hook is a lambda without captures, so it reads its step from here. Only the child sets it,
// and the parent's copy stays 0.
int g_killAtStep = 0;

// A save killed at any of its steps: once the next save or load has run, no
// copy of the record is left beside the file, and the file is whole.
TEST_F(CredentialFileTest, SaveKilledAtAnyStepLeavesNoCopyOnceTheNextRuns) {
  ASSERT_EQ(SaveCredentialsToFile(&plain, path.c_str()), 0);
  // Each step is tried twice, followed once by a load and once by a save, since either of them has
  // to clear up what the killed save left.
  for (int step = 1; step <= 4; ++step) {
    for (bool nextIsSave : {false, true}) {
      SCOPED_TRACE("killed at step " + std::to_string(step) + (nextIsSave ? ", then a save" : ", then a load"));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        g_killAtStep = step;
        SetCredentialSaveHookForTesting([](int at) {
          // SIGKILL can't be caught, so no cleanup code of the save gets to run in the child.
          if (at == g_killAtStep) ::raise(SIGKILL);
        });
        SaveCredentialsToFile(&plain, path.c_str());
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Also guards the range of the loop: if the save never reported one of the steps, the child
      // would exit normally and the test would fail here.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      Credentials loaded{};
      if (nextIsSave) {
        ASSERT_EQ(SaveCredentialsToFile(&plain, path.c_str()), 0);
      } else {
        ASSERT_EQ(LoadCredentialsFromFile(&loaded, path.c_str()), 0);
        Credentials::Free(&loaded);
      }
      EXPECT_EQ(cryptofix::Sh("test \"$(ls -A '" + dir + "')\" = kep.cred"), 0) << "a copy of the record was left";
      // The old and the new file hold the same password, so this holds whether the kill came
      // before or after the new file took the old one's place.
      ASSERT_EQ(LoadCredentialsFromFile(&loaded, path.c_str()), 0);
      EXPECT_EQ(Decoded(loaded.UserAndPassword.pszPassword), kPassword);
      Credentials::Free(&loaded);
    }
  }
}

// A save over a symbolic link is refused: the link and its target stay.
TEST_F(CredentialFileTest, SaveOverASymbolicLinkIsRefused) {
  std::string target = root_("/etc/shared.txt");
  root_.WriteFile("/etc/shared.txt", "not a record\n", 0644);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(SaveCredentialsToFile(&plain, path.c_str()), QVSRV_RC_GeneralFailure);
  EXPECT_NE(Log().find("it is a symbolic link"), std::string::npos);
  struct stat st;
  // lstat looks at the link itself, where stat would follow it to the target.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char to[512] = {};
  // readlink adds no terminator. The zeroed buffer and the size reduced by one make sure there is
  // one.
  ASSERT_GT(::readlink(path.c_str(), to, sizeof to - 1), 0);
  EXPECT_EQ(std::string(to), target);
  EXPECT_EQ(cryptofix::ReadAll(target), "not a record\n");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(cryptofix::Sh("test \"$(ls -A '" + dir + "')\" = kep.cred"), 0) << "nothing else written";
}

// Only a regular file is read as a credential file; a FIFO does not block.
TEST_F(LoggedTest, CredentialFileMustBeRegular) {
  std::string fifo = root_("/etc/fifo.cred");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a directory and a device: three kinds of path that exist but are not regular files.
  for (const std::string& path : {fifo, root_("/etc"), std::string("/dev/null")}) {
    pid_t pid = fork();
    if (pid == 0) {
      // Opening a FIFO for reading normally waits for a writer. If the load blocked, the alarm
      // would kill the child after 10 seconds, and the check on a normal exit would fail instead
      // of the whole run hanging.
      alarm(10);
      Credentials c{};
      _exit(LoadCredentialsFromFile(&c, path.c_str()) == QVSRV_RC_GeneralFailure ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path << " status " << status;
  }
}
