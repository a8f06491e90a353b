// Base64Decode over arbitrary input; whatever decodes must survive an
// encode/decode round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/qvbuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = 0;
  uint8_t* out = Base64Decode(reinterpret_cast<const char*>(data), size, &n);
  if (out == nullptr) return 0;
  if (n == 0 || n > size) abort();
  char* text = Base64Encode(out, n, nullptr);
  if (text == nullptr) abort();
  size_t m = 0;
  uint8_t* again = Base64Decode(text, strlen(text), &m);
  if (again == nullptr || m != n || memcmp(again, out, n) != 0) abort();
  FreeMem(again);
  FreeMem(text);
  FreeMem(out);
  return 0;
}
