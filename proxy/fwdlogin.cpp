/*
 * Logs the daemon in to the controller at start-up and keeps a usable session token on offer
 * afterwards. rvldv_main checks the hardware and, on the virtual NIC path, runs rvld_login_phase,
 * a state machine that tries the application token and falls back on a user name and password from
 * the request pipe. The token then goes to the token pipe and to a forked keeper, which serves
 * later readers and ends unneeded sessions. Connection children are forked afterwards, so they
 * inherit the login state, the keeper's feed and the lock file, and report their sessions over
 * that feed.
 */
#include "fwdlogin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "clipipe.h"
#include "platform/clock.h"
#include "fwdrelay.h"
#include "platform/hostroot.h"
#include "kepchannel.h"
#include "kepstatus.h"
#include "proxypkt.h"
#include "wqsglue.h"
#include "wqslog.h"

namespace proxy {

namespace {

// Waiting does not cure this code, so the token loop stops on it at once instead of using up its
// 60 attempts.
constexpr int kTokenExpired = -62;

// A fork copies this state: the keeper and the children work with the credentials and descriptors
// as they stood at their fork, and a later change in one process does not reach the others.
struct LoginState {
  std::string user, password;                     // kept for the children
  // Null when no request awaits an answer. Both reply helpers test it, so a login that no tool
  // asked for sends nothing.
  std::unique_ptr<_WQS_MESSAGE_PACKET> pending;   // the tool's request
  long pendingPid = -1;
  // tokenExpired stays set through the phase and sends later requests to Retry, which tries the
  // token once more before the password. appTokenFailed keeps later passes out of the long token
  // loop until a Retry succeeds.
  bool tokenExpired = false, appTokenFailed = false;
  bool present = false;
  bool tokenUsed = false;                         // the phase ended with the token
  pid_t offerPid = -1;                            // the token keeper
  int keeperFeed = -1;                            // write end of the keeper's pipe (children inherit it)
  int loginTurn = -1;                             // locked around each later login (children inherit it)
  std::string location;                           // of the login phase's session
};

LoginState& State() {
  static LoginState s;
  return s;
}

std::string& SessionToken() {
  static std::string t;
  return t;
}

// The location of the services' current session ("" when they tell none).
std::string SessionLocation(const LoginServices& sv) {
  return sv.sessionLocation ? sv.sessionLocation() : std::string();
}

// The bytes are overwritten first because clear() resets the length and leaves the old text in the
// buffer.
void ForgetCredentials(LoginState& s) {
  WipeBytes(s.user.data(), s.user.size());
  WipeBytes(s.password.data(), s.password.size());
  s.user.clear();
  s.password.clear();
}

// One reply per request, sent when its outcome is known.
void Reply(LoginState& s, int32_t status, int32_t detail) {
  if (s.pending) sendClientResponse(s.pendingPid, status, detail);
  s.pending.reset();
  s.pendingPid = -1;
}
void LoginReply(LoginState& s, bool tokenUnusable) {
  if (s.pending) send_login_reply(s.pendingPid, s.pending.get(), tokenUnusable);
  s.pending.reset();
  s.pendingPid = -1;
}

// Reads one request and takes its credentials into the state. On failure it returns before
// touching the state, so nothing half-read is left there.
bool WaitForTool(LoginState& s) {
  auto m = std::make_unique<_WQS_MESSAGE_PACKET>();
  if (!waitForWQSCliData(kRequestPipePath, *m)) return false;
  s.pendingPid = long(m->clientPID);
  getLoginInfo(*m, s.user, s.password);
  s.pending = std::move(m);
  return true;
}

int TokenLogin(const LoginServices& sv) {
  int rc = sv.tokenLogin();
  syslog_message(LOG_INFO, "Redfish login with AppID: return code: %d message: %s \n", rc, sv.message(rc).c_str());
  return rc;
}

int PasswordLogin(const LoginServices& sv, const LoginState& s) {
  int rc = sv.passwordLogin(s.user, s.password);
  syslog_message(LOG_INFO, "Redfish login with username and password: return code: %d message: %s \n", rc,
                 sv.message(rc).c_str());
  return rc;
}

// Has no time limit: it returns once readyToUse gives 0, so the login phase cannot go on without
// the virtual NIC.
void WaitForVnic(const LoginServices& sv) {
  syslog_message(LOG_INFO, "Checking for virtual NIC (VNIC) status...\n");
  int delay = 10;
  for (;;) {
    int rc = sv.readyToUse();
    if (rc == 0) break;
    syslog_message(LOG_INFO, "ReadyToUse: return code: %d  message: %s \n", rc, sv.message(rc).c_str());
    syslog_message(LOG_INFO,
                   "Unable to access Kep using virtual NIC. Please ensure virtual NIC is enabled in Kep. Ensure that "
                   "virtual NIC in the host OS is  configured properly. Refer to documentation for more information.");
    syslog_message(LOG_INFO, "Retrying for vnic status in %d seconds\n", delay);
    qvsrv::clk::SleepMs(int64_t(delay) * 1000);
    // The delay runs 10, 20, 30, 40, 50, 60 and then starts again at 10, since 60 + 10 exceeds 60.
    delay = delay + 10 > 60 ? 10 : delay + 10;
  }
  syslog_message(LOG_INFO, "Ready To Use Success");
}

// A session told to the keeper: one write, well below the pipe's atomic size.
struct HoldMessage {
  // The size is fixed at 4 + 256 + 512 = 772 bytes, so the reader knows a whole message by its
  // length, and messages from several children cannot mix in the pipe.
  int32_t pid;
  char token[256];
  char location[512];
};

// A login with the application token replaces the stored token, so the
// keeper and the connection children log in one at a time: a record lock
// (held by one process at once, let go when it ends) on a file they share.
class LoginTurn {
 public:
  // F_SETLKW blocks until the process that holds the lock lets it go.
  explicit LoginTurn(int fd) : fd_(fd) { Lock(F_WRLCK, F_SETLKW); }
  ~LoginTurn() { Lock(F_UNLCK, F_SETLK); }
  LoginTurn(const LoginTurn&) = delete;
  LoginTurn& operator=(const LoginTurn&) = delete;

 private:
  void Lock(short type, int cmd) {
    if (fd_ < 0) return;
    // l_start and l_len stay 0, which covers the whole file. Record locks belong to a process, so
    // they also exclude processes that share this descriptor through fork; flock() would treat
    // those as one owner.
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    // A signal can break the wait, so an interrupted call is repeated.
    while (::fcntl(fd_, cmd, &l) != 0 && errno == EINTR) {
    }
  }
  int fd_;
};

// A fresh session made the way the login phase succeeded: 0 and its token
// in the process's session token, or the failing login's code.
int FreshLogin(const LoginServices& sv, const LoginState& s) {
  // Declared first so that the lock is held until the function returns, over both login attempts
  // and the reading of the new token.
  LoginTurn turn(s.loginTurn);
  sv.reset();
  int rc = -1;
  if (s.tokenUsed) {
    rc = sv.tokenLogin();
    syslog_message(LOG_INFO, "redfish login using app id: return code: %d message: %s \n", rc, sv.message(rc).c_str());
  }
  // user is empty when the token loop succeeded without a tool request. There is no fallback then,
  // and the token login's code is returned.
  if (rc != 0 && !s.user.empty()) {
    // The failed token login has used the client, so the password attempt gets another fresh one.
    // Without a token attempt the reset above still serves.
    if (s.tokenUsed) sv.reset();
    rc = sv.passwordLogin(s.user, s.password);
    syslog_message(LOG_INFO, "redfish login using kep creds: return code: %d message: %s \n", rc,
                   sv.message(rc).c_str());
  }
  if (rc == 0) SessionToken() = sv.sessionToken();
  return rc;
}

struct Held {
  std::string token, location;
  pid_t holder = 0;  // the connection child that uses it (0: none)
};

// Reads every hold message waiting on the feed.
void TakeHolds(int feed, std::vector<Held>& held, std::string& current) {
  HoldMessage m;
  // The feed does not block: once it is empty, read() fails and the loop ends.
  while (::read(feed, &m, sizeof m) == ssize_t(sizeof m)) {
    // Ends both texts inside their arrays, so the comparison and the string copies below cannot
    // run past them.
    m.token[sizeof m.token - 1] = m.location[sizeof m.location - 1] = 0;
    auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.token == m.token; });
    if (it == held.end()) {
      held.push_back({m.token, m.location, pid_t(m.pid)});
      current = m.token;  // the latest login
    } else {
      // A known token is a session already held, so just its user changes. The first child reports
      // the login phase's session this way, and the offered token stays the same.
      it->holder = pid_t(m.pid);
    }
    WipeBytes(&m, sizeof m);
  }
}

// Ends the sessions that are neither offered, nor the one the last reader
// took (it uses that one until it takes another), nor used by a live child.
void EndUnneeded(const LoginServices& sv, std::vector<Held>& held, const std::string& current,
                 const std::string& handed) {
  for (auto it = held.begin(); it != held.end();) {
    // Signal 0 sends nothing and tests whether the pid exists. This relies on rvld_listen ignoring
    // SIGCHLD: an unreaped child would still count as existing. Clearing the holder also keeps a
    // later reuse of the pid from passing for the child.
    if (it->holder > 0 && ::kill(it->holder, 0) != 0 && errno == ESRCH) it->holder = 0;
    if (it->token == current || it->token == handed || it->holder > 0) {
      ++it;
      continue;
    }
    // Without a logout service the session is just dropped from the list.
    if (sv.logout) sv.logout(it->token, it->location);
    WipeBytes(it->token.data(), it->token.size());
    it = held.erase(it);
  }
}

// Loops until a signal ends the process. current is the token on offer and handed the one last
// written to a reader; EndUnneeded spares both, so they must be up to date before it runs.
[[noreturn]] void RunKeeper(const LoginServices& sv, LoginState& s, int feed) {
  // The first session starts without a holder. Being current protects it until the first child
  // reports it as its own.
  std::vector<Held> held{{SessionToken(), s.location, 0}};
  std::string current = SessionToken();
  std::string handed = current;  // the login phase sent it to the first reader
  bool renewing = false;
  for (;;) {
    struct pollfd p = {feed, POLLIN, 0};
    // Wakes early for a message and otherwise after one second. The continue statements below rely
    // on this wait to pace their retries.
    qvsrv::clk::Poll(&p, 1, 1000);
    TakeHolds(feed, held, current);
    EndUnneeded(sv, held, current, handed);
    if (!make_token_fifo(kTokenPipePath)) continue;
    // Opening a FIFO for writing without blocking fails while nobody has it open for reading, so a
    // valid descriptor means a reader is there.
    int fd = OpenFifo(kTokenPipePath, O_WRONLY | O_NONBLOCK);
    if (fd < 0) continue;  // no reader now
    // A reader is waiting: what the children told before it came counts.
    TakeHolds(feed, held, current);
    EndUnneeded(sv, held, current, handed);
    auto cur = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.token == current; });
    // Without a sessionOpen service the current session is taken to be open.
    if (cur == held.end() || (sv.sessionOpen && !sv.sessionOpen(cur->token, cur->location))) {
      // renewing limits this message to one for a run of failed logins; it is cleared once there
      // is a session to offer.
      if (!renewing) forced_message("RVLD: the offered session has ended; logging in afresh");
      renewing = true;
      if (FreshLogin(sv, s) != 0) {
        ::close(fd);
        continue;
      }
      held.push_back({SessionToken(), SessionLocation(sv), 0});
      current = SessionToken();
      // The replaced session is no longer current, so it can go now unless the last reader or a
      // live child still has it.
      EndUnneeded(sv, held, current, handed);
    }
    renewing = false;
    // The token and its NUL in one write, one copy for each reader: none
    // while a copy still waits in the pipe, and the keeper waits a while for
    // the reader to close its end, so that no copy outlives its reader.
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) {
      std::string bytes = current;
      bytes.push_back('\0');
      if (WriteFull(fd, bytes.data(), bytes.size()) > 0) {
        forced_message("RVLD: Token sent successfully");
        handed = current;
      }
      WipeBytes(bytes.data(), bytes.size());
      // No events are requested, yet poll() still reports POLLERR when the reader closes its end.
      // The wait ends then, or after 5 seconds.
      struct pollfd gone = {fd, 0, 0};
      qvsrv::clk::Poll(&gone, 1, 5000);
    }
    ::close(fd);
  }
}

// Starts the keeper with the login phase's session; its pid, or -1.
pid_t StartKeeper(const LoginServices& sv, LoginState& s) {
  // Made once and kept for later keepers, so the processes forked from here lock the same file.
  if (s.loginTurn < 0) s.loginTurn = ::memfd_create("rvld-login", MFD_CLOEXEC);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers a parent that ends after the prctl call. One that ended before it
    // shows as a changed parent pid, and without this test the keeper would outlive the daemon.
    if (::getppid() != parent) ::_exit(0);
    ::close(fds[1]);
    RunKeeper(sv, s, fds[0]);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return -1;
  }
  // The new feed replaces the old one only after the fork succeeded, so a failed start leaves the
  // state unchanged.
  if (s.keeperFeed >= 0) ::close(s.keeperFeed);
  s.keeperFeed = fds[1];
  return pid;
}

}  // namespace

void keeper_hold(const std::string& token, const std::string& location) {
  LoginState& s = State();
  if (s.keeperFeed < 0 || token.empty()) return;
  // Zeroed so that the unused bytes of the arrays carry no stack contents into the pipe.
  HoldMessage m = {};
  // The keeper ties the session to this pid, so the call must come from the process that uses the
  // session.
  m.pid = int32_t(::getpid());
  std::snprintf(m.token, sizeof m.token, "%s", token.c_str());
  std::snprintf(m.location, sizeof m.location, "%s", location.c_str());
  (void)WriteFull(s.keeperFeed, &m, sizeof m);
  WipeBytes(&m, sizeof m);
}

const std::string& session_token_text() { return SessionToken(); }

void ResetLoginForTesting() {
  if (State().offerPid > 0) {
    ::kill(State().offerPid, SIGTERM);
    ::waitpid(State().offerPid, nullptr, 0);
  }
  if (State().keeperFeed >= 0) ::close(State().keeperFeed);
  if (State().loginTurn >= 0) ::close(State().loginTurn);
  // Must come before the assignment below, which replaces the strings without wiping them.
  ForgetCredentials(State());
  State() = LoginState();
  SessionToken().clear();
}

// Pass picks the route: FirstWait without a stored token, TokenLoop with one, Wait once that token
// has failed. A tool's request then leads to Create, Retry or Password. A failed password login
// answers the tool and goes back to Pass. Done is reached only with a working session, and false
// is returned only when waiting for the tool fails.
bool rvld_login_phase(const LoginServices& sv) {
  LoginState& s = State();
  enum class St { Pass, TokenLoop, FirstWait, Wait, Create, Retry, Password, Done } st = St::Pass;
  while (st != St::Done) {
    switch (st) {
      case St::Pass: {
        s.pending.reset();
        s.pendingPid = -1;
        WaitForVnic(sv);
        bool present = false;
        int rc = sv.appIdExists(&present);
        syslog_message(LOG_INFO, "AppIdExistsInTPM: return code: %d message: %s AppidPresent: %d\n", rc,
                       sv.message(rc).c_str(), int(present));
        s.present = present;
        // Example: the token loop gives up, the tool then sends a wrong password, and control
        // returns here with present and appTokenFailed set. The next state is Wait, not another
        // ten minutes of token attempts.
        st = !present ? St::FirstWait : s.appTokenFailed ? St::Wait : St::TokenLoop;
        break;
      }
      case St::TokenLoop: {
        int rc = -1;
        int attempt = 0;
        // 60 attempts with 10 seconds after each failure take about ten minutes.
        for (; attempt < 60; ++attempt) {
          rc = TokenLogin(sv);
          if (rc == 0 || rc == kTokenExpired) break;
          syslog_message(LOG_INFO, "Redfish login failed. Waiting for 10 seconds to retry... \n");
          qvsrv::clk::SleepMs(10000);
        }
        if (rc == 0) {
          s.tokenUsed = true;
          Reply(s, 0, 0);
          st = St::Done;
        } else if (rc == kTokenExpired) {
          syslog_message(LOG_INFO,
                         "App token has expired. Please use this command to reactivate: appaccount reactivate -u "
                         "<kep_username> -p <kep_password>.\n");
          s.tokenExpired = true;
          // A request is pending here only if Create led to this state. Its credentials are at
          // hand, so the fallback runs without waiting for another one.
          if (s.pending) {
            s.appTokenFailed = true;
            st = St::Retry;
          } else {
            st = St::Wait;
          }
        } else {
          syslog_message(LOG_INFO, "Unable to login using the App Id.");
          if (s.pending) {
            s.appTokenFailed = true;
            st = St::Password;
          } else {
            st = St::Wait;
          }
        }
        break;
      }
      case St::FirstWait:
        if (!WaitForTool(s)) {
          touch_file(kShutdownWqsFile);
          return false;
        }
        // Create is offered here and not in Wait, because Wait is entered only when a token is
        // already stored.
        st = s.pending->messageCode == CLI_MSG_CREATE_APP_ACCOUNT ? St::Create
             : s.tokenExpired                                     ? St::Retry
                                                                  : St::Password;
        break;
      case St::Wait:
        if (!WaitForTool(s)) return false;
        s.appTokenFailed = true;
        st = s.tokenExpired ? St::Retry : St::Password;
        break;
      case St::Create: {
        int rc = sv.createAccount(s.user, s.password);
        // Either way the request stays pending; the state that settles the login sends its reply.
        if (rc == 0) {
          s.present = true;
          st = !s.appTokenFailed ? St::TokenLoop : s.tokenExpired ? St::Retry : St::Password;
        } else {
          syslog_message(LOG_INFO, "GenerateAndSaveAppToken failed : return code: %d message: %s \n", rc,
                         sv.message(rc).c_str());
          syslog_message(LOG_INFO, "Switching to no app token method...\n");
          st = s.tokenExpired ? St::Retry : St::Password;
        }
        break;
      }
      case St::Retry:
        sv.reset();
        if (TokenLogin(sv) == 0) {
          syslog_message(LOG_INFO, "App ID login successful after reactivation.");
          s.appTokenFailed = false;
          s.tokenUsed = true;
          LoginReply(s, false);
          st = St::Done;
        } else {
          syslog_message(LOG_INFO, "Unable to login using the App Id after reactivation.");
          // Makes the Password state tell the tool that the token could not be used, even if the
          // password works.
          s.appTokenFailed = true;
          st = St::Password;
        }
        break;
      case St::Password: {
        int rc = PasswordLogin(sv, s);
        if (rc == 0) {
          // The credentials stay in memory on success, because FreshLogin needs them for later
          // sessions.
          s.tokenUsed = false;
          LoginReply(s, s.appTokenFailed);
          st = St::Done;
        } else {
          syslog_message(LOG_INFO, "Unable to login using the Kep username and password");
          Reply(s, -1, rc);
          // Keeps a rejected pair from becoming FreshLogin's fallback if a later pass succeeds
          // with the token.
          ForgetCredentials(s);
          st = St::Pass;
        }
        break;
      }
      case St::Done:
        break;
    }
  }
  // Must be set before StartKeeper, whose child takes its first session from this copy.
  SessionToken() = sv.sessionToken();
  s.location = SessionLocation(sv);
  set_vnic_auth_token(SessionToken().c_str());
  // Comes before the keeper starts, since the keeper counts this token as already handed to a
  // reader.
  send_token(SessionToken());
  if (s.offerPid > 0) ::kill(s.offerPid, SIGTERM);
  s.offerPid = StartKeeper(sv, s);
  return true;
}

bool rvld_child_login(const LoginServices& sv, int restartCount) {
  LoginState& s = State();
  if (restartCount == 0) {  // the first child uses the parent's session
    keeper_hold(SessionToken(), s.location);
    return true;
  }
  syslog_message(LOG_INFO, "[rvld] generating new session token \n");
  // On failure rvld_child closes the connection and ends the child.
  if (FreshLogin(sv, s) != 0) return false;
  set_vnic_auth_token(SessionToken().c_str());
  keeper_hold(SessionToken(), SessionLocation(sv));
  return true;
}

int rvldv_main(const LoginServices* services) {
  syslog_message(LOG_INFO, "getting kep vyr\n");
  bool vnic = DetectKEP_wqs_retry(kWqsHostAppId, nullptr);
  set_vnic_controller(vnic);
  syslog_message(LOG_INFO, "rvld: checking for kep7 returned %s", vnic ? "true" : "false");
  if (!vnic && !kep_driver_present()) {
    syslog_message(LOG_INFO, "rvld: ERROR: Missing kep driver.\n");
    return 0;
  }
  if (!check_system_supported()) {
    syslog_message(LOG_INFO, "rvld: Server not supported.\n");
    std::printf("rvld:  Server not supported.\n");
    return 0;
  }
  syslog_message(LOG_INFO, "rvld:  Supported Vyr11 server detected.\n");
  init_proxy_debug_switches();
  init_vnic_handles();
  // Must run before the login phase, which opens the keeper's feed and the lock file; closing
  // descriptors later would take those away.
  close_descriptors_from_3();
  trace_message("rvld Top of main\n");
  if (!prepare_socket_dir()) return 1;
  syslog_message(LOG_INFO, " main forward mode: rvl proxy server\n");
  if (vnic) {
    if (!services) {
      syslog_message(LOG_ERR, "rvld: no Redfish login available for the virtual NIC controller\n");
      return 0;
    }
    if (!rvld_login_phase(*services)) return 0;
    set_channel_running_flag(&child_running);
    // The lambda keeps the pointer and runs in children forked later, so the services object must
    // live as long as the daemon.
    SetChildLogin([services](int restart) { return rvld_child_login(*services, restart); });
  }
  // Does not come back: its accept loop ends through proxy_exit.
  rvld_listen();
}

}  // namespace proxy
