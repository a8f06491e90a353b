#include "detect.h"
#include "qvsrvrc.h"

namespace UTIL {

// The service-root fall-back needs the Redfish client over the virtual NIC.
int DetectKEPUsingVNIC(const String& hostAppId, uint32_t* /*type*/) {
  TpmLog log(hostAppId, String::Borrow("UTIL"), String::Borrow("DetectKEPUsingVNIC"));
  log.Info("Start");
  log.Error("ReadyToUse Failed, Enable VNIC");
  return QVSRV_RC_NotSupported;
}

}  // namespace UTIL
