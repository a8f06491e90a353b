// The reverse decoder over one Notify-PDU as the controller or the daemon sends it.
#include <cstdint>
#include <vector>

#include "revtrap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> pdu(data, data + size);  // exact size: any over-read is caught
  proxy::DecodedNotify d = proxy::decode_notify(pdu.data(), pdu.size());
  for (auto& vb : d.vbs) (void)vb.value_text();
  return 0;
}
