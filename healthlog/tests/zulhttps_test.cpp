// The HTTPS road to the emulated controller's "/zulwrite": the session token,
// the key header and the records, decoded by the reader.
#include <gtest/gtest.h>

#include "bblib.h"
#include "emuredfish.h"
#include "platform/clock.h"
#include "zulhttps.h"
#include "zulrecords.h"
#include "zulreg.h"
#include "zultest_helpers.h"

namespace {

// Loopback and Port go to SetZulHttpRoad as plain functions with no fixture to read from, so the
// port the service listens on reaches them through this global. SetUp has to fill it before the
// first request.
int g_port = 0;
std::string Loopback() { return "127.0.0.1"; }
int Port() { return g_port; }

class ZulHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qvsrv::clk::SetScaleForTesting(5); }
  void SetUp() override {
    auto files = testbed::MakeEmuTlsFiles(root.Path());
    g_port = service.StartHttps(files.certFile, files.keyFile);
    log = std::make_shared<testbed::EmuHealthLog>(root.Path());
    // The controller side and the host side must arrive at the same key: this UUID and the sixteen
    // bytes the esxcli output below prints are the same value, 30 31 32 up to 46. Change one
    // without the other and requests are refused.
    testbed::InstallEmuZulWrite(service, log, "30313233-3435-3637-3839-414243444546", ZulKeyText());
    root.SetCommandOutput("esxcli", "hardware platform get",
                          "Platform Information\n   UUID: 0x30 0x31 0x32 0x33 0x34 0x35 0x36 0x37 0x38 0x39 0x41 "
                          "0x42 0x43 0x44 0x45 0x46\n");
    // Library and registration state outlives a fixture, so both are cleared here. The request
    // order checked below relies on a registration that starts from nothing.
    ResetBlackboxLibraryForTesting();
    ResetRegistrationForTesting();
    SetZulServices(&services);
    SetZulHttpRoad({Loopback, Port, ZulHttpsSend});
    token = service.OpenSession("Administrator").token;
    ASSERT_TRUE(SetAuthTokenBBLib(token.c_str()));
  }
  void TearDown() override {
    // The road and the services pointer are taken back while the fixture still exists, since
    // services is a member that dies with it.
    ResetBlackboxLibraryForTesting();
    SetZulHttpRoad({});
    SetZulServices(nullptr);
    service.StopHttps();
  }
  testbed::HostRoot root;
  testbed::EmuRedfish service;
  std::shared_ptr<testbed::EmuHealthLog> log;
  FakeServices services;
  std::string token;
};

// Nothing here registers explicitly: the first log call brings the allocation and registration
// requests with it, ahead of the records.
TEST_F(ZulHttps, RecordsArriveWithTokenAndKey) {
  services.distro.product = "VMware ESXi";
  services.distro.version = "7.0.3";
  log_os_boot();
  log_os_info();
  std::string text = testbed::ReadHealthLog(log->StorePath());
  EXPECT_NE(text.find("WQS code 1 \"OS Boot\" level 3, 0 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("    OS Version: \"VMware ESXi\"\n    Kernel Version: \"7.0.3\"\n"), std::string::npos) << text;
  auto rq = service.Requests();
  ASSERT_FALSE(rq.empty());
  // Registration calls are held to the same headers as records, and the body is 1008 bytes
  // whatever it carries, even for OS Boot with its 0 bytes of data.
  for (const auto& r : rq) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/zulwrite");
    EXPECT_EQ(r.Header("X-Auth-Token"), token);
    EXPECT_EQ(r.Header("X-ZUL-KEY"), testbed::EmuZulKey("30313233-3435-3637-3839-414243444546", ZulKeyText()));
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.body.size(), 1008u);
  }
  EXPECT_EQ(rq[0].Header("X-FUNC-TYPE"), "AllocateBlackboxClass");
  EXPECT_EQ(rq[1].Header("X-FUNC-TYPE"), "RegisterBlackboxFeeder");
  EXPECT_EQ(rq[3].Header("X-FUNC-TYPE"), "DescribeCore");
}

// A refused key is the controller's 403 (-61); a session it does not know
// is no rate limit but a session gone.
TEST_F(ZulHttps, RefusedKeyGives61AndAnUnknownSessionIsGone) {
  // Another UUID makes another key.
  root.SetCommandOutput("esxcli", "hardware platform get", "   UUID: 0x01 0x02\n");
  // The library is initialised again after each change of the esxcli output, and the same
  // allocation then goes from -61 to a class.
  ASSERT_TRUE(InitBlackboxLibrary());
  EXPECT_EQ(AllocateBlackboxClass("WQS"), -61);
  root.SetCommandOutput("esxcli", "hardware platform get",
                        "   UUID: 0x30 0x31 0x32 0x33 0x34 0x35 0x36 0x37 0x38 0x39 0x41 0x42 0x43 0x44 0x45 0x46\n");
  ASSERT_TRUE(InitBlackboxLibrary());
  EXPECT_EQ(AllocateBlackboxClass("WQS"), 3);
  EXPECT_FALSE(BbSessionExpired());
  SetAuthTokenBBLib("not-a-session");
  // The key is still right here, so only the token differs. The plain -1 does not tell the cause;
  // BbSessionExpired does.
  EXPECT_EQ(AllocateBlackboxClass("WQS"), -1);
  EXPECT_TRUE(BbSessionExpired());
  // A token longer than the credential record holds is refused.
  EXPECT_FALSE(SetAuthTokenBBLib(std::string(120, 't').c_str()));
}

}  // namespace
