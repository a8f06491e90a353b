// The dotted OID text parser and the address text parsers. An Oid that
// parses prints back to text that parses to the same Oid; a valid address
// prints back to text that parses to an equal address. Names never reach a
// resolver.
#include <cstddef>
#include <cstdint>
#include <string>

#include "address.h"
#include "oid.h"

using namespace Quorvel;

namespace {
int NoForward(const char*, uint32_t*) { return 1; }
int NoReverse(uint32_t, char*, size_t) { return 1; }

template <class A>
void RoundTrip(const std::string& text) {
  A a(text.c_str());
  if (!a.is_valid()) return;
  std::string printed = a.to_text();
  A again(printed.c_str());
  if (!again.is_valid() || printed != again.to_text()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    set_resolver(Resolver{NoForward, NoReverse});
    return true;
  }();
  (void)quiet;
  if (size > 512) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as a C text

  Oid oid(text.c_str());
  if (oid.is_valid()) {
    for (unsigned long i = 0; i < oid.length(); ++i)
      if (oid[int(i)] > 0xFFFFFFFFu) __builtin_trap();  // parser limit
    std::string printed = oid.to_text();
    Oid again(printed.c_str());
    if (!(again == oid)) __builtin_trap();
    Oid joined("1.3.6");
    joined += text.c_str();
    joined.to_text_last(2);
    joined.to_text_range(2, 3);
  }
  RoundTrip<IpAddress>(text);
  RoundTrip<UdpAddress>(text);
  RoundTrip<MacAddress>(text);
  RoundTrip<IpxAddress>(text);
  RoundTrip<IpxSockAddress>(text);
  RoundTrip<GenAddress>(text);
  return 0;
}
