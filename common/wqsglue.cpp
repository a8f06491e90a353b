#include "wqsglue.h"

#include <syslog.h>

#include "ipmikcs.h"
#include "wqslog.h"

int OsKcsExecCmd(KcsCmdBlock* block) {
  if (block == nullptr || (block->requestLen > 0 && block->request == nullptr) || block->requestLen > 0xFFFF) return 1;
  IPMI::OverKCS kcs;
  kcs.Init();
  bool available = kcs.IsAvailable();
  if (available) {
    uint8_t id[15];
    uint32_t idLen = 0;
    uint8_t cc = 0xFF;
    if (!IPMI::GetDeviceID(&kcs, id, &idLen, &cc)) debug_message("KCS transport is not available!\n");
  } else {
    debug_message("KCS transport is not available!\n");
    return 1;
  }
  uint32_t scratchLen = 0;
  uint8_t scratchCode = 0xFF;
  uint32_t* outLen = block->outLen ? block->outLen : &scratchLen;
  uint8_t* code = block->completionCode ? block->completionCode : &scratchCode;
  bool ok = false;
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    ok = kcs.Execute(block->netFn, block->cmd, block->request, uint16_t(block->requestLen), block->reply,
                     block->reply ? block->replyLen : 0, outLen, code);
    debug_message("utils: OsKcsExecCmd: bOK from getResponse is [%d]\n", ok ? 1 : 0);
  }
  kcs.Term();
  return ok ? 0 : 1;
}

bool DetectKEP_wqs_retry(const char* hostAppId, uint32_t* controllerType) {
  // The library's controller detection is not part of this build yet: the
  // controller counts as one reached through the driver's channel devices.
  (void)hostAppId;
  if (controllerType) *controllerType = 0;
  return false;
}
