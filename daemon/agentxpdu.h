// AgentX PDUs as the sub-agent's transport sees them (RFC 2741 framing: a
// 20-byte header whose payload length frames the stream).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kAgentxOpen = 1;
constexpr int kAgentxNotify = 12;
constexpr int kAgentxResponse = 18;
constexpr size_t kAgentxHeader = 20;

// The daemon's agent identity: 1.3.6.1.4.1.232.11.2.2.4.0.25.
extern const uint32_t kAgentIdentity[13];

// The PDU type of one whole AgentX PDU of version 1, or -1.
int agentx_pdu_type(const uint8_t* pdu, size_t length);
// Total length of the PDU at the front of bytes (header included), 0 when the
// header is not complete or not AgentX version 1.
size_t agentx_pdu_length(const uint8_t* bytes, size_t available);
// Counts the Response PDUs of the master's byte stream, fed in pieces of
// any size. A header that is not AgentX version 1 ends the counting: the
// stream's framing is lost.
class AgentxResponseCounter {
 public:
  // The Response PDUs whose header these bytes complete.
  size_t Feed(const uint8_t* bytes, size_t n);
  bool Lost() const { return lost_; }

 private:
  uint8_t header_[kAgentxHeader] = {};
  size_t have_ = 0;
  uint64_t skip_ = 0;  // payload bytes of the current PDU still to come
  bool lost_ = false;
};

// An Open PDU with the timeout, the identity above and the description in
// place of the library's; the header kept (payload length updated). False
// when pdu is not one whole well-formed Open PDU.
bool agentx_rewrite_open(const uint8_t* pdu, size_t length, const std::string& description, int timeoutSeconds,
                         std::vector<uint8_t>* out);
// Fields of an Open PDU (tests and the fuzz target): false when malformed.
struct AgentxOpen {
  int timeout = 0;
  std::vector<uint32_t> id;
  std::string description;
};
bool agentx_parse_open(const uint8_t* pdu, size_t length, AgentxOpen* out);
