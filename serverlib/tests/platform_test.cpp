// The four seams: host root, command runner, device access and clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "hostbed.h"
#include "platform/clock.h"
#include "platform/cmdrun.h"
#include "platform/devio.h"
#include "platform/hostroot.h"
#include "seqdev.h"

using namespace qvsrv;

TEST(HostRoot, FixedPathsReachTheEmulatedRoot) {
  testbed::HostRoot root;
  EXPECT_EQ(host::HostPath("/opt/wqsdv/tmp/kepstatus"), root.Path() + "/opt/wqsdv/tmp/kepstatus");
  EXPECT_EQ(host::HostPath("relative/name"), "relative/name");
  {
    std::ofstream f(host::HostPath("/opt/wqsdv/tmp/wqsdrestart.text"));
    f << "x";
  }
  EXPECT_EQ(root.ReadFile("/opt/wqsdv/tmp/wqsdrestart.text"), "x");
  struct stat st;
  EXPECT_NE(::stat("/opt/wqsdv", &st), 0) << "a test reached the real /opt/wqsdv";
}

TEST(CommandRunner, HostCommandsResolveInsideTheRoot) {
  testbed::HostRoot root;
  root.SetCommandOutput("localcli", "hardware pci list", "0000:00:00.0\n");
  cmd::Result r;
  ASSERT_EQ(cmd::Run({"/sbin/localcli", "hardware", "pci", "list"}, r), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0000:00:00.0\n");
  ASSERT_EQ(cmd::Run({"localcli", "hardware", "pci", "list"}, r), 0);
  EXPECT_EQ(r.out, "0000:00:00.0\n");
  // A program that the emulated host lacks is not taken from the machine.
  EXPECT_EQ(cmd::Run({"ls", "/"}, r), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CommandRunner, RebootAndPoweroffOnlyReachTheRecorder) {
  testbed::HostRoot root;
  cmd::Result r;
  ASSERT_EQ(cmd::Run({"reboot"}, r), 0);
  ASSERT_EQ(cmd::Run({"/sbin/poweroff", "-f"}, r), 0);
  ASSERT_EQ(cmd::RunShell("/bin/reboot now", r), 0);
  auto calls = root.Commands();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "reboot ");
  EXPECT_EQ(calls[1], "poweroff -f");
  EXPECT_EQ(calls[2], "reboot now");
}

TEST(CommandRunner, ShellPipelinesStayInTheRoot) {
  testbed::HostRoot root;
  root.SetCommandOutput("esxcli", "network nic list", "vmnic0 up\nvmnic1 down\n");
  root.WriteFile("/etc/vmware/snmp.xml", "<config/>\n");
  cmd::Result r;
  ASSERT_EQ(cmd::RunShell("/bin/esxcli network nic list | grep down", r), 0);
  EXPECT_EQ(r.out, "vmnic1 down\n");
  ASSERT_EQ(cmd::RunShell("cat /etc/vmware/snmp.xml", r), 0);
  EXPECT_EQ(r.out, "<config/>\n");
  EXPECT_EQ(cmd::RootLine("dd if=/vmfs/devices/disks/x bs=512"),
            "dd if=" + root.Path() + "/vmfs/devices/disks/x bs=512");
}

TEST(CommandRunner, ExitStatusInputAndTimeLimit) {
  testbed::HostRoot root;
  root.SetCommandOutput("vsish", "-e get /hardware/bios/dmiInfo", "", 3);
  cmd::Result r;
  ASSERT_EQ(cmd::Run({"/bin/vsish", "-e", "get", "/hardware/bios/dmiInfo"}, r), 0);
  EXPECT_EQ(r.status, 3);
  cmd::Options in;
  in.input = "abc\n";
  ASSERT_EQ(cmd::RunShell("tr a-z A-Z", r, in), 0);
  EXPECT_EQ(r.out, "ABC\n");
  clk::SetScaleForTesting(1000);
  cmd::Options lim;
  lim.timeoutMs = 5000;  // 5 ms of real time
  int64_t t0 = clk::MonoMs();
  ASSERT_EQ(cmd::RunShell("sleep 30", r, lim), 0);
  EXPECT_TRUE(r.timedOut);
  EXPECT_GE(clk::MonoMs() - t0, 5000);
  // A program that closes its output and runs on is still stopped at the limit.
  auto realStart = std::chrono::steady_clock::now();
  ASSERT_EQ(cmd::RunShell("exec >&- 2>&-; sleep 30", r, lim), 0);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(20));
  // One that ends after closing its output gives its own status.
  cmd::Options roomy;
  roomy.timeoutMs = 3600000;
  ASSERT_EQ(cmd::RunShell("exec >&-; exit 4", r, roomy), 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 4);
  clk::SetScaleForTesting(1);
}

namespace {
struct EchoNode : testbed::SeqDevNode {
  bool held = false;
  int OnOpen(testbed::SeqConn&) override { return held ? EBUSY : (held = true, 0); }
  void OnClose(testbed::SeqDevHub&, testbed::SeqConn&) override { held = false; }
  void OnPacket(testbed::SeqDevHub& hub, testbed::SeqConn& c, const std::vector<uint8_t>& p) override {
    std::vector<uint8_t> r(p.rbegin(), p.rend());
    hub.Send(c, r.data(), r.size());
  }
  int32_t OnIoctl(testbed::SeqDevHub&, testbed::SeqConn&, uint32_t req, std::vector<uint8_t>& arg,
                  std::vector<std::vector<uint8_t>>& extras) override {
    if (req != 0x100) return -ENOTTY;
    for (auto& b : arg) b ^= 0xFF;
    for (auto& e : extras) std::fill(e.begin(), e.end(), 0x5A);
    return 7;
  }
};
}  // namespace

TEST(DeviceAccess, ChannelDeviceIsReachedInsideTheRoot) {
  testbed::HostRoot root;
  testbed::SeqDevHub hub;
  hub.Add(root("/vmfs/devices/char/vmkdriver/qvkep-d0ccb0"), std::make_shared<EchoNode>());
  hub.Start();
  int fd = dev::Open("/vmfs/devices/char/vmkdriver/qvkep-d0ccb0", O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_TRUE(dev::IsEmulated(fd));
  // A second open of a held device fails as the driver's does.
  EXPECT_EQ(dev::Open("/vmfs/devices/char/vmkdriver/qvkep-d0ccb0", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);

  const uint8_t pkt[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(dev::Write(fd, pkt, sizeof pkt), 5);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(dev::Poll(&p, 1, 2000), 1);
  uint8_t in[3];
  EXPECT_EQ(dev::Read(fd, in, sizeof in), 3) << "a short read truncates the packet";
  EXPECT_EQ(in[0], 5);

  uint8_t arg[4] = {0, 1, 2, 3};
  uint8_t extra[6] = {};
  EXPECT_EQ(dev::Ioctl(fd, 0x100, arg, sizeof arg, {{extra, sizeof extra}}), 7);
  EXPECT_EQ(arg[1], 0xFE);
  EXPECT_EQ(extra[5], 0x5A);
  EXPECT_EQ(dev::Ioctl(fd, 0x200, arg, sizeof arg), -1);
  EXPECT_EQ(errno, ENOTTY);
  dev::Close(fd);
  // A missing node is ENOENT.
  EXPECT_EQ(dev::Open("/vmfs/devices/char/vmkdriver/qvkep-d0ccb9", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

namespace {
// On "A" sends the answer of the next ioctl 0x300 ahead; echoes anything else.
struct AheadNode : EchoNode {
  std::atomic<int> asked{0};
  void OnPacket(testbed::SeqDevHub& hub, testbed::SeqConn& c, const std::vector<uint8_t>& p) override {
    if (p.empty() || p[0] != 'A') return EchoNode::OnPacket(hub, c, p);
    const char body[] = "wxyz12";
    dev::DevIoctlAhead a{dev::kIoctlAhead, 0x300, 6, 6};
    std::vector<uint8_t> out(sizeof a + 6);
    std::memcpy(out.data(), &a, sizeof a);
    std::memcpy(out.data() + sizeof a, body, 6);
    hub.Send(c, out.data(), out.size());
  }
  int32_t OnIoctl(testbed::SeqDevHub& hub, testbed::SeqConn& c, uint32_t req, std::vector<uint8_t>& arg,
                  std::vector<std::vector<uint8_t>>& extras) override {
    if (req == 0x300) return ++asked, 0;
    return EchoNode::OnIoctl(hub, c, req, arg, extras);
  }
};
}  // namespace

// The channel device node served by a node of its own, in a root of its own.
template <class Node>
struct NodeBed {
  testbed::HostRoot root;
  testbed::SeqDevHub hub;
  std::shared_ptr<Node> node = std::make_shared<Node>();
  NodeBed() {
    hub.Add(root("/vmfs/devices/char/vmkdriver/qvkep-d0ccb0"), node);
    hub.Start();
  }
};

TEST(DeviceAccess, AnswerSentAheadIsTakenWithoutARoundTrip) {
  NodeBed<AheadNode> bed;
  auto& node = bed.node;
  int fd = dev::Open("/vmfs/devices/char/vmkdriver/qvkep-d0ccb0", O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const uint8_t a[1] = {'A'};
  ASSERT_EQ(dev::Write(fd, a, 1), 1);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(dev::Poll(&p, 1, 2000), 1);
  // Another ioctl's reply comes behind it: the answer is set aside and still
  // counts as input, though the socket is quiet.
  uint8_t arg[4] = {0, 1, 2, 3};
  EXPECT_EQ(dev::Ioctl(fd, 0x100, arg, sizeof arg), 7);
  p.revents = 0;
  EXPECT_EQ(dev::Poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  uint8_t none[4];
  EXPECT_EQ(dev::Read(fd, none, sizeof none), -1) << "a read does not wait on an answer set aside";
  EXPECT_EQ(errno, EAGAIN);
  uint8_t got[4] = {};
  EXPECT_EQ(dev::Ioctl(fd, 0x300, got, sizeof got), 4) << "capped at the caller's block";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "wxyz");
  p.revents = 0;
  EXPECT_EQ(dev::Poll(&p, 1, 0), 0);
  // A Read passes over it to the next packet; the ioctl then takes it.
  const uint8_t b[2] = {'B', 'C'};
  ASSERT_EQ(dev::Write(fd, a, 1), 1);
  ASSERT_EQ(dev::Write(fd, b, 2), 2);
  ASSERT_EQ(dev::Poll(&p, 1, 2000), 1);
  uint8_t in[8];
  for (int i = 0; i < 200 && dev::Read(fd, in, sizeof in) < 0; ++i) usleep(10000);
  EXPECT_EQ(in[0], 'C');
  uint8_t big[16] = {};
  EXPECT_EQ(dev::Ioctl(fd, 0x300, big, sizeof big), 6);
  EXPECT_EQ(big[5], '2');
  EXPECT_EQ(node->asked, 0) << "no request went to the device";
  // With nothing ahead the call goes to the device.
  EXPECT_EQ(dev::Ioctl(fd, 0x300, big, sizeof big), 0);
  EXPECT_EQ(node->asked, 1);
  dev::Close(fd);
}

namespace {
// On "W" or "R" sends a write-error or read-error mark (errno 71 or 72).
struct MarkNode : AheadNode {
  void OnPacket(testbed::SeqDevHub& hub, testbed::SeqConn& c, const std::vector<uint8_t>& p) override {
    if (p.empty() || (p[0] != 'W' && p[0] != 'R')) return AheadNode::OnPacket(hub, c, p);
    dev::DevMark m{dev::kMarkMagic, p[0] == 'W' ? dev::kMarkWriteError : dev::kMarkReadError, p[0] == 'W' ? 71 : 72};
    hub.Send(c, &m, sizeof m);
  }
};
}  // namespace

TEST(DeviceAccess, MarkAheadOfAnIoctlDecidesItsOutcome) {
  NodeBed<MarkNode> bed;
  auto& node = bed.node;
  int fd = dev::Open("/vmfs/devices/char/vmkdriver/qvkep-d0ccb0", O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  pollfd p{fd, POLLIN, 0};
  uint8_t got[8] = {};
  // A write-error mark: the request's write fails and nothing goes out.
  const uint8_t w[1] = {'W'};
  ASSERT_EQ(dev::Write(fd, w, 1), 1);
  ASSERT_EQ(dev::Poll(&p, 1, 2000), 1);
  EXPECT_EQ(dev::Ioctl(fd, 0x300, got, sizeof got), -1);
  EXPECT_EQ(errno, 71);
  EXPECT_EQ(node->asked, 0);
  // A read-error mark: the request goes out and the call fails with the mark's errno.
  const uint8_t r[1] = {'R'};
  ASSERT_EQ(dev::Write(fd, r, 1), 1);
  ASSERT_EQ(dev::Poll(&p, 1, 2000), 1);
  EXPECT_EQ(dev::Ioctl(fd, 0x300, got, sizeof got), -1);
  EXPECT_EQ(errno, 72);
  for (int i = 0; i < 200 && node->asked != 1; ++i) usleep(10000);
  EXPECT_EQ(node->asked, 1);
  // The answer sent ahead, alone in the queue, is the call's result (a new
  // descriptor: the reply to the failed call is still queued on the old one).
  dev::Close(fd);
  fd = -1;
  for (int i = 0; i < 200 && (fd = dev::Open("/vmfs/devices/char/vmkdriver/qvkep-d0ccb0", O_RDWR)) < 0; ++i) usleep(10000);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const uint8_t a[1] = {'A'};
  ASSERT_EQ(dev::Write(fd, a, 1), 1);
  ASSERT_EQ(dev::Poll(&p, 1, 2000), 1);
  EXPECT_EQ(dev::Ioctl(fd, 0x300, got, sizeof got), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 6), "wxyz12");
  EXPECT_EQ(node->asked, 1);
  dev::Close(fd);
}

TEST(Clock, SixtySecondWaitTakesMilliseconds) {
  clk::SetScaleForTesting(1000);
  auto realStart = std::chrono::steady_clock::now();
  int64_t v0 = clk::MonoMs();
  time_t w0 = clk::Wall();
  clk::Sleep(60);
  int64_t v1 = clk::MonoMs();
  auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart).count();
  EXPECT_GE(v1 - v0, 60000);
  EXPECT_GE(clk::Wall() - w0, 59);
  EXPECT_LT(realMs, 1000);
  clk::SetScaleForTesting(1);
}

TEST(Clock, ManualClockMovesOnlyWhenDriven) {
  clk::SetManualForTesting(true);
  int64_t v0 = clk::MonoMs();
  clk::SleepMs(180000);
  EXPECT_EQ(clk::MonoMs() - v0, 180000);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(clk::Poll(&p, 1, 10000), 0);
  EXPECT_EQ(clk::MonoMs() - v0, 190000);
  ::close(fds[0]);
  ::close(fds[1]);
  clk::SetManualForTesting(false);
}

// Signals that land on a manual clock's polls (a fuzzer's alarm) interrupt
// none of them: each returns what it found, and the empty ones their time-out.
TEST(Clock, ManualClockPollIsNotCutShortBySignals) {
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  clk::SetManualForTesting(true);
  std::atomic<bool> done{false};
  pthread_t polling = ::pthread_self();
  std::thread signaller([&] {
    while (!done) ::pthread_kill(polling, SIGUSR1);
  });
  int64_t v0 = clk::MonoMs();
  constexpr int kPolls = 5000;
  int empty = 0;
  for (int i = 0; i < kPolls; ++i) {
    pollfd p{fds[0], POLLIN, 0};
    if (clk::Poll(&p, 1, 5) != 0) break;
    ++empty;
  }
  done = true;
  signaller.join();
  EXPECT_EQ(empty, kPolls);
  EXPECT_EQ(clk::MonoMs() - v0, int64_t(empty) * 5);
  clk::SetManualForTesting(false);
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
}

// An emulator in the caller's thread answers from the hook: the poll sees
// the answer at once, and time moves only for the polls it leaves empty.
namespace {
int g_hookFd = -1, g_hookRuns = 0;
void AnswerFromHook() {
  ++g_hookRuns;
  if (g_hookFd >= 0 && ::write(g_hookFd, "a", 1) != 1) std::abort();
  g_hookFd = -1;
}
}  // namespace

TEST(Clock, ManualClockPollRunsItsHookBeforeItLooks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pollfd p{fds[0], POLLIN, 0};
  clk::SetPollHookForTesting(AnswerFromHook);
  g_hookFd = fds[1];
  EXPECT_EQ(clk::Poll(&p, 1, 0), 0);  // a clock that is not manual runs no hook
  EXPECT_EQ(g_hookRuns, 0);
  clk::SetManualForTesting(true);
  int64_t v0 = clk::MonoMs();
  EXPECT_EQ(clk::Poll(&p, 1, 180000), 1);
  EXPECT_EQ(clk::MonoMs(), v0);
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(clk::Poll(&p, 1, 6000), 0);  // nothing written: the time-out passes
  EXPECT_EQ(clk::MonoMs() - v0, 6000);
  EXPECT_EQ(g_hookRuns, 2);
  clk::SetPollHookForTesting(nullptr);
  g_hookFd = fds[1];
  EXPECT_EQ(clk::Poll(&p, 1, 1000), 0);
  EXPECT_EQ(g_hookRuns, 2);
  g_hookFd = -1;
  clk::SetManualForTesting(false);
  ::close(fds[0]);
  ::close(fds[1]);
}
