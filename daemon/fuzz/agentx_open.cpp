// AgentX PDUs as the transport reads them: framing (the master's stream
// counted whole and in two pieces), Open parsing and rewrite.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "agentxpdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)agentx_pdu_length(data, size);
  (void)agentx_pdu_type(data, size);
  AgentxResponseCounter whole, split;
  size_t n = whole.Feed(data, size);
  size_t cut = size > 0 ? data[0] % size : 0;
  if (split.Feed(data, cut) + split.Feed(data + cut, size - cut) != n || split.Lost() != whole.Lost()) __builtin_trap();
  AgentxOpen o;
  if (agentx_parse_open(data, size, &o)) {
    std::vector<uint8_t> out;
    if (agentx_rewrite_open(data, size, "WQS VMware AgentX sub-agent", 120, &out) &&
        !agentx_parse_open(out.data(), out.size(), &o))
      __builtin_trap();
  }
  return 0;
}
