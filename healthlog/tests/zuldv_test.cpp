// zuldv end to end on the scaled clock, against the emulated host and
// controller: the host channel road on an older controller, the HTTPS road
// with the session token from the token pipe on the newest.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "bblib.h"
#include "emuredfish.h"
#include "emusec.h"
#include "hostdesc.h"
#include "syslogrecv.h"
#include "zultest_helpers.h"

extern char** environ;

namespace {

// Seconds of the day of the first record line holding what (-1 when none).
int FirstTime(const std::string& text, const std::string& what) {
  size_t p = text.find(what);
  if (p == std::string::npos) return -1;
  size_t line = text.rfind('\n', p);
  line = line == std::string::npos ? 0 : line + 1;
  int h, m, sec;
  if (std::sscanf(text.c_str() + text.find(' ', line) + 12, "%d:%d:%d", &h, &m, &sec) != 3) return -1;
  return h * 3600 + m * 60 + sec;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Zuldv : public ::testing::Test {
 protected:
  // generation 0: the newest controller (by its PCI ids).
  void Start(int generation, uint32_t cpuInterval, uint32_t diskInterval) {
    std::string error;
    ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &error)) << error;
    if (generation != 0) testbed::UseOlderController(desc);
    ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &error)) << error;
    testbed::EmuKepConfig cfg;
    cfg.generation = generation ? generation : 7;
    cfg.security = 0;
    kep = std::make_unique<testbed::EmuKep>(root.Path(), cfg);
    health = testbed::InstallEmuHealth(*kep, root.Path());
    // Channel security of the generations from 5 on, with a self-signed
    // P-384 controller certificate.
    if (generation >= 5) {
      testbed::EmuSecConfig sec;
      sec.certFile = root("/.emuhost/kep-cert.pem");
      sec.keyFile = root("/.emuhost/kep-key.pem");
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -days 30 -subj "
                        "'/CN=emulated controller' -keyout '" + sec.keyFile + "' -out '" + sec.certFile +
                        "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      security = testbed::InstallEmuSecurity(*kep, sec);
    }
    kep->Start();
    auto put = [&](const char* name, uint32_t v) {
      kep->SetNvram(name, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    put("JTHVM9", cpuInterval);
    put("JTHVMA", diskInterval);
  }
  void Spawn(const std::vector<std::string>& extraEnv = {}, int scale = 200) {
    std::vector<std::string> env = {"WQSDV_HOST_ROOT=" + root.Path(), "WQSDV_CLOCK_SCALE=" + std::to_string(scale),
                                    "PATH=/usr/bin:/bin"};
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = ::getenv(k)) env.push_back(std::string(k) + "=" + v);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = testbed::BinaryDir() + "/healthlog/zuldv";
    char* argv[] = {prog.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
  }
  // Waits (real seconds) for the reader's text to satisfy the condition,
  // looking again at each change of the health log.
  bool WaitFor(const std::function<bool(const std::string&)>& ok, int seconds = 90) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t seen = 0;
    for (;;) {
      if (ok(Reader())) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      health->WaitForChange(&seen, int(left.count()));
    }
  }
  // The program's exit status once it ends within seconds (real), else -1.
  int Exit(int seconds = 60) {
    pollfd p = {pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&p, 1, seconds * 1000) != 1) return -1;
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    pid = -1;
    ::close(pidfd);
    pidfd = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // The forward proxy's side of the token pipe: the token and one zero byte,
  // once the daemon has its reading end open.
  void OfferToken(const std::string& token) {
    std::string pipe = root("/opt/wqsdv/tmp/.wqsdp");
    int fd = -1;
    for (int i = 0; i < 3000 && fd < 0; ++i) {
      struct stat st;
      if (::lstat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      }
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, token.c_str(), token.size() + 1), ssize_t(token.size() + 1));
    ::close(fd);
  }
  // The emulated controller's Redfish service with the health log's write
  // path, for the newest controller.
  int StartService(testbed::EmuRedfish& service) {
    auto files = testbed::MakeEmuTlsFiles(root.Path());
    int port = service.StartHttps(files.certFile, files.keyFile);
    testbed::InstallEmuZulWrite(service, health, testbed::EmuSystemUuid(root.Path()), ZulKeyText());
    return port;
  }
  std::string Reader() const {
    struct stat st;
    if (::stat(health->StorePath().c_str(), &st) != 0) return "";
    return testbed::ReadHealthLog(health->StorePath());
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (pidfd >= 0) ::close(pidfd);
    if (kep) kep->Stop();
  }
  testbed::HostRoot root;
  testbed::SyslogReceiver syslog{root("/dev/log")};
  int pidfd = -1;
  testbed::HostDesc desc;
  std::unique_ptr<testbed::EmuKep> kep;
  std::shared_ptr<testbed::EmuHealthLog> health;
  std::shared_ptr<testbed::EmuSecurity> security;
  pid_t pid = -1;
};

TEST_F(Zuldv, ChannelRoadRecordsResetAndSignal) {
  Start(6, 60, 120);
  Spawn();
  // One-time records, then usage at the intervals after the hold-off.
  ASSERT_TRUE(WaitFor([](const std::string& t) { return Count(t, "\"OS Usage\"") >= 2 && Count(t, "\"OS Logical Disk\"") >= 1; }))
      << Reader();
  std::string t = Reader();
  EXPECT_EQ(Count(t, "\"OS Boot\""), 1);
  for (const char* kind : {"\"OS Info\"", "\"Software\"", "\"Service\"", "\"Driver\"", "\"Memory Usage\"",
                           "\"Processor Usage\"", "\"OS Logical Disk Usage\""})
    EXPECT_GE(Count(t, kind), 1) << kind;
  EXPECT_EQ(Count(t, "\n    ! "), 0) << t;  // every record matches its field list
  // Usage comes after every one-time record, and not before the 300 s
  // hold-off (1.5 s at this clock scale).
  EXPECT_GT(t.find("\"OS Usage\""), t.rfind("\"Driver\""));
  EXPECT_GE(FirstTime(t, "\"OS Usage\"") - FirstTime(t, "\"OS Boot\""), 1) << t;

  // A reset forgets the registration: the daemon pauses, registers again
  // and writes the one-time records again (no second OS Boot: the marker).
  int infos = Count(t, "\"OS Info\"");
  health->Reset();
  ASSERT_TRUE(WaitFor([&](const std::string& x) { return Count(x, "\"OS Info\"") > infos && Count(x, "\"Driver\"") >= 10; }))
      << Reader();
  EXPECT_EQ(Count(Reader(), "\"OS Boot\""), 1);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(Exit(), 0);
  t = Reader();
  EXPECT_EQ(t.substr(t.rfind('#')).find("\"OS Shutdown\""), t.substr(t.rfind('#')).find('"')) << t;
}

TEST_F(Zuldv, RestartFileAndNoIntervals) {
  Start(6, 0, 0);
  root.WriteFile("/opt/wqsdv/tmp/zuldrestart.text", "");
  Spawn();
  EXPECT_EQ(Exit(), 1);
  std::string t = Reader();
  EXPECT_EQ(Count(t, "\"OS Shutdown\""), 1);
  EXPECT_EQ(Count(t, "Usage\""), 0);
  struct stat st;
  EXPECT_NE(::stat(root("/opt/wqsdv/tmp/zuldrestart.text").c_str(), &st), 0);

  // Both intervals off: passes go by without usage records.
  Spawn();
  ASSERT_TRUE(WaitFor([](const std::string& x) { return Count(x, "\"OS Info\"") >= 2; })) << Reader();
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));  // more than 600 virtual seconds
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Exit(), 0);
  EXPECT_EQ(Count(Reader(), "Usage\""), 0);
}

// On the real clock a pass sleeps 15 s: a stop signal ends that sleep, and
// the daemon is gone well within its pass.
TEST_F(Zuldv, StopsSoonAfterSigtermInItsPassSleep) {
  Start(6, 0, 0);
  Spawn({}, 1);
  ASSERT_TRUE(syslog.WaitFor("LOG_DRIVERS: Successfully logged", 90)) << syslog.Text();
  auto sent = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  EXPECT_NE(syslog.Text().find("zuld: SignalHandler: Received signal [15]."), std::string::npos) << syslog.Text();
  EXPECT_EQ(Count(Reader(), "\"OS Shutdown\""), 1);
}

// A controller that refuses the registration and then every record: each
// failure shows in the host's log, the registration layer's lines included.
TEST_F(Zuldv, RefusedRegistrationAndRecordsReachTheLog) {
  Start(6, 0, 0);
  testbed::EmuHealthFault registration;
  registration.function = 1;
  registration.result = 28;
  health->AddFault(registration);
  testbed::EmuHealthFault records;
  records.function = 6;
  records.result = 22;
  records.count = 1000;
  health->AddFault(records);
  Spawn();
  EXPECT_TRUE(syslog.WaitFor("zullog: InitFeeders: RegisterBlackboxFeeder failed (28)", 90)) << syslog.Text();
  EXPECT_TRUE(syslog.WaitFor("LOG_OS_INFO: bb_log Failed [22]", 90)) << syslog.Text();
  EXPECT_TRUE(syslog.WaitFor("LOG_SOFTWARE: bb_log Failed [22]", 90)) << syslog.Text();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Exit(), 0);
  EXPECT_EQ(Count(Reader(), "\"OS Info\""), 0);
}

TEST_F(Zuldv, NewestControllerTakesTheTokenFromThePipe) {
  Start(0, 60, 120);
  auto files = testbed::MakeEmuTlsFiles(root.Path());
  testbed::EmuRedfish service;
  int port = service.StartHttps(files.certFile, files.keyFile);
  // The controller takes the UUID from the host's SMBIOS table.
  std::string uuid = desc.Section("smbios")["system"]["uuid"].GetString();
  for (char& c : uuid) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(testbed::EmuSystemUuid(root.Path()), uuid);
  testbed::InstallEmuZulWrite(service, health, uuid, ZulKeyText());
  std::string token = service.OpenSession("Administrator").token;
  Spawn({"WQSDV_VNIC_SERVICE_ADDRESS=127.0.0.1", "WQSDV_VNIC_SERVICE_PORT=" + std::to_string(port)});
  ASSERT_TRUE(syslog.WaitFor("zuld: Opening FIFO for reading", 90)) << syslog.Text();
  OfferToken(token);
  // The usage intervals are read over KCS there too: usage follows the hold-off.
  ASSERT_TRUE(WaitFor([](const std::string& t) { return Count(t, "\"Driver\"") >= 1 && Count(t, "\"OS Usage\"") >= 1; }))
      << Reader();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Exit(), 0);
  EXPECT_EQ(Count(Reader(), "\"OS Shutdown\""), 1);
  for (const auto& r : service.Requests()) EXPECT_EQ(r.Header("X-Auth-Token"), token);
}

// The controller ends the session mid-run: the answer that says so makes
// the daemon take a new token at once (no rate-limit reading, no
// re-registration, one line for the state change), records resume with the
// new token, and every usage pass stored is whole.
TEST_F(Zuldv, EndedSessionTakesANewTokenAndRecordsResume) {
  Start(0, 60, 0);
  testbed::EmuRedfish service;
  int port = StartService(service);
  std::string first = service.OpenSession("Administrator").token;
  Spawn({"WQSDV_VNIC_SERVICE_ADDRESS=127.0.0.1", "WQSDV_VNIC_SERVICE_PORT=" + std::to_string(port)});
  OfferToken(first);
  ASSERT_TRUE(WaitFor([](const std::string& t) { return Count(t, "\"OS Usage\"") >= 2; })) << Reader();

  size_t mark = 0;
  service.WithState([&](testbed::EmuRedfish& s) {
    auto& all = s.Sessions();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it->token == first) {
        all.erase(it);
        break;
      }
    mark = s.Requests().size();
  });
  int before = Count(Reader(), "\"OS Usage\"");
  ASSERT_TRUE(syslog.WaitFor("zuld: health log refused the session", 30)) << syslog.Text();
  std::string second = service.OpenSession("Administrator").token;
  OfferToken(second);
  ASSERT_TRUE(WaitFor([&](const std::string& t) { return Count(t, "\"OS Usage\"") >= before + 2; }, 60)) << Reader();
  ASSERT_TRUE(syslog.WaitFor("zuld: health log accepts the new session", 30)) << syslog.Text();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Exit(), 0);

  std::string log = syslog.Text();
  EXPECT_EQ(Count(log, "zuld: health log refused the session"), 1) << log;
  EXPECT_EQ(Count(log, "zuld: health log accepts the new session"), 1) << log;
  EXPECT_EQ(Count(log, "Can't allocate WQS class"), 0) << log;
  EXPECT_EQ(Count(log, "Attempting to re-register"), 0) << log;
  std::string t = Reader();
  EXPECT_EQ(Count(t, "\"OS Boot\""), 1);
  EXPECT_EQ(Count(t, "\"OS Info\""), 1) << "no one-time record twice";
  // Only the pass the session ended in may lack its last records.
  int usage = Count(t, "\"OS Usage\"");
  for (const char* kind : {"\"Memory Usage\"", "\"Processor Usage\""}) {
    EXPECT_LE(Count(t, kind), usage) << kind;
    EXPECT_GE(Count(t, kind), usage - 1) << kind;
  }
  EXPECT_EQ(Count(t, "\"OS Shutdown\""), 1);
  // The ended token was sent once more, and refused; then only the new one.
  // Every record sent in a live session was stored, and no other.
  std::vector<testbed::EmuHttpRequest> rq = service.Requests();
  int stale = 0, fresh = 0, records = 0;
  for (size_t i = 0; i < rq.size(); ++i) {
    bool live = i < mark ? rq[i].Header("X-Auth-Token") == first : rq[i].Header("X-Auth-Token") == second;
    records += live && rq[i].Header("X-FUNC-TYPE") == "LogCore";
    if (i < mark) continue;
    stale += rq[i].Header("X-Auth-Token") == first;
    fresh += rq[i].Header("X-Auth-Token") == second;
  }
  EXPECT_EQ(stale, 1);
  EXPECT_EQ(fresh + stale, int(rq.size() - mark));
  EXPECT_EQ(records, Count("\n" + t, "\n#")) << t;
}

}  // namespace
