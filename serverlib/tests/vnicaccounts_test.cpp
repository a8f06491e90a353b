// Application-token logins and application accounts over the virtual NIC,
// against the emulated controller's Redfish service on loopback (HTTPS with
// the test CA), the emulated host (SMBIOS record and UUID, the application
// secret) and a software TPM for the token store.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "token/appsecret.h"
#include "platform/clock.h"
#include "redfish/detect.h"
#include "emuaccounts.h"
#include "emuredfish.h"
#include "hostdesc.h"
#include "base/qvsrvrc.h"
#include "redfish/redfishclient.h"
#include "swtpm.h"
#include "token_fixture.h"
#include "redfish/vnic.h"
#include "redfish/vnicaccounts.h"

namespace {

using testbed::EmuAppAccounts;
using testbed::EmuHttpRequest;
using testbed::EmuHttpResponse;
using testbed::EmuRedfish;

// The id under which the suite registers. Calls that take a length pass 36 for it, which is the
// form the store's slots hold.
const String kId(tokenfix::kSuiteId);
const String kName("WQS");
const char kUser[] = "Administrator";
const char kPassword[] = "emu-Passw0rd";

// Pins the token derivation to one known result and checks that the client and the emulated
// controller reach the same one. If the two differed, every computed-token login in this file
// would fail for a reason unrelated to the login code.
TEST(AppTokenKdf, KnownAnswerAndRefusals) {
  String out;
  EXPECT_EQ(redfish::Client::KeyBasedKeyDeriveAppToken("00112233445566778899aabbccddeeff", 32, "WQS", 3,
                                                       tokenfix::kSuiteId, 36, out),
            0);
  EXPECT_STREQ(out.c_str(), "b1465268777237577fb05b9b98aec009");
  EXPECT_EQ(EmuAppAccounts::DerivedToken("00112233445566778899aabbccddeeff", "WQS", tokenfix::kSuiteId),
            "b1465268777237577fb05b9b98aec009");
  // The token must be exactly 32 hexadecimal digits. The three bad ones have 31 characters, 33
  // characters, and 32 characters with an x among the digits.
  for (const char* bad : {"00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
                          "0011223344556677889xaabbccddeeff"}) {
    EXPECT_EQ(redfish::Client::KeyBasedKeyDeriveAppToken(bad, strlen(bad), "WQS", 3, tokenfix::kSuiteId, 36, out),
              QVSRV_RC_InvalidParameter)
        << bad;
  }
  // Each of the three calls below has one wrong argument: the mode, the MAC name, then a null key
  // with a non-zero length. An unknown name gives a general failure, the null key an invalid
  // parameter.
  unsigned char key[16] = {1}, result[16];
  EXPECT_EQ(redfish::Client::KeyBasedKeyDeriveGeneric(key, 16, nullptr, 0, nullptr, 0, nullptr, 0, result, 16,
                                                      "SHA384", "sideways", "HMAC"),
            QVSRV_RC_GeneralFailure);
  EXPECT_EQ(redfish::Client::KeyBasedKeyDeriveGeneric(key, 16, nullptr, 0, nullptr, 0, nullptr, 0, result, 16,
                                                      "SHA384", "counter", "GMAC"),
            QVSRV_RC_GeneralFailure);
  EXPECT_EQ(redfish::Client::KeyBasedKeyDeriveGeneric(nullptr, 16, nullptr, 0, nullptr, 0, nullptr, 0, result, 16,
                                                      "SHA384", "counter", "HMAC"),
            QVSRV_RC_InvalidParameter);
}

// The emulated host with its controller's Redfish service and a TPM.
class Vnic : public ::testing::Test {
 protected:
  // Builds the host from the service outwards. The accounts are attached before the service
  // starts, and the secret is read last because its file exists only once the host description has
  // been applied.
  void SetUp() override {
    if (withAccounts) accounts = std::make_unique<EmuAppAccounts>(service);
    files = testbed::MakeEmuTlsFiles(root.Path());
    int port = service.StartHttps(files.certFile, files.keyFile);
    std::string err;
    ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
    // The port is known only after StartHttps, so it is put into the loaded description before
    // that is written to the host tree. Otherwise the library would look for the controller on the
    // wrong port.
    desc.Doc()["kep"]["redfish_port"].SetInt(port);
    ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &err)) << err;
    log = root.Path() + "/debug.log";
    DebugLogEnable(nullptr, log.c_str(), nullptr);
    tpm = std::make_unique<testbed::SwTpm>(root.Path());
    VNIC::ResetForTesting();
    // The secret comes through the library's own reader, so the file in the host tree has to pass
    // its ownership and mode checks: owner uid 0 and no rights for group or others.
    ASSERT_EQ(VNIC::GetApplicationSecret(secret), 0);
  }
  void TearDown() override {
    DebugLogReset();
    VNIC::ResetForTesting();
  }

  VNICLoginCredentials UserCreds() const {
    VNICLoginCredentials c;
    c.userName = kUser;
    c.password = kPassword;
    return c;
  }
  // Reads the token back through the library with the suite's secret, so it also proves that the
  // stored form can be decrypted. A failed read is recorded as a test failure but does not stop
  // the test.
  String StoredToken() {
    String t;
    EXPECT_EQ(VNIC::RetrieveAppToken(kId, secret, t), 0);
    return t;
  }
  // Returns the first account with this id, or null. The pointer leads to one static copy that the
  // next successful lookup overwrites, so callers copy the token into a string before they do
  // anything that may change it. The fixture must have its accounts: with withAccounts false this
  // would dereference a null pointer.
  const testbed::EmuAppAccount* Account(const std::string& hostAppId) {
    static testbed::EmuAppAccount found;
    for (const auto& a : accounts->Accounts())
      if (a.hostAppId == hostAppId) return &(found = a);
    return nullptr;
  }
  // Counts the requests by method and path prefix since the service started. The count is
  // cumulative, so a test that asks about one step compares the values before and after it.
  int Requests(const std::string& method, const std::string& prefix) {
    int n = 0;
    for (const auto& r : service.Requests()) n += r.method == method && r.path.rfind(prefix, 0) == 0;
    return n;
  }
  std::string LogText() const { return tokenfix::ReadAll(log); }

  testbed::HostRoot root;
  testbed::HostDesc desc;
  testbed::EmuTlsFiles files;
  EmuRedfish service;
  // Declared after service, on which it is built, so it is destroyed first. It stays null when
  // withAccounts is false.
  std::unique_ptr<EmuAppAccounts> accounts;
  // SetUp reads this, so a derived fixture has to change it before it calls Vnic::SetUp.
  bool withAccounts = true;
  std::unique_ptr<testbed::SwTpm> tpm;
  std::string log;
  String secret;
};

// Follows one application through its whole life: creation, refused second creation, rotating
// logins, a stored-token login, deactivation, reactivation and removal. Each step starts from the
// state the last one left, so the order matters.
TEST_F(Vnic, AccountLifecycle) {
  std::string emptyFile = root.ReadFile(tokenfix::kTokenFile);
  EXPECT_EQ(emptyFile, "");

  // Create: the controller's token lands in the store.
  ASSERT_EQ(VNIC::GenerateAndSaveAppToken(kId, kName, secret, String(kUser), String(kPassword)), 0);
  // This has to be an ASSERT, since the lines after it dereference the account.
  ASSERT_NE(Account(kId.c_str()), nullptr);
  EXPECT_EQ(Account(kId.c_str())->hostAppName, "WQS");
  const std::string created = Account(kId.c_str())->token;
  EXPECT_STREQ(StoredToken().c_str(), created.c_str());
  // The record has a fixed size whatever number of tokens it holds: 78 bytes up to the first slot,
  // ten slots of 68 bytes and a 12-byte trailer make 770.
  EXPECT_EQ(root.ReadFile(tokenfix::kTokenFile).size(), 770u);
  bool found = false;
  EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, found), 0);
  EXPECT_TRUE(found);
  bool registered = false;
  EXPECT_EQ(VNIC::IsHostAppRegisteredWithTPMAndKep(kId, kName, UserCreds(), registered), 0);
  EXPECT_TRUE(registered);

  // A second creation is refused before any account POST.
  int posts = Requests("POST", "/redfish/v1/AccountService/Oem/Zev/AppAccounts/");
  EXPECT_EQ(VNIC::GenerateAndSaveAppToken(kId, kName, secret, String(kUser), String(kPassword)),
            QVSRV_RC_AppIdAlreadyRegistered);
  // The first creation is already in the count, so an unchanged number shows that the refusal came
  // from the checks made beforehand and not from the controller's answer to a new POST.
  EXPECT_EQ(Requests("POST", "/redfish/v1/AccountService/Oem/Zev/AppAccounts/"), posts);

  // Derived-token logins rotate the token on both sides, each from the last.
  for (int round = 0; round < 2; ++round) {
    // Both values are copied before the login because the login replaces them.
    std::string before = Account(kId.c_str())->token;
    std::string file = root.ReadFile(tokenfix::kTokenFile);
    // The client lives for one round only. No logout is called here, so the session has to end
    // with the client for the session count at the end of the test to be zero.
    redfish::Client client;
    ASSERT_EQ(client.SetServerName("vnic:"), 0);
    ASSERT_EQ(client.Login(kId, kName, secret), 0) << round;
    EXPECT_FALSE(client.sessionAuthToken.IsEmpty());
    std::string after = Account(kId.c_str())->token;
    // The controller's new token is the derivation of the previous one. With T as the created
    // token, round 0 leaves D(T) and round 1 leaves D(D(T)); the store has to follow each time or
    // the next login would derive from the wrong token.
    EXPECT_EQ(after, EmuAppAccounts::DerivedToken(before, "WQS", kId.c_str()));
    EXPECT_STREQ(StoredToken().c_str(), after.c_str());
    EXPECT_NE(root.ReadFile(tokenfix::kTokenFile), file);
  }
  const auto requests = service.Requests();
  std::string body;
  // Each match overwrites body, so what remains is the request of the last login, that of round 1.
  for (const auto& r : requests)
    if (r.method == "POST" && r.path == "/redfish/v1/SessionService/Sessions/") body = r.body;
  // The comparison is on the exact text, so the order of the fields counts too. The token sent is
  // the created one derived twice, because the client sends the already rotated token and not the
  // one it had stored.
  EXPECT_EQ(body, "{\"ComputedAT\":true,\"AppToken\":\"" +
                      EmuAppAccounts::DerivedToken(
                          EmuAppAccounts::DerivedToken(created, "WQS", kId.c_str()), "WQS", kId.c_str()) +
                      "\",\"Signature\":\"\",\"DigestType\":\"None\",\"HostAppName\":\"WQS\",\"HostAppId\":\"" +
                      kId.c_str() + "\"}");

  // The stored-token login sends the token as it is and rotates nothing.
  {
    std::string before = Account(kId.c_str())->token;
    redfish::Client client;
    ASSERT_EQ(client.SetServerName("vnic:"), 0);
    // The single-string form joins the id and the secret with a colon and has no place for the
    // application name.
    EXPECT_EQ(client.Login((std::string(kId.c_str()) + ":" + secret.c_str()).c_str()), 0);
    EXPECT_EQ(Account(kId.c_str())->token, before);
  }

  // An inactive account is refused; reactivation stores the new token.
  accounts->SetActive(Account(kId.c_str())->id, false);
  {
    redfish::Client client;
    ASSERT_EQ(client.SetServerName("vnic:"), 0);
    EXPECT_EQ(client.Login(kId, kName, secret), QVSRV_RC_InactiveAppAccount);
    // A refused login must not leave a session token behind that later calls could use.
    EXPECT_TRUE(client.sessionAuthToken.IsEmpty());
  }
  ASSERT_EQ(VNIC::ReactivateAppToken(kId, kName, secret, String(kUser), String(kPassword)), 0);
  EXPECT_TRUE(Account(kId.c_str())->active);
  // Reactivation gives the account another token, so the store is compared with the controller's
  // present value and not with an earlier copy.
  EXPECT_STREQ(StoredToken().c_str(), Account(kId.c_str())->token.c_str());
  {
    redfish::Client client;
    ASSERT_EQ(client.SetServerName("vnic:"), 0);
    EXPECT_EQ(client.Login(kId, kName, secret), 0);
  }

  // Remove: the account goes in a session of its own token, then the slot.
  ASSERT_EQ(VNIC::RemoveAppToken(kId, kName, secret), 0);
  EXPECT_EQ(Account(kId.c_str()), nullptr);
  EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, found), 0);
  EXPECT_FALSE(found);
  // Removing an id zeroes its slot and does not shorten the record, so the file keeps the same 770
  // bytes as after the first creation.
  EXPECT_EQ(root.ReadFile(tokenfix::kTokenFile).size(), 770u) << "the record stays";
  EXPECT_EQ(service.SessionCount(), 0u) << "every session was logged out";

  std::string text = LogText();
  // The debug log covers all the steps above, so neither the secret nor the password may have been
  // written by any of them.
  EXPECT_EQ(text.find(secret.c_str()), std::string::npos);
  EXPECT_EQ(text.find(kPassword), std::string::npos);
}

// Covers the states in which the store and the controller disagree, and ids that look alike. The
// result code names the side that has the id: AppIdPresentInTpm for the store, AppIdPresentInKep
// for the controller.
TEST_F(Vnic, HalfRegisteredAndForeignAccounts) {
  // Starts as true so that the check below can tell an untouched value from one that was set to
  // false.
  bool registered = true;
  // Only the store knows the id.
  ASSERT_EQ(VNIC::SaveAppToken(kId, String("0123456789abcdef0123456789abcdef"), secret), 0);
  EXPECT_EQ(VNIC::IsHostAppRegisteredWithTPMAndKep(kId, kName, UserCreds(), registered), QVSRV_RC_AppIdPresentInTpm);
  EXPECT_TRUE(registered) << "left as the caller set it";
  EXPECT_EQ(VNIC::GenerateAndSaveAppToken(kId, kName, secret, String(kUser), String(kPassword)),
            QVSRV_RC_AppIdPresentInTpm);
  // Empties the store again so that the next steps start with our id on neither side.
  ASSERT_EQ(VNIC::RemoveAppTokenTPM(kId), 0);

  // Another application whose id ends in the same four characters is not ours.
  std::string foreign = "99999999-0000-4000-8000-0000000" "0bde9";
  // The foreign account has our application name as well, so only a comparison of the whole id can
  // tell the two apart.
  accounts->Add(foreign, "WQS", "ffffffffffffffffffffffffffffffff");
  bool found = true;
  EXPECT_EQ(VNIC::AppIdExistsInKEP(kId, kName, UserCreds(), found), 0);
  EXPECT_FALSE(found);
  // Neither side has our id at this point, and removal still returns 0: having nothing to remove
  // is a success. This form logs in with a user name and password, so it needs no stored token.
  EXPECT_EQ(VNIC::RemoveAppToken(kId, kUser, kPassword), 0);
  EXPECT_NE(Account(foreign), nullptr) << "the other application's account stays";

  // Only the controller knows the id.
  accounts->Add(kId.c_str(), "WQS", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
  EXPECT_EQ(VNIC::IsHostAppRegisteredWithTPMAndKep(kId, kName, UserCreds(), registered), QVSRV_RC_AppIdPresentInKep);
  EXPECT_EQ(VNIC::GenerateAndSaveAppToken(kId, kName, secret, String(kUser), String(kPassword)),
            QVSRV_RC_AppIdPresentInKep);
  // A reactivation under another name finds no account.
  EXPECT_EQ(VNIC::ReactivateAppToken(kId, String("XYZ"), secret, String(kUser), String(kPassword)),
            QVSRV_RC_AppIdPresentInKep);

  // The comparison: A in both, B in the store only, C on the controller only.
  ASSERT_EQ(VNIC::ReactivateAppToken(kId, kName, secret, String(kUser), String(kPassword)), 0);
  String b = tokenfix::SiblingId(2);
  ASSERT_EQ(VNIC::SaveAppToken(b, String("0123456789abcdef0123456789abcdef"), secret), 0);
  std::vector<AppIdStatus> list;
  ASSERT_EQ(VNIC::CompareAppIds(kId, kName, secret, list), 0);
  // The entries are indexed below, so a shorter list has to end the test here.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[0].hostAppId.c_str(), kId.c_str());
  EXPECT_STREQ(list[0].hostAppName.c_str(), "WQS");
  // Each flag is 1 when the id was found on that side, so a sum of 2 means both.
  EXPECT_EQ(list[0].foundInTPM + list[0].foundInKEP, 2);
  EXPECT_STREQ(list[1].hostAppId.c_str(), b.c_str());
  // A slot holds only an id and a token, so the name of an id that is missing on the controller
  // cannot be known and is given as NA.
  EXPECT_STREQ(list[1].hostAppName.c_str(), "NA");
  EXPECT_EQ(list[1].foundInKEP, 0);
  // The id known only to the controller comes after those from the store. Its name would match
  // ours, so the entry is recognised by its id.
  EXPECT_STREQ(list[2].hostAppId.c_str(), foreign.c_str());
  EXPECT_EQ(list[2].foundInTPM, 0);
  EXPECT_EQ(list[2].foundInKEP, 1);
}

// Separates the logins refused before anything is sent from those that fail on the controller's
// answer, and checks the one case in which the client tries a second time.
TEST_F(Vnic, LoginRefusalsAndFallback) {
  ASSERT_EQ(VNIC::GenerateAndSaveAppToken(kId, kName, secret, String(kUser), String(kPassword)), 0);
  std::string token = Account(kId.c_str())->token;

  {
    redfish::Client client;
    EXPECT_EQ(client.Login(kId, kName, secret), QVSRV_RC_NotConnected);
    // Naming an ordinary address succeeds. It is the login that refuses it, because application
    // tokens are accepted over the virtual NIC only.
    ASSERT_EQ(client.SetServerName("https://127.0.0.1:1"), 0);
    EXPECT_EQ(client.Login(kId, kName, secret), QVSRV_RC_NotSupported) << "only vnic login allowed";
  }
  size_t before = service.Requests().size();
  // The first id has 35 characters, one short of the full form. Both login forms have to check the
  // id themselves, as the request count below proves.
  for (const char* id : {"56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde", ""}) {
    redfish::Client client;
    ASSERT_EQ(client.SetServerName("vnic:"), 0);
    EXPECT_EQ(client.Login(String(id), kName, secret), QVSRV_RC_InvalidParameter);
    EXPECT_EQ(client.Login(String(id), secret), QVSRV_RC_InvalidParameter);
  }
  EXPECT_EQ(service.Requests().size(), before) << "nothing is sent";

  // A controller that does not know the computed form: one retry with the
  // stored token, which stays.
  testbed::EmuAppAccountsConfig legacy;
  legacy.refuseComputed = true;
  accounts->SetConfig(legacy);
  {
    redfish::Client client;
    ASSERT_EQ(client.SetServerName("vnic:"), 0);
    before = service.Requests().size();
    EXPECT_EQ(client.Login(kId, kName, secret), 0);
    // The two requests are the refused computed form and the retry. The count is taken while the
    // client still exists, so the end of its session is not included.
    EXPECT_EQ(service.Requests().size() - before, 2u);
    // The refused attempt must not have saved the derived token. If it had, the store would hold a
    // token that the controller never took over, and the next login would fail.
    EXPECT_STREQ(StoredToken().c_str(), token.c_str());
    EXPECT_EQ(Account(kId.c_str())->token, token);
  }

  // Session answers without a session are failures.
  struct Case {
    const char* name;
    int status;
    bool header;
    int rc;
  };
  // A session needs both the right status and the X-Auth-Token header. The 207 answer carries the
  // header and is still refused, so a status in the 200 range is not enough.
  for (const Case& c : {Case{"201 without X-Auth-Token", 201, false, QVSRV_RC_InvalidData},
                        Case{"207", 207, true, QVSRV_RC_HttpErrorStatus}}) {
    SCOPED_TRACE(c.name);
    // Every case begins with a default configuration, so the refusal of the computed form set
    // above does not reach into these cases.
    testbed::EmuAppAccountsConfig odd;
    odd.sessionStatus = c.status;
    odd.sessionToken = c.header;
    accounts->SetConfig(odd);
    redfish::Client client;
    ASSERT_EQ(client.SetServerName("vnic:"), 0);
    EXPECT_EQ(client.Login(kId, secret), c.rc);
    EXPECT_TRUE(client.sessionAuthToken.IsEmpty());
  }
}

// Covers the cases in which only one side completes the work: an account made without a token in
// the answer, and a removal while the controller cannot be reached.
TEST_F(Vnic, CreationWithoutTokenAndUnreachableRemoval) {
  testbed::EmuAppAccountsConfig noHeader;
  // The controller creates the account but leaves the token out of its answer. The client has
  // nothing to save and reports NotFound, although the account now exists.
  noHeader.tokenHeader = false;
  accounts->SetConfig(noHeader);
  EXPECT_EQ(VNIC::GenerateAndSaveAppToken(kId, kName, secret, String(kUser), String(kPassword)), QVSRV_RC_NotFound);
  EXPECT_EQ(root.ReadFile(tokenfix::kTokenFile), "") << "nothing stored";
  EXPECT_NE(Account(kId.c_str()), nullptr) << "the controller made the account";

  // Reactivation recovers it; a DELETE answered with JSON removes it.
  accounts->SetConfig({});
  ASSERT_EQ(VNIC::ReactivateAppToken(kId, kName, secret, String(kUser), String(kPassword)), 0);
  testbed::EmuAppAccountsConfig json;
  json.deleteAnswersJson = true;
  accounts->SetConfig(json);
  EXPECT_EQ(VNIC::RemoveAppTokenKEP(kId, kName, UserCreds()), 0);
  EXPECT_EQ(Account(kId.c_str()), nullptr);
  EXPECT_EQ(VNIC::RemoveAppTokenKEP(kId, kName, UserCreds()), 0) << "no account, nothing to delete";

  // With the controller gone the token still leaves the store, and the
  // result says the account may remain.
  accounts->SetConfig({});
  // The account and the stored token are set by hand to the same value, so the removal starts from
  // a fully registered application.
  accounts->Add(kId.c_str(), "WQS", "dddddddddddddddddddddddddddddddd");
  ASSERT_EQ(VNIC::SaveAppToken(kId, String("dddddddddddddddddddddddddddddddd"), secret), 0);
  service.StopHttps();
  qvsrv::clk::SetScaleForTesting(100);  // the virtual NIC search's retry waits
  // Only a non-zero result is required, as the failure arises in the search for the controller.
  EXPECT_NE(VNIC::RemoveAppToken(kId, kName, secret), 0);
  // The scale goes back to 1 for the tests that follow. The check before it is an EXPECT, because
  // an ASSERT would return early and leave the clock scaled.
  qvsrv::clk::SetScaleForTesting(1);
  // Starts as true, so the result below shows that the lookup really wrote false.
  bool found = true;
  EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, found), 0);
  EXPECT_FALSE(found);
}

// Canned answers for the listing and the recreate action.
class VnicAnswers : public Vnic {
 protected:
  // Adds an answer for one exact path. The first entry for a path wins, so tests clear the list
  // before each case; otherwise the answer of the first case would be served to all.
  void Answer(const std::string& path, int status, const std::string& contentType, const std::string& body) {
    canned.push_back({path, status, contentType, body});
  }
  void SetUp() override {
    // Must come before Vnic::SetUp, which would otherwise attach the emulated accounts to the same
    // paths as the canned answers.
    withAccounts = false;
    Vnic::SetUp();
    answers.AddRoute("", "*", [this](EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs) {
      // Session requests are passed on to the service's own handling, so clients can still log in
      // while the other answers are canned.
      if (rq.path == "/redfish/v1/SessionService/Sessions/" || rq.path.rfind("/redfish/v1/SessionService/", 0) == 0)
        return false;
      (void)s;
      for (const auto& c : canned) {
        if (rq.path != c.path) continue;
        rs.status = c.status;
        rs.body = c.body;
        rs.contentType = c.contentType;
        // Without a content type the header is not set at all, which the case for a missing header
        // depends on.
        if (!c.contentType.empty()) rs.SetHeader("Content-Type", c.contentType);
        return true;
      }
      return false;
    });
  }
  struct Canned {
    std::string path;
    int status;
    std::string contentType, body;
  };
  std::vector<Canned> canned;
  EmuRedfish& answers = service;
};

TEST_F(VnicAnswers, ListingAndRecreateAnswers) {
  const std::string list = "/redfish/v1/AccountService/Oem/Zev/AppAccounts/";
  struct Case {
    const char* name;
    int status;
    const char* type;
    std::string body;
    int rc;
    size_t accounts;
  };
  // Only the first of the three members is complete. The second has no HostAppName and the third
  // has a number as its Id, so the listing yields one account and skips the other two without
  // failing.
  const std::string good = "{\"Members\":[{\"Id\":\"2\",\"HostAppId\":\"" + std::string(kId.c_str()) +
                           "\",\"HostAppName\":\"WQS\"},{\"Id\":\"3\",\"HostAppId\":\"x\"},{\"Id\":4,\"HostAppId\":"
                           "\"y\",\"HostAppName\":\"Y\"}]}";
  // A content type with a parameter is accepted, a missing one is not. Status 207 is refused even
  // with a good body, and after each failure the map is expected to be empty.
  const Case cases[] = {
      {"members with two to skip", 200, "application/json", good, 0, 1},
      {"charset parameter", 200, "application/json; charset=utf-8", good, 0, 1},
      {"no content type", 200, "", good, QVSRV_RC_InvalidDataFormat, 0},
      {"207", 207, "application/json", good, QVSRV_RC_HttpErrorStatus, 0},
      {"members an object", 200, "application/json", "{\"Members\":{}}", QVSRV_RC_InvalidData, 0},
      {"not JSON", 200, "application/json", "{\"Members\":[", QVSRV_RC_InvalidDataFormat, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    canned.clear();
    Answer(list, c.status, c.type, c.body);
    AppAccountMap map;
    EXPECT_EQ(VNIC::GetAppAccountIdsFromKEP(kId, UserCreds(), map), c.rc);
    EXPECT_EQ(map.size(), c.accounts);
  }

  // Recreate: the 32-character string argument, wherever it stands.
  const std::string t32 = "0123456789abcdef0123456789abcdef";
  struct Recreate {
    const char* name;
    std::string body;
    int rc;
  };
  // The first case puts near misses before the token: a string of 31 characters, a number and a
  // string of 33 characters. Only the last argument has exactly 32 and is taken. A wrong structure
  // gives InvalidData, while a sound structure without such a string gives NotFound.
  const Recreate recreates[] = {
      {"token in the second message",
       "{\"error\":{\"@Message.ExtendedInfo\":[{\"MessageArgs\":[\"" + t32.substr(1) + "\",5]},{\"MessageArgs\":[\"" +
           t32 + "x\",\"" + t32 + "\"]}]}}",
       0},
      {"error is a string", "{\"error\":\"nope\"}", QVSRV_RC_InvalidData},
      {"no extended info", "{\"error\":{}}", QVSRV_RC_InvalidData},
      {"no token", "{\"error\":{\"@Message.ExtendedInfo\":[{\"MessageArgs\":[1,2]}]}}", QVSRV_RC_NotFound},
  };
  for (const Recreate& c : recreates) {
    SCOPED_TRACE(c.name);
    canned.clear();
    // Reactivation first reads the listing to find the account's Id. The good listing gives 2 for
    // our id, which is why the action below is answered under that number.
    Answer(list, 200, "application/json", good);
    Answer(list + "2" + "/Actions/ZevKepAppAccount.RecreateAccount/", 200, "application/json", c.body);
    EXPECT_EQ(VNIC::ReactivateAppToken(kId, kName, secret, String(kUser), String(kPassword)), c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(StoredToken().c_str(), t32.c_str());
    }
  }
  // Looks for the last four characters, cdef, so that a shortened token in the log would be found
  // as well as a whole one.
  EXPECT_EQ(LogText().find(t32.substr(28)), std::string::npos) << "no part of a token is logged";
}

// Checks how the generation is read from the service root, and which error each kind of unusable
// answer gives.
TEST_F(VnicAnswers, ServiceRootGeneration) {
  struct Case {
    const char* name;
    int status;
    const char* type;
    std::string body;
    int rc;
    uint32_t kep;
  };
  // The caller supplies the quotes of the value, so a bare number can be passed to test the wrong
  // type. Within this test the name hides the fixture's host root.
  auto root = [](const std::string& prodgen) {
    return "{\"Oem\":{\"Zev\":{\"Moniker\":{\"PRODGEN\":" + prodgen + "}}}}";
  };
  // The digit may follow the text with or without a space. 7 and 5 are returned as they are, while
  // 8 gives 101, as 9 does in the next test. A body that is no JSON object is a format error; an
  // object without the expected members is InvalidData.
  const Case cases[] = {
      {"Kep 7", 200, "application/json", root("\"Kep 7\""), 0, 7},
      {"Kep 8", 200, "application/json", root("\"Kep 8\""), 0, 101},
      {"Kep 5", 200, "application/json", root("\"Kep5\""), 0, 5},
      {"no digit", 200, "application/json", root("\"Kep\""), QVSRV_RC_InvalidData, 0},
      {"not a string", 200, "application/json", root("7"), QVSRV_RC_InvalidData, 0},
      {"no Oem", 200, "application/json", "{\"Zev\":{}}", QVSRV_RC_InvalidData, 0},
      {"no Moniker", 200, "application/json", "{\"Oem\":{\"Zev\":{}}}", QVSRV_RC_InvalidData, 0},
      {"HTML", 200, "text/html", "<html/>", QVSRV_RC_InvalidDataFormat, 0},
      {"not an object", 200, "application/json", "[1]", QVSRV_RC_InvalidDataFormat, 0},
      {"500", 500, "application/json", "{}", QVSRV_RC_HttpErrorStatus, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    canned.clear();
    Answer("/redfish/v1", c.status, c.type, c.body);
    // Starts at 0, which is also the value expected after each failure.
    uint32_t type = 0;
    EXPECT_EQ(UTIL::DetectKEPUsingVNIC(kId, &type), c.rc);
    EXPECT_EQ(type, c.kep);
  }
}

TEST_F(Vnic, DetectionFallsBackToTheServiceRoot) {
  qvsrv::clk::SetScaleForTesting(100);  // ten listings 10 s apart
  root.SetCommandOutput("esxcli", "hardware pci list", "0000:00:00.0\n   Vendor ID: 0x8086\n");
  uint32_t type = 0;
  // Starts at a value other than the expected 0, so the check shows that the call wrote it.
  int32_t security = 9;
  EXPECT_EQ(UTIL::DetectKEP(kId, &type, &security), 0);
  EXPECT_EQ(type, 7u);
  EXPECT_EQ(security, 0);
  // The service is changed while it runs. The second detection has to give 101, so the generation
  // must be read again and not kept from the first call.
  service.Config().prodgen = "Kep 9";
  EXPECT_EQ(UTIL::DetectKEP(kId, &type, &security), 0);
  EXPECT_EQ(type, 101u);
  qvsrv::clk::SetScaleForTesting(1);
}

}  // namespace
