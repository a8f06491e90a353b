/*
 * Wraps the C++ classes for KCS commands, controller detection, virtual NIC checks and Redfish
 * login in plain functions taking C strings and pointers. Results go out through optional
 * pointers, and most functions return a code where 0 is success. Detection, readiness and login
 * failures are logged here with their message text.
 */
#include "wqsglue.h"

#include <syslog.h>

#include <cstring>

#include "redfish/detect.h"
#include "redfish/redfishclient.h"
#include "redfish/vnic.h"
#include "token/vnictoken.h"
#include "channel/ipmikcs.h"
#include "platform/clock.h"
#include "base/qvsrvrc.h"
#include "base/qvstring.h"
#include "wqslog.h"

int OsKcsExecCmd(KcsCmdBlock* block) {
  // The length is narrowed to 16 bits for Execute below, so anything above 0xFFFF is refused
  // rather than cut.
  if (block == nullptr || (block->requestLen > 0 && block->request == nullptr) || block->requestLen > 0xFFFF) return 1;
  IPMI::OverKCS kcs;
  kcs.Init();
  bool available = kcs.IsAvailable();
  if (available) {
    uint8_t id[15];
    uint32_t idLen = 0;
    uint8_t cc = 0xFF;
    // A failed device ID query is only logged; the command is still tried.
    if (!IPMI::GetDeviceID(&kcs, id, &idLen, &cc)) debug_message("KCS transport is not available!\n");
  } else {
    debug_message("KCS transport is not available!\n");
    return 1;
  }
  uint32_t scratchLen = 0;
  uint8_t scratchCode = 0xFF;
  // Execute gets valid places for the length and completion code even when the caller wants
  // neither.
  uint32_t* outLen = block->outLen ? block->outLen : &scratchLen;
  uint8_t* code = block->completionCode ? block->completionCode : &scratchCode;
  bool ok = false;
  // One retry: a second failure ends the loop and gives 1.
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    ok = kcs.Execute(block->netFn, block->cmd, block->request, uint16_t(block->requestLen), block->reply,
                     block->reply ? block->replyLen : 0, outLen, code);
    debug_message("utils: OsKcsExecCmd: bOK from getResponse is [%d]\n", ok ? 1 : 0);
  }
  kcs.Term();
  return ok ? 0 : 1;
}

int DetectKEP_wqs(const char* hostAppId, uint32_t* controllerType, int32_t* securityState) {
  uint32_t type = 0;
  int32_t security = 0;
  int rc = UTIL::DetectKEP(String(hostAppId), &type, &security);
  if (rc != 0) syslog_message(LOG_INFO, "DetectKEP_wqs failed with %d and %s\n", rc, GetReturnCodeMessage(rc));
  // Written on failure too, so callers must look at the return code before using the values.
  if (controllerType) *controllerType = type;
  if (securityState) *securityState = security;
  return rc;
}

bool DetectKEP_wqs_retry(const char* hostAppId, uint32_t* controllerType) {
  uint32_t type = 0;
  int32_t security = 0;
  // Blocks the calling thread until detection succeeds; there is no limit on attempts, so a
  // controller that is never detected keeps the caller here.
  for (;;) {
    int rc = UTIL::DetectKEP(String(hostAppId), &type, &security);
    if (rc == 0) break;
    syslog_message(LOG_INFO, "DetectKEP_wqs failed with %d and %s. Retrying after wait...\n", rc,
                   GetReturnCodeMessage(rc));
    qvsrv::clk::Sleep(10);
  }
  if (controllerType) *controllerType = type;
  // True only for the two newest controller types; false means an older or other type, not a
  // failed detection.
  return type == UTIL::KepTypeNewest || type == UTIL::KepTypeAboveNewest;
}

int ReadyToUse() {
  int rc = VNIC::ReadyToUse();
  if (rc != 0) {
    syslog_message(LOG_INFO, "ReadyToUse: return code: %d  message: %s \n", rc, GetReturnCodeMessage(rc));
    syslog_message(LOG_INFO, "%s",
                   "Virtual NIC (VNIC) is not enabled. Please configure VNIC and restart WQS rvld service.");
  }
  return rc;
}

int AppIdExistsInTPM_wqs(const char* hostAppId, bool* found) {
  bool f = false;
  int rc = VNIC::AppIdExistsInTPM(String(hostAppId), f);
  if (found) *found = f;
  return rc;
}

char* RedfishLogin_wqs(const char* userName, const char* password) {
  redfish::Client client;
  client.SetServerName(DefaultServiceAddress.c_str());
  syslog_message(LOG_INFO, "username is: %s", userName ? userName : "");
  int rc = client.Login(userName ? userName : "", password ? password : "");
  if (rc != 0)
    syslog_message(LOG_DEBUG, "redfish.Login with Username/Password(1): return code: %d message: %s \n", rc,
                   GetReturnCodeMessage(rc));
  // Cleared before the client is destroyed at return, so that its destructor does not log out the
  // session whose token is handed back.
  client.m_LogoutOnDestroy = 0;
  size_t n = rc == 0 ? client.sessionAuthToken.Length() : 0;
  // The caller owns this array and must free it with delete[]. A failed login gives an empty
  // string, not null.
  char* token = new char[n + 1];
  if (n) std::memcpy(token, client.sessionAuthToken.c_str(), n);
  token[n] = '\0';
  return token;
}
