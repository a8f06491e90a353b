/*
 * Asks the controller for its Redfish service root over the virtual NIC and takes the generation
 * from the first number in a nested text member. The steps run strictly in order, from NIC
 * readiness through server name, request and response checks to the JSON walk, and the first
 * failure ends the probe with its own code and *type unchanged.
 */
#include <rapidjson/document.h>

#include <cctype>
#include <cstdlib>

#include "base/debuglog.h"
#include "redfish/detect.h"
#include "base/qvsrvrc.h"
#include "redfish/redfishclient.h"
#include "redfish/vnic.h"
#include "redfish/vnicaccounts.h"

namespace UTIL {

namespace {

// The member of an object, or null; logs the missing step.
const rapidjson::Value* Step(const TpmLog& log, const rapidjson::Value& parent, const char* name) {
  // FindMember may be called only on an object, so a value of another kind is treated like a
  // missing member.
  if (parent.IsObject()) {
    auto m = parent.FindMember(name);
    if (m != parent.MemberEnd()) return &m->value;
  }
  log.Error(String::FromFormat("\"%s\" not found in the response.", name));
  return nullptr;
}

}  // namespace

int DetectKEPUsingVNIC(const String& hostAppId, uint32_t* type) {
  TpmLog log(hostAppId, UtilModuleName, String::Borrow("DetectKEPUsingVNIC"));
  try {
    log.Info("Start");
    int rc = VNIC::ReadyToUse();
    if (rc != 0) {
      log.Error("ReadyToUse Failed, Enable VNIC");
      return rc;
    }
    redfish::Client client;
    rc = client.SetServerName(VnicServerName.c_str());
    if (rc != 0) {
      QV_DBG_ERROR("UTIL::DetectKEPUsingVNIC: SetServerName failed, %s (%d)\n", GetReturnCodeMessage(rc), rc);
      return rc;
    }
    HttpResponse response;
    rc = client.Transaction("GET", ServiceRootPath.c_str(), nullptr, nullptr, 0, response);
    if (rc != 0) {
      QV_DBG_ERROR("UTIL::DetectKEPUsingVNIC : ERROR: Get %s failed: %s (%d)\n", ServiceRootPath.c_str(),
                   GetReturnCodeMessage(rc), rc);
      return rc;
    }
    // The format is checked before the status, so an error page that is not JSON gives
    // InvalidDataFormat rather than HttpErrorStatus.
    if (!IsJsonResponse(response)) {
      log.Error("Response is not JSON Format");
      return QVSRV_RC_InvalidDataFormat;
    }
    if (response.status != 200) {
      QV_DBG_ERROR("UTIL::DetectKEPUsingVNIC: hostAppId:%s ERROR: Response not OK, %d\n", AppIdTail(hostAppId).c_str(),
                   response.status);
      return QVSRV_RC_HttpErrorStatus;
    }
    rapidjson::Document doc;
    doc.Parse(response.body.c_str(), response.body.Length());
    if (doc.HasParseError() || !doc.IsObject()) {
      log.Error("GetJSON failed, Invalid JSON");
      return QVSRV_RC_InvalidDataFormat;
    }
    // v points into doc and moves one level down per name, so doc must outlive its use.
    const rapidjson::Value* v = &doc;
    for (const char* name : {"Oem", "Zev", "Moniker", "PRODGEN"}) {
      v = Step(log, *v, name);
      if (v == nullptr) return QVSRV_RC_InvalidData;
    }
    // A value that is not a string becomes empty text here and is rejected below with text that
    // has no digit.
    const char* text = v->IsString() ? v->GetString() : "";
    while (*text && !std::isdigit(static_cast<unsigned char>(*text))) ++text;
    if (!v->IsString() || *text == '\0') {
      log.Error("\"Invalid PRODGEN\" in the response.");
      return QVSRV_RC_InvalidData;
    }
    // Parsing stops at the first non-digit: "abc 6 x" gives 6, and "abc 12" gives 12, reported as
    // 101. A value of 0 leaves *type unchanged but still returns success.
    unsigned long generation = std::strtoul(text, nullptr, 10);
    if (generation >= 1 && generation <= 7) *type = uint32_t(generation);
    else if (generation > 7) *type = KepTypeAboveNewest;
    log.Info("End");
    return QVSRV_RC_Success;
  } catch (...) {
    return TpmLogCaught(log);
  }
}

}  // namespace UTIL
