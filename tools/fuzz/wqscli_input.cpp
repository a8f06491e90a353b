// wqsdCli's command-line parsing (words split at NUL bytes) and its reading
// of a reply message (the same bytes taken as header and payload).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pipemsg.h"
#include "wqscli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Opened once and kept for all inputs, so repeated runs do not use up descriptors.
  static FILE* sink = std::fopen("/dev/null", "w");
  std::vector<std::string> words{"wqsdCli"};
  std::string cur;
  // Input "a", NUL, "b" gives the words wqsdCli, a, b. Splitting stops at 24 words, and the push
  // after the loop makes 25 at most.
  for (size_t i = 0; i < size && words.size() < 24; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  words.push_back(cur);
  // Pointers are taken only once words is complete, since its growth could move the strings.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = int(words.size());
  wqscli::CommandLine cl = wqscli::ParseCommandLine(argc, argv.data());
  wqscli::HidePasswordArguments(argc, argv.data());
  // The rule under test: an Invalid command carries neither a password nor a request to read one.
  if (cl.command == wqscli::Command::Invalid && (!cl.password.empty() || cl.readPassword)) __builtin_trap();

  if (size >= proxy::kMessageHeaderBytes) {
    proxy::_WQS_MESSAGE_PACKET reply;
    if (reply.DecodeHeader(data)) {
      size_t rest = size - proxy::kMessageHeaderBytes;
      size_t n = rest < reply.payloadSize ? rest : reply.payloadSize;
      // The header's size is restored after SetPayload, so Reply also meets messages that declare
      // 100 bytes but hold 10.
      uint32_t declared = reply.payloadSize;
      reply.SetPayload(std::vector<uint8_t>(data + proxy::kMessageHeaderBytes, data + proxy::kMessageHeaderBytes + n));
      reply.payloadSize = declared;
      proxy::CliReplyStatus st;
      if (reply.Reply(&st)) wqscli::printServerReply(sink, reply.messageCode, st.status, st.detail);
    }
  }
  return 0;
}
