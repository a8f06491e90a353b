// The emulated controller, driven with raw device-layer calls.
#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emukep.h"
#include "emuproxy.h"
#include "hostbed.h"
#include "progrun.h"
#include "platform/devio.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace dev = qvsrv::dev;

// Device paths are written as a client would name them. The dev:: calls take them as they stand,
// while plain calls such as stat need root_(path) to look under the test's temporary root.
constexpr const char* kDev0 = "/vmfs/devices/char/vmkdriver/qvkep-d0ccb0";

std::string DevPath(int n) { return "/vmfs/devices/char/vmkdriver/qvkep-d0ccb" + std::to_string(n); }

// Little-endian, low byte first: the bytes EE FF read as 0xFFEE. There is no bounds check, so off
// + 1 must lie inside b.
uint16_t U16(const Bytes& b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
uint32_t U32(const Bytes& b, size_t off) { return uint32_t(U16(b, off)) | uint32_t(U16(b, off + 2)) << 16; }

// Builds the 8-byte header of four little-endian 16-bit fields (length, sequence, command,
// service) and pads with zeros up to len. The buffer starts with at least 8 bytes so that the
// header can be filled in, and is cut to len last. A len of 6 therefore gives a runt that states 6
// and has lost its service field.
Bytes Request(uint16_t seq, uint16_t cmd, size_t len = 8, uint16_t service = 0) {
  Bytes b(std::max<size_t>(len, 8), 0);
  b[0] = uint8_t(len), b[1] = uint8_t(len >> 8);
  b[2] = uint8_t(seq), b[3] = uint8_t(seq >> 8);
  b[4] = uint8_t(cmd), b[5] = uint8_t(cmd >> 8);
  b[6] = uint8_t(service), b[7] = uint8_t(service >> 8);
  b.resize(len);
  return b;
}

// Looks only at the count from Poll, not at revents, so a descriptor with nothing but an error to
// report counts as readable too. The tests for ReadError, Vanish and Reset need that. A timeout
// and a failed poll both give false.
bool Readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return dev::Poll(&p, 1, ms) > 0;
}

// Reads one packet (waiting up to waitMs); empty on failure.
Bytes ReadPacket(int fd, size_t cap = 4096, int waitMs = 2000) {
  if (!Readable(fd, waitMs)) return {};
  // cap is the size handed to the read, so a small cap shows how an answer is cut.
  Bytes b(cap);
  ssize_t n = dev::Read(fd, b.data(), b.size());
  if (n < 0) return {};
  b.resize(size_t(n));
  return b;
}

// A failed or partial write, a timeout and a failed read all come back as an empty vector. Tests
// that care which step failed, or about errno, call dev::Write and dev::Read themselves.
Bytes Exchange(int fd, const Bytes& req, size_t cap = 4096, int waitMs = 2000) {
  if (dev::Write(fd, req.data(), req.size()) != ssize_t(req.size())) return {};
  return ReadPacket(fd, cap, waitMs);
}

// Members are destroyed in reverse order, so the emulator goes before the root directory that
// holds its nodes and files.
class EmuKepTest : public ::testing::Test {
 protected:
  // The assignment builds the new emulator before it destroys an old one. A test that restarts on
  // the same root must call kep_.reset() first.
  void StartKep(testbed::EmuKepConfig cfg = {}) {
    kep_ = std::make_unique<testbed::EmuKep>(root_.Path(), cfg);
    kep_->Start();
  }
  void TearDown() override {
    // Client descriptors are closed while the emulator still runs; only then is it taken down.
    for (int fd : fds_) dev::Close(fd);
    kep_.reset();
  }
  // Only successful opens are remembered for TearDown. Opens that are expected to fail go straight
  // to dev::Open.
  int Open(const std::string& path) {
    int fd = dev::Open(path.c_str(), O_RDWR);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void Close(int fd) {
    // Forgotten before it is closed: the number may be handed out again by a later open, and
    // TearDown must not close it twice.
    std::erase(fds_, fd);
    dev::Close(fd);
  }

  testbed::HostRoot root_;
  std::unique_ptr<testbed::EmuKep> kep_;
  std::vector<int> fds_;
};

TEST_F(EmuKepTest, PingEchoesSequenceAndOpensAreExclusive) {
  testbed::EmuKepConfig cfg;
  // Four channels give the nodes 0 to 3, so the stat calls below find 3 and miss 4. Device 2 then
  // answers an open with EBUSY and device 3 with EACCES, though the node of 3 exists.
  cfg.channels = 4;
  cfg.heldDevices = {2};
  cfg.deniedDevices = {3};
  StartKep(cfg);
  struct stat st;
  EXPECT_EQ(0, ::stat(root_(DevPath(3)).c_str(), &st));
  EXPECT_NE(0, ::stat(root_(DevPath(4)).c_str(), &st));
  EXPECT_EQ(0, ::stat(root_("/vmfs/devices/qvkep-d0ccb0").c_str(), &st));

  int fd = Open(kDev0);
  ASSERT_GE(fd, 0);
  // The two bytes of 0xFFEE differ, so a swapped sequence would show. The answer carries the
  // request's command with the top bit set: 0x0FFF becomes 0x8FFF.
  Bytes ping = Request(0xFFEE, 0x0FFF, 16);
  Bytes a = Exchange(fd, ping);
  ASSERT_EQ(16u, a.size());
  EXPECT_EQ(16, U16(a, 0));
  EXPECT_EQ(0xFFEE, U16(a, 2));
  EXPECT_EQ(0x8FFF, U16(a, 4));
  EXPECT_EQ(0, U16(a, 6));

  errno = 0;
  EXPECT_EQ(-1, dev::Open(kDev0, O_RDWR));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_EQ(-1, dev::Open(DevPath(2).c_str(), O_RDWR));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_EQ(-1, dev::Open(DevPath(3).c_str(), O_RDWR));
  EXPECT_EQ(EACCES, errno);
  // Once closed, the device can be opened at once.
  Close(fd);
  fd = Open(kDev0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0x1234, U16(Exchange(fd, Request(0x1234, 0x0FFF, 16)), 2));
  // Three refusals: the second open of device 0, the held device 2 and the denied device 3. The
  // two pings are the one before the close and the one after the reopen.
  EXPECT_EQ(3, kep_->Counters().refusedOpens);
  EXPECT_EQ(2, kep_->CountCommand(0x0FFF));
}

TEST_F(EmuKepTest, CommandAnswers) {
  StartKep();
  int fd = Open(kDev0);
  ASSERT_GE(fd, 0);

  Bytes s = Exchange(fd, Request(7, 0x0002));
  ASSERT_EQ(100u, s.size());
  EXPECT_EQ(100, U16(s, 0));
  EXPECT_EQ(7, U16(s, 2));
  EXPECT_EQ(0x8002, U16(s, 4));
  EXPECT_EQ(0u, U32(s, 8));
  // The firmware version 2.78 is stored with the minor number first.
  EXPECT_EQ(78, s[16]);
  EXPECT_EQ(2, s[17]);
  // The date is packed as year << 10 | month << 6 | day << 1: 33 << 10 is 0x8400, 4 << 6 is 0x100
  // and 15 << 1 is 0x1E, together 0x851E. The year field counts from 1990, so 33 is 2023.
  EXPECT_EQ(0x851Eu, U16(s, 20));  // day 15, month 4, year field 33
  EXPECT_EQ(5, s[71]);
  EXPECT_EQ(3, s[72]);
  EXPECT_GT(s[68], 5);

  Bytes lf = Request(8, 0x0050, 12);
  // Byte 8, the first after the header, selects what is asked for. 4 brings the 189-byte answer
  // with the string at offset 66; 3 brings return code 1 at offset 8.
  lf[8] = 4;
  Bytes p = Exchange(fd, lf);
  ASSERT_EQ(189u, p.size());
  EXPECT_EQ(0u, U32(p, 8));
  EXPECT_STREQ("EMUKEP-PASS-0001", reinterpret_cast<const char*>(p.data() + 66));
  lf[8] = 3;
  EXPECT_EQ(1u, U32(Exchange(fd, lf), 8));
  // With only the header there is no selector byte, and the answer is the 12-byte error packet
  // whose command field is 0xFFFF.
  Bytes shortLf = Exchange(fd, Request(9, 0x0050, 8));
  ASSERT_EQ(12u, shortLf.size());
  EXPECT_EQ(0xFFFF, U16(shortLf, 4));

  Bytes w = Exchange(fd, Request(10, 0x0124));
  ASSERT_EQ(24u, w.size());
  EXPECT_EQ(0x8124, U16(w, 4));

  // An unknown command still gets an answer: the error packet keeps the request's sequence, so a
  // client can match it, and has the error code at offset 8.
  Bytes e = Exchange(fd, Request(11, 0x0777));
  ASSERT_EQ(12u, e.size());
  EXPECT_EQ(11, U16(e, 2));
  EXPECT_EQ(0xFFFF, U16(e, 4));
  EXPECT_EQ(testbed::kErrUnknownCommand, U32(e, 8));

  // A runt request is dropped; a short read truncates the answer.
  Bytes runt = Request(12, 0x0FFF, 6);
  // The write itself succeeds with its full 6 bytes; the drop shows only in the answer that does
  // not come.
  ASSERT_EQ(6, dev::Write(fd, runt.data(), runt.size()));
  EXPECT_FALSE(Readable(fd, 50));
  // The rest of the cut packet is lost, not kept for the next read: the exchange with sequence 14
  // below gets its own full 100 bytes.
  EXPECT_EQ(8u, Exchange(fd, Request(13, 0x0002), 8).size());

  // Generation 4 without a firmware date.
  kep_->Update([](testbed::EmuKepConfig& c) {
    c.generation = 4;
    c.fwYear = 0;
  });
  s = Exchange(fd, Request(14, 0x0002));
  ASSERT_EQ(100u, s.size());
  // Without a year the whole date field is zero. The four bytes read here start at 18 and so cover
  // the date at 20.
  EXPECT_EQ(0u, U32(s, 18));
  EXPECT_EQ(4, s[71]);
  // The new settings reached the connection that was already open, with no second open.
  EXPECT_EQ(1, kep_->Counters().opens);
  // Only the runt counts as a bad request. The short 0x0050 and the unknown 0x0777, which were
  // answered with error packets, do not.
  EXPECT_EQ(1, kep_->Counters().badRequests);
}

TEST_F(EmuKepTest, AnswerFaults) {
  StartKep();
  int fd = Open(kDev0);
  ASSERT_GE(fd, 0);
  using K = testbed::KepFault;

  // Two packets with the preceding sequences, 98 and 99, are queued ahead of the true answer 100.
  // One write thus needs three reads, and a client has to skip what does not match its sequence.
  kep_->AddFault({.kind = K::Stale, .value = 2});
  EXPECT_EQ(98, U16(Exchange(fd, Request(100, 0x0FFF, 16)), 2));
  EXPECT_EQ(99, U16(ReadPacket(fd), 2));
  EXPECT_EQ(100, U16(ReadPacket(fd), 2));

  kep_->AddFault({.kind = K::Error, .code = 0xFFFF0004, .command = 0x0002});
  Bytes pingOk = Exchange(fd, Request(101, 0x0FFF, 16));  // the fault waits for its command
  EXPECT_EQ(0x8FFF, U16(pingOk, 4));
  Bytes e = Exchange(fd, Request(102, 0x0002));
  ASSERT_EQ(12u, e.size());
  EXPECT_EQ(0xFFFF, U16(e, 4));
  EXPECT_EQ(0xFFFF0004u, U32(e, 8));
  // For an Error fault, value sets the size of the error packet: 10 bytes here instead of 12,
  // which cuts into the code at offset 8.
  kep_->AddFault({.kind = K::Error, .value = 10});
  EXPECT_EQ(10u, Exchange(fd, Request(103, 0x0002)).size());

  // value is the fault's parameter, got the number of bytes the read returns, and pktLen the
  // length that the packet's own first field states. The interesting cases are those where the
  // last two disagree.
  struct Case {
    K kind;
    int value;
    size_t got;
    uint16_t pktLen;
  } cases[] = {
      {K::Truncate, 5, 5, 100},       // a runt
      {K::Truncate, 60, 60, 100},     // shorter than its PktLen
      {K::ShortLength, 8, 8, 8},      // a bare header that says so
      {K::Oversize, 4096, 4096, 4096},
      {K::LengthField, 0x4064, 100, 0x4064},
  };
  // Each fault is used up by one answer, so the rows do not disturb each other. In the last row
  // 0x4064 is 0x4000 + 100: the packet still has 100 bytes while its length field claims far more.
  // Oversize fills the default read buffer of 4096 exactly.
  for (const Case& c : cases) {
    kep_->AddFault({.kind = c.kind, .value = c.value});
    Bytes a = Exchange(fd, Request(104, 0x0002));
    ASSERT_EQ(c.got, a.size()) << int(c.kind);
    if (a.size() >= 2) {
      EXPECT_EQ(c.pktLen, U16(a, 0)) << int(c.kind);
    }
  }

  // The code lands at offset 8, where a good answer has 0.
  kep_->AddFault({.kind = K::ReturnCode, .code = 5});
  EXPECT_EQ(5u, U32(Exchange(fd, Request(105, 0x0002)), 8));

  // The write and the poll both succeed and only the read fails, so the steps are spelled out
  // here; Exchange would turn the error into an empty packet.
  kep_->AddFault({.kind = K::ReadError});
  Bytes req = Request(106, 0x0002);
  ASSERT_EQ(8, dev::Write(fd, req.data(), req.size()));
  ASSERT_TRUE(Readable(fd, 2000));
  Bytes buf(100);
  // Cleared so that the check below cannot pass on a value left by an earlier call.
  errno = 0;
  EXPECT_EQ(-1, dev::Read(fd, buf.data(), buf.size()));
  EXPECT_EQ(EIO, errno);

  // The count of 2 swallows the next two requests; the third is answered. The short wait of 100 ms
  // keeps the expected timeouts cheap.
  kep_->AddFault({.kind = K::Silence, .count = 2});
  EXPECT_TRUE(Exchange(fd, Request(107, 0x0FFF, 16), 4096, 100).empty());
  EXPECT_TRUE(Exchange(fd, Request(108, 0x0FFF, 16), 4096, 100).empty());
  EXPECT_EQ(109, U16(Exchange(fd, Request(109, 0x0FFF, 16)), 2));
  // Unlike the counted fault, this holds until it is switched off. The swallowed requests are not
  // answered late either: the first packet read afterwards has sequence 111.
  kep_->SetSilent(true);
  EXPECT_TRUE(Exchange(fd, Request(110, 0x0FFF, 16), 4096, 100).empty());
  kep_->SetSilent(false);
  EXPECT_EQ(111, U16(Exchange(fd, Request(111, 0x0FFF, 16)), 2));
}

TEST_F(EmuKepTest, WriteAndOpenFaults) {
  StartKep();
  using K = testbed::KepFault;
  // Armed before the open: delivered to the new connection, kept through a drain.
  kep_->AddFault({.kind = K::WriteError, .count = 2, .value = EBUSY});
  kep_->AddFault({.kind = K::StaleAtOpen, .value = 3});
  int fd = Open(kDev0);
  ASSERT_GE(fd, 0);
  // The packets waiting at open follow the open reply at once.
  ASSERT_TRUE(Readable(fd, 1000));
  int drained = 0;
  // The packets are already there, so the poll does not wait, and the bound of 8 ends the loop if
  // they never stop. Each read takes one packet, and an 8-byte buffer is enough because only the
  // number of packets matters.
  for (int i = 0; i < 8 && Readable(fd, 0); ++i) {
    uint8_t b[8];
    if (dev::Read(fd, b, sizeof b) == 8) ++drained;
  }
  EXPECT_EQ(3, drained);
  Bytes ping = Request(1, 0x0FFF, 16);
  // The drain above has not used up the write fault. Both of its two counts are still due, and the
  // third write goes through.
  for (int i = 0; i < 2; ++i) {
    errno = 0;
    EXPECT_EQ(-1, dev::Write(fd, ping.data(), ping.size()));
    EXPECT_EQ(EBUSY, errno);
  }
  EXPECT_EQ(1, U16(Exchange(fd, ping), 2));
  // Armed on an open connection: the next write fails with EIO.
  kep_->AddFault({.kind = K::WriteError});
  errno = 0;
  EXPECT_EQ(-1, dev::Write(fd, ping.data(), ping.size()));
  EXPECT_EQ(EIO, errno);
  // The total matches the failed writes: two with EBUSY and one with EIO.
  EXPECT_EQ(3, kep_->Counters().writeMarks);
}

TEST_F(EmuKepTest, VanishAndReset) {
  testbed::EmuKepConfig cfg;
  cfg.channels = 2;
  StartKep(cfg);
  using K = testbed::KepFault;
  int fd = Open(kDev0);
  ASSERT_GE(fd, 0);
  // The request is accepted first and the device goes away in place of the answer: the poll
  // reports something, the read fails with ENODEV, and the node is gone from the root.
  kep_->AddFault({.kind = K::Vanish});
  Bytes ping = Request(1, 0x0FFF, 16);
  ASSERT_EQ(16, dev::Write(fd, ping.data(), ping.size()));
  ASSERT_TRUE(Readable(fd, 2000));
  uint8_t b[16];
  errno = 0;
  EXPECT_EQ(-1, dev::Read(fd, b, sizeof b));
  EXPECT_EQ(ENODEV, errno);
  Close(fd);
  struct stat st;
  EXPECT_NE(0, ::stat(root_(kDev0).c_str(), &st));
  // Brings back the node of channel 0. The old descriptor stays dead, so the client needs a new
  // open.
  kep_->RestoreDevice(0);
  fd = Open(kDev0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(2, U16(Exchange(fd, Request(2, 0x0FFF, 16)), 2));

  // A reset drops every connection; the next open is refused once.
  int fd1 = Open(DevPath(1));
  ASSERT_GE(fd1, 0);
  // The argument is the number of later opens to refuse. With 1, the first open below fails with
  // ENXIO and the second succeeds.
  kep_->ResetController(1);
  // Zero although the client has closed neither fd nor fd1: the emulator dropped both connections
  // itself.
  EXPECT_EQ(0, kep_->OpenConnections());
  EXPECT_EQ(-1, dev::Write(fd, ping.data(), ping.size()));
  EXPECT_EQ(ENODEV, errno);
  Close(fd);
  Close(fd1);
  EXPECT_EQ(-1, dev::Open(kDev0, O_RDWR));
  EXPECT_EQ(ENXIO, errno);
  fd = Open(kDev0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(3, U16(Exchange(fd, Request(3, 0x0FFF, 16)), 2));
  // A reset as the answer to a request.
  kep_->AddFault({.kind = K::Reset});
  ASSERT_EQ(16, dev::Write(fd, ping.data(), ping.size()));
  ASSERT_TRUE(Readable(fd, 2000));
  EXPECT_EQ(-1, dev::Read(fd, b, sizeof b));
  // One reset from the direct call and one from the fault.
  EXPECT_EQ(2, kep_->Counters().resets);
}

// Under a long load the records keep the latest entries only; the counts
// stay exact.
TEST_F(EmuKepTest, RecordsKeepTheLatestEntries) {
  StartKep();
  // Declared after the emulator is started and destroyed at the end of the test body, before
  // TearDown removes the emulator it refers to.
  testbed::EmuProxy proxy(*kep_);
  int fd = Open(kDev0);
  ASSERT_GE(fd, 0);
  // 500 more than the records hold, so exactly the requests 0 to 499 must have been pushed out.
  const int n = int(testbed::kEmuRecordLimit) + 500;
  for (int i = 0; i < n; ++i) {
    Bytes p = Request(uint16_t(i), 0x0094, 20, 13);  // AgentX data: 4 bytes, the number
    p[12] = 4;
    // The request number goes into the four data bytes, low byte first. The 16-bit sequence may
    // wrap when i passes 65535, but these 32 bits do not.
    for (int k = 0; k < 4; ++k) p[16 + k] = uint8_t(i >> (8 * k));
    ASSERT_EQ(dev::Write(fd, p.data(), p.size()), ssize_t(p.size())) << i;
  }
  // No answers are read here, so the end of the writes does not mean that the emulator has handled
  // them. Waits up to 10 seconds for its own count to reach n.
  for (int w = 0; w < 10000 && kep_->Counters().requests < n; w += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(kep_->CountCommand(0x0094), n);
  auto requests = kep_->Requests();
  ASSERT_EQ(requests.size(), testbed::kEmuRecordLimit);
  // Compared as 16-bit values, because the sequence was cut the same way when the request was
  // built.
  EXPECT_EQ(requests.back().sequence, uint16_t(n - 1));
  EXPECT_EQ(requests.front().sequence, uint16_t(n - int(testbed::kEmuRecordLimit)));
  auto pdus = proxy.AgentxFromHost();
  ASSERT_EQ(pdus.size(), testbed::kEmuRecordLimit);
  // The proxy records only the data, without packet header or length, so the number is at offset
  // 0.
  EXPECT_EQ(U32(pdus.back(), 0), uint32_t(n - 1));
  // Clears the per-command count as well as the kept entries.
  kep_->ClearRequests();
  EXPECT_EQ(kep_->CountCommand(0x0094), 0);
}

TEST_F(EmuKepTest, HandlersAndLayerWrapDispatch) {
  StartKep();
  // A later service registers its command; the layer sees both directions.
  kep_->SetHandler(0x77, 0x0094, [](const testbed::EmuKepRequest& r, Bytes& a) {
    a = r.packet;
    // Sets the answer bit. 0x0094 is stored as 94 00: the low byte has its top bit set already and
    // stays 94, the high byte becomes 80, and the command reads 0x8094.
    a[4] |= 0x80;
    a[5] |= 0x80;
    return true;
  });
  // Shows the three verdicts. Pass lets the request go on to its handler, Drop leaves the client
  // without an answer, and Answered sends what Inbound put into a.
  struct Layer : testbed::EmuKepLayer {
    int opens = 0;
    Verdict Inbound(testbed::EmuKepConn& c, Bytes& p, Bytes& a) override {
      // The state hangs on the connection, not on the layer, so a layer can keep data apart for
      // each client.
      if (!c.state) c.state = std::make_shared<int>(0);
      if (U16(p, 4) == 0x0777) return Drop;
      if (U16(p, 4) == 0x0778) {
        a = Bytes(8, 0xAB);
        return Answered;
      }
      return Pass;
    }
    void Outbound(testbed::EmuKepConn&, const testbed::EmuKepRequest&, Bytes& a) override { a.push_back(0x5A); }
    void OnOpen(testbed::EmuKepConn&) override { ++opens; }
  };
  auto layer = std::make_shared<Layer>();
  // Installed before the open, since OnOpen must see the connection being made.
  kep_->SetLayer(layer);
  int fd = Open(kDev0);
  ASSERT_GE(fd, 0);
  Bytes a = Exchange(fd, Request(1, 0x0094, 17, 0x77));
  // The handler echoes the 17 bytes and Outbound appends one.
  ASSERT_EQ(18u, a.size());
  EXPECT_EQ(0x8094, U16(a, 4));
  EXPECT_EQ(0x5A, a.back());
  EXPECT_TRUE(Exchange(fd, Request(2, 0x0777), 4096, 100).empty());
  // Exactly the 8 bytes from Inbound, without the trailing 0x5A: an answer given by Inbound does
  // not pass through Outbound.
  EXPECT_EQ(Bytes(8, 0xAB), Exchange(fd, Request(3, 0x0778)));
  EXPECT_EQ(1, layer->opens);
}

// --- IPMI ---

struct IpmiAnswer {
  int rc = -1;
  int err = 0;
  struct ipmi_recv recv {};
  Bytes data;
};

// Runs one command on a connection of its own: open, send, wait, receive, close. The message id is
// fixed at 42, which lets a test notice a changed one. With wait false the receive is tried at
// once, so a missing answer shows as the receive's own error.
IpmiAnswer IpmiCommand(uint8_t netFn, uint8_t cmd, const Bytes& data, size_t cap = 512, bool wait = true) {
  IpmiAnswer out;
  int fd = dev::Open("/dev/ipmi0", O_RDWR);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  struct ipmi_system_interface_addr sa = {IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
  // A copy, because msg.data is a pointer to non-const bytes.
  Bytes body = data;
  struct ipmi_req req {};
  req.addr = reinterpret_cast<unsigned char*>(&sa);
  req.addr_len = sizeof sa;
  req.msgid = 42;
  req.msg.netfn = netFn;
  req.msg.cmd = cmd;
  req.msg.data_len = uint16_t(body.size());
  req.msg.data = body.data();
  // The request holds pointers, so the address and the data are listed beside it with their sizes.
  if (dev::Ioctl(fd, IPMICTL_SEND_COMMAND, &req, sizeof req, {{&sa, sizeof sa}, {body.data(), body.size()}}) < 0) {
    out.err = errno;
    dev::Close(fd);
    return out;
  }
  if (wait) {
    struct pollfd p = {fd, POLLIN, 0};
    // The receive is still tried after a timeout, but ETIMEDOUT stays in err, as the line after
    // the receive sets it only when it is empty.
    if (dev::Poll(&p, 1, 2000) <= 0) out.err = ETIMEDOUT;
  }
  struct ipmi_system_interface_addr ra {};
  // Sized before its address is taken; a later growth could move the buffer and leave recv with an
  // old pointer.
  out.data.assign(cap, 0);
  out.recv.addr = reinterpret_cast<unsigned char*>(&ra);
  out.recv.addr_len = sizeof ra;
  out.recv.msg.data = out.data.data();
  out.recv.msg.data_len = uint16_t(cap);
  out.rc = dev::Ioctl(fd, IPMICTL_RECEIVE_MSG_TRUNC, &out.recv, sizeof out.recv,
                      {{&ra, sizeof ra}, {out.data.data(), out.data.size()}});
  if (out.rc < 0 && !out.err) out.err = errno;
  // The pointers of the client's struct come back unchanged.
  if (out.recv.msg.data != out.data.data()) out.err = EFAULT;
  out.data.resize(out.recv.msg.data_len);
  dev::Close(fd);
  return out;
}

// Layout: the operation 4, the 16-bit size wanted with its low byte first, then the name and its
// NUL. For "JTHVM8" and 4 that is 3 + 6 + 1 = 10 bytes.
Bytes NvGet(const std::string& name, uint16_t size) {
  Bytes d{4, uint8_t(size), uint8_t(size >> 8)};
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(0);
  return d;
}

// Same head with the operation 5, where the size is that of the value following the NUL.
Bytes NvSet(const std::string& name, const Bytes& value) {
  Bytes d{5, uint8_t(value.size()), uint8_t(value.size() >> 8)};
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(0);
  d.insert(d.end(), value.begin(), value.end());
  return d;
}

TEST_F(EmuKepTest, IpmiDeviceIdAndErrors) {
  StartKep();
  IpmiAnswer a = IpmiCommand(0x06, 0x01, {});
  ASSERT_EQ(0, a.rc) << a.err;
  EXPECT_EQ(0, a.err);  // poll saw the answer waiting
  EXPECT_EQ(IPMI_RESPONSE_RECV_TYPE, a.recv.recv_type);
  EXPECT_EQ(42, a.recv.msgid);
  // An IPMI response uses the request's network function plus one: 0x06 becomes 0x07.
  EXPECT_EQ(0x07, a.recv.msg.netfn);
  ASSERT_EQ(16u, a.data.size());
  EXPECT_EQ(0, a.data[0]);
  EXPECT_EQ(0x20, a.data[1]);

  EXPECT_EQ(0xC1, IpmiCommand(0x06, 0x99, {}).data.at(0));

  using F = testbed::IpmiFault;
  // The fault's value counts the data after the completion code, so 11 gives 12 bytes.
  kep_->AddIpmiFault({.kind = F::DataLength, .value = 11});
  EXPECT_EQ(12u, IpmiCommand(0x06, 0x01, {}).data.size());
  kep_->AddIpmiFault({.kind = F::Completion, .value = 0xC1});
  a = IpmiCommand(0x06, 0x01, {});
  ASSERT_EQ(1u, a.data.size());
  EXPECT_EQ(0xC1, a.data[0]);
  kep_->AddIpmiFault({.kind = F::MsgId, .value = 7});
  EXPECT_EQ(7, IpmiCommand(0x06, 0x01, {}).recv.msgid);
  kep_->AddIpmiFault({.kind = F::RecvType, .value = 2});
  EXPECT_EQ(2, IpmiCommand(0x06, 0x01, {}).recv.recv_type);

  // A longer answer is cut to the buffer, as the truncating receive does.
  a = IpmiCommand(0x06, 0x01, {}, 10);
  EXPECT_EQ(-1, a.rc);
  EXPECT_EQ(EMSGSIZE, a.err);
  EXPECT_EQ(10u, a.data.size());

  kep_->AddIpmiFault({.kind = F::Silence});
  // Does not wait: a poll would last its full 2 seconds and leave ETIMEDOUT in err instead of
  // EAGAIN.
  a = IpmiCommand(0x06, 0x01, {}, 512, false);
  EXPECT_EQ(-1, a.rc);
  EXPECT_EQ(EAGAIN, a.err);
  kep_->AddIpmiFault({.kind = F::SendError, .value = ENXIO});
  EXPECT_EQ(ENXIO, IpmiCommand(0x06, 0x01, {}).err);
  kep_->AddIpmiFault({.kind = F::OpenError, .value = EACCES});
  EXPECT_EQ(EACCES, IpmiCommand(0x06, 0x01, {}).err);
  // Ten commands were tried. The one whose open failed was never sent, and the other nine are
  // recorded, including the silent one and the one with the send error.
  EXPECT_EQ(9, int(kep_->IpmiRequests().size()));
}

TEST_F(EmuKepTest, NvramSetGetSurvivesRestart) {
  StartKep();
  // Two levels of status: the IPMI completion code in byte 0 is good even for a missing variable,
  // and byte 2 tells that it was not found.
  IpmiAnswer a = IpmiCommand(0x36, 0x02, NvGet("JTHVM8", 4));
  ASSERT_EQ(0, a.rc);
  ASSERT_EQ(5u, a.data.size());
  EXPECT_EQ(0, a.data[0]);     // completion
  EXPECT_EQ(0x88, a.data[2]);  // not found

  a = IpmiCommand(0x36, 0x02, NvSet("JTHVM8", {0x3C, 0, 0, 0}));
  ASSERT_EQ(0, a.rc);
  EXPECT_EQ(0, a.data.at(0));
  EXPECT_EQ(0, a.data.at(2));

  // Malformed requests change nothing.
  struct {
    Bytes req;
    uint8_t cc;
  } bad[] = {
      {{}, 0xC7},
      {{4, 4, 0, 'J', 'T'}, 0xC7},                      // no NUL after the name
      {{4, 4, 0, 0}, 0xC7},                            // empty name
      {{4, 4, 0, '.', '.', '/', 0}, 0xC7},             // not a name
      {{5, 2, 0, 'J', 'T', 'H', 'V', 'M', '8', 0, 1}, 0xC7},  // value shorter than said
      {{9, 0, 0, 'A', 0}, 0xCC},
  };
  // Sent while JTHVM8 is already stored, so the count of one variable after the restart also shows
  // that none of these added anything.
  for (auto& b : bad) EXPECT_EQ(b.cc, IpmiCommand(0x36, 0x02, b.req).data.at(0));

  kep_.reset();
  StartKep();
  a = IpmiCommand(0x36, 0x02, NvGet("JTHVM8", 4));
  // Five bytes of head and four of value: the size is at offset 3 and the value starts at offset
  // 5.
  ASSERT_EQ(9u, a.data.size());
  EXPECT_EQ(0, a.data[2]);
  EXPECT_EQ(4, U16(a.data, 3));
  EXPECT_EQ(0x3C, a.data[5]);
  EXPECT_EQ(1u, kep_->Nvram().size());
  // The file keeps the value as hex digits in byte order, so 3C 00 00 00 becomes 3c000000.
  EXPECT_NE(std::string::npos, root_.ReadFile("/.emuhost/kep-nvram").find("JTHVM8=3c000000"));
}

// --- configuration and the program ---

TEST(EmuKepConfig, ParsesFileAndRefusesBadLines) {
  testbed::EmuKepConfig c;
  std::string err;
  ASSERT_TRUE(testbed::LoadEmuKepConfig(testbed::SourceDir() + "/testbed/emukep/main-job.conf", &c, &err)) << err;
  EXPECT_EQ(5, c.generation);
  EXPECT_EQ(2, c.fwMajor);
  EXPECT_EQ(78, c.fwMinor);
  EXPECT_EQ(2023, c.fwYear);
  EXPECT_EQ(4, c.fwMonth);
  EXPECT_EQ(15, c.fwDay);

  ASSERT_TRUE(testbed::ParseEmuKepConfig(
      "channels = 30\nheld = 1, 2\ndevice_id = 20 01 02\naccount = admin secret 0x3\nfirmware_date = none\n"
      "reset_refusals = 3\n",
      &c, &err))
      << err;
  EXPECT_EQ(30, c.channels);
  EXPECT_EQ(3, c.resetRefusals);
  EXPECT_EQ((std::set<int>{1, 2}), c.heldDevices);
  EXPECT_EQ((std::vector<uint8_t>{0x20, 1, 2}), c.deviceId);
  ASSERT_EQ(1u, c.accounts.size());
  EXPECT_EQ(3u, c.accounts[0].privileges);
  EXPECT_EQ(0, c.fwYear);

  ASSERT_TRUE(testbed::ParseEmuKepConfig(
      "fault = stale value=2 command=0x0002\nfault = write_error count=11 value=16\n"
      "ipmi_fault = completion value=0xC1 netfn=0x36\nsilent = off\n",
      &c, &err))
      << err;
  ASSERT_EQ(2u, c.faults.size());
  EXPECT_EQ(testbed::KepFault::Stale, c.faults[0].kind);
  EXPECT_EQ(2, c.faults[0].value);
  EXPECT_EQ(2, c.faults[0].command);
  EXPECT_EQ(testbed::KepFault::WriteError, c.faults[1].kind);
  EXPECT_EQ(11, c.faults[1].count);
  ASSERT_EQ(1u, c.ipmiFaults.size());
  EXPECT_EQ(0xC1, c.ipmiFaults[0].value);
  EXPECT_EQ(0x36, c.ipmiFaults[0].netFn);

  const char* bad[] = {"fault = sideways", "fault = stale colour=2", "fault = stale value=x", "ipmi_fault = vanish",
                       "generation = 8", "generation = 5x", "firmware = 2", "firmware_date = 13/01/2023",
                       "channels = 65", "ipmi = maybe", "colour = blue", "no equals sign", "device_id = 123",
                       "reset_refusals = -1"};
  // A comment comes first so that the bad line is the second one: the reported number must count
  // comment lines too. The generation must still be the default 5 afterwards.
  for (const char* b : bad) {
    testbed::EmuKepConfig d;
    std::string e;
    EXPECT_FALSE(testbed::ParseEmuKepConfig(std::string("# comment\n") + b + "\n", &d, &e)) << b;
    EXPECT_EQ(0u, e.find("line 2: ")) << e;
    EXPECT_EQ(5, d.generation);
  }
}

TEST(EmuKepRoot, RefusesTheMachinesOwnRoot) {
  // Its nodes replace what is at their paths: "/dev/ipmi0" must stay the
  // machine's. The child runs inside a temporary root (chroot), so that even
  // a missing check touches nothing of the machine.
  testbed::HostRoot jail;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit, which runs no destructors, so its copy of jail does not
    // clean up the parent's directory. Code 10 means that the jail could not be entered.
    if (::chroot(jail.Path().c_str()) != 0 || ::chdir("/") != 0) ::_exit(10);
    int code = 0;
    // A root that is wrongly accepted ends the child with 20 plus its position; 23 would be "//".
    // Zero means that Start threw for each of the four.
    for (const char* root : {"", "/", "//", "relative/root"}) {
      ++code;
      testbed::EmuKepConfig cfg;
      cfg.channels = 0;
      cfg.ipmi = false;
      testbed::EmuKep kep(root, cfg);
      try {
        kep.Start();
        ::_exit(20 + code);
      } catch (const std::runtime_error&) {
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(EmuKepTest, ProgramServesUntilSigterm) {
  std::string prog = testbed::BinaryDir() + "/testbed/emukep/emukep";
  std::string conf = testbed::SourceDir() + "/testbed/emukep/main-job.conf";
  pid_t pid = testbed::StartProgram({prog, "--root", root_.Path(), "--config", conf});
  ASSERT_GT(pid, 0);
  struct stat st;
  // The program starts on its own time; this waits up to 5 seconds for the IPMI node before the
  // first open.
  for (int i = 0; i < 500 && ::stat(root_("/dev/ipmi0").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int fd = Open(DevPath(15));
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    Bytes s = Exchange(fd, Request(5, 0x0002));
    ASSERT_EQ(100u, s.size());
    EXPECT_EQ(5, s[71]);
    Close(fd);
  }
  EXPECT_EQ(testbed::StopProgram(pid, 20000), 0) << "SIGTERM ends it";
  EXPECT_NE(0, ::stat(root_(kDev0).c_str(), &st));
}

}  // namespace

// The head of a host's notification, as the proxy's log tells it: both byte
// orders, prefixed names, a context; anything else or cut short is no Notify.
TEST(EmuNotifyHeadTest, ReadsUptimeAndTrapOrRefuses) {
  Bytes little = testbed::EmuNotifyPdu(4242, "1.3.6.1.4.1.232.0.11003", {{"1.3.6.1.2.1.1.5.0", "host"}});
  // Network byte order, a context "ab", names with the 1.3.6.1 prefix.
  Bytes net = {1, 12, 0x18, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0,
               0, 0, 0, 2, 'a', 'b', 0, 0,
               0, 67, 0, 0, 4, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0x30, 0x39,
               0, 6, 0, 0, 6, 6, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0,
               4, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 232, 0, 0, 0, 0, 0, 0, 0x2a, 0xfb};
  // Byte 19 is the low byte of the big-endian payload length, which does not count the 20-byte
  // header: 108 - 20 = 88. The uptime bytes 30 39 are 12345, and the last number 2a fb is 11003.
  net[19] = uint8_t(net.size() - 20);
  Bytes get = little;
  // Byte 1 is the AgentX PDU type; 5 is a Get, and the rest stays a well-formed Notify.
  get[1] = 5;
  Bytes cut = little;
  // The header still states the full length, so the data ends before it should.
  cut.resize(little.size() - 30);
  Bytes lying = little;
  // In little-endian order byte 16 is the low byte of the payload length, which now reaches past
  // the data.
  lying[16] = 0xff;
  struct Case {
    const char* name;
    Bytes pdu;
    bool ok;
    uint32_t uptime;
    const char* trap;
  } cases[] = {
      {"little-endian", little, true, 4242, "1.3.6.1.4.1.232.0.11003"},
      {"network order, context, prefixes", net, true, 12345, "1.3.6.1.4.1.232.0.11003"},
      {"a Get", get, false, 0, ""},
      {"cut short", cut, false, 0, ""},
      {"a length past the end", lying, false, 0, ""},
      {"empty", Bytes{}, false, 0, ""},
  };
  for (const auto& c : cases) {
    uint32_t uptime = 0;
    std::string trap;
    EXPECT_EQ(testbed::EmuNotifyHead(c.pdu, uptime, trap), c.ok) << c.name;
    // For a refused PDU only the return value is checked, not what is left in uptime and trap.
    if (!c.ok) continue;
    EXPECT_EQ(uptime, c.uptime) << c.name;
    EXPECT_EQ(trap, c.trap) << c.name;
  }
}
