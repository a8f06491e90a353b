// wqsdCli run as a program against the emulated host root: its command line,
// and its requests through the real pipes to the forward proxy's login state
// machine (on a scripted library) or to a daemon side made of the proxy's
// own pipe helpers.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clipipe.h"
#include "platform/clock.h"
#include "fwdlogin.h"
#include "emuaccounts.h"
#include "emukep.h"
#include "emuredfish.h"
#include "hostbed.h"
#include "hostdesc.h"
#include "platform/hostroot.h"
#include "pipemsg.h"
#include "progrun.h"
#include "swtpm.h"
#include "wqscli.h"
#include "wqslog.h"

using namespace proxy;

extern char** environ;

namespace {

const std::string kUsage =
    "Usage:\n"
    "  PROG appaccount create -u <kep_username> -p <kep_password>\n"
    "  PROG appaccount reactivate -u <kep_username> -p <kep_password>\n"
    "  PROG set -u <kep_username> -p <kep_password>\n"
    "  PROG appaccount delete\n"
    "  PROG appaccount check\n"
    "  PROG help\n"
    "Without -p, or with -p -, the password is read from standard input (asked for without echo on a terminal).\n";
const char kUnable[] =
    "Unable to send username and password. Check if RVLD service is running and waiting for wqscli data\n";
const char kEmpty[] = "Error: Kep username and Kep password cannot be empty.\n";
const char kSetOk[] =
    "Credentials have been set temporarily. Credentials need to be supplied again when application and system "
    "restarts.\n";

std::string Usage(const std::string& prog) {
  std::string s = kUsage;
  for (size_t p; (p = s.find("PROG")) != std::string::npos;) s.replace(p, 4, prog);
  return s;
}

// A daemon side of the proxy's own helpers: takes one request from a pipe,
// notes what it held, and answers with the given reply payload (none: no answer).
struct StubDaemon {
  std::thread thread;
  std::atomic<bool> got{false};
  uint16_t code = 0;
  long pid = -1;
  std::string user, password, cmdline;

  void Serve(const char* pipe, std::vector<uint8_t> reply) {
    thread = std::thread([this, pipe, reply] {
      _WQS_MESSAGE_PACKET m;
      if (!waitForWQSCliData(pipe, m)) return;
      code = m.messageCode;
      pid = long(m.clientPID);
      getLoginInfo(m, user, password);
      std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
      cmdline.assign(std::istreambuf_iterator<char>(f), {});
      got = true;
      if (reply.empty()) return;
      _WQS_MESSAGE_PACKET ans(CLI_MSG_REPLY, 0, reply);
      write_fifo_message(ReplyPipePath(pid), ans, false, kReplyOpenTimeoutMs);
    });
    struct stat st;  // the tool must find the pipe
    for (int i = 0; i < 2000 && lstat(qvsrv::host::HostPath(pipe).c_str(), &st) != 0; ++i) usleep(1000);
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  ~StubDaemon() { Join(); }
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    qvsrv::clk::SetScaleForTesting(1000);
    SetLogSinkForTesting([](int, const char*) {});
    ResetLoginForTesting();
  }
  void TearDown() override {
    SetLogSinkForTesting(nullptr);
    qvsrv::clk::SetScaleForTesting(1);
  }
  testbed::ProgramRun Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), prog_);
    return testbed::RunProgram(args, input, {"WQSDV_CLOCK_SCALE=" + std::to_string(toolClockScale_)});
  }
  // A run answered by the stub daemon serving the pipe; the daemon has
  // finished when it returns.
  testbed::ProgramRun RunServed(StubDaemon& d, const char* pipe, std::vector<uint8_t> reply,
                                std::vector<std::string> args) {
    d.Serve(pipe, std::move(reply));
    auto r = Run(std::move(args));
    d.Join();
    return r;
  }
  // Clock scale of the tool's runs; its pipe waits shrink by this factor.
  int toolClockScale_ = 1000;
  bool Exists(const std::string& fixed) {
    struct stat st;
    return lstat(root_(fixed).c_str(), &st) == 0;
  }
  // No reply pipe of any run is left behind.
  int ReplyPipesLeft() {
    int n = 0;
    std::string dir = root_("/var/run");
    for (auto* d = opendir(dir.c_str()); d;) {
      dirent* e = readdir(d);
      if (!e) {
        closedir(d);
        break;
      }
      n += std::string(e->d_name).rfind("zevwqscli", 0) == 0;
    }
    return n;
  }
  testbed::HostRoot root_;
  std::string prog_ = testbed::BuildProgram("tools/wqsdCli");
};

// Scripted library results of the forward proxy's login (an empty script
// repeats its last value).
struct Script {
  std::deque<int> results;
  int last = 0;
  int Next() {
    if (!results.empty()) {
      last = results.front();
      results.pop_front();
    }
    return last;
  }
};

struct FakeLibrary {
  Script token, password, create;
  bool present = false;
  std::vector<std::pair<std::string, std::string>> passwords, creates;
  LoginServices Services() {
    LoginServices s;
    s.readyToUse = [] { return 0; };
    s.message = [](int rc) { return std::to_string(rc); };
    s.appIdExists = [this](bool* p) {
      *p = present;
      return 0;
    };
    s.tokenLogin = [this] { return token.Next(); };
    s.passwordLogin = [this](const std::string& u, const std::string& p) {
      passwords.emplace_back(u, p);
      return password.Next();
    };
    s.createAccount = [this](const std::string& u, const std::string& p) {
      creates.emplace_back(u, p);
      int rc = create.Next();
      if (rc == 0) present = true;
      return rc;
    };
    s.reset = [] {};
    s.sessionToken = [] { return std::string("session-token"); };
    return s;
  }
};

}  // namespace

TEST_F(Cli, CommandLineChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, "", 1, Usage(prog_), ""},
      {{"help"}, "", 0, Usage(prog_), ""},
      {{"-h"}, "", 0, Usage(prog_), ""},
      {{"appaccount"}, "", 1, Usage(prog_), "Invalid command\n"},
      {{"appaccount", "list"}, "", 1, Usage(prog_), "Invalid command\n"},
      {{"frobnicate", "-u", "a"}, "", 1, Usage(prog_), "Invalid command\n"},
      // create and reactivate need the -u key
      {{"appaccount", "create", "-p", "pw"}, "", 1, Usage(prog_), "Invalid command\n"},
      {{"appaccount", "reactivate", "-p", "pw"}, "", 1, Usage(prog_), "Invalid command\n"},
      // empty values; no password is read without a user name
      {{"set", "-p", "pw"}, "", 1, "", kEmpty},
      {{"set", "-u", "", "-p", "pw"}, "", 1, "", kEmpty},
      {{"set", "-u", "admin", "-p", ""}, "", 1, "", kEmpty},
      {{"generate_app_token", "-u", "admin", "-p", ""}, "", 1, "", kEmpty},
      {{"appaccount", "create", "-u", "", "-p", "pw"}, "", 1, "", kEmpty},
      // no -p, or -p -: the password from standard input, here none or an empty line
      {{"set", "-u", "admin"}, "", 1, "", kEmpty},
      {{"set", "-u", "admin", "-p", "-"}, "\n", 1, "", kEmpty},
      {{"appaccount", "create", "-u", "admin"}, "", 1, "", kEmpty},
      // more than a 16-bit payload can carry
      {{"set", "-u", std::string(65503, 'u'), "-p", "p"}, "", 1, "", "Error: Kep username and Kep password are too long.\n"},
      // a trailing word without a partner is ignored; no daemon waits
      {{"set", "-u", "admin", "-p", "pw", "extra"}, "", 0, kUnable, ""},
      {{"set", "-u", std::string(65502, 'u'), "-p", "p"}, "", 0, kUnable, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args).substr(0, 120));
    auto r = Run(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(ReplyPipesLeft(), 0);
}

// The daemon side's every reply, as the tool prints it.
TEST(CliReply, LinesForEachReply) {
  const char* verify = "Please verify if the supplied Kep username and Kep password are correct and retry.\n";
  const std::string created = "App account successfully created in Kep and stored in TPM.\n";
  struct Case {
    uint16_t code;
    int32_t status, detail;
    std::string lines;
  } cases[] = {
      {259, -1, 0, std::string("Error: Credentials could not be set.\n") + verify},
      {259, 0, 7, kSetOk},
      {260, -1, -7, std::string("Error: App account creation failed!\n") + verify},
      {260, 0, 0, created},
      {260, 0, -1,
       created + "However, WQS service could not communicate with Kep using the generated App account.\n"
                 "Therefore, WQS service will temporarily use the supplied Kep credentials.\n"
                 "Kep credentials may need to be supplied again when the application and system restarts.\n"},
      {260, 0, -2,
       "App account creation failed.\nTherefore, WQS service will temporarily use the supplied Kep credentials.\n"
       "Kep credentails need to be supplied again when the application and system restarts.\n"},
      {260, 0, 5, ""},
      {261, 2, 0, std::string("Error: AppToken reactivation failed!\n") + verify},
      {261, 0, 0, "AppToken successfully reactivated.\n"},
      {261, 0, -1, ""},
      {262, 0, 0, "Unrecognized message code. {262}\n"},
  };
  for (auto& c : cases) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    wqscli::printServerReply(f, c.code, c.status, c.detail);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, len), c.lines) << c.code << " " << c.status << " " << c.detail;
    std::free(buf);
  }
}

// The real tool against the forward proxy's login state machine: the proxy
// logs in with what the tool handed over, and the tool prints the one reply.
TEST_F(Cli, HandOffToTheForwardProxyLogin) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::deque<int> token, password, create;
    std::string out;
    std::pair<std::string, std::string> loggedInWith;
  };
  // The tool waits for the login phase to make its pipe and to answer.
  toolClockScale_ = 20;
  Case cases[] = {
      {"set", {"set", "-u", "first", "-u", "admin", "-p", "s3cret"}, "", {}, {0}, {}, kSetOk, {"admin", "s3cret"}},
      {"set, password from standard input", {"set", "-u", "admin"}, "in put\r\nrest\n", {}, {0}, {}, kSetOk,
       {"admin", "in put"}},
      {"set, -p -", {"set", "-p", "-", "-u", "admin"}, "dash\n", {}, {0}, {}, kSetOk, {"admin", "dash"}},
      {"create, token logs in", {"appaccount", "create", "-u", "admin", "-p", "pw"}, "", {0}, {}, {0},
       "App account successfully created in Kep and stored in TPM.\n", {"", ""}},
      {"create, account not made", {"appaccount", "create", "-u", "admin", "-p", "pw"}, "", {}, {0}, {-7},
       "App account creation failed.\nTherefore, WQS service will temporarily use the supplied Kep credentials.\n"
       "Kep credentails need to be supplied again when the application and system restarts.\n",
       {"admin", "pw"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetLoginForTesting();
    FakeLibrary lib;
    lib.token.results = c.token;
    lib.password.results = c.password;
    lib.create.results = c.create;
    auto services = lib.Services();
    std::thread reader([] {  // the health-log daemon's end of the token pipe
      for (int i = 0; i < 500 && !make_token_fifo(kTokenPipePath); ++i) usleep(1000);
      int fd = OpenFifo(kTokenPipePath, O_RDONLY | O_NONBLOCK);
      char buf[64];
      ReadFull(fd, buf, sizeof buf, 5000000);
      close(fd);
    });
    testbed::ProgramRun r;
    std::thread tool([&] { r = Run(c.args, c.input); });
    EXPECT_TRUE(rvld_login_phase(services));
    tool.join();
    reader.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    if (!c.loggedInWith.first.empty()) {
      ASSERT_FALSE(lib.passwords.empty());
      EXPECT_EQ(lib.passwords.back(), c.loggedInWith);
    }
    if (!c.create.empty()) {
      ASSERT_EQ(lib.creates.size(), 1u);
      EXPECT_EQ(lib.creates[0], std::make_pair(std::string("admin"), std::string("pw")));
    }
  }
  EXPECT_EQ(ReplyPipesLeft(), 0);
}

// The password given with -p is gone from the process list while the tool
// waits for its reply; the daemon still receives it.
TEST_F(Cli, PasswordNotInTheProcessList) {
  StubDaemon d;
  auto r = RunServed(d, kRequestPipePath, MakeReplyPayload(0, 0), {"set", "-u", "admin", "-p", "s3cret-pw"});
  ASSERT_TRUE(d.got);
  EXPECT_EQ(d.password, "s3cret-pw");
  EXPECT_EQ(d.cmdline.find("s3cret"), std::string::npos);
  EXPECT_NE(d.cmdline.find("admin"), std::string::npos);
  EXPECT_EQ(r.out, kSetOk);
}

// A request that gets no whole reply: the tool says so and ends within its bound.
TEST_F(Cli, NoCompleteReply) {
  for (auto reply : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}}) {
    StubDaemon d;
    auto r = RunServed(d, kRequestPipePath, reply, {"appaccount", "create", "-u", "admin", "-p", "pw"});
    EXPECT_TRUE(d.got);
    EXPECT_EQ(d.code, CLI_MSG_CREATE_APP_ACCOUNT);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Error: No complete reply came from RVLD. Check the RVLD service log for the outcome.\n");
  }
  EXPECT_EQ(ReplyPipesLeft(), 0);
}

// The second request pipe is tried only after the first failed, and only
// when it is a named pipe owned by root.
TEST_F(Cli, SecondPipeOnlyAfterAFailureAndOnlyWhenRootOwned) {
  // Served: the reply comes from it.
  {
    StubDaemon d;
    auto r = RunServed(d, kReversePipePath, MakeReplyPayload(0, 0), {"set", "-u", "admin", "-p", "pw"});
    EXPECT_TRUE(d.got);
    EXPECT_EQ(r.out, kSetOk);
  }
  // A pipe of another owner, and a plain file: nothing is written to them.
  std::string rev = root_(kReversePipePath);
  for (bool fifo : {true, false}) {
    unlink(rev.c_str());
    if (fifo) {
      ASSERT_EQ(mkfifo(rev.c_str(), 0666), 0);
      ASSERT_EQ(chown(rev.c_str(), 65534, 65534), 0);
    } else {
      root_.WriteFile(kReversePipePath, "");
    }
    int fd = open(rev.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    auto r = Run({"set", "-u", "admin", "-p", "pw"});
    EXPECT_EQ(r.out, kUnable);
    char b;
    EXPECT_LE(read(fd, &b, 1), 0);
    close(fd);
  }
  // After a delivered request the second pipe gets nothing.
  unlink(rev.c_str());
  ASSERT_EQ(mkfifo(rev.c_str(), 0600), 0);
  int fd = open(rev.c_str(), O_RDONLY | O_NONBLOCK);
  StubDaemon d;
  auto r = RunServed(d, kRequestPipePath, MakeReplyPayload(-1, -7), {"set", "-u", "admin", "-p", "pw"});
  EXPECT_EQ(r.out,
            "Error: Credentials could not be set.\n"
            "Please verify if the supplied Kep username and Kep password are correct and retry.\n");
  char b;
  EXPECT_LE(read(fd, &b, 1), 0);
  close(fd);
  EXPECT_EQ(ReplyPipesLeft(), 0);
}

namespace {

const char kKepUser[] = "Administrator";
const char kKepPassword[] = "emu-Passw0rd";
const char kSuiteId[] = "56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9";
const char kTokenFile[] = "/opt/wqsdv/vital/AppToken.dat";

// The emulated host (SMBIOS record of the virtual NIC's service, system UUID,
// application secret), its controller's Redfish service with the application
// accounts on loopback HTTPS, and a software TPM for the token store.
class AppAccount : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    files_ = testbed::MakeEmuTlsFiles(root_.Path());
    std::string err;
    ASSERT_TRUE(desc_.Load(testbed::DefaultHostDescPath(), &err)) << err;
    ServeHttps();
    tpm_ = std::make_unique<testbed::SwTpm>(root_.Path());
  }
  void TearDown() override {
    service_.StopHttps();
    Cli::TearDown();
  }
  // The service on a loopback port, named by the host's SMBIOS record.
  void ServeHttps() {
    desc_.Doc()["kep"]["redfish_port"].SetInt(service_.StartHttps(files_.certFile, files_.keyFile));
    std::string err;
    ASSERT_TRUE(testbed::ApplyHostDesc(desc_, root_.Path(), &err)) << err;
  }
  std::vector<testbed::EmuAppAccount> Ours() {
    std::vector<testbed::EmuAppAccount> v;
    for (auto& a : accounts_.Accounts())
      if (a.hostAppId == kSuiteId && a.hostAppName == "WQS") v.push_back(a);
    return v;
  }
  int Requests(const std::string& method, const std::string& prefix) {
    int n = 0;
    for (const auto& r : service_.Requests()) n += r.method == method && r.path.rfind(prefix, 0) == 0;
    return n;
  }
  // Standard output, with standard error after a "|" when there is any.
  std::string Say(const std::vector<std::string>& args, const std::string& input = "") {
    auto r = Run(args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err.empty() ? r.out : r.out + "|" + r.err;
  }

  testbed::EmuRedfish service_;
  testbed::EmuAppAccounts accounts_{service_};
  testbed::EmuTlsFiles files_;
  testbed::HostDesc desc_;
  std::unique_ptr<testbed::SwTpm> tpm_;
};

const char kAccounts[] = "/redfish/v1/AccountService/Oem/Zev/AppAccounts";
const char kFound[] = "App account for WQS is found in TPM.\n";
const char kExpired[] =
    "App token has expired.Please Restart WQS using /etc/init.d/wqsdv restart \n Reactivate appaccount using the "
    "command appaccount reactivate -u <kep_username> -p <kep_password>\n";

}  // namespace

// The account's whole life through the tool: it appears and disappears on the
// controller and in the token file, and each reply text prints.
TEST_F(AppAccount, CreateCheckReactivateDelete) {
  const std::string emptyFile = root_.ReadFile(kTokenFile);
  EXPECT_EQ(Say({"check_app_token"}), "App Account Exists: No\n");
  EXPECT_EQ(Say({"appaccount", "check"}), "App account for WQS is not found in TPM.\n");
  EXPECT_EQ(Say({"appaccount", "delete"}), "No existing App account found!\n");
  EXPECT_EQ(Say({"appaccount", "reactivate", "-u", kKepUser, "-p", kKepPassword}),
            "No existing app token found. Use 'create' command instead.\n");
  EXPECT_EQ(Requests("POST", kAccounts) + Requests("DELETE", kAccounts), 0);

  std::string bad = Say({"generate_app_token", "-u", kKepUser, "-p", "wrong"});
  EXPECT_EQ(bad.rfind("|App account generation failed!\nError: ", 0), 0) << bad;
  EXPECT_TRUE(Ours().empty());

  // The password from standard input.
  EXPECT_EQ(Say({"generate_app_token", "-u", kKepUser}, std::string(kKepPassword) + "\n"),
            "App account successfully created in Kep and stored in TPM.\n");
  ASSERT_EQ(Ours().size(), 1u);
  const std::string withToken = root_.ReadFile(kTokenFile);
  EXPECT_NE(withToken, emptyFile);
  EXPECT_EQ(withToken.find(Ours()[0].token), std::string::npos) << "the token is not stored in the clear";
  int posts = Requests("POST", kAccounts);
  EXPECT_EQ(Say({"generate_app_token", "-u", kKepUser, "-p", kKepPassword}),
            "App account token already exists on the TPM\n");
  EXPECT_EQ(Requests("POST", kAccounts), posts) << "the account service is not asked again";
  EXPECT_EQ(Say({"check_app_token"}), "App Account Exists: Yes\n");
  EXPECT_EQ(Say({"appaccount", "check"}), std::string(kFound) + "App token is valid and active.\n");

  // A valid token needs no reactivation: nothing goes to the daemon.
  EXPECT_EQ(Say({"appaccount", "reactivate", "-u", kKepUser, "-p", kKepPassword}),
            "App token is still valid. No reactivation needed.\n");

  // The controller made the account inactive: the token has expired.
  accounts_.SetActive(Ours()[0].id, false);
  EXPECT_EQ(Say({"appaccount", "check"}), std::string(kFound) + kExpired);
  // Reactivation, then the credentials to the waiting daemon (code 261).
  {
    StubDaemon d;
    d.Serve(kRequestPipePath, MakeReplyPayload(0, 0));
    EXPECT_EQ(Say({"appaccount", "reactivate", "-u", kKepUser, "-p", kKepPassword}),
              "App token is expired . Reactivating...\nAppToken successfully reactivated.\n");
    d.Join();
    EXPECT_EQ(d.code, CLI_MSG_REACTIVATE);
    EXPECT_EQ(d.user, kKepUser);
    EXPECT_EQ(d.password, kKepPassword);
  }
  ASSERT_EQ(Ours().size(), 1u);
  EXPECT_TRUE(Ours()[0].active);
  EXPECT_NE(root_.ReadFile(kTokenFile), withToken) << "the new token is stored";
  EXPECT_EQ(Say({"appaccount", "check"}), std::string(kFound) + "App token is valid and active.\n");

  // A login failure that is not an expiry (the service does not answer) is
  // shown with its code and reactivates nothing.
  service_.StopHttps();
  std::string other = Say({"appaccount", "reactivate", "-u", kKepUser, "-p", kKepPassword});
  EXPECT_NE(other.find("|Failed to set VNIC server name for token validation.\nApp token login failed with error code -"),
            std::string::npos) << other;
  EXPECT_NE(other.find(". This is not a token expiry issue.\n"), std::string::npos) << other;
  EXPECT_EQ(Say({"appaccount", "check"}), std::string(kFound) + "|Failed to set VNIC server name for token validation.\n")
      << "other login failures print nothing more";
  ServeHttps();
  EXPECT_TRUE(Ours()[0].active);

  EXPECT_EQ(Say({"appaccount", "delete"}), "App account deleted successfully.\n");
  EXPECT_TRUE(Ours().empty());
  EXPECT_EQ(Say({"check_app_token"}), "App Account Exists: No\n");
}

// Detection that fails twice: the failure and the wait are told once, and the
// operation ends after the 10 s pause; an older controller needs no account.
TEST_F(Cli, AccountOperationsWithoutTheNewestController) {
  auto r = Run({"appaccount", "reactivate", "-u", kKepUser, "-p", kKepPassword});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("DetectKEP failed ", 0), 0) << r.out;
  EXPECT_NE(r.out.find("\nWaiting for 10 seconds to retry... \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("DetectKEP failed ", 1), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 36), "Waiting for 10 seconds to retry... \n");
  EXPECT_EQ(r.err, "");

  auto function = [](const char* address, const char* device) {
    return std::string(address) + "\n   Address: " + address +
           "\n   Vendor Name: Zev\n   Vendor ID: 0x103C\n   Device ID: " + device +
           "\n   SubVendor ID: 0x1590\n   SubDevice ID: 0x00E4\n";
  };
  root_.SetCommandOutput("esxcli", "hardware pci list",
                         function("0000:01:00.0", "0x3306") + function("0000:01:00.2", "0x3307"));
  testbed::EmuKepConfig kc;
  kc.generation = 6;
  kc.security = 0;
  testbed::EmuKep kep(root_.Path(), kc);
  kep.Start();
  for (std::vector<std::string> args : {std::vector<std::string>{"generate_app_token", "-u", "a", "-p", "b"},
                                        {"appaccount", "reactivate", "-u", "a", "-p", "b"}}) {
    r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "") << args[0];
  }
}

namespace {

// The emulated host's syslog socket, drained as the lines come.
class SyslogLines {
 public:
  explicit SyslogLines(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        std::lock_guard<std::mutex> g(m_);
        if (n > 0) text_.append(buf, size_t(n)).push_back('\n');
      }
    });
  }
  ~SyslogLines() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(m_);
    return text_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::string text_;
};

// rvldv as a program on the emulated host, stopped by its process id.
class RunningProxy {
 public:
  explicit RunningProxy(const testbed::HostRoot& root)
      : root_(root), pid_(testbed::StartProgram({testbed::BuildProgram("proxy/rvldv")}, {"WQSDV_CLOCK_SCALE=20"})) {}
  ~RunningProxy() { testbed::StopProgram(pid_); }
  // True once the daemon waits for the tool on its request pipe.
  bool Waiting() const {
    struct stat st;
    for (int i = 0; i < 3000; ++i) {
      if (lstat(root_(kRequestPipePath).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return true;
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      usleep(10000);
    }
    return false;
  }

 private:
  const testbed::HostRoot& root_;
  pid_t pid_ = -1;
};

}  // namespace

// The tool against a running forward proxy that waits for credentials: the
// proxy logs in with what the tool handed over (creating the account, or
// after the tool reactivated it), and the tool prints the proxy's reply.
TEST_F(AppAccount, HandOffToARunningForwardProxy) {
  const std::string emptyFile = root_.ReadFile(kTokenFile);
  SyslogLines log(root_("/dev/log"));
  // The tool waits on the proxy's real work (Redfish, TPM): at the proxy's
  // own scale, not one that leaves it under a second on a loaded machine.
  toolClockScale_ = 20;
  {
    RunningProxy rvldv(root_);
    ASSERT_TRUE(rvldv.Waiting()) << "no stored token: rvldv waits for the tool\n" << log.Text();
    EXPECT_EQ(Say({"appaccount", "create", "-u", kKepUser, "-p", kKepPassword}),
              "App account successfully created in Kep and stored in TPM.\n");
    ASSERT_EQ(Ours().size(), 1u);
    EXPECT_NE(root_.ReadFile(kTokenFile), emptyFile);
  }
  EXPECT_EQ(Say({"appaccount", "check"}), std::string(kFound) + "App token is valid and active.\n");

  // An expired token: the proxy waits; the tool reactivates the account and
  // hands the credentials over, and the proxy logs in with the new token.
  accounts_.SetActive(Ours()[0].id, false);
  std::string before = root_.ReadFile(kTokenFile);
  {
    RunningProxy rvldv(root_);
    ASSERT_TRUE(rvldv.Waiting()) << log.Text();
    EXPECT_EQ(Say({"appaccount", "reactivate", "-u", kKepUser, "-p", kKepPassword}),
              "App token is expired . Reactivating...\nAppToken successfully reactivated.\n");
  }
  ASSERT_EQ(Ours().size(), 1u);
  EXPECT_TRUE(Ours()[0].active);
  EXPECT_NE(root_.ReadFile(kTokenFile), before);

  // An expired token and "set": the proxy's token login is refused, and its
  // password login with what the tool handed over then succeeds.
  accounts_.SetActive(Ours()[0].id, false);
  {
    RunningProxy rvldv(root_);
    ASSERT_TRUE(rvldv.Waiting());
    EXPECT_EQ(Say({"set", "-u", kKepUser}, std::string(kKepPassword) + "\n"), kSetOk);
  }
  accounts_.SetActive(Ours()[0].id, true);

  EXPECT_EQ(Say({"appaccount", "delete"}), "App account deleted successfully.\n");
  EXPECT_TRUE(Ours().empty());

  // No account: "set" makes the proxy log in with the user name and password.
  service_.ClearRequests();
  {
    RunningProxy rvldv(root_);
    ASSERT_TRUE(rvldv.Waiting()) << log.Text();
    EXPECT_EQ(Say({"set", "-u", kKepUser}, std::string(kKepPassword) + "\n"), kSetOk);
  }
  int passwordLogins = 0;
  for (const auto& r : service_.Requests())
    passwordLogins += r.method == "POST" && r.path == "/redfish/v1/SessionService/Sessions/" &&
                      r.body.find(kKepUser) != std::string::npos && r.body.find(kKepPassword) != std::string::npos;
  EXPECT_EQ(passwordLogins, 1);
  EXPECT_NE(log.Text().find("Redfish login with username and password: return code: 0 "), std::string::npos);
  EXPECT_EQ(log.Text().find(kKepPassword), std::string::npos) << "no password in the daemon's log";
}

// On a terminal the password is asked for with echo off, and the terminal's
// echo is back when the tool ends.
TEST_F(Cli, PasswordPromptOnATerminalDoesNotEcho) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int err[2], out[2];
  ASSERT_EQ(pipe(err), 0);
  ASSERT_EQ(pipe(out), 0);
  StubDaemon d;
  d.Serve(kRequestPipePath, MakeReplyPayload(0, 0));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string set = "set", u = "-u", user = "admin";
  char* argv[] = {prog_.data(), set.data(), u.data(), user.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, prog_.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  // A tool that hangs is ended after a while.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 2000 && !done; ++i) usleep(10000);
    if (!done) kill(pid, SIGKILL);
  });
  // The prompt comes once echo is off (input typed before it is dropped).
  std::string prompt;
  char c;
  while (prompt.find("Kep password: ") == std::string::npos && read(err[0], &c, 1) == 1) prompt.push_back(c);
  EXPECT_EQ(prompt, "Kep password: ");
  EXPECT_EQ(write(master, "typed-pw\n", 9), 9);
  std::string stdoutText;
  for (ssize_t n; (n = read(out[0], &c, 1)) == 1;) stdoutText.push_back(c);
  int status = 0;
  waitpid(pid, &status, 0);
  done = true;
  watchdog.join();
  if (!d.got) {  // release the daemon side
    _WQS_MESSAGE_PACKET m(CLI_MSG_SET_CREDENTIALS, 0, MakeLoginPayload("", ""));
    write_fifo_message(kRequestPipePath, m, false, 1000);
  }
  d.Join();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stdoutText, kSetOk);
  EXPECT_EQ(d.password, "typed-pw");
  std::string echoed;
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[256];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) echoed.append(buf, size_t(n));
  EXPECT_EQ(echoed.find("typed-pw"), std::string::npos) << echoed;
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
  close(master);
  close(slave);
  close(out[0]);
  close(err[0]);
}
