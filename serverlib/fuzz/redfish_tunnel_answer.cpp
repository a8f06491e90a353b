// The host channel tunnel's answer parser over arbitrary bytes.
#include <cstdint>
#include <cstdlib>

#include "redfish/redfishclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buffer answer(data, size);
  HttpResponse response;
  int rc = redfish::LocalTransport::ParseHttpResponse(answer, response);
  // The code returned and the one stored in the response must agree.
  if (rc != response.result) abort();
  // A success needs a three-digit status and at least one header.
  if (rc == 0 && (response.status < 100 || response.status > 999 || response.headers.Count() == 0)) abort();
  if (response.body.Length() > size) abort();
  return 0;
}
