// Controller detection against the emulated host's PCI listing (from the host
// description, or a fixture for the variants) and the emulated controller's
// status answer.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "channel/chif.h"
#include "security/chifsecurity.h"
#include "platform/clock.h"
#include "redfish/detect.h"
#include "emukep.h"
#include "hostbed.h"
#include "hostdesc.h"
#include "base/qvsrvrc.h"
#include "channel/smif.h"

namespace {

// A well-formed id of 36 characters; the bad-id test uses one a character shorter, one a character
// longer and an empty one.
const String kId("56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9");

// Scales the library clock once for the whole program, so the waits between detection attempts are
// counted in scaled time.
class ClockScale : public ::testing::Environment {
 public:
  void SetUp() override { qvsrv::clk::SetScaleForTesting(100); }
};
// Initialising a variable at namespace scope registers the environment before the tests run. The
// framework takes ownership of the object, so nothing here deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ClockScale);

// One PCI function block as the listing prints it.
std::string Function(const char* address, const char* vendor, const char* device, const char* subVendor,
                     const char* subDevice) {
  return std::string(address) + "\n   Address: " + address + "\n   Vendor Name: Zev\n   Vendor ID: " + vendor +
         "\n   Device ID: " + device + "\n   SubVendor ID: " + subVendor + "\n   SubDevice ID: " + subDevice + "\n";
}

// Two functions of one device, .0 and .2, with their hexadecimal digits in upper case. Other
// listings use lower case, so matching has to ignore case.
const std::string kOlder = Function("0000:01:00.0", "0x103C", "0x3306", "0x1590", "0x00E4") +
                           Function("0000:01:00.2", "0x103C", "0x3307", "0x1590", "0x00E4");

// Detection has two sources, both emulated here: the PCI listing, set with Listing, and the
// controller's own answer, served after StartKep. The recorded commands and the controller's
// counters show which source a call used.
class Detect : public ::testing::Test {
 protected:
  // The generation found is cached for the process, so a result left over from another test would
  // hide the query under test.
  void SetUp() override { Kep::ResetGenerationCacheForTesting(); }
  void TearDown() override {
    emu.reset();
    Kep::ResetGenerationCacheForTesting();
  }
  void Listing(const std::string& out, int rc = 0) { root.SetCommandOutput("esxcli", "hardware pci list", out, rc); }
  void StartKep(int generation, int securityState) {
    testbed::EmuKepConfig cfg;
    cfg.generation = generation;
    cfg.securityState = securityState;
    cfg.security = 0;
    emu = std::make_unique<testbed::EmuKep>(root.Path(), cfg);
    emu->Start();
  }
  int PciRuns() const {
    int n = 0;
    // Adds 1 for each recorded command that equals the text exactly.
    for (const std::string& c : root.Commands()) n += c == "esxcli hardware pci list";
    return n;
  }

  // Declared before emu so that it is destroyed after it: the emulated controller works inside
  // this tree.
  testbed::HostRoot root;
  std::unique_ptr<testbed::EmuKep> emu;
  // Starting from 99, a value no test expects, makes a result of 0 prove that the call wrote it.
  uint32_t type = 99;
  int32_t security = 99;
};

TEST_F(Detect, BadIdRunsNothing) {
  for (const char* id : {"56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde", "56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9x", ""}) {
    EXPECT_EQ(UTIL::DetectKEP(String(id), &type, &security), QVSRV_RC_InvalidParameter) << id;
  }
  EXPECT_EQ(PciRuns(), 0);
}

TEST_F(Detect, NewestControllerByTheHostsPciList) {
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &err)) << err;
  // The controller is set to report security state 3, yet the result below is 0 and no channel is
  // opened, so the answer comes from the listing alone.
  StartKep(7, 3);
  EXPECT_EQ(UTIL::DetectKEP(kId, &type, &security), 0);
  EXPECT_EQ(type, 7u);
  EXPECT_EQ(security, 0);
  EXPECT_EQ(PciRuns(), 1);
  EXPECT_EQ(emu->Counters().opens, 0) << "no host-channel query for the newest controller";
}

TEST_F(Detect, PciListVariants) {
  // Subdevice 0x03ba on both functions marks type 7; the older listings differ in that field and
  // give 100.
  const std::string newest = Function("0000:01:00.0", "0x103c", "0x3306", "0x1590", "0x03ba") +
                             Function("0000:01:00.2", "0x103c", "0x3307", "0x1590", "0x03ba");
  struct Case {
    const char* name;
    std::string out;
    int rc;
    uint32_t type;
  };
  const Case cases[] = {
      {"newest", newest, 0, 7},
      {"newest, esxcli exits non-zero", newest, 1, 7},
      {"upper-case ids", kOlder, 0, 100},
      {"older without its other subdevice", Function("0000:01:00.0", "0x103c", "0x3306", "0x1590", "0x027f") +
                                                Function("0000:01:00.2", "0x103c", "0x3307", "0x1590", "0x027f"),
       0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listing(c.out, c.rc);
    uint32_t t = 0;
    // The inner function is called directly here, past DetectKEP and its controller query, so the
    // older listings stay at 100.
    TpmLog log(kId, String::Borrow("UTIL"), String::Borrow("DetectKEP"));
    // Success depends on the listing's text: the case with exit code 1 is accepted as well.
    EXPECT_EQ(DetectKEPUsingPCID(log, kId, &t), 0);
    EXPECT_EQ(t, c.type);
  }
}

TEST_F(Detect, OlderControllerGenerationFromTheHostChannel) {
  Listing(kOlder);
  StartKep(6, 4);
  // A program that holds the host channel module and its security switch on.
  ChifInitialize("test");
  ASSERT_EQ(ChifIsSecurityDisabled(), 0);
  // The listing alone gives type 100. The controller's answer then replaces it with its generation
  // 6, and the security value is the configured state 4.
  EXPECT_EQ(UTIL::DetectKEP(kId, &type, &security), 0);
  EXPECT_EQ(type, 6u);
  EXPECT_EQ(security, 4);
  EXPECT_EQ(ChifIsSecurityDisabled(), 0) << "channels opened after detection keep their security";
  ChifTerminate();
  EXPECT_GT(emu->Counters().opens, 0);
}

TEST_F(Detect, OlderControllerWithoutAnswerStaysType100) {
  Listing(kOlder);
  StartKep(6, 3);
  // The controller is started and then removed, so the listing still matches while the query that
  // follows it fails.
  emu.reset();  // no controller answers
  EXPECT_NE(UTIL::DetectKEP(kId, &type, &security), 0);
  // Although the call fails, both outputs are written: the type keeps what the listing gave and
  // the security value becomes 0.
  EXPECT_EQ(type, 100u);
  EXPECT_EQ(security, 0);
}

TEST_F(Detect, NoPciMatchTriesTenTimesThenTheVirtualNic) {
  // Four of the older ids are not enough.
  Listing(Function("0000:01:00.0", "0x103c", "0x3306", "0x1590", "0x1111"));
  int64_t start = qvsrv::clk::MonoMs();
  int rc = UTIL::DetectKEP(kId, &type, &security);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(PciRuns(), 10);
  // Ten attempts have nine gaps between them, 9 x 10,000 ms = 90,000 ms on the scaled clock.
  EXPECT_GE(qvsrv::clk::MonoMs() - start, 90000) << "nine waits of 10 s";
}

TEST_F(Detect, EmptyListingIsNoMatch) {
  Listing("");
  uint32_t t = 0;
  TpmLog log(kId, String::Borrow("UTIL"), String::Borrow("DetectKEP"));
  std::vector<String> newest = {"0x103c"}, older = {"0x103c", "0x3306"};
  // An empty listing is reported as a failure even though the command itself succeeded, and the
  // type is left at 0.
  EXPECT_EQ(readPCIDsFromVMWare(log, newest, older, &t), QVSRV_RC_GeneralFailure);
  EXPECT_EQ(t, 0u);
}

TEST(DetectHardwareId, Classifies) {
  // The SUBSYS field joins the subdevice and the subvendor, in that order: 03BA and 1590 are the
  // pair that stands for type 7 in the PCI listing. Another vendor, or no SUBSYS field, gives 0.
  EXPECT_EQ(UTIL::ClassifyHardwareId(String("PCI\\VEN_103C&DEV_3306&SUBSYS_03BA1590&REV_07")), 7u);
  EXPECT_EQ(UTIL::ClassifyHardwareId(String("PCI\\VEN_103C&DEV_3307&SUBSYS_00E41590")), 100u);
  EXPECT_EQ(UTIL::ClassifyHardwareId(String("PCI\\VEN_8086&DEV_3306&SUBSYS_03BA1590")), 0u);
  EXPECT_EQ(UTIL::ClassifyHardwareId(String("PCI\\VEN_103C&DEV_3306")), 0u);
}

}  // namespace
