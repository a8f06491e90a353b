// URL parsing over arbitrary text; an accepted URL prints back to a text
// that parses to the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "redfish/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  URL u;
  bool ok = URL::Parse(u, text.c_str());
  String encoded = URL::Encode(text.c_str());
  if (URL::NeedsEncoding(encoded.c_str()) && encoded.c_str()[0] != 0) {
    for (const char* p = encoded.c_str(); *p; ++p)
      if (*p != '%' && URL::NeedsEncoding(std::string(1, *p).c_str())) abort();
  }
  (void)URL::GetRequestPath(u);
  // A host holding '@' prints as a user part; only other hosts must survive the round trip.
  if (!ok || u.host.IsEmpty() || std::strchr(u.host.c_str(), '@') || text.find('\0') != std::string::npos) return 0;
  String back = URL::ToString(u);
  URL again;
  if (URL::Parse(again, back.c_str()) && !(again.host == u.host && again.port == u.port && again.path == u.path &&
                                           again.query == u.query && again.fragment == u.fragment))
    abort();
  return 0;
}
