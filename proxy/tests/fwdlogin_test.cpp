// The forward proxy's login state machine against a scripted server library,
// with the tool's requests and replies through the real pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include "clipipe.h"
#include "platform/clock.h"
#include "fwdlogin.h"
#include "hostbed.h"
#include "pipemsg.h"
#include "proxy_helpers.h"
#include "wqslog.h"

using namespace proxy;

namespace {

// Scripted results; an empty script answers its last value again.
struct Script {
  std::deque<int> results;
  int last = 0;
  int calls = 0;
  int Next() {
    ++calls;
    if (!results.empty()) {
      last = results.front();
      results.pop_front();
    }
    return last;
  }
};

struct Fake {
  Script ready, token, password, create;
  bool present = false;
  std::vector<std::pair<std::string, std::string>> passwordsTried;
  std::vector<int64_t> readyTimes;
  LoginServices Services() {
    LoginServices s;
    s.readyToUse = [this] {
      readyTimes.push_back(qvsrv::clk::MonoMs());
      return ready.Next();
    };
    s.message = [](int rc) { return "code " + std::to_string(rc); };
    s.appIdExists = [this](bool* p) {
      *p = present;
      return 0;
    };
    s.tokenLogin = [this] { return token.Next(); };
    s.passwordLogin = [this](const std::string& u, const std::string& p) {
      passwordsTried.emplace_back(u, p);
      return password.Next();
    };
    s.createAccount = [this](const std::string&, const std::string&) {
      int rc = create.Next();
      if (rc == 0) present = true;
      return rc;
    };
    s.reset = [] {};
    s.sessionToken = [] { return std::string("session-token-0123456789abcdef"); };
    return s;
  }
};

// The tool: one request, then every reply that comes within a while.
std::vector<CliReplyStatus> Tool(uint16_t code, const std::string& user, const std::string& pw, uint32_t pid) {
  std::vector<CliReplyStatus> got;
  std::string reply = ReplyPipePath(pid);
  if (!make_message_fifo(reply)) return got;
  // A reader end held from the start: the daemon's short, scaled wait for a
  // reader of the reply never depends on when this thread is scheduled.
  int held = OpenFifo(reply, O_RDONLY | O_NONBLOCK);
  if (held < 0) return got;
  usleep(100000);  // a request pipe that is being closed would lose the request
  int fd = -1;
  for (int i = 0; i < 4000 && fd < 0; ++i) {
    fd = OpenFifoWriter(kRequestPipePath, 0);
    if (fd < 0) usleep(2000);
  }
  if (fd < 0) {
    close(held);
    return got;
  }
  // Header and payload in one write: the daemon's scaled wait for the
  // payload is a few real milliseconds.
  _WQS_MESSAGE_PACKET req(code, pid, MakeLoginPayload(user, pw));
  std::vector<uint8_t> bytes(kMessageHeaderBytes);
  req.EncodeHeader(bytes.data());
  bytes.insert(bytes.end(), req.payload.begin(), req.payload.end());
  WriteFull(fd, bytes.data(), bytes.size());
  close(fd);
  for (;;) {  // virtual time: 60 s real for the reply, 0.2 s for any further one
    _WQS_MESSAGE_PACKET ans;
    CliReplyStatus st;
    if (!read_fifo_message(reply, ans, got.empty() ? 60000000 : 200000) || !ans.Reply(&st)) break;
    got.push_back(st);
  }
  close(held);
  RemoveFifo(reply);
  return got;
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvsrv::clk::SetScaleForTesting(1000);
    ResetLoginForTesting();
    alarm(120);  // a lost request would leave the login waiting for ever
  }
  void TearDown() override {
    ResetLoginForTesting();
    alarm(0);
    qvsrv::clk::SetScaleForTesting(1);
  }
  // Runs the login phase with a token reader; the token it read.
  std::string Run(Fake& fake, const std::function<void()>& tool = nullptr, bool readToken = true) {
    ASSERT_TRUE_OR(make_token_fifo(kTokenPipePath));
    std::string token;
    std::thread reader([&] {
      if (!readToken) return;
      int fd = OpenFifo(kTokenPipePath, O_RDONLY | O_NONBLOCK);
      char buf[256];
      // 60 s real: the whole login phase. The proxy offers its token again
      // to later readers; the first text ends at its NUL.
      long n = ReadText(fd, buf, sizeof buf, 60000000);
      if (n > 0) token.assign(buf, size_t(n));
      close(fd);
    });
    std::thread t;
    if (tool) t = std::thread(tool);
    auto services = fake.Services();
    ok_ = rvld_login_phase(services);
    if (t.joinable()) t.join();
    reader.join();
    return token;
  }
  static bool ASSERT_TRUE_OR(bool b) { return b; }
  testbed::HostRoot root_;
  proxytest::LogLines log_;
  bool ok_ = false;
};

const std::string kToken = std::string("session-token-0123456789abcdef") + '\0';

}  // namespace

TEST_F(LoginTest, StoredTokenLogsInWithoutThePipe) {
  Fake f;
  f.present = true;
  EXPECT_EQ(Run(f), kToken);
  EXPECT_TRUE(ok_);
  EXPECT_EQ(f.token.calls, 1);
  // A health-log daemon that starts later (or again) still gets the token.
  for (int reader = 0; reader < 2; ++reader) {
    int fd = OpenFifo(kTokenPipePath, O_RDONLY | O_NONBLOCK);
    char buf[256];
    long n = ReadText(fd, buf, sizeof buf, 5000000);
    close(fd);
    std::string got(buf, size_t(n > 0 ? n : 0));
    EXPECT_EQ(got, kToken) << reader << ": a whole copy, however much an earlier reader left";
  }
  struct stat st;
  EXPECT_NE(lstat(root_(kRequestPipePath).c_str(), &st), 0) << "no request pipe made";
}

// Each request gets exactly one reply, after its outcome is known.
TEST_F(LoginTest, OneReplyPerRequestWithTheFinalOutcome) {
  struct Case {
    const char* what;
    bool present;
    std::deque<int> token, password, create;
    uint16_t code;
    std::vector<std::pair<int, int>> replies;
  } cases[] = {
      {"set, good credentials", false, {}, {0}, {}, 259, {{0, 0}}},
      {"create fails, password works", false, {}, {0}, {-5}, 260, {{0, -2}}},
      {"create works, token fails 60 times", false, {-3}, {0}, {0}, 260, {{0, -1}}},
      {"create works, token logs in", false, {0}, {}, {0}, 260, {{0, 0}}},
      {"expired token, reactivated", true, {-62, 0}, {}, {}, 261, {{0, 0}}},
      {"expired token, retry fails, password works", true, {-62, -9}, {0}, {}, 261, {{0, 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetLoginForTesting();
    Fake f;
    f.present = c.present;
    f.token.results = c.token;
    f.password.results = c.password;
    f.create.results = c.create;
    std::vector<CliReplyStatus> got;
    std::string token = Run(f, [&] { got = Tool(c.code, "admin", "pw", 5150); });
    EXPECT_TRUE(ok_);
    EXPECT_EQ(token, kToken);
    ASSERT_EQ(got.size(), c.replies.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status, c.replies[i].first);
      EXPECT_EQ(got[i].detail, c.replies[i].second);
    }
  }
}

// Bad credentials are refused with the library's code and the daemon waits
// for the next request; a wrong code is refused and the wait goes on.
TEST_F(LoginTest, BadCredentialsThenGoodOnes) {
  Fake f;
  f.password.results = {-7, 0};
  std::vector<CliReplyStatus> first, second, bad;
  std::string token = Run(f, [&] {
    bad = Tool(262, "admin", "pw", 5151);
    first = Tool(259, "admin", "wrong", 5152);
    second = Tool(259, "admin", "right", 5153);
  });
  EXPECT_EQ(token, kToken);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].status, -1);
  EXPECT_EQ(bad[0].detail, 0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status, -1);
  EXPECT_EQ(first[0].detail, -7);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].status, 0);
  EXPECT_EQ(f.passwordsTried.back().second, "right");
  EXPECT_EQ(log_.Count("wrong") + log_.Count("right"), 0) << "no password in the log";
}

TEST_F(LoginTest, VirtualNicRetryDelays) {
  Fake f;
  f.present = true;
  f.ready.results = {1, 1, 1, 1, 1, 1, 1, 0};
  qvsrv::clk::SetManualForTesting(true);  // the sleeps alone move the clock (no token reader polling)
  Run(f, nullptr, false);
  qvsrv::clk::SetManualForTesting(false);
  ASSERT_EQ(f.readyTimes.size(), 8u);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < f.readyTimes.size(); ++i) gaps.push_back((f.readyTimes[i] - f.readyTimes[i - 1]) / 1000);
  EXPECT_EQ(gaps, (std::vector<int64_t>{10, 20, 30, 40, 50, 60, 10}));
}

namespace {

// A controller of a few session slots in memory shared with the processes
// the test and the daemon fork: logins open a session (none when every slot
// is taken), logouts end one.
struct SharedSessions {
  static constexpr int kSlots = 4;
  struct Table {
    int next;
    int open[kSlots];  // session numbers, 0 free
    // Set: token logins take a while and replace the stored token, so one
    // that overlaps another is refused (its token is no longer the stored one).
    int rotating;
    int inLogin, refused;
  };
  Table* t = static_cast<Table*>(
      mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ~SharedSessions() { munmap(t, sizeof(Table)); }
  int Count() const {
    int n = 0;
    for (int s : t->open) n += s != 0;
    return n;
  }
  void EndAll() { std::fill(std::begin(t->open), std::end(t->open), 0); }
  bool Open(int id) const { return id > 0 && std::count(std::begin(t->open), std::end(t->open), id) > 0; }
  static std::string Token(int id) { return "session-" + std::to_string(id); }
  static int Id(const std::string& token) { return token.rfind("session-", 0) == 0 ? std::atoi(token.c_str() + 8) : 0; }
  // The services of one process: its client's session in *mine.
  LoginServices Services(int* mine) {
    LoginServices s;
    s.readyToUse = [] { return 0; };
    s.message = [](int rc) { return "code " + std::to_string(rc); };
    s.appIdExists = [](bool* p) {
      *p = true;
      return 0;
    };
    s.tokenLogin = [this, mine] {
      if (t->rotating) {
        bool overlap = __atomic_add_fetch(&t->inLogin, 1, __ATOMIC_SEQ_CST) > 1;
        usleep(30000);
        __atomic_sub_fetch(&t->inLogin, 1, __ATOMIC_SEQ_CST);
        if (overlap) {
          __atomic_add_fetch(&t->refused, 1, __ATOMIC_SEQ_CST);
          return -8;
        }
      }
      for (int& slot : t->open)
        if (slot == 0) {
          slot = *mine = __atomic_add_fetch(&t->next, 1, __ATOMIC_SEQ_CST);
          return 0;
        }
      return -12;
    };
    s.passwordLogin = [](const std::string&, const std::string&) { return -8; };
    s.createAccount = [](const std::string&, const std::string&) { return -1; };
    s.reset = [mine] { *mine = 0; };
    s.sessionToken = [mine] { return Token(*mine); };
    s.sessionLocation = [mine] { return "/redfish/v1/SessionService/Sessions/" + std::to_string(*mine); };
    s.logout = [this](const std::string& token, const std::string&) {
      for (int& slot : t->open)
        if (slot == Id(token)) slot = 0;
    };
    s.sessionOpen = [this](const std::string& token, const std::string&) { return Open(Id(token)); };
    return s;
  }
};

// The token pipe's next text, as the health-log daemon takes a new token.
std::string NextToken() {
  int fd = OpenFifo(kTokenPipePath, O_RDONLY | O_NONBLOCK);
  char buf[256] = {};
  long n = ReadText(fd, buf, sizeof buf, 60000000);
  close(fd);
  return n > 0 ? std::string(buf, strnlen(buf, size_t(n))) : std::string();
}

}  // namespace

// Connection children that end one after another, after WebSocket cuts and
// after controller resets that ended every session, the reader (as the
// health-log daemon does on a refused session) coming before the next child
// or after it: the session of each ended child is ended once no one needs
// it, the token pipe offers the latest login's token, a session the
// controller ended is replaced before it is offered, the session a reader
// took stays open until it takes another, and logins keep succeeding within
// the controller's few slots.
TEST_F(LoginTest, SessionsOfEndedChildrenEndAndTheOfferFollowsTheLatestLogin) {
  SharedSessions ctl;
  int mine = 0;
  LoginServices sv = ctl.Services(&mine);
  ASSERT_TRUE(make_token_fifo(kTokenPipePath));
  // The first reader runs in a process of its own, as the health-log daemon
  // does: a reader thread's descriptor would pass to the keeper the login
  // phase forks, and the keeper would take it for a waiting reader.
  int first[2];
  ASSERT_EQ(pipe(first), 0);
  pid_t reader = fork();
  if (reader == 0) {
    std::string t = NextToken();
    _exit(write(first[1], t.data(), t.size()) == ssize_t(t.size()) ? 0 : 1);
  }
  close(first[1]);
  ASSERT_TRUE(rvld_login_phase(sv));
  char got[64] = {};
  EXPECT_GT(read(first[0], got, sizeof got - 1), 0);
  close(first[0]);
  waitpid(reader, nullptr, 0);
  EXPECT_STREQ(got, "session-1");
  auto child = [&](int restart) {
    pid_t pid = fork();
    if (pid == 0) _exit(rvld_child_login(sv, restart) ? 0 : 1);
    int st = -1;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  int logins = 1;
  for (int round = 0; round < 21; ++round) {
    SCOPED_TRACE(round);
    const int kind = round % 3;  // 0: a WebSocket cut; 1: a reset; 2: a reset, the reader before the children
    if (kind > 0) ctl.EndAll();
    if (kind == 2) {
      std::string taken = NextToken();
      EXPECT_EQ(taken, SharedSessions::Token(++logins)) << "a fresh session in place of the ended one";
      // Two children in a row: once the first one's session is ended, the
      // keeper has taken the second one's.
      ASSERT_TRUE(child(round)) << "the child's login succeeds";
      const int passed = ++logins;
      ASSERT_TRUE(child(round + 100)) << "the child's login succeeds";
      ++logins;
      for (int i = 0; i < 10000 && ctl.Open(passed); ++i) usleep(1000);
      EXPECT_FALSE(ctl.Open(passed)) << "the replaced child's session is ended";
      EXPECT_TRUE(ctl.Open(SharedSessions::Id(taken))) << "the reader still uses " << taken;
    } else {
      ASSERT_TRUE(child(round)) << "the child's login succeeds";
      logins += round > 0;  // the first child uses the login phase's session
    }
    std::string offered = NextToken();
    EXPECT_EQ(offered, SharedSessions::Token(logins)) << "the latest login's";
    EXPECT_EQ(ctl.t->next, logins) << "logins";
    EXPECT_TRUE(ctl.Open(SharedSessions::Id(offered))) << offered;
    EXPECT_LE(ctl.Count(), 2) << "only the offered session and the one the reader left stay open";
  }
  // The controller ends the offered session: the next reader gets a fresh one.
  ctl.EndAll();
  std::string fresh = NextToken();
  EXPECT_TRUE(ctl.Open(SharedSessions::Id(fresh))) << fresh;
  EXPECT_LE(ctl.Count(), 2);
}

// After a reset the keeper logs in afresh for a reader while a new
// connection child logs in: the two take turns, so neither is refused for
// a token the other one just replaced.
TEST_F(LoginTest, KeeperAndChildLoginsTakeTurns) {
  SharedSessions ctl;
  int mine = 0;
  LoginServices sv = ctl.Services(&mine);
  ASSERT_TRUE(make_token_fifo(kTokenPipePath));
  auto readerProcess = [] {
    pid_t pid = fork();
    if (pid == 0) _exit(NextToken().empty() ? 1 : 0);
    return pid;
  };
  pid_t first = readerProcess();
  ASSERT_TRUE(rvld_login_phase(sv));
  int st = -1;
  ASSERT_EQ(waitpid(first, &st, 0), first);
  ctl.t->rotating = 1;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ctl.EndAll();
    pid_t reader = readerProcess();
    pid_t child = fork();
    if (child == 0) _exit(rvld_child_login(sv, round) ? 0 : 1);
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child's login succeeds";
    ASSERT_EQ(waitpid(reader, &st, 0), reader);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the reader gets a token";
  }
  EXPECT_EQ(ctl.t->refused, 0) << "overlapping logins";
}
