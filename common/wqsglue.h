// Plain functions through which the daemon utilities reach the server
// library: one IPMI request over KCS and, as the library offers it, the
// controller detection.
#pragma once
#include <cstdint>

#pragma pack(push, 1)
struct KcsCmdBlock {
  uint8_t netFn;
  uint8_t cmd;
  const uint8_t* request;
  uint32_t requestLen;
  uint8_t* reply;           // reply data, completion code not included
  uint32_t replyLen;        // size of reply
  uint32_t* outLen;         // receives the number of reply data bytes
  uint8_t* completionCode;  // receives the IPMI completion code
};
#pragma pack(pop)

// 0 when the request ran and a reply came, 1 otherwise (no KCS device, two
// failed exchanges); the completion code is the caller's to judge.
int OsKcsExecCmd(KcsCmdBlock* block);

// The host application id of the management agents.
constexpr const char* kWqsHostAppId = "56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9";

// Controller detection once (a null id counts as empty): the library code,
// with the type and security state filled.
int DetectKEP_wqs(const char* hostAppId, uint32_t* controllerType, int32_t* securityState);
// Controller detection, retried every 10 s until it works. True when the
// controller is of the kind reached over the virtual NIC (types 7 and 101);
// *controllerType (when given) receives the type.
bool DetectKEP_wqs_retry(const char* hostAppId, uint32_t* controllerType);

// The virtual NIC's readiness (library code); a failure is logged with the
// advice to configure the virtual NIC.
int ReadyToUse();
// Whether the token blob holds the application id (library code).
int AppIdExistsInTPM_wqs(const char* hostAppId, bool* found);
// A Redfish login at the default virtual-NIC service address whose session
// stays open after the client is gone: a new text (free with delete[]) with
// the session token, empty when the login failed.
char* RedfishLogin_wqs(const char* userName, const char* password);
