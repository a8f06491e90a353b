// Host channel security against the emulated controller's security side:
// key agreement, password and certificate logins, protected exchanges, the
// controller's refusals and faults, generation 4 in the clear, and no secret
// in the debug log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/chif.h"
#include "security/chifsec.h"
#include "security/chifsecurity.h"
#include "security/credentials.h"
#include "security/crypto.h"
#include "crypto_fixture.h"
#include "base/debuglog.h"
#include "emukep.h"
#include "emusec.h"
#include "hostbed.h"
#include "platform/clock.h"

using testbed::EmuKep;
using testbed::EmuKepConfig;

namespace {

// Checks that the host channel agrees on keys, logs in and protects its packets when the emulated
// controller asks for security, and that it refuses wrong or manipulated answers. A test starts
// the controller, registers credentials for the module and then calls Wendle, whose first exchange
// on a new channel performs key agreement and login. The emulator's statistics and the debug log
// show what really happened. TearDown searches the log and stderr for secrets, so a test that
// obtains a session key has to register it while its channel is open. The last two tests feed
// packets straight into the receive path without a channel.
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "Adm1n-Secret#42";
constexpr uint32_t kAdminPrivileges = 0x1F;

struct Packet {
  CHIFHDR h;
  uint8_t body[4096 - 8];
};

// Owns the root directory, the emulator, the module start and one channel. A test that closes the
// channel or stops the module itself must clear ch_ or initialized_, or TearDown will do it a
// second time.
class ChifSec : public ::testing::Test {
 protected:
  void SetUp() override {
    qvsrv::clk::SetScaleForTesting(1000);
    m_ = &cryptofix::Get();
    ASSERT_TRUE(m_->ok);
    // Logging and the stderr capture start before the test body, so what the module writes during
    // start and login is searched as well.
    DebugLogEnable(nullptr, nullptr, "chifsec test");
    DebugSetLevel(-1, 10);
    ::testing::internal::CaptureStderr();
  }
  // The order matters: closing the channel and stopping the module still write log lines and need
  // the running controller. The output is therefore collected after both, and the log is reset
  // before its file is read.
  void TearDown() override {
    if (initialized_) {
      if (ch_) ChifClose(ch_);
      ChifTerminate();
    }
    emu_.reset();
    std::string err = ::testing::internal::GetCapturedStderr();
    DebugLogReset();
    log_ = root_.ReadFile("/tmp/server.debug.log");
    // Guards the searches below, which would succeed trivially on an empty log.
    EXPECT_NE(log_.find("Security"), std::string::npos) << "the security layer wrote no log";
    // No password, key pass phrase, session key or derived key in any log.
    for (const std::string& secret : Secrets()) {
      EXPECT_EQ(log_.find(secret), std::string::npos) << "secret in the debug log: " << secret;
      EXPECT_EQ(err.find(secret), std::string::npos) << "secret on stderr: " << secret;
    }
    // The scale applies to the whole process, so it is put back for tests that follow.
    qvsrv::clk::SetScaleForTesting(1);
  }
  std::vector<std::string> Secrets() {
    std::vector<std::string> s = {kAdminPassword, cryptofix::kKeyPass, "wrong-Passw0rd"};
    for (const auto& k : sessionKeys_) s.push_back(k);
    return s;
  }

  // By default a generation 5 controller in security state 3 with firmware 2.78 and a single
  // administrator account. The emulator's security side is installed before the controller starts,
  // and security is enabled after the module has been initialised.
  void Start(int generation = 5, testbed::EmuSecConfig sec = {}, int securityState = 3, int fwMajor = 2,
             int fwMinor = 78) {
    EmuKepConfig cfg;
    cfg.generation = generation;
    cfg.securityState = securityState;
    cfg.fwMajor = fwMajor;
    cfg.fwMinor = fwMinor;
    cfg.accounts.push_back({kAdmin, kAdminPassword, kAdminPrivileges});
    emu_ = std::make_unique<EmuKep>(root_.Path(), cfg);
    // Fills in paths only where the test left them empty, so a test can present another
    // certificate while keeping the rest.
    if (sec.certFile.empty()) sec.certFile = m_->Path("kep.pem");
    if (sec.keyFile.empty()) sec.keyFile = m_->Path("kep.key");
    if (sec.clientCaFile.empty()) sec.clientCaFile = m_->Path("ca.pem");
    security_ = testbed::InstallEmuSecurity(*emu_, sec);
    emu_->Start();
    ChifInitialize("chifsec test");
    ChifEnableSecurity();
    initialized_ = true;
  }

  // The record takes non-const pointers, hence the casts. Success means that the record was
  // accepted; a wrong password shows up later, when a channel logs in.
  int UsePassword(const char* user, const char* password) {
    Credentials c{};
    c.CredentialType = CHIF_CredentialType_UserAndPassword;
    c.UserAndPassword.pszUserName = const_cast<char*>(user);
    c.UserAndPassword.pszPassword = const_cast<char*>(password);
    return ChifUseCredentials(&c);
  }
  int UseCertificate(const char* cert, const char* key) {
    // The record points into these local strings, which end with the function, so the pointers are
    // valid just for the duration of the call.
    std::string c = m_->Path(cert), k = m_->Path(key);
    Credentials cr{};
    cr.CredentialType = CHIF_CredentialType_Certificate;
    cr.Certificate.pszCertificateFile = c.data();
    cr.Certificate.pszKeyFile = k.data();
    return ChifUseCredentials(&cr);
  }

  // One GetWendleInfo exchange on the test's channel.
  int Wendle() {
    // Creates a channel only when there is none. To force a new login, a test closes the channel
    // and sets ch_ to null before calling this again.
    if (ch_ == nullptr && ChifCreate(&ch_) != CHIFERR_Success) return -1;
    Packet req{};
    req.h.PktLen = 8;
    req.h.Sequence = ++seq_;
    req.h.Command = 0x0124;
    // Clears the previous answer, so that a failed exchange cannot be judged by old data.
    std::memset(&resp_, 0, sizeof(resp_));
    return ChifPacketExchange(ch_, &req.h, &resp_.h, 64);
  }
  // Must run while the channel is open, because the key is read from it. Without a session nothing
  // is added and no failure is reported.
  void RememberSessionKey() {
    uint8_t key[32];
    int len = sizeof(key);
    if (ch_ && ChifGetSessionKey(ch_, key, &len) == CHIFERR_Success) {
      static const char* d = "0123456789abcdef";
      std::string hex, raw(reinterpret_cast<char*>(key), 32);
      // Two forms of the key are kept: all 32 bytes as lower-case hex, where 0xA5 becomes a5, and
      // the first 12 raw bytes. The search thus finds a printed key as well as a dumped one.
      for (uint8_t b : key) hex += d[b >> 4], hex += d[b & 15];
      sessionKeys_.push_back(hex);
      sessionKeys_.push_back(raw.substr(0, 12));
    }
  }

  testbed::HostRoot root_;
  const cryptofix::Material* m_ = nullptr;
  std::unique_ptr<EmuKep> emu_;
  std::shared_ptr<testbed::EmuSecurity> security_;
  bool initialized_ = false;
  HCHANNEL ch_ = nullptr;
  uint16_t seq_ = 0x200;
  Packet resp_{};
  std::string log_;
  std::vector<std::string> sessionKeys_;
};

}  // namespace

TEST_F(ChifSec, PasswordLoginProtectsEveryCommand) {
  Start();
  ASSERT_EQ(UsePassword(kAdmin, kAdminPassword), CHIFERR_Success);
  EXPECT_EQ(ChifIsSecuritySupported(), 1);
  EXPECT_EQ(CHIFSEC::GetGeneration(), 5);
  ASSERT_EQ(Wendle(), CHIFERR_Success);
  EXPECT_EQ(resp_.h.Command, 0x8124);
  EXPECT_EQ(resp_.h.PktLen, 24);
  auto st = security_->Stats();
  EXPECT_EQ(st.handshakes, 1);
  EXPECT_EQ(st.logins, 1);
  EXPECT_EQ(st.protectedIn, 2);  // the login and the command
  EXPECT_EQ(emu_->CountCommand(0x0124), 1);

  // GetStatus stays in the clear on the protected channel; the next
  // protected command still decrypts (both counters advanced in step).
  Packet req{};
  req.h.PktLen = 8;
  req.h.Sequence = ++seq_;
  req.h.Command = 0x0002;
  ASSERT_EQ(ChifPacketExchange(ch_, &req.h, &resp_.h, 100), CHIFERR_Success);
  // The body starts after the 8-byte header, so byte 71 of the packet is body[63]. It holds the
  // generation.
  EXPECT_EQ(resp_.body[71 - 8], 5);
  EXPECT_EQ(security_->Stats().protectedIn, 2);
  ASSERT_EQ(Wendle(), CHIFERR_Success);
  EXPECT_EQ(security_->Stats().protectedIn, 3);

  uint8_t key[32];
  // One byte less than the key needs. The call has to refuse it instead of handing out a shortened
  // key.
  int len = 31;
  EXPECT_EQ(ChifGetSessionKey(ch_, key, &len), CHIFERR_BufferTooSmall);
  len = 32;
  ASSERT_EQ(ChifGetSessionKey(ch_, key, &len), CHIFERR_Success);
  RememberSessionKey();
  uint32_t bits = 0;
  ASSERT_EQ(ChifGetUserPrivileges(&bits), CHIFERR_Success);
  EXPECT_EQ(bits, kAdminPrivileges);
  ASSERT_EQ(ChifClose(ch_), CHIFERR_Success);
  // Without this the next use of the fixture would work on a closed channel. The close itself
  // ended the session, as the logout count confirms.
  ch_ = nullptr;
  EXPECT_EQ(security_->Stats().logouts, 1);
  EXPECT_EQ(ChifVerifyCredentials(), CHIFERR_Success);
  DebugLogReset();
  std::string log = root_.ReadFile("/tmp/server.debug.log");
  // Logging was stopped to read the file and is started again, so that the remaining part of the
  // test and the teardown are logged too.
  DebugLogEnable(nullptr, nullptr, "chifsec test");
  DebugSetLevel(-1, 10);
  EXPECT_NE(log.find("ChifSec_KeyAgreement_ECDHE: Kep's ECDH public key verified"), std::string::npos);
  EXPECT_NE(log.find("Created session"), std::string::npos);
  EXPECT_NE(log.find("ChifVerifyCredentials: Credentials are valid"), std::string::npos);
  for (const char* line : {"GetCertificate: start\n", "GetCertificate: end\n", "KeyAgreement: start\n",
                           "KeyAgreement: end\n", "ChifSec_KeyAgreement_ECDHE(): start\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The last module stop closes what is still open as ChifClose would: the
// session is ended on the controller. The session lines name the channel.
TEST_F(ChifSec, LastTerminateLogsOutOpenChannels) {
  Start();
  // Holding the first three devices forces the channel onto device 3 or later. A log line that
  // printed a fixed 0 in place of the device number would then be noticed.
  emu_->Update([](EmuKepConfig& c) { c.heldDevices = {0, 1, 2}; });
  ASSERT_EQ(UsePassword(kAdmin, kAdminPassword), CHIFERR_Success);
  ASSERT_EQ(Wendle(), CHIFERR_Success);
  RememberSessionKey();
  int device = -1;
  for (const auto& r : emu_->Requests())
    if (r.command == 0x0124) device = r.device;
  ASSERT_GE(device, 3);
  // Raises the number of starts to two. The first stop must leave the channel and its session
  // alone, and the second does the closing.
  ChifInitialize("second user");
  ChifTerminate();  // not the last stop: nothing closes
  EXPECT_EQ(security_->Stats().logouts, 0);
  ChifTerminate();
  initialized_ = false;
  // The last stop has closed the channel, so TearDown must not touch the old handle.
  ch_ = nullptr;
  EXPECT_EQ(security_->Stats().logouts, 1);
  EXPECT_EQ(emu_->OpenConnections(), 0);
  DebugLogReset();
  std::string log = root_.ReadFile("/tmp/server.debug.log");
  DebugLogEnable(nullptr, nullptr, "chifsec test");
  DebugSetLevel(-1, 10);
  for (const char* what : {"Created session", "Ending session"}) {
    // For device 3 this searches for the text " (3): Created session".
    std::string tail = " (" + std::to_string(device) + "): " + what;
    EXPECT_NE(log.find(tail), std::string::npos) << tail << "\n" << log;
  }
  EXPECT_EQ(log.find("ChifTerminate: Negative init count"), std::string::npos);
}

// Readers need the status bytes up to the generation (71) from every
// controller and the security state (72) from generation 5 on.
TEST_F(ChifSec, StatusAnswerLengthsByGeneration) {
  Start();
  // The value -1 stands for a status that could not be read, 0 and 1 for security not supported
  // and supported. An answer of 71 bytes ends at offset 70 and lacks the generation. One of 72
  // bytes has the generation but not the state at offset 72, which is enough for generation 4 and
  // too little for 5.
  struct {
    int generation, length, supported;
  } cases[] = {
      {4, 71, -1}, {4, 72, 0}, {4, 73, 0}, {5, 71, -1}, {5, 72, -1}, {5, 73, 1},
  };
  for (const auto& c : cases) {
    // Restarting the module makes each case read the status afresh and not inherit the answer of
    // the previous one.
    ChifTerminate();
    ChifInitialize("chifsec test");
    emu_->ClearFaults();
    emu_->Update([&](EmuKepConfig& cfg) {
      cfg.generation = c.generation;
      cfg.securityState = 4;
    });
    testbed::EmuKepFault cut;
    cut.kind = testbed::KepFault::ShortLength;
    cut.value = c.length;
    // Cuts only the status answers, so the answer to the exchange below keeps its full length. The
    // fault is removed by ClearFaults at the start of the next case.
    cut.command = 0x0002;
    cut.count = -1;
    emu_->AddFault(cut);
    SCOPED_TRACE(testing::Message() << "generation " << c.generation << ", " << c.length << " bytes");
    EXPECT_EQ(ChifIsSecuritySupported(), c.supported);
    EXPECT_EQ(CHIFSEC::GetGeneration(), c.supported < 0 ? 0 : c.generation);
    if (c.supported >= 0) {
      EXPECT_EQ(ChifIsSecurityRequired(), c.supported);
    }
    // A status that cannot be read leaves the security state unknown: the
    // channel cannot be prepared.
    EXPECT_EQ(Wendle(), c.supported < 0 ? CHIFERR_BrokenPipe : CHIFERR_Success);
    ChifClose(ch_);
    ch_ = nullptr;
  }
  // Of the six cases, just generation 5 with 73 bytes leads to a key agreement. The others either
  // run in the clear or fail earlier.
  EXPECT_EQ(security_->Stats().handshakes, 1);
}

TEST_F(ChifSec, WrongPasswordAndBadCredentialsAreRefused) {
  Start();
  ASSERT_EQ(UsePassword(kAdmin, "wrong-Passw0rd"), CHIFERR_Success);
  EXPECT_EQ(Wendle(), CHIFERR_AccessDenied);
  EXPECT_EQ(security_->Stats().refusedLogins, 1);
  // The refused login stops the exchange before the command itself is sent.
  EXPECT_EQ(emu_->CountCommand(0x0124), 0);
  EXPECT_EQ(ChifVerifyCredentials(), CHIFERR_AccessDenied);

  // A refused record does not stay behind for later channels.
  Credentials bad{};
  bad.CredentialType = CHIF_CredentialType_SystemService;
  EXPECT_EQ(ChifUseCredentials(&bad), CHIFERR_NotSupported);
  bad.CredentialType = static_cast<CredentialType>(-3);
  EXPECT_EQ(ChifUseCredentials(&bad), CHIFERR_InvalidParameter);
  // Two records have been refused by now, and neither they nor the earlier password may still
  // count as credentials.
  EXPECT_FALSE(ChifHasCredentials());
  EXPECT_EQ(ChifUseCredentials(nullptr), CHIFERR_InvalidParameter);

  // A session token cannot log in on the host channel.
  Credentials tok{};
  tok.CredentialType = CHIF_CredentialType_SessionToken;
  ASSERT_EQ(ChifUseCredentials(&tok), CHIFERR_Success);
  // A new channel is needed, because the credentials take effect when a channel is prepared. The
  // token record is accepted above and fails here at the login.
  ChifClose(ch_);
  ch_ = nullptr;
  EXPECT_EQ(Wendle(), CHIFERR_AccessDenied);
  DebugLogReset();
  EXPECT_NE(root_.ReadFile("/tmp/server.debug.log").find("ChifSec_Authenticate: Invalid CredentialType"),
            std::string::npos);
  DebugLogEnable(nullptr, nullptr, "chifsec test");
  DebugSetLevel(-1, 10);
}

TEST_F(ChifSec, CertificateLogin) {
  Start();
  // Each pair passes the local check because key and certificate belong together. The controller
  // then decides at login, so the expired and the self-signed certificate fail in Wendle and not
  // in UseCertificate.
  struct Case {
    const char* cert;
    const char* key;
    int rc;
  } cases[] = {
      {"client.pem", "client.key", CHIFERR_Success},
      {"expired.pem", "expired.key", CHIFERR_AccessDenied},
      {"self.pem", "self.key", CHIFERR_AccessDenied},  // not issued by the client CA
  };
  for (const auto& c : cases) {
    ASSERT_EQ(UseCertificate(c.cert, c.key), CHIFERR_Success) << c.cert;
    EXPECT_EQ(Wendle(), c.rc) << c.cert;
    if (c.rc == CHIFERR_Success) {
      RememberSessionKey();
      uint32_t bits = 0;
      ASSERT_EQ(ChifGetUserPrivileges(&bits), CHIFERR_Success);
      EXPECT_EQ(bits, 0x7FFFFFFFu);
    }
    if (ch_) ChifClose(ch_);
    ch_ = nullptr;
  }
  EXPECT_EQ(security_->Stats().logins, 1);
  EXPECT_EQ(security_->Stats().refusedLogins, 2);
  // A key that does not match its certificate is refused before any channel.
  EXPECT_EQ(UseCertificate("client.pem", "self.key"), CHIFERR_AccessDenied);
}

TEST_F(ChifSec, ControllerFaultsAreRefused) {
  Start();
  ASSERT_EQ(UsePassword(kAdmin, kAdminPassword), CHIFERR_Success);
  // Sets up a working session first, so the unprotected answer that follows arrives in the middle
  // of an established one.
  ASSERT_EQ(Wendle(), CHIFERR_Success);
  RememberSessionKey();

  // Downgrade: the controller answers a protected request in the clear.
  auto cfg = [&](auto change) {
    // Builds a complete configuration each time, so that one fault does not carry over to the next
    // step. Passing a change that does nothing turns the faults off.
    testbed::EmuSecConfig c;
    c.certFile = m_->Path("kep.pem");
    c.keyFile = m_->Path("kep.key");
    c.clientCaFile = m_->Path("ca.pem");
    change(c);
    security_->SetConfig(c);
  };
  cfg([](testbed::EmuSecConfig& c) { c.plainAnswers = true; });
  EXPECT_EQ(Wendle(), CHIFERR_AccessDenied);
  // A flipped tag bit.
  ChifClose(ch_);
  ch_ = nullptr;
  cfg([](testbed::EmuSecConfig& c) { c.corruptTag = true; });
  EXPECT_EQ(Wendle(), CHIFERR_AccessDenied);  // the login answer itself fails its tag
  ChifClose(ch_);
  ch_ = nullptr;
  // A signature over the ECDH key that does not verify: no key agreement.
  cfg([](testbed::EmuSecConfig& c) { c.badSignature = true; });
  int before = security_->Stats().handshakes;
  EXPECT_EQ(Wendle(), CHIFERR_AccessDenied);
  // The count must not move, since the signature is checked before the key agreement can complete.
  EXPECT_EQ(security_->Stats().handshakes, before);
  ChifClose(ch_);
  ch_ = nullptr;
  // A reset in the middle of the handshake fails that preparation; the next
  // one negotiates afresh.
  cfg([](testbed::EmuSecConfig& c) { c.resetInHandshake = true; });
  EXPECT_EQ(Wendle(), CHIFERR_BrokenPipe);
  ChifClose(ch_);
  ch_ = nullptr;
  cfg([](testbed::EmuSecConfig&) {});
  EXPECT_EQ(Wendle(), CHIFERR_Success);
  RememberSessionKey();
  DebugLogReset();
  std::string log = root_.ReadFile("/tmp/server.debug.log");
  DebugLogEnable(nullptr, nullptr, "chifsec test");
  DebugSetLevel(-1, 10);
  EXPECT_NE(log.find("ChifSec_ProcessRecvPacket: Unprotected answer to a protected request"), std::string::npos);
  EXPECT_NE(log.find("ChifSec_ProcessRecvPacket: GCM tag mismatch"), std::string::npos);
  EXPECT_NE(log.find("ChifSec_KeyAgreement_ECDHE: Unable to verify Kep's ECDH public key"), std::string::npos);
}

TEST_F(ChifSec, ControllerCertificateCheckIsLoggedOnly) {
  testbed::EmuSecConfig sec;
  // Start leaves paths that are already set alone, so the controller presents this foreign
  // certificate. The login and the exchange still succeed, and the failed check shows up as a log
  // line.
  sec.certFile = m_->Path("foreign.pem");
  sec.keyFile = m_->Path("foreign.key");
  Start(5, sec);
  ASSERT_EQ(UsePassword(kAdmin, kAdminPassword), CHIFERR_Success);
  ASSERT_EQ(Wendle(), CHIFERR_Success);
  RememberSessionKey();
  DebugLogReset();
  std::string log = root_.ReadFile("/tmp/server.debug.log");
  DebugLogEnable(nullptr, nullptr, "chifsec test");
  DebugSetLevel(-1, 10);
  EXPECT_NE(log.find("ChifSec_NegotiateEncryption: Unable to validate certificate"), std::string::npos);
}

TEST_F(ChifSec, SessionKeyWithZeroFirstByteIsASession) {
  testbed::EmuSecConfig sec;
  // A key may begin with a zero byte by chance. Code that judged from the first byte whether a
  // session exists would then skip the logout, which is why the logout is counted at the end.
  sec.sessionKeyZeroFirstByte = true;
  Start(5, sec);
  ASSERT_EQ(UsePassword(kAdmin, kAdminPassword), CHIFERR_Success);
  ASSERT_EQ(Wendle(), CHIFERR_Success);
  uint8_t key[32];
  int len = sizeof(key);
  ASSERT_EQ(ChifGetSessionKey(ch_, key, &len), CHIFERR_Success);
  EXPECT_EQ(key[0], 0);
  RememberSessionKey();
  ChifClose(ch_);
  ch_ = nullptr;
  EXPECT_EQ(security_->Stats().logouts, 1);
}

TEST_F(ChifSec, GenerationFourRunsPlain) {
  Start(4);
  EXPECT_EQ(Wendle(), CHIFERR_Success);
  EXPECT_EQ(CHIFSEC::GetGeneration(), 4);
  EXPECT_EQ(security_->Stats().handshakes, 0);
  EXPECT_EQ(security_->Stats().protectedIn, 0);
  // Holds for generation 4 although this test has registered no credentials.
  EXPECT_TRUE(ChifHasCredentials());
  uint8_t key[32];
  int len = sizeof(key);
  EXPECT_EQ(ChifGetSessionKey(ch_, key, &len), CHIFERR_NotSupported);
  EXPECT_EQ(ChifIsSecurityRequired(), 0);
  EXPECT_EQ(ChifGetSecuritySupport(), 1);
}

TEST_F(ChifSec, SuiteBNeedsFirmware140AndPacketSizeLimit) {
  // Security state 6 with firmware 1.39, one minor version too old. The channel is refused before
  // any handshake, while the queries still report that security is required.
  Start(5, {}, 6, 1, 39);
  ASSERT_EQ(UsePassword(kAdmin, kAdminPassword), CHIFERR_Success);
  EXPECT_EQ(Wendle(), CHIFERR_AccessDenied);
  EXPECT_EQ(security_->Stats().handshakes, 0);
  EXPECT_EQ(ChifIsSecurityRequired(), 1);
  EXPECT_EQ(ChifGetSecuritySupport(), 3);
  ChifClose(ch_);
  ch_ = nullptr;
  // Changes the running controller without restarting the module, so the new channel has to notice
  // the newer firmware by itself.
  emu_->Update([](EmuKepConfig& c) { c.fwMinor = 40; });
  ASSERT_EQ(Wendle(), CHIFERR_Success);
  RememberSessionKey();

  // 4048 bytes and the 48 bytes of protection fill a packet; one more is refused.
  std::vector<uint8_t> big(4096, 0);
  auto* req = reinterpret_cast<CHIFHDR*>(big.data());
  // With 48 bytes of protection this would make 4097 bytes, one more than a packet can hold. The
  // next request with 4048 comes to exactly 4096.
  req->PktLen = 4049;
  req->Sequence = ++seq_;
  req->Command = 0x0124;
  EXPECT_EQ(ChifPacketExchange(ch_, req, &resp_.h, 64), CHIFERR_InvalidSize);
  req->PktLen = 4048;
  EXPECT_EQ(ChifPacketExchange(ch_, req, &resp_.h, 64), CHIFERR_Success);
  auto reqs = emu_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().packet.size(), 4048u);  // as decrypted by the controller
}

// The receive path without a channel: lengths from the controller.
TEST(ChifSecRecv, ShortAndIncompletePacketsAreRefused) {
  ASSERT_EQ(qvsrv::crypto::Initialize(), 0);
  // The context type is not visible to the test, so it is kept as raw bytes of the size the module
  // reports.
  std::vector<uint8_t> ctx(ChifSec_GetContextSize());
  uint8_t key[32] = {7};
  uint8_t nonce[16] = {9};
  ChifSecTest_InitContext(ctx.data(), key, nonce, 1);
  std::vector<uint8_t> rx(4096, 0), buf(4096), scratch(4096);
  // Writes the header fields low byte first and passes the received length separately, so a packet
  // can claim more than has arrived. Bytes from offset 8 on stay as the test left them.
  auto run = [&](uint16_t pktLen, int received, uint16_t service, uint16_t command = 0x8124) {
    rx[0] = uint8_t(pktLen), rx[1] = uint8_t(pktLen >> 8);
    rx[4] = uint8_t(command), rx[5] = uint8_t(command >> 8);
    rx[6] = uint8_t(service), rx[7] = uint8_t(service >> 8);
    int len = received;
    return ChifSecTest_ProcessRecv(ctx.data(), rx.data(), buf.data(), 64, scratch.data(), &len);
  };
  // A protected packet needs at least 24 bytes, 8 for the header and 16 for the tag.
  EXPECT_EQ(run(23, 23, 0x100), CHIFERR_Protocol);   // shorter than the tag
  EXPECT_EQ(run(100, 60, 0x100), CHIFERR_Protocol);  // incomplete
  // The fill value makes the wiping visible. A packet of 60 bytes carries 60 - 8 - 16 = 36 bytes
  // of data, and together with the header that gives the 44 bytes which must be zero afterwards.
  std::fill(buf.begin(), buf.end(), 0x5A);
  EXPECT_EQ(run(60, 60, 0x100), CHIFERR_AccessDenied);  // tag does not match
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 44, 0), 44) << "decrypted bytes of a refused packet remain";
  EXPECT_EQ(run(24, 24, 0x000), CHIFERR_AccessDenied);  // plain answer to a protected request
  EXPECT_EQ(run(12, 12, 0x000, 0xFFFF), CHIFERR_Success);  // a plain error packet is a failure, not data

  // After a bad tag the next answer is expected under the next counter.
  using namespace qvsrv::crypto;
  SymmetricKey k(CRYPTO_ALG_AES256_GCM);
  k->ImportKey(key);
  SymmetricCipher c(&k);
  uint8_t next[16];
  std::memcpy(next, nonce, 16);
  // The counter sits in bytes 8 to 11 of the nonce, low byte first. It starts at 0 here and
  // becomes 2, since the refusals that did not reach the tag check do not advance it.
  uint32_t counter = uint32_t(next[8]) | uint32_t(next[9]) << 8 | uint32_t(next[10]) << 16 | uint32_t(next[11]) << 24;
  counter += 2;  // one tag failure above, one here
  for (int i = 0; i < 4; ++i) next[8 + i] = uint8_t(counter >> (8 * i));
  // This second tag failure has to come before the encryption below, because it relies on rx still
  // holding zeros in place of a valid tag.
  EXPECT_EQ(run(60, 60, 0x100), CHIFERR_AccessDenied);
  uint8_t body[16] = {0, 0, 0, 0, 0xAB, 0xCD};
  size_t n = sizeof(body);
  // Places 16 encrypted bytes at offset 8 and the 16-byte tag at offset 24, so the whole packet is
  // 40 bytes long. Decryption succeeds only if the receiver has arrived at the same counter.
  ASSERT_EQ(c->EncryptAuthenticated(body, sizeof(body), rx.data() + 8, &n, next, 12, rx.data() + 24, 16), 0);
  EXPECT_EQ(run(40, 40, 0x100), CHIFERR_Success);
  // Offset 12 is the fifth byte behind the header, where body[4] was 0xAB.
  EXPECT_EQ(buf[12], 0xAB);
  ChifSecTest_FreeContext(ctx.data());
}

// The protected-packet fuzz seeds are answers the emulated controller
// protected under the fuzz target's key and nonce: they must decrypt, or no
// fuzz input reaches the decrypted path.
TEST(ChifSecRecv, FuzzSeedsDecrypt) {
  ASSERT_EQ(qvsrv::crypto::Initialize(), 0);
  // Key and nonce must stay equal to those the seeds were made with, or the tags no longer match
  // and this test fails.
  static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // as in the fuzz target
  static const uint8_t nonce[16] = {0xA5};
  for (const char* name : {"answer.bin", "answer-short-buffer.bin"}) {
    std::vector<uint8_t> seed =
        cryptofix::ReadBytes(testbed::SourceDir() + "/fuzz-seeds/fuzz_chif_protected_rx/" + name);
    // Two control bytes, the header and the tag make 26 bytes. A seed must be longer than that to
    // carry any encrypted data.
    ASSERT_GT(seed.size(), 2u + 8 + 16) << name;
    std::vector<uint8_t> ctx(ChifSec_GetContextSize());
    // The lowest bit of the first control byte is passed on as the last argument of the context
    // setup.
    ChifSecTest_InitContext(ctx.data(), key, nonce, seed[0] & 1);
    std::vector<uint8_t> rx(seed.begin() + 2, seed.end()), buf(4096), scratch(4096);
    // The receive buffer gets its full size, while length below keeps the number of bytes that the
    // seed really holds.
    rx.resize(4096);
    int length = int(seed.size() - 2);
    // The second control byte sets the size of the caller's buffer in steps of 16 above the
    // header: a value of 3 gives 8 + 48 = 56 bytes.
    EXPECT_EQ(ChifSecTest_ProcessRecv(ctx.data(), rx.data(), buf.data(), 8 + (seed[1] << 4), scratch.data(), &length),
              CHIFERR_Success)
        << name;
    EXPECT_EQ(buf[12], 0x5A) << name;
    ChifSecTest_FreeContext(ctx.data());
  }
}
