// The host's management library (libvmkmgmt) through which the NVMe driver is
// reached: a handle per API signature, callbacks invoked by number with two
// parameters. The library is loaded at run time from the host's library
// directory; without it every call fails.
#pragma once
#include <cstdint>

struct VmkMgmtCallbackInfo {
  uint64_t callbackId;
  uint32_t numParams;
  uint32_t paramSizes[4];
};

struct VmkMgmtApiSignature {
  uint32_t version;
  char name[32];
  char vendor[32];
  uint32_t numCallbacks;
  const VmkMgmtCallbackInfo* callbacks;
};

using VmkMgmtHandle = void*;

// 0 on success; the library's code otherwise (-1 when it is not loaded).
int vmk_MgmtUserInit(VmkMgmtApiSignature* signature, uint64_t cookie, VmkMgmtHandle* handle);
int vmk_MgmtUserCallbackInvokeInt(VmkMgmtHandle handle, uint64_t instanceId, uint64_t callbackId, void* param1,
                                  void* param2);
int vmk_MgmtUserDestroy(VmkMgmtHandle handle);
