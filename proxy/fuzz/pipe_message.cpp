// The request pipe reader: bytes as a tool might write them, then the login ranges.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "clipipe.h"
#include "wqslog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (::SetLogSinkForTesting([](int, const char*) {}), true);
  (void)quiet;
  if (size > 60000) size = 60000;  // what one pipe buffer holds
  int p[2];
  if (pipe(p) != 0) return 0;
  fcntl(p[1], F_SETPIPE_SZ, 65536);
  if (size && write(p[1], data, size) != long(size)) {
    close(p[0]);
    close(p[1]);
    return 0;
  }
  close(p[1]);
  for (;;) {  // every message in the bytes, as the daemon's wait reads them
    proxy::_WQS_MESSAGE_PACKET m;
    bool inStep = false;
    if (!proxy::read_cli_message(p[0], m, &inStep)) {
      if (inStep) continue;  // a refused message read past whole
      break;
    }
    std::string user, password;
    proxy::getLoginInfo(m, user, password);
  }
  close(p[0]);
  return 0;
}
