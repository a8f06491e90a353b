// Driver interface and host channel against the emulated controller.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "channel/chif.h"
#include "security/chifsecurity.h"
#include "emukep.h"
#include "hostbed.h"
#include "platform/clock.h"
#include "kep_fixture.h"
#include "channel/xrtci.h"

namespace {

using testbed::EmuKep;
using testbed::EmuKepConfig;
using testbed::EmuKepFault;
using testbed::KepFault;

// Runs the driver calls and the host channel built on them against an emulated controller whose
// devices live under a temporary root. A test starts the emulator, injects faults or changes its
// configuration while it runs, then checks return codes together with the emulator's counters of
// opens, closes and requests. The Driver fixture tracks handles and module starts so that its
// teardown can undo them, while the Chif fixture holds one channel, a running sequence number and
// the last answer. Both parts share one clock scale, set before the first test.
struct Packet {
  CHIFHDR h;
  uint8_t body[4088];
};

// The length goes into the header as given, so callers can build wrong lengths as well as valid
// ones. The default of 8 is a bare header, and the value initialisation leaves the body zeroed.
Packet Request(uint16_t command, uint16_t sequence, uint16_t length = 8) {
  Packet p{};
  p.h.PktLen = length;
  p.h.Sequence = sequence;
  p.h.Command = command;
  p.h.Service = 0;
  return p;
}

// What value means depends on the kind: an errno for WriteError, a number of packets for Stale, a
// packet length for Truncate. A count of 10 can be used up inside a single exchange when that
// exchange retries.
EmuKepFault Fault(KepFault kind, int value = 0, int count = 1, uint32_t code = 0) {
  EmuKepFault f;
  f.kind = kind;
  f.value = value;
  f.count = count;
  f.code = code;
  return f;
}

constexpr uint16_t kWendle = 0x0124;

class ClockScale : public ::testing::Environment {
 public:
  void SetUp() override { qvsrv::clk::SetScaleForTesting(250); }
};
// The variable exists to make the registration run during static initialisation, since Google Test
// wants environments registered before the tests start. Google Test takes ownership of the object,
// so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ClockScale);

// ---------------------------------------------------------------------------
// Driver interface.

class Driver : public ::testing::Test {
 protected:
  // The new emulator is constructed before the assignment destroys an old one, and both would use
  // the same root. A test that starts several must therefore reset emu between them.
  void Start(EmuKepConfig cfg) {
    emu = std::make_unique<EmuKep>(root.Path(), cfg);
    emu->Start();
  }
  // Handles go first, then the module starts are undone, and the emulator is destroyed last so
  // that the devices still exist while they are being closed. A test that closes a tracked handle
  // itself must take it out of open, or it would be closed twice.
  void TearDown() override {
    for (XRTCI_HANDLE h : open) XrtCiClose(h);
    while (XrtCiDeviceCount() > 0 || inits > 0) {
      XrtCiTerminate();
      if (--inits <= 0) break;
    }
    emu.reset();
  }
  // Counts the call before its result is known, so a failed start is also matched by a stop in
  // TearDown.
  unsigned Init() {
    ++inits;
    return XrtCiInitialize("test");
  }
  XRTCI_HANDLE Create(unsigned* status) {
    XRTCI_HANDLE h = nullptr;
    *status = XrtCiCreate("test", &h, 2, 4096, 2, 4096, 0);
    if (h) open.push_back(h);
    return h;
  }
  testbed::HostRoot root;
  std::unique_ptr<EmuKep> emu;
  std::vector<XRTCI_HANDLE> open;
  int inits = 0;
};

TEST_F(Driver, CountsConsecutiveDevicesUpTo24) {
  struct {
    int served;
    int counted;
  } cases[] = {{6, 6}, {30, 24}, {1, 1}};
  for (auto c : cases) {
    EmuKepConfig cfg;
    cfg.channels = c.served;
    Start(cfg);
    EXPECT_EQ(Init(), XrtCiSuccess);
    EXPECT_EQ(XrtCiDeviceCount(), c.counted) << c.served;
    // The test stops the module directly, so the fixture's count has to be lowered by hand.
    // Without the stop the next pass would keep the device count of this one.
    XrtCiTerminate();
    --inits;
    emu.reset();
  }
  EXPECT_EQ(Init(), XrtCiErrNoDevices);  // nothing served
}

TEST_F(Driver, NoRescanUntilTerminated) {
  EmuKepConfig cfg;
  cfg.channels = 6;
  Start(cfg);
  ASSERT_EQ(Init(), XrtCiSuccess);
  emu->RemoveDevice(3);
  // This second start finds the module already running and must not look at the devices again, so
  // the count stays at 6 although device 3 is gone.
  ASSERT_EQ(Init(), XrtCiSuccess);
  EXPECT_EQ(XrtCiDeviceCount(), 6);
  XrtCiTerminate();
  XrtCiTerminate();
  inits = 0;
  ASSERT_EQ(Init(), XrtCiSuccess);
  // The scan ends at the first gap: devices 0, 1 and 2 are counted, while 4 and 5 still exist but
  // lie behind the missing 3.
  EXPECT_EQ(XrtCiDeviceCount(), 3);
  XrtCiTerminate();
  inits = 0;
  XrtCiTerminate();  // one too many: restored, logged
  ASSERT_EQ(Init(), XrtCiSuccess);
  EXPECT_EQ(XrtCiDeviceCount(), 3);
}

// Goes through three states of the same twelve devices without restarting the module. Busy devices
// are passed over until a free one turns up or all were tried, whereas a denied device ends the
// walk.
TEST_F(Driver, WalkRefusesBusyAndDeniedDevices) {
  EmuKepConfig cfg;
  cfg.channels = 12;
  cfg.heldDevices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  Start(cfg);
  ASSERT_EQ(Init(), XrtCiSuccess);
  unsigned status;
  EXPECT_EQ(Create(&status), nullptr);
  EXPECT_EQ(status, XrtCiErrNoChannel);
  EXPECT_EQ(emu->Counters().refusedOpens, 12);  // each device tried once

  emu->Update([](EmuKepConfig& c) { c.heldDevices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; });
  XRTCI_HANDLE h = Create(&status);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(status, XrtCiSuccess);
  EXPECT_EQ(XrtCiGetChannelNumber(h, &status), 11);

  // Two handles of one process use different devices.
  emu->Update([](EmuKepConfig& c) { c.heldDevices = {0, 1, 2, 3, 4, 5, 6, 7, 8}; });
  XRTCI_HANDLE h2 = Create(&status);
  ASSERT_NE(h2, nullptr);
  // The first handle still occupies device 11 and the emulator holds 0 to 8, which leaves 9 and
  // 10. The test accepts either, so it does not fix where the walk begins.
  int n2 = XrtCiGetChannelNumber(h2, nullptr);
  EXPECT_TRUE(n2 == 9 || n2 == 10) << n2;

  emu->Update([](EmuKepConfig& c) {
    c.heldDevices.clear();
    for (int i = 0; i < 12; ++i) c.deniedDevices.insert(i);
  });
  // The refusal counter keeps growing over the whole test, so the check needs the value from just
  // before the call.
  int before = emu->Counters().refusedOpens;
  EXPECT_EQ(Create(&status), nullptr);
  EXPECT_EQ(status, XrtCiErrAccessDenied);
  EXPECT_EQ(emu->Counters().refusedOpens, before + 1);  // stops at once
}

TEST_F(Driver, SendSizesReceiveTimeoutAndClose) {
  EmuKepConfig cfg;
  cfg.channels = 2;
  Start(cfg);
  ASSERT_EQ(Init(), XrtCiSuccess);
  unsigned status;
  XRTCI_HANDLE h = Create(&status);
  ASSERT_NE(h, nullptr);
  // One byte more than the largest packet, so that the refused length of 4097 still describes
  // memory that exists.
  std::vector<uint8_t> pkt(4097, 0);
  struct {
    int len;
    int written;
    unsigned error;
  } cases[] = {{7, 0, XrtCiErrBadParameter}, {4097, 0, XrtCiErrBadParameter}, {8, 8, XrtCiSuccess},
               {4096, 4096, XrtCiSuccess}};
  for (auto c : cases) {
    // Keeps the length in the packet's header equal to the length passed to the call, low byte
    // first: 4096 is 0x1000 and gives the bytes 0x00, 0x10. A refusal then comes from the size and
    // not from a mismatch.
    pkt[0] = uint8_t(c.len), pkt[1] = uint8_t(c.len >> 8);
    EXPECT_EQ(XrtCiSend(h, pkt.data(), c.len, &status), c.written) << c.len;
    EXPECT_EQ(status, c.error) << c.len;
  }
  // Nothing pending (the emulator drops those unknown requests' answers? no:
  // it answers with error packets) - drain them, then a null time-out.
  uint8_t buf[64];
  int zero = 0, ms = 500;
  // The two accepted sends leave answers behind. They have to be read here, or the time-out checks
  // below would receive a packet.
  while (XrtCiRecv(h, buf, sizeof buf, &status, &ms) > 0) {
  }
  EXPECT_EQ(XrtCiRecv(h, buf, sizeof buf, &status, nullptr), 0);
  EXPECT_EQ(status, XrtCiErrTimeout);
  EXPECT_EQ(XrtCiRecv(h, buf, sizeof buf, &status, &zero), 0);
  EXPECT_EQ(status, XrtCiErrTimeout);

  // A damaged handle is refused and kept.
  uint32_t sig = h->signature;
  h->signature = 0x12345678;
  // The refused close must leave the handle allocated, because the test goes on to use it, repairs
  // the signature and closes it properly.
  EXPECT_EQ(XrtCiClose(h), XrtCiErrBadParameter);
  EXPECT_EQ(XrtCiGetChannelNumber(h, &status), -1);
  EXPECT_EQ(status, XrtCiErrBadParameter);
  h->signature = sig;
  int closes = emu->Counters().closes;
  EXPECT_EQ(XrtCiClose(h), XrtCiSuccess);
  // The handle is gone after the successful close, so TearDown must no longer see it.
  open.clear();
  // The emulator may notice the close a little later than the call returns, so the test waits for
  // the counter for a limited number of rounds.
  for (int i = 0; i < 100 && emu->Counters().closes == closes; ++i) qvsrv::clk::SleepMs(1000);
  EXPECT_EQ(emu->Counters().closes, closes + 1);
  // Starts from a non-null dummy to show that the call clears the output even though it is not
  // implemented.
  XRTCI_HANDLE none = reinterpret_cast<XRTCI_HANDLE>(1);
  EXPECT_EQ(XrtCiOpen("test", &none), XrtCiErrNotImplemented);
  EXPECT_EQ(none, nullptr);
}

TEST_F(Driver, ClosesLowDescriptors) {
  EmuKepConfig cfg;
  cfg.channels = 1;
  Start(cfg);
  ASSERT_EQ(Init(), XrtCiSuccess);
  // A process started with standard input closed gets the device as fd 0.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  unsigned status;
  XRTCI_HANDLE h = nullptr;
  // Calls the driver directly instead of through Create, so the handle is not tracked and the test
  // has to close it itself.
  status = XrtCiCreate("test", &h, 2, 4096, 2, 4096, 0);
  int fd = h ? h->fd : -1;
  ASSERT_EQ(status, XrtCiSuccess);
  EXPECT_EQ(fd, 0);
  // Descriptor 0 is valid. A close that took it for an unset value would leave the single device
  // occupied, and the create that follows would fail.
  EXPECT_EQ(XrtCiClose(h), XrtCiSuccess);
  // The device is free again for the next create.
  h = Create(&status);
  EXPECT_EQ(status, XrtCiSuccess);
  ::dup2(saved, 0);
  ::close(saved);
}

// The first open of a process decides between poll() and plain reads: input
// already waiting there means poll() cannot be trusted. Run in a child so
// that this process's own choice is not disturbed.
TEST_F(Driver, PlainReadsWhenInputWaitsAtFirstOpen) {
  EmuKepConfig cfg;
  cfg.channels = 1;
  Start(cfg);
  EmuKepFault stale;
  stale.kind = KepFault::StaleAtOpen;
  stale.value = 2;
  emu->AddFault(stale);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    while (XrtCiDeviceCount() > 0) XrtCiTerminate();  // nothing inherited
    // Failures are reported as exit codes 10 to 15, one for each step, because test assertions
    // made in the child would not reach the parent. Leaving through _exit keeps the child from
    // running the parent's teardown and exit handlers.
    if (XrtCiInitialize("child") != XrtCiSuccess) ::_exit(10);
    XRTCI_HANDLE h = nullptr;
    if (XrtCiCreate("child", &h, 2, 4096, 2, 4096, 0) != XrtCiSuccess) ::_exit(11);
    uint8_t buf[64];
    unsigned status;
    int ms = 4000;
    for (int i = 0; i < 2; ++i)
      if (XrtCiRecv(h, buf, sizeof buf, &status, &ms) != 16 || status != XrtCiSuccess) ::_exit(12 + i);
    // The limit of 5000 ms separates the two ways of waiting: a single poll ends after about 4000
    // ms, three reads of 2000 ms after about 6000 ms.
    int64_t t0 = qvsrv::clk::MonoMs();
    if (XrtCiRecv(h, buf, sizeof buf, &status, &ms) != 0 || status != XrtCiErrTimeout) ::_exit(14);
    // 4000 / 2000 + 1 read attempts of up to 2 s each; one poll would take 4 s.
    if (qvsrv::clk::MonoMs() - t0 < 5000) ::_exit(15);
    XrtCiClose(h);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // The exit code means something only after a normal exit, so a child killed by a signal has to
  // fail here first.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// ---------------------------------------------------------------------------
// Host channel.

class Chif : public kepfix::KepTest {
 protected:
  void Start(EmuKepConfig cfg = {}) {
    StartKep(cfg);
    ASSERT_EQ(ChifCreate(&ch), CHIFERR_Success);
  }
  // One GetWendleInfo exchange with a fresh sequence number.
  int Exchange(int responseLength = 64, int timeout = 0) {
    // The number is raised before use, so after the call seq still equals the number just sent and
    // tests can compare it with resp.h.Sequence. The first request carries 101. A time-out of 0
    // leaves the choice to the channel's own setting.
    Packet req = Request(kWendle, ++seq);
    return ChifPacketExchangeSpecifyTimeout(ch, &req.h, &resp.h, responseLength, timeout);
  }
  HCHANNEL ch = nullptr;
  uint16_t seq = 100;
  Packet resp{};
};

// Does not call Start, so the module is still down. The odd pointer value shows that a failed
// create leaves its output alone.
TEST_F(Chif, ModuleNotInitialised) {
  HCHANNEL out = reinterpret_cast<HCHANNEL>(0x1);
  EXPECT_EQ(ChifCreate(&out), CHIFERR_NotReady);
  EXPECT_EQ(out, reinterpret_cast<HCHANNEL>(0x1));
  int t;
  EXPECT_EQ(ChifGetDefaultRecvTimeout(&t), CHIFERR_NotReady);
  EXPECT_EQ(ChifClose(nullptr), CHIFERR_InvalidParameter);
  ChifTerminate();  // negative count restored
  ChifInitialize("x");
  EXPECT_EQ(ChifGetDefaultRecvTimeout(&t), CHIFERR_Success);
  EXPECT_EQ(t, 60000);
  ChifTerminate();
}

TEST_F(Chif, LazyOpenExchangeAndSettings) {
  Start();
  // Creating a channel opens no device. It reports that it needs a reset until the first exchange
  // has prepared it.
  EXPECT_EQ(ChifNeedsReset(ch), 1);
  EXPECT_EQ(emu->Counters().opens, 0);
  int t = 0;
  EXPECT_EQ(ChifGetRecvTimeout(ch, &t), CHIFERR_Success);
  EXPECT_EQ(t, 60000);
  EXPECT_EQ(ChifSetRecvTimeout(ch, -1), CHIFERR_InvalidParameter);
  EXPECT_EQ(ChifSetRecvTimeout(ch, 5000), CHIFERR_Success);
  EXPECT_EQ(ChifGetRecvTimeout(ch, &t), CHIFERR_Success);
  EXPECT_EQ(t, 5000);
  // Zero takes the channel's own value away and brings the module default back, here from 5000 to
  // 60000. For the default itself zero is refused, as there is nothing left to fall back on.
  EXPECT_EQ(ChifSetRecvTimeout(ch, 0), CHIFERR_Success);
  EXPECT_EQ(ChifGetRecvTimeout(ch, &t), CHIFERR_Success);
  EXPECT_EQ(t, 60000);
  EXPECT_EQ(ChifSetDefaultRecvTimeout(0), CHIFERR_InvalidParameter);
  EXPECT_EQ(ChifGetDefaultRecvTimeout(nullptr), CHIFERR_InvalidParameter);

  EXPECT_EQ(Exchange(), CHIFERR_Success);
  EXPECT_EQ(resp.h.Command, kWendle | 0x8000);
  EXPECT_EQ(resp.h.PktLen, 24);
  EXPECT_EQ(ChifNeedsReset(ch), 0);
  EXPECT_EQ(ChifPing(ch), CHIFERR_Success);
  EXPECT_EQ(emu->Counters().opens, 1);
  EXPECT_EQ(emu->CountCommand(0x0FFF), 1);

  // Argument checks never reach the device.
  int requests = emu->Counters().requests;
  Packet req = Request(kWendle, 7);
  EXPECT_EQ(ChifPacketExchange(ch, nullptr, &resp.h, 64), CHIFERR_InvalidParameter);
  EXPECT_EQ(ChifPacketExchange(ch, &req.h, &resp.h, 7), CHIFERR_InvalidParameter);
  EXPECT_EQ(ChifPacketExchangeSpecifyTimeout(ch, &req.h, &resp.h, 64, -1), CHIFERR_InvalidParameter);
  for (uint16_t len : {uint16_t(7), uint16_t(4097)}) {
    req.h.PktLen = len;
    EXPECT_EQ(ChifPacketExchange(ch, &req.h, &resp.h, 64), CHIFERR_InvalidSize) << len;
  }
  // Passes readable memory that is not a channel, which must be recognised as such instead of
  // being used.
  EXPECT_EQ(ChifPacketExchange(reinterpret_cast<HCHANNEL>(&req), &req.h, &resp.h, 64), CHIFERR_InvalidParameter);
  EXPECT_EQ(emu->Counters().requests, requests);

  // Bits 14 and 15 of PktLen do not count.
  emu->ClearRequests();
  // The length field becomes 0xC010. With the two top bits masked off 16 remains, and that is the
  // size the emulator must see.
  req = Request(kWendle, 0x4242, 0xC000 | 16);
  EXPECT_EQ(ChifPacketExchange(ch, &req.h, &resp.h, 64), CHIFERR_Success);
  auto seen = emu->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].packet.size(), 16u);
}

TEST_F(Chif, StaleAnswersAreSkippedTwice) {
  Start();
  emu->AddFault(Fault(KepFault::Stale, 2));
  EXPECT_EQ(Exchange(), CHIFERR_Success);
  EXPECT_EQ(resp.h.Sequence, seq);
  // The exchange skips two foreign answers and gives up on the third, so its real answer stays
  // queued for the next call to meet.
  emu->AddFault(Fault(KepFault::Stale, 3));
  EXPECT_EQ(Exchange(), CHIFERR_Protocol);
  // The late answer of that request is skipped by the next exchange.
  EXPECT_EQ(Exchange(), CHIFERR_Success);
  EXPECT_EQ(resp.h.Sequence, seq);
}

TEST_F(Chif, ErrorPacketsAndLengths) {
  Start();
  // For an Error fault the value is the packet length: 12 bytes hold the 8-byte header and a
  // 4-byte code, 10 bytes cut the code short. That is why the same code 0xFFFF0004 gives
  // AccessDenied in the first row and a general CommandFailed in the second.
  struct {
    EmuKepFault fault;
    int responseLength;
    int result;
  } cases[] = {
      {Fault(KepFault::Error, 12, 1, 0xFFFF0004), 64, CHIFERR_AccessDenied},
      {Fault(KepFault::Error, 10, 1, 0xFFFF0004), 64, CHIFERR_CommandFailed},
      {Fault(KepFault::Error, 12, 1, 0xFFFF0001), 64, CHIFERR_CommandFailed},
      {Fault(KepFault::Oversize, 80), 64, CHIFERR_BufferTooSmall},
      {Fault(KepFault::Truncate, 16), 64, CHIFERR_Protocol},    // shorter than its PktLen
      {Fault(KepFault::Truncate, 6), 64, CHIFERR_Protocol},     // runt
      {Fault(KepFault::LengthField, 4), 64, CHIFERR_Protocol},  // PktLen below the header
      {Fault(KepFault::ShortLength, 12), 64, CHIFERR_Success},  // consistent short answer
  };
  for (auto& c : cases) {
    emu->AddFault(c.fault);
    EXPECT_EQ(Exchange(c.responseLength), c.result) << int(c.fault.kind) << " " << c.fault.value;
    EXPECT_EQ(ChifNeedsReset(ch), 0) << int(c.fault.kind);
  }
  EXPECT_EQ(emu->Counters().opens, 1);  // none of these resets the channel
}

TEST_F(Chif, BusyWritesAreRetried) {
  Start();
  // Opens the device beforehand, so that the write errors hit the request under test and not the
  // preparation of the channel.
  ASSERT_EQ(Exchange(), CHIFERR_Success);
  EmuKepFault busy = Fault(KepFault::WriteError, EBUSY, 10);
  emu->AddFault(busy);
  int64_t t0 = qvsrv::clk::MonoMs();
  EXPECT_EQ(Exchange(), CHIFERR_Success);
  EXPECT_GE(qvsrv::clk::MonoMs() - t0, 500);  // ten pauses of 50 ms
  // One request gets eleven write attempts, the first and ten repeats. Ten errors still let the
  // last attempt through, while eleven use them all up and leave the channel in need of a reset.
  busy.count = 11;
  emu->AddFault(busy);
  EXPECT_EQ(Exchange(), CHIFERR_Busy);
  EXPECT_EQ(ChifNeedsReset(ch), 1);
  EXPECT_EQ(Exchange(), CHIFERR_BrokenPipe);
  EXPECT_EQ(ChifReset(ch), CHIFERR_Success);
  EXPECT_EQ(ChifNeedsReset(ch), 0);
  EXPECT_EQ(Exchange(), CHIFERR_Success);
}

TEST_F(Chif, IoErrorNeedsResetUnlessAutoReset) {
  Start();
  ASSERT_EQ(Exchange(), CHIFERR_Success);
  int opens = emu->Counters().opens;
  emu->AddFault(Fault(KepFault::ReadError, EIO));
  EXPECT_EQ(Exchange(), CHIFERR_BrokenPipe);
  EXPECT_EQ(ChifNeedsReset(ch), 1);
  EXPECT_EQ(Exchange(), CHIFERR_BrokenPipe);
  // A broken channel without automatic reset fails at once and does not open a device on its own.
  // That stays with the explicit ChifReset.
  EXPECT_EQ(emu->Counters().opens, opens);
  EXPECT_EQ(ChifReset(ch), CHIFERR_Success);
  EXPECT_EQ(emu->Counters().opens, opens + 1);
  EXPECT_EQ(Exchange(), CHIFERR_Success);

  ASSERT_EQ(ChifSetAutoReset(ch, 1), CHIFERR_Success);
  int on = 0;
  EXPECT_EQ(ChifGetAutoReset(ch, &on), CHIFERR_Success);
  EXPECT_EQ(on, 1);
  emu->AddFault(Fault(KepFault::ReadError, EIO));
  EXPECT_EQ(Exchange(), CHIFERR_Success);  // re-created and retried once
  // One of the two additional opens came from the explicit reset above, the other from the
  // automatic one.
  EXPECT_EQ(emu->Counters().opens, opens + 2);
  EXPECT_EQ(resp.h.Sequence, seq);

  // A vanished device: the automatic reset moves to another one.
  emu->AddFault(Fault(KepFault::Vanish));
  EXPECT_EQ(Exchange(), CHIFERR_Success);
  EXPECT_EQ(emu->Counters().opens, opens + 3);

  // Time-outs do not reset.
  emu->AddFault(Fault(KepFault::Silence));
  EXPECT_EQ(Exchange(64, 2000), CHIFERR_TryAgain);
  EXPECT_EQ(emu->Counters().opens, opens + 3);
  EXPECT_EQ(ChifNeedsReset(ch), 0);
}

TEST_F(Chif, DrainsStalePacketsAtOpen) {
  Start();
  emu->AddFault(Fault(KepFault::StaleAtOpen, 5));
  EXPECT_EQ(Exchange(), CHIFERR_Success);
  EXPECT_EQ(resp.h.Sequence, seq);
  // More than eight waiting: the rest is skipped as stale by the exchange.
  emu->AddFault(Fault(KepFault::StaleAtOpen, 10));
  // The reset must be forced, because the channel is healthy and the stale packets appear when a
  // device is opened. Of the ten, eight are drained at the open, and the other two are just what
  // an exchange is able to skip.
  EXPECT_EQ(ChifResetSpecial(ch, 1), CHIFERR_Success);
  EXPECT_EQ(Exchange(), CHIFERR_Success);
  EXPECT_EQ(resp.h.Sequence, seq);
}

// The two results start at -1, so a callback that never ran cannot pass for a success. The field
// result is what the test wants the callback to return.
struct CallbackState {
  int calls = 0;
  int result = 0;
  int resetResult = -1;
  int exchangeResult = -1;
};

// Runs while the channel is being prepared and tries two things from inside: a forced reset, which
// has to be refused there, and an exchange, which has to work although the preparation has not
// finished.
int InitCallback(HCHANNEL ch, void* context) {
  auto* s = static_cast<CallbackState*>(context);
  ++s->calls;
  s->resetResult = ChifResetSpecial(ch, 1);
  Packet req = Request(0x0FFF, 0x7777, 16), resp{};
  s->exchangeResult = ChifPacketExchange(ch, &req.h, &resp.h, sizeof resp);
  return s->result;
}

TEST_F(Chif, InitCallbackRunsOnEveryPreparation) {
  Start();
  CallbackState state;
  ASSERT_EQ(ChifSetInitCallback(ch, InitCallback, &state), CHIFERR_Success);
  EXPECT_EQ(Exchange(), CHIFERR_Success);
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.resetResult, CHIFERR_InvalidParameter);
  EXPECT_EQ(state.exchangeResult, CHIFERR_Success);
  EXPECT_EQ(ChifReset(ch), CHIFERR_Success);  // nothing to do
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(ChifResetSpecial(ch, 1), CHIFERR_Success);
  EXPECT_EQ(state.calls, 2);
  state.result = 1;
  // A callback result of 1 fails the preparation as a broken pipe, while the channel error
  // AccessDenied further down reaches the caller unchanged.
  EXPECT_EQ(ChifResetSpecial(ch, 1), CHIFERR_BrokenPipe);
  EXPECT_EQ(ChifNeedsReset(ch), 1);  // the driver channel was closed
  state.result = CHIFERR_AccessDenied;
  EXPECT_EQ(ChifResetSpecial(ch, 1), CHIFERR_AccessDenied);
}

TEST_F(Chif, ResetAndVerify) {
  Start();
  ASSERT_EQ(Exchange(), CHIFERR_Success);
  EXPECT_EQ(ChifResetAndVerify(ch, 5), CHIFERR_Success);

  // A controller reset drops the connection; the verify finds it again.
  emu->ResetController(2);
  EXPECT_EQ(ChifResetAndVerify(ch, 30), CHIFERR_Success);
  EXPECT_EQ(Exchange(), CHIFERR_Success);

  // A silent controller: pings time out until the limit has passed.
  emu->SetSilent(true);
  int64_t t0 = qvsrv::clk::MonoMs();
  EXPECT_EQ(ChifResetAndVerify(ch, 0), CHIFERR_Timeout);
  int64_t took = qvsrv::clk::MonoMs() - t0;
  // Even with a limit of 0 the call waits out more than the default receive time-out of 60000 ms.
  // The upper bound catches a loop that would go on pinging.
  EXPECT_GT(took, 60000);
  EXPECT_LT(took, 300000);
  emu->SetSilent(false);
  EXPECT_EQ(ChifResetAndVerify(ch, 5), CHIFERR_Success);
}

TEST_F(Chif, ResetAndVerifyStopsWithoutDevices) {
  EmuKepConfig cfg;
  cfg.channels = 0;
  Start(cfg);
  // The manual clock counts only the waits, not the load of the machine.
  qvsrv::clk::SetManualForTesting(true);
  int64_t t0 = qvsrv::clk::MonoMs();
  EXPECT_EQ(ChifResetAndVerify(ch, 0), CHIFERR_NoDevice);
  EXPECT_LT(qvsrv::clk::MonoMs() - t0, 2000);  // no retry pause
  // The clock mode is shared by the whole process, so it has to be switched back before anything
  // relies on running time again.
  qvsrv::clk::SetManualForTesting(false);
  EXPECT_EQ(Exchange(), CHIFERR_NoDevice);
  EXPECT_EQ(ChifClose(ch), CHIFERR_Success);
  EXPECT_EQ(ChifClose(ch), CHIFERR_InvalidParameter);
}

TEST_F(Chif, SendReceiveAndSessionKey) {
  Start();
  Packet req = Request(kWendle, 0x1234);
  ASSERT_EQ(ChifSend(ch, &req.h), CHIFERR_Success);
  ASSERT_EQ(ChifRecv(ch, &resp.h, sizeof resp), CHIFERR_Success);
  EXPECT_EQ(resp.h.Sequence, 0x1234);
  // Error packets are not translated by a plain receive.
  emu->AddFault(Fault(KepFault::Error, 12, 1, 0xFFFF0004));
  ASSERT_EQ(ChifSend(ch, &req.h), CHIFERR_Success);
  EXPECT_EQ(ChifRecv(ch, &resp.h, sizeof resp), CHIFERR_Success);
  EXPECT_EQ(resp.h.Command, 0xFFFF);
  ASSERT_EQ(ChifSend(ch, &req.h), CHIFERR_Success);
  // The answer has 24 bytes and the buffer takes 16. The packet is used up all the same: the
  // receive with 1000 ms below finds nothing and times out.
  EXPECT_EQ(ChifRecv(ch, &resp.h, 16), CHIFERR_BufferTooSmall);
  EXPECT_EQ(ChifRecv(ch, &resp.h, 7), CHIFERR_InvalidParameter);
  EXPECT_EQ(ChifRecvSpecifyTimeout(ch, &resp.h, sizeof resp, 1000), CHIFERR_TryAgain);
  // Time-out 0 is the channel's own.
  ASSERT_EQ(ChifSetRecvTimeout(ch, 3000), CHIFERR_Success);
  qvsrv::clk::SetManualForTesting(true);  // nothing is pending: only the waits count
  int64_t t0 = qvsrv::clk::MonoMs();
  EXPECT_EQ(ChifRecvSpecifyTimeout(ch, &resp.h, sizeof resp, 0), CHIFERR_TryAgain);
  int64_t took = qvsrv::clk::MonoMs() - t0;
  qvsrv::clk::SetManualForTesting(false);
  EXPECT_GE(took, 3000);
  EXPECT_LT(took, 30000);
  uint8_t key[64];
  int keyLength = sizeof key;
  EXPECT_EQ(ChifGetSessionKey(ch, key, &keyLength), CHIFERR_NotSupported);
  EXPECT_EQ(ChifGetSessionKey(ch, nullptr, &keyLength), CHIFERR_InvalidParameter);
}

TEST_F(Chif, TerminateClosesEveryChannel) {
  Start();
  HCHANNEL second = nullptr;
  ASSERT_EQ(ChifCreateSpecial(&second, 8), CHIFERR_Success);
  ASSERT_EQ(Exchange(), CHIFERR_Success);
  Packet req = Request(kWendle, 0x2222);
  ASSERT_EQ(ChifPacketExchange(second, &req.h, &resp.h, 64), CHIFERR_Success);
  EXPECT_EQ(emu->OpenConnections(), 2);
  ChifTerminate();
  // The module has been stopped here, so the fixture's flag must say so. The wait below allows the
  // emulator time to notice that both connections are gone.
  initialized = false;
  for (int i = 0; i < 200 && emu->OpenConnections() != 0; ++i) qvsrv::clk::SleepMs(1000);
  EXPECT_EQ(emu->OpenConnections(), 0);
}

}  // namespace
