// Replaces the library's resolver for the whole test program: no test sends
// a name query. Every name is unknown.
#pragma once
#include "address.h"

namespace sessiontest {

inline int NoForward(const char*, uint32_t*) { return 1; }  // HOST_NOT_FOUND
inline int NoReverse(uint32_t, char*, size_t) { return 1; }

inline const bool kNoResolver = [] {
  Quorvel::set_resolver(Quorvel::Resolver{NoForward, NoReverse});
  return true;
}();

}  // namespace sessiontest
