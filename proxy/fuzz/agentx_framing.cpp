// The relay's AgentX framing: the bytes cut into reads at the places the
// first input byte selects; every PDU that comes out must be whole and in order,
// and an over-long one leaves the header its answer is built from.
#include <cstdint>
#include <vector>

#include "agentxframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = size_t(data[0] % 61) + 1;
  ++data;
  --size;
  proxy::AgentxFramer framer(4080);
  std::vector<uint8_t> pdu;
  size_t len = 0;
  for (size_t off = 0; off < size; off += step) {
    size_t n = off + step < size ? step : size - off;
    framer.Append(data + off, n);
    for (;;) {
      auto r = framer.Next(&pdu, &len);
      if (r == proxy::AgentxFramer::kNone) break;
      if (r == proxy::AgentxFramer::kPdu) {
        if (pdu.size() != len || len < 20 || len > 4080) __builtin_trap();
        if (proxy::AgentxFramer::PayloadLength(pdu.data()) + 20 != len) __builtin_trap();
      } else {
        // An over-long PDU leaves its header, enough to answer it.
        if (pdu.size() != 20 || len <= 4080 || uint64_t(proxy::AgentxFramer::PayloadLength(pdu.data())) + 20 != len)
          __builtin_trap();
        auto rsp = proxy::AgentxFramer::Response(pdu.data(), 0, 18);
        if (rsp.size() != 28 || rsp[1] != 18 || proxy::AgentxFramer::PayloadLength(rsp.data()) != 8 ||
            proxy::AgentxFramer::Word32(rsp.data(), 12) != proxy::AgentxFramer::Word32(pdu.data(), 12))
          __builtin_trap();
      }
    }
  }
  return 0;
}
