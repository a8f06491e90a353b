// The controller channel over the driver's character devices, the status
// check with its cache, and the controller's addresses.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kep_fixture.h"
#include "kepchannel.h"
#include "kepstatus.h"

namespace {

using testbed::KepFault;

// Drives the controller channel and the status check against an emulated controller. The channel
// and status tests call Start first, then use openMP, getResponse and closeMP or the status calls,
// and compare the results with the emulator's counters, its recorded requests and the captured
// log. AddFault queues failures for coming exchanges, and Update changes the controller in
// mid-test. The status cache file outlives a call, so tests unlink it where the controller must be
// asked again. The PCI test needs no controller and feeds command output to the id check.
class Channel : public KepTest {};

TEST_F(Channel, OpenSweepsDownFromTheCallersFirstChannel) {
  auto cfg = Gen6();
  cfg.heldDevices = {0, 1, 2, 3, 4};
  Start(cfg);
  int64_t t0 = qvsrv::clk::MonoMs();
  EXPECT_EQ(openMP(nullptr), -1);
  // The fixture's clock runs 100 virtual ms per real ms, so these 500 ms of waiting between sweeps
  // take about 5 ms of real time.
  EXPECT_GE(qvsrv::clk::MonoMs() - t0, 500);
  EXPECT_EQ(emu->Counters().refusedOpens, 25);  // five sweeps of 4..0
  EXPECT_TRUE(log.Texts().empty());             // the failure line is a trace line

  // A named caller starts at its own channel, 15 for "rvld" and 9 for "zuld". Both lie outside the
  // held devices 0 to 4, so these opens succeed where the unnamed one failed.
  int named = openMP("rvld");
  EXPECT_EQ(emu->Counters().opensByDevice[15], 1);
  closeMP(named);
  int zuld = openMP("zuld");
  EXPECT_EQ(emu->Counters().opensByDevice[9], 1);
  // The first handle must still be open here; closed earlier, it would free 9 and the sweep would
  // not have to step down to 8.
  int second = openMP("zuld");  // 9 is taken now
  EXPECT_EQ(emu->Counters().opensByDevice[8], 1);
  closeMP(zuld);
  closeMP(second);
  // This is what a failed open returns. Nothing is expected of the call except that it comes back.
  closeMP(-1);
}

TEST_F(Channel, ExchangeUsesTheDaemonPacketAndTheReadIoctl) {
  Start();
  int h = openMP(nullptr);
  ASSERT_GE(h, 0);
  uint8_t req[8] = {}, reply[100] = {};
  // Starts at -1 so that a length the call never wrote cannot pass for a result.
  int32_t got = -1;
  ASSERT_EQ(getResponse(h, 2, req, sizeof req, reply, sizeof reply, &got), 0);
  EXPECT_EQ(got, 100);
  EXPECT_EQ(reply[71], 6);
  auto r = emu->Requests();
  ASSERT_EQ(r.size(), 1u);
  // The caller passed eight zero bytes, so the non-zero ones were put in by the exchange; byte 4
  // is the command, 2.
  EXPECT_EQ(r[0].packet, (std::vector<uint8_t>{8, 0, 0xAD, 0xDE, 2, 0, 0, 0}));
  EXPECT_EQ(r[0].device, 4);

  // A reply longer than the buffer is cut to it.
  uint8_t small[40] = {};
  ASSERT_EQ(getResponse(h, 2, req, sizeof req, small, sizeof small, &got), 0);
  EXPECT_EQ(got, 40);
  closeMP(h);
}

TEST_F(Channel, EmptyOrFailedReadsAreFailures) {
  Start();
  struct Case {
    KepFault kind;
    int value;
  } cases[] = {{KepFault::Silence, 0}, {KepFault::ReadError, EIO}, {KepFault::Truncate, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    // A fault is queued for one use and each case opens its own handle, so no case depends on the
    // one before.
    emu->AddFault(Fault(c.kind, 1, c.value));
    int h = openMP(nullptr);
    ASSERT_GE(h, 0);
    uint8_t req[8] = {}, reply[100] = {};
    int32_t got = -1;
    EXPECT_EQ(getResponse(h, 2, req, sizeof req, reply, sizeof reply, &got), -1);
    // The length was -1 before the call, so 0 shows that the failure path writes it too.
    EXPECT_EQ(got, 0);
    closeMP(h);
  }
  EXPECT_TRUE(log.Has("kep ioctl Read failed, cmd [0x2]\n"));
}

TEST_F(Channel, BusyWritesAreRetriedAndStillLeadToTheRead) {
  Start();
  int h = openMP(nullptr);
  ASSERT_GE(h, 0);
  emu->AddFault(Fault(KepFault::WriteError, 3, EBUSY));
  uint8_t req[8] = {}, reply[100] = {};
  int32_t got = 0;
  EXPECT_EQ(getResponse(h, 2, req, sizeof req, reply, sizeof reply, &got), 0);
  // Three busy answers give three retry lines, and the fourth write goes through. 0x10 is EBUSY,
  // 16 on Linux.
  EXPECT_EQ(log.Count("kep write failed, cmd [0x2] errno [0x10] [Device or resource busy]. Retrying...\n"), 3);

  // Ten busy answers: the exchange still reads, finds nothing and fails.
  emu->AddFault(Fault(KepFault::WriteError, 10, EBUSY));
  EXPECT_EQ(getResponse(h, 2, req, sizeof req, reply, sizeof reply, &got), -1);
  // The count runs over the whole capture: one read from the exchange that succeeded and one after
  // the ten busy answers.
  EXPECT_EQ(log.Count("utils: getResponse() read from kep...\n"), 2);

  // Only one write fails here. A retry would have met no fault and succeeded, so the -1 shows that
  // EIO ends the exchange at once.
  emu->AddFault(Fault(KepFault::WriteError, 1, EIO));
  EXPECT_EQ(getResponse(h, 2, req, sizeof req, reply, sizeof reply, &got), -1);
  EXPECT_TRUE(log.Has("kep write failed, cmd [0x2] errno [0x5] [Input/output error]\n"));
  closeMP(h);
}

class Status : public KepTest {};

// With a root-owned file the text alone decides and no request is sent, even for garbage, which
// counts as unsupported. A missing file or one of another user leads to one request and a
// rewritten file.
TEST_F(Status, CacheFileDecidesWhenRootOwned) {
  struct Case {
    const char* content;  // nullptr: no file
    bool foreign;         // owned by another user
    int supported;
    int requests;         // status requests sent
    const char* after;    // file content afterwards
  } cases[] = {
      {"Kep6\r\n", false, 1, 0, "Kep6\r\n"},
      {"Kep5\r\n", false, 0, 0, "Kep5\r\n"},
      {"garbage\n", false, 0, 0, "garbage\n"},
      {nullptr, false, 1, 1, "Kep6\r\n"},
      {"Kep5\r\n", true, 1, 1, "Kep6\r\n"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    std::string path = root(kKepStatusFile);
    ::unlink(path.c_str());
    if (c.content) root.WriteFile(kKepStatusFile, c.content);
    if (c.foreign) {
      // Changing the owner needs root, so the test stops here when run as another user.
      ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
    }
    emu->ClearRequests();
    EXPECT_EQ(check_system_supported(), c.supported);
    EXPECT_EQ(emu->CountCommand(2), c.requests);
    EXPECT_EQ(root.ReadFile(kKepStatusFile), c.after);
    struct stat st;
    // lstat looks at the path itself, not at a link's target. In the foreign case the owner was
    // 1000 before the call, so uid 0 proves the file was replaced or taken over.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST_F(Status, ControllerAnswerIsLoggedAndOnlyValidAnswersCached) {
  auto cfg = Gen6();
  cfg.fwYear = 2025, cfg.fwMonth = 4, cfg.fwDay = 17, cfg.fwMajor = 3, cfg.fwMinor = 10;
  Start(cfg);
  EXPECT_EQ(check_system_supported(), 1);
  EXPECT_TRUE(log.Has("Kep6: 3.10 (2025/4/17)\n"));

  // An empty or short reply is no answer: nothing is cached, the next call asks again.
  ::unlink(root(kKepStatusFile).c_str());
  emu->AddFault(Fault(KepFault::Silence));
  EXPECT_EQ(check_system_supported(), 0);
  emu->AddFault(Fault(KepFault::ShortLength, 1, 60));
  EXPECT_EQ(check_system_supported(), 0);
  struct stat st;
  // Had a failed answer been cached, the file would exist and the next check would return 0
  // without asking.
  EXPECT_NE(::lstat(root(kKepStatusFile).c_str(), &st), 0);
  EXPECT_EQ(check_system_supported(), 1);

  // A link planted at the cache path is replaced, never written through.
  root.WriteFile("/etc/victim", "keep");
  ::unlink(root(kKepStatusFile).c_str());
  ASSERT_EQ(::symlink(root("/etc/victim").c_str(), root(kKepStatusFile).c_str()), 0);
  // Read through the link, the cache would say "keep" and give 0; the 1 shows that the controller
  // was asked instead.
  EXPECT_EQ(check_system_supported(), 1);
  EXPECT_EQ(root.ReadFile("/etc/victim"), "keep");
  EXPECT_EQ(root.ReadFile(kKepStatusFile), "Kep6\r\n");
}

TEST_F(Status, OtherGenerationsAndNoChannel) {
  auto cfg = Gen6();
  cfg.generation = 5;
  Start(cfg);
  EXPECT_EQ(check_system_supported(), 0);
  EXPECT_EQ(root.ReadFile(kKepStatusFile), "Kep5\r\n");
  ::unlink(root(kKepStatusFile).c_str());
  // The cache had to go first: with it in place the answer would come from the file and the held
  // devices would not matter.
  emu->Update([](testbed::EmuKepConfig& c) { c.heldDevices = {0, 1, 2, 3, 4}; });
  EXPECT_EQ(check_system_supported(), 0);
  EXPECT_TRUE(log.Has("get kepStatus Failed: openMP() failed.\n"));
  // The devices are still held, so with this switch on the check needs neither a channel nor a
  // reply.
  set_vnic_controller(true);
  EXPECT_EQ(check_system_supported(), 1);
  set_vnic_controller(false);
}

TEST_F(Status, ControllerAddresses) {
  auto cfg = Gen6();
  cfg.ipv4Address = "10.3.2.1";
  // The first two addresses are link-local, the last two global. The third must win over the
  // fourth, so list order decides between them.
  cfg.ipv6Addresses = {{"fe80::1", 1}, {"fe80::2", 3}, {"2001:db8:0:0:1:0:0:1", 0}, {"2001:db8::9", 0}};
  Start(cfg);
  char v4[16] = "x";
  EXPECT_EQ(get_Kep_IPv4(v4), 0);
  EXPECT_STREQ(v4, "10.3.2.1");
  auto r = emu->Requests();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().command, 0x32);

  char v6[128] = "x";
  int on6 = -1, on4 = -1;
  EXPECT_EQ(get_Kep_IPv6(v6, &on6, &on4), 0);
  // The address has two zero runs of equal length, and RFC 5952 shortens the first.
  EXPECT_STREQ(v6, "2001:db8::1:0:0:1");  // the third entry, RFC 5952 form
  EXPECT_EQ(on6, 1);
  EXPECT_EQ(on4, 1);

  emu->Update([](testbed::EmuKepConfig& c) { c.ipv6Enabled = false; });
  // Disabled IPv6 is an answer, not a failure: the call returns 0 and empties the buffer, which
  // still held the earlier address.
  EXPECT_EQ(get_Kep_IPv6(v6, &on6, &on4), 0);
  EXPECT_STREQ(v6, "");
  EXPECT_EQ(on6, 0);

  // A non-zero status is a failed query.
  emu->Update([](testbed::EmuKepConfig& c) { c.ipv6Status = 1; });
  EXPECT_EQ(get_Kep_IPv6(v6, &on6, &on4), -1);
  emu->AddFault(Fault(KepFault::Silence));
  EXPECT_EQ(get_Kep_IPv4(v4), -1);
  emu->Update([](testbed::EmuKepConfig& c) { c.heldDevices = {0, 1, 2, 3, 4}; });
  // The results tell the failures apart: 1 when no channel opens, -1 when the query on an open
  // channel fails.
  EXPECT_EQ(get_Kep_IPv4(v4), 1);
  EXPECT_EQ(get_Kep_IPv6(v6, &on6, &on4), 1);
}

TEST(StatusPci, PciIdCheck) {
  testbed::HostRoot root;
  const char* chain =
      "   Vendor ID: 0x103c\n   Device ID: 0x3307\n   SubVendor ID: 0x1590\n   SubDevice ID: 0x00e4\n";
  // The first device does not match, so the scan must go on to the second 0x103c entry. Its
  // subvendor 0x1234 is good enough for generation 6 but not for 5.
  const char* broken =
      "   Vendor ID: 0x103c\n   Device ID: 0x1234\n   Vendor ID: 0x103c\n   Device ID: 0x3307\n"
      "   SubVendor ID: 0x1234\n   SubDevice ID: 0x027f\n";
  root.SetCommandOutput("localcli", "hardware pci list", chain);
  EXPECT_EQ(system_is_supported(5), 1);
  root.SetCommandOutput("localcli", "hardware pci list", broken);
  EXPECT_EQ(system_is_supported(6), 1);
  EXPECT_EQ(system_is_supported(5), 0);  // generation 5 needs subvendor 0x1590
  root.SetCommandOutput("localcli", "hardware pci list", "   Vendor ID: 0x8086\n");
  EXPECT_EQ(system_is_supported(6), 0);
}

}  // namespace
