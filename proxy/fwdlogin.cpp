#include "fwdlogin.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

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

constexpr int kTokenExpired = -62;

struct LoginState {
  std::string user, password;                     // kept for the children
  std::unique_ptr<_WQS_MESSAGE_PACKET> pending;   // the tool's request
  long pendingPid = -1;
  bool tokenExpired = false, appTokenFailed = false;
  bool present = false;
  bool tokenUsed = false;                         // the phase ended with the token
  pid_t offerPid = -1;                            // the process offering the token to later readers
};

LoginState& State() {
  static LoginState s;
  return s;
}

std::string& SessionToken() {
  static std::string t;
  return t;
}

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
    delay = delay + 10 > 60 ? 10 : delay + 10;
  }
  syslog_message(LOG_INFO, "Ready To Use Success");
}

}  // namespace

const std::string& session_token_text() { return SessionToken(); }

void ResetLoginForTesting() {
  if (State().offerPid > 0) {
    ::kill(State().offerPid, SIGTERM);
    ::waitpid(State().offerPid, nullptr, 0);
  }
  ForgetCredentials(State());
  State() = LoginState();
  SessionToken().clear();
}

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
        st = !present ? St::FirstWait : s.appTokenFailed ? St::Wait : St::TokenLoop;
        break;
      }
      case St::TokenLoop: {
        int rc = -1;
        int attempt = 0;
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
          s.appTokenFailed = true;
          st = St::Password;
        }
        break;
      case St::Password: {
        int rc = PasswordLogin(sv, s);
        if (rc == 0) {
          s.tokenUsed = false;
          LoginReply(s, s.appTokenFailed);
          st = St::Done;
        } else {
          syslog_message(LOG_INFO, "Unable to login using the Kep username and password");
          Reply(s, -1, rc);
          ForgetCredentials(s);
          st = St::Pass;
        }
        break;
      }
      case St::Done:
        break;
    }
  }
  SessionToken() = sv.sessionToken();
  set_vnic_auth_token(SessionToken().c_str());
  send_token(SessionToken());
  if (s.offerPid > 0) ::kill(s.offerPid, SIGTERM);
  s.offerPid = offer_token(SessionToken());
  return true;
}

bool rvld_child_login(const LoginServices& sv, int restartCount) {
  if (restartCount == 0) return true;  // the first child uses the parent's session
  LoginState& s = State();
  sv.reset();
  syslog_message(LOG_INFO, "[rvld] generating new session token \n");
  int rc = -1;
  if (s.tokenUsed) {
    rc = sv.tokenLogin();
    syslog_message(LOG_INFO, "redfish login using app id: return code: %d message: %s \n", rc, sv.message(rc).c_str());
  }
  if (rc != 0 && !s.user.empty()) {
    if (s.tokenUsed) sv.reset();
    rc = sv.passwordLogin(s.user, s.password);
    syslog_message(LOG_INFO, "redfish login using kep creds: return code: %d message: %s \n", rc,
                   sv.message(rc).c_str());
  }
  if (rc != 0) return false;
  SessionToken() = sv.sessionToken();
  set_vnic_auth_token(SessionToken().c_str());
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
    SetChildLogin([services](int restart) { return rvld_child_login(*services, restart); });
  }
  rvld_listen();
}

}  // namespace proxy
