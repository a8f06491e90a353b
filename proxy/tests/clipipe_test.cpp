// Pipe messages between the forward proxy daemon and the tool, through real
// FIFOs under an emulated host root, with the tool played by a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "clipipe.h"
#include "hostbed.h"
#include "pipemsg.h"
#include "platform/clock.h"
#include "wqslog.h"

using namespace proxy;

namespace {

struct LogCapture {
  std::mutex m;
  std::vector<std::string> lines;
  LogCapture() {
    SetLogSinkForTesting([this](int, const char* l) {
      std::lock_guard<std::mutex> g(m);
      lines.push_back(l);
    });
  }
  ~LogCapture() { SetLogSinkForTesting(nullptr); }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

// Opens the request pipe once the daemon has made it.
int WaitForDaemon() {
  for (int i = 0; i < 2000; ++i) {
    int fd = OpenFifoWriter(kRequestPipePath, 0);
    if (fd >= 0) return fd;
    usleep(5000);
  }
  return -1;
}

std::vector<uint8_t> Header(uint8_t size, uint16_t code, uint32_t payload, uint32_t pid) {
  std::vector<uint8_t> h(17, 0);
  h[0] = size;
  h[3] = uint8_t(code);
  h[4] = uint8_t(code >> 8);
  for (int i = 0; i < 4; ++i) h[5 + i] = uint8_t(payload >> (8 * i)), h[9 + i] = uint8_t(pid >> (8 * i));
  return h;
}

// The tool's side of one exchange: raw request bytes written in the given
// pieces (pausing between them), then the reply read into *st.
bool Tool(const std::vector<std::vector<uint8_t>>& pieces, int pauseMs, uint32_t pid, CliReplyStatus* st) {
  std::string reply = ReplyPipePath(pid);
  if (!make_message_fifo(reply)) return false;
  int fd = WaitForDaemon();
  if (fd < 0) return false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) usleep(unsigned(pauseMs) * 1000);
    if (WriteFull(fd, pieces[i].data(), pieces[i].size()) != long(pieces[i].size())) return false;
  }
  close(fd);
  _WQS_MESSAGE_PACKET ans;
  bool ok = read_fifo_message(reply, ans, 20000) && ans.Reply(st);
  RemoveFifo(reply);
  return ok;
}

std::vector<uint8_t> Request(uint16_t code, const std::string& user, const std::string& pw, uint32_t pid) {
  auto body = MakeLoginPayload(user, pw);
  auto h = Header(9, code, uint32_t(body.size()), pid);
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

class ClipipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvsrv::clk::SetScaleForTesting(1);
  }
  testbed::HostRoot root_;
};

}  // namespace

// Requests with invalid codes or a broken form are answered (-1, 0) and the
// daemon keeps waiting; the first valid request ends the wait and the pipe is gone.
TEST_F(ClipipeTest, WaitRefusesBadRequestsAndTakesTheFirstValidOne) {
  struct Bad {
    const char* what;
    std::vector<std::vector<uint8_t>> pieces;
  };
  uint32_t fakePid = 424242;
  std::vector<Bad> bad = {
      {"code 262", {Request(262, "u", "p", fakePid)}},
      {"payload size beyond the bound", {Header(9, 259, 0xFFFFFFFFu, fakePid)}},
      {"payload shorter than its size", {Header(9, 259, 40, fakePid), std::vector<uint8_t>(10, 'x')}},
  };
  LogCapture log;
  _WQS_MESSAGE_PACKET got;
  bool ok = false;
  std::thread daemon([&] { ok = waitForWQSCliData(kRequestPipePath, got); });
  for (auto& b : bad) {
    SCOPED_TRACE(b.what);
    CliReplyStatus st{9, 9};
    EXPECT_TRUE(Tool(b.pieces, 0, fakePid, &st));
    EXPECT_EQ(st.status, -1);
    EXPECT_EQ(st.detail, 0);
  }
  // The header and the payload come in two writes with a pause between them.
  std::thread tool([] {
    auto body = MakeLoginPayload("admin", "s3cret!");
    auto hdr = Header(9, CLI_MSG_CREATE_APP_ACCOUNT, uint32_t(body.size()), 777);
    int fd = WaitForDaemon();
    WriteFull(fd, hdr.data(), hdr.size());
    usleep(150 * 1000);
    WriteFull(fd, body.data(), body.size());
    close(fd);
  });
  daemon.join();
  tool.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.messageCode, CLI_MSG_CREATE_APP_ACCOUNT);
  EXPECT_EQ(got.clientPID, 777u);
  std::string user, pw;
  getLoginInfo(got, user, pw);
  EXPECT_EQ(user, "admin");
  EXPECT_EQ(pw, "s3cret!");
  struct stat st;
  EXPECT_NE(lstat(root_(kRequestPipePath).c_str(), &st), 0) << "request pipe removed after the wait";
  EXPECT_EQ(log.Count("s3cret"), 0) << "no credential in the log";
}

// A request over the payload bound is read past whole, and one cut short is
// given up with the pipe made afresh: in neither case does the rest of it
// read as a request of its own (here one that would end the wait).
TEST_F(ClipipeTest, OverlongAndCutRequestsNeverShiftTheFraming) {
  LogCapture log;
  const uint32_t pid = 434343;
  const auto intruder = Request(CLI_MSG_SET_CREDENTIALS, "intruder", "x", pid);
  _WQS_MESSAGE_PACKET got;
  bool ok = false;
  std::thread daemon([&] { ok = waitForWQSCliData(kRequestPipePath, got); });
  {
    SCOPED_TRACE("70000 payload bytes stated and sent, the intruder among them after a pause");
    std::vector<uint8_t> first = Header(9, CLI_MSG_SET_CREDENTIALS, 70000, pid);
    first.resize(17 + 100, 'x');
    std::vector<uint8_t> rest = intruder;
    rest.resize(70000 - 100, 'y');
    CliReplyStatus st{9, 9};
    EXPECT_TRUE(Tool({first, rest}, 200, pid, &st));
    EXPECT_EQ(st.status, -1);
    EXPECT_EQ(log.Count("payload size 70000 exceeds 65535"), 1);
  }
  {
    SCOPED_TRACE("100 payload bytes stated, the rest (the intruder) after the daemon gave up");
    // (No ASSERT while the daemon's thread runs: a wait that ended early
    // shows as a pipe that is gone.)
    std::string reply = ReplyPipePath(pid);
    EXPECT_TRUE(make_message_fifo(reply));
    int fd = WaitForDaemon();
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      std::vector<uint8_t> cut = Header(9, CLI_MSG_SET_CREDENTIALS, 100, pid);
      cut.resize(17 + 10, 'x');
      EXPECT_EQ(WriteFull(fd, cut.data(), cut.size()), long(cut.size()));
      for (int i = 0; i < 1000 && log.Count("Failed to read client message payload") == 0; ++i) usleep(10000);
      EXPECT_EQ(log.Count("Failed to read client message payload"), 1);
      std::vector<uint8_t> rest = intruder;
      rest.resize(90, 'z');
      WriteFull(fd, rest.data(), rest.size());  // EPIPE once the pipe is made afresh
      close(fd);
      _WQS_MESSAGE_PACKET ans;
      CliReplyStatus st{9, 9};
      EXPECT_TRUE(read_fifo_message(reply, ans, 20000) && ans.Reply(&st));
      EXPECT_EQ(st.status, -1);
    }
    RemoveFifo(reply);
  }
  int fd = WaitForDaemon();
  EXPECT_GE(fd, 0) << "the wait goes on";
  if (fd >= 0) {
    auto valid = Request(CLI_MSG_SET_CREDENTIALS, "admin", "pw", 777);
    EXPECT_EQ(WriteFull(fd, valid.data(), valid.size()), long(valid.size()));
    close(fd);
  }
  daemon.join();
  ASSERT_TRUE(ok);
  std::string user, pw;
  getLoginInfo(got, user, pw);
  EXPECT_EQ(user, "admin");
}

// Ranges of the login payload: inside, outside, wrapping, a payload too short.
TEST(LoginInfo, RangesOutsideThePayloadGiveEmptyTexts) {
  auto words = [](uint64_t uo, uint64_t ul, uint64_t po, uint64_t pl, const std::string& text) {
    std::vector<uint8_t> p(32);
    uint64_t w[4] = {uo, ul, po, pl};
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 8; ++i) p[size_t(k * 8 + i)] = uint8_t(w[k] >> (8 * i));
    p.insert(p.end(), text.begin(), text.end());
    return p;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    std::string user, pw;
  } cases[] = {
      {"both inside", words(0, 4, 4, 3, "rootpw!"), "root", "pw!"},
      {"password runs past the end", words(0, 4, 4, 4, "rootpw!"), "root", ""},
      {"offset + length wraps", words(0xFFFFFFFFFFFFFFF0ull, 0x20, 0, 7, "rootpw!"), "", "rootpw!"},
      {"offset beyond the end", words(8, 0, 0, 7, "rootpw!"), "", "rootpw!"},
      {"shorter than the four words", std::vector<uint8_t>(31, 1), "", ""},
      {"empty texts", words(0, 0, 0, 0, ""), "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    _WQS_MESSAGE_PACKET m(CLI_MSG_SET_CREDENTIALS, 1, c.payload);
    std::string u = "old", p = "old";
    getLoginInfo(m, u, p);
    EXPECT_EQ(u, c.user);
    EXPECT_EQ(p, c.pw);
  }
  // The tool's own payload reads back.
  _WQS_MESSAGE_PACKET m(CLI_MSG_SET_CREDENTIALS, 1, MakeLoginPayload("Administrator", "pa ss"));
  std::string u, p;
  getLoginInfo(m, u, p);
  EXPECT_EQ(u, "Administrator");
  EXPECT_EQ(p, "pa ss");
}

// What the pipe makers do with what already stands at the path.
TEST_F(ClipipeTest, PipeMakersReplaceOrRefuseWhatStandsThere) {
  std::string req = root_(kRequestPipePath);
  ASSERT_EQ(mkfifo(req.c_str(), 0666), 0);
  struct stat a, b;
  ASSERT_EQ(lstat(req.c_str(), &a), 0);
  int old = open(req.c_str(), O_RDONLY | O_NONBLOCK);  // keeps the old inode from being reused
  ASSERT_TRUE(make_message_fifo(kRequestPipePath));
  close(old);
  ASSERT_EQ(lstat(req.c_str(), &b), 0);
  EXPECT_TRUE(S_ISFIFO(b.st_mode));
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  EXPECT_NE(a.st_ino, b.st_ino) << "a fresh pipe";

  root_.WriteFile("/var/run/zevwqscli55", "keep me");
  EXPECT_FALSE(make_message_fifo("/var/run/zevwqscli55")) << "a regular file is not removed";
  EXPECT_EQ(root_.ReadFile("/var/run/zevwqscli55"), "keep me");

  // Token pipe: a file, a link, an open-mode pipe are all replaced; a good pipe stays.
  std::string tok = root_(kTokenPipePath);
  root_.WriteFile(kTokenPipePath, "planted");
  ASSERT_TRUE(make_token_fifo(kTokenPipePath));
  ASSERT_EQ(lstat(tok.c_str(), &a), 0);
  EXPECT_TRUE(S_ISFIFO(a.st_mode));
  EXPECT_EQ(a.st_mode & 07777, 0600u);
  ASSERT_TRUE(make_token_fifo(kTokenPipePath));
  ASSERT_EQ(lstat(tok.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "our own 0600 pipe is kept";
  ASSERT_EQ(chmod(tok.c_str(), 0666), 0);
  ASSERT_TRUE(make_token_fifo(kTokenPipePath));
  ASSERT_EQ(lstat(tok.c_str(), &b), 0);
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  unlink(tok.c_str());
  root_.WriteFile("/opt/wqsdv/tmp/elsewhere", "");
  ASSERT_EQ(symlink(root_("/opt/wqsdv/tmp/elsewhere").c_str(), tok.c_str()), 0);
  ASSERT_TRUE(make_token_fifo(kTokenPipePath));
  ASSERT_EQ(lstat(tok.c_str(), &b), 0);
  EXPECT_TRUE(S_ISFIFO(b.st_mode));

  // A directory that others can write is refused.
  ASSERT_EQ(chmod(root_("/var/run").c_str(), 0777), 0);
  EXPECT_FALSE(make_message_fifo(kRequestPipePath));
  ASSERT_EQ(chmod(root_("/var/run").c_str(), 0755), 0);
}

// The reply goes only into the tool's own pipe, and a tool that is gone
// costs the daemon a bounded wait.
TEST_F(ClipipeTest, ReplyOnlyIntoOurPipeAndNeverBlocksForGood) {
  qvsrv::clk::SetScaleForTesting(100);
  root_.WriteFile("/var/run/zevwqscli100", "");
  sendClientResponse(100, -1, 5);
  EXPECT_EQ(root_.ReadFile("/var/run/zevwqscli100"), "") << "a regular file at the reply path is not written";

  root_.WriteFile("/var/run/target", "");
  ASSERT_EQ(symlink(root_("/var/run/target").c_str(), root_("/var/run/zevwqscli101").c_str()), 0);
  sendClientResponse(101, -1, 5);
  EXPECT_EQ(root_.ReadFile("/var/run/target"), "") << "a link is not followed";

  // On the manual clock the wait is measured without the machine's load in it.
  ASSERT_TRUE(make_message_fifo(ReplyPipePath(102)));
  qvsrv::clk::SetManualForTesting(true);
  int64_t t0 = qvsrv::clk::MonoMs();
  sendClientResponse(102, 0, 0);  // no reader ever opens it
  int64_t waited = qvsrv::clk::MonoMs() - t0;
  qvsrv::clk::SetManualForTesting(false);
  EXPECT_GE(waited, kReplyOpenTimeoutMs);
  EXPECT_LT(waited, kReplyOpenTimeoutMs + 2000);

  // A reader that leaves early does not kill the writer with SIGPIPE. The
  // writer waits in real time, so that it cannot give up before the reader's
  // blocking open and leave it hanging.
  qvsrv::clk::SetScaleForTesting(1);
  _WQS_MESSAGE_PACKET big(CLI_MSG_SET_CREDENTIALS, 1, std::vector<uint8_t>(200000, 'a'));
  std::thread early([] {
    int fd = OpenFifo(ReplyPipePath(102), O_RDONLY);
    char c[17];
    EXPECT_EQ(read(fd, c, sizeof c), 17);
    close(fd);
  });
  EXPECT_FALSE(write_fifo_message(ReplyPipePath(102), big, false, 20000));
  early.join();
}

// Login replies by request code.
TEST_F(ClipipeTest, LoginReplyPairs) {
  struct Case {
    int code;  // -1: no request
    bool unusable;
    int32_t detail;
  } cases[] = {{-1, false, 0}, {259, true, 0}, {261, false, 0}, {260, true, -1}, {260, false, -2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string reply = ReplyPipePath(getpid());
    ASSERT_TRUE(make_message_fifo(reply));
    std::thread tool([&] {
      _WQS_MESSAGE_PACKET ans;
      CliReplyStatus st{9, 9};
      EXPECT_TRUE(read_fifo_message(reply, ans, 20000));
      EXPECT_TRUE(ans.Reply(&st));
      EXPECT_EQ(ans.messageCode, 0);
      EXPECT_EQ(ans.payloadSize, 8u);
      EXPECT_EQ(st.status, 0);
      EXPECT_EQ(st.detail, c.detail);
    });
    _WQS_MESSAGE_PACKET req(uint16_t(c.code < 0 ? 0 : c.code), uint32_t(getpid()), {});
    send_login_reply(getpid(), c.code < 0 ? nullptr : &req, c.unusable);
    tool.join();
    RemoveFifo(reply);
  }
}

// The token and its NUL in one write; without a reader, 60 tries and the
// attempts left logged every ten.
TEST_F(ClipipeTest, SendTokenToAReaderOrGiveUp) {
  LogCapture log;
  std::string token(30, 'T');
  ASSERT_TRUE(make_token_fifo(kTokenPipePath));
  std::string got;
  std::thread reader([&] {
    int fd = OpenFifo(kTokenPipePath, O_RDONLY);
    char buf[256];
    long n = ReadFull(fd, buf, sizeof buf, 20000);
    if (n > 0) got.assign(buf, size_t(n));
    close(fd);
  });
  send_token(token);
  reader.join();
  EXPECT_EQ(got, token + std::string(1, '\0'));
  EXPECT_EQ(log.Count("RVLD: Token sent successfully"), 1);

  qvsrv::clk::SetManualForTesting(true);
  int64_t t0 = qvsrv::clk::MonoMs();
  send_token(token);
  EXPECT_EQ(qvsrv::clk::MonoMs() - t0, 60000);
  qvsrv::clk::SetManualForTesting(false);
  for (int left : {50, 40, 30, 20, 10, 0})
    EXPECT_EQ(log.Count("(" + std::to_string(left) + " attempts left)"), 1) << left;
  EXPECT_EQ(log.Count("attempts left"), 6);
  EXPECT_EQ(log.Count("RVLD: Failed to open FIFO for writing after retries"), 1);
}

// A token text is read to its NUL and no further: copies written behind it
// stay whole for the next reader; a text without one ends at the buffer.
TEST(ReadText, EndsAtTheFirstNul) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const char copies[] = "token-1\0token-2\0unterminated";
  ASSERT_EQ(write(p[1], copies, sizeof copies - 1), long(sizeof copies - 1));
  close(p[1]);
  char buf[8];
  ASSERT_EQ(ReadText(p[0], buf, sizeof buf, 1000), 8);
  EXPECT_EQ(std::string(buf, 8), std::string("token-1\0", 8));
  ASSERT_EQ(ReadText(p[0], buf, sizeof buf, 1000), 8);
  EXPECT_EQ(std::string(buf, 8), std::string("token-2\0", 8));
  EXPECT_EQ(ReadText(p[0], buf, sizeof buf, 1000), 8) << "the buffer's end";
  EXPECT_EQ(ReadText(p[0], buf, sizeof buf, 1000), 4) << "end of file";
  EXPECT_EQ(std::string(buf, 4), "ated");
  close(p[0]);
}
