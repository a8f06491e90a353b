/*
 * Forwards three management calls to a library that is opened on the first call of any of them.
 * The outcome is kept in one static for the life of the process, so a failed load is not tried
 * again. The three pointers are set together or not at all, and each wrapper returns -1 while they
 * are null.
 */
#include "vmkmgmt.h"

#include <dlfcn.h>

#include "platform/hostroot.h"

namespace {

struct Library {
  int (*init)(VmkMgmtApiSignature*, uint64_t, VmkMgmtHandle*) = nullptr;
  int (*invoke)(VmkMgmtHandle, uint64_t, uint64_t, void*, void*) = nullptr;
  int (*destroy)(VmkMgmtHandle) = nullptr;
  bool tried = false;
};

Library& Lib() {
  static Library lib;
  if (lib.tried) return lib;
  lib.tried = true;
  void* h = dlopen(qvsrv::host::HostPath("/lib64/libvmkmgmt.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  // The bare name leaves the search to the loader and is not tried on an emulated host.
  if (!h && !qvsrv::host::Emulated()) h = dlopen("libvmkmgmt.so", RTLD_NOW | RTLD_LOCAL);
  if (!h) return lib;
  lib.init = reinterpret_cast<decltype(lib.init)>(dlsym(h, "vmk_MgmtUserInit"));
  lib.invoke = reinterpret_cast<decltype(lib.invoke)>(dlsym(h, "vmk_MgmtUserCallbackInvokeInt"));
  lib.destroy = reinterpret_cast<decltype(lib.destroy)>(dlsym(h, "vmk_MgmtUserDestroy"));
  if (!lib.init || !lib.invoke || !lib.destroy) lib = Library{nullptr, nullptr, nullptr, true};
  return lib;
}

}  // namespace

int vmk_MgmtUserInit(VmkMgmtApiSignature* signature, uint64_t cookie, VmkMgmtHandle* handle) {
  return Lib().init ? Lib().init(signature, cookie, handle) : -1;
}

int vmk_MgmtUserCallbackInvokeInt(VmkMgmtHandle handle, uint64_t instanceId, uint64_t callbackId, void* param1,
                                  void* param2) {
  return Lib().invoke ? Lib().invoke(handle, instanceId, callbackId, param1, param2) : -1;
}

int vmk_MgmtUserDestroy(VmkMgmtHandle handle) { return Lib().destroy ? Lib().destroy(handle) : -1; }
