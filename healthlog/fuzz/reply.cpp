// The reply side of the library on the HTTPS road: status, media type and
// body of an answer, then the operations that read reply words.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bblib.h"

namespace {
const uint8_t* g_data;
size_t g_size;

std::string Addr() { return "127.0.0.1"; }
int Port() { return 443; }
int Send(const ZulHttpPost&, ZulHttpAnswer& a) {
  if (g_size < 3) return -1;
  a.status = g_data[0] % 2 ? 200 : 400 + g_data[0];
  a.contentType = g_data[1] % 3 == 0 ? "text/plain" : g_data[1] % 3 == 1 ? "application/octet-stream" : "application/octet-stream; x=y";
  a.body.assign(g_data + 2, g_data + g_size);
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_data = data;
  g_size = size;
  SetZulHttpRoad({Addr, Port, Send});
  SetAuthTokenBBLib("token");
  char buf[600];
  int32_t h = 0;
  (void)AllocateBlackboxClass("WQS");
  (void)RegisterBlackboxFeeder("WQS", 3, 0, 976, &h);
  (void)ReadBlackboxFile(1, buf, sizeof buf);
  (void)ReadBlackboxDir(1, buf);
  (void)OpenBlackboxFile("f", "r");
  (void)GetBlackboxFileSize("f");
  (void)OpenBlackboxDir("d");
  return 0;
}
