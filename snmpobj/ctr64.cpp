/*
 * Implements a counter kept as two words whose value is high * 2^32 + low. Constructors and
 * assignments store the words as given, so a word may exceed 32 bits where unsigned long is wider.
 * Arithmetic joins the words into a 128-bit number through value(), computes there, and lets
 * from_value reduce the result and split it into two 32-bit words.
 */
#include "ctr64.h"

#include <cmath>
#include <cstdio>

namespace Quorvel {
namespace {

using u128 = unsigned __int128;
constexpr u128 kMod64 = u128(1) << 64;

}  // namespace

Counter64::Counter64() { smival_.syntax = sNMP_SYNTAX_CNTR64; }

Counter64::Counter64(unsigned long high, unsigned long low) {
  smival_.syntax = sNMP_SYNTAX_CNTR64;
  smival_.high = high;
  smival_.low = low;
}

Counter64::Counter64(unsigned long low) {
  smival_.syntax = sNMP_SYNTAX_CNTR64;
  smival_.low = low;
}

// Only the words are copied; the text buffer starts empty.
Counter64::Counter64(const Counter64& other) : SnmpSyntax() {
  smival_.syntax = sNMP_SYNTAX_CNTR64;
  smival_.high = other.smival_.high;
  smival_.low = other.smival_.low;
}

Counter64& Counter64::operator=(unsigned long low) {
  smival_.high = 0;
  smival_.low = low;
  return *this;
}

Counter64& Counter64::operator=(const Counter64& other) {
  smival_.high = other.smival_.high;
  smival_.low = other.smival_.low;
  return *this;
}

SnmpSyntax& Counter64::operator=(const SnmpSyntax& other) {
  // Must precede the zeroing below, which would otherwise erase the source.
  if (this == &other) return *this;
  smival_.high = 0;
  smival_.low = 0;
  if (!other.is_valid()) return *this;
  const SmiValue& v = other.smi();
  switch (other.syntax_code()) {
    // Sign extension applies: -1 becomes 2^64-1, all in the low word.
    case sNMP_SYNTAX_INT32: smival_.low = uint64_t(v.s_number); break;
    case sNMP_SYNTAX_CNTR32:
    case sNMP_SYNTAX_GAUGE32:
    case sNMP_SYNTAX_TIMETICKS: smival_.low = v.u_number; break;
    case sNMP_SYNTAX_CNTR64:
      smival_.high = v.high;
      smival_.low = v.low;
      break;
    default: break;
  }
  return *this;
}

long double Counter64::to_extended() const {
  return static_cast<long double>(smival_.high) * 4294967296.0L + static_cast<long double>(smival_.low);
}

Counter64 Counter64::from_extended(long double value) {
  // Written as a negation so that NaN gives 0 too, like zero and negatives.
  if (!(value > 0)) return Counter64();
  long double high = std::floor(value / 4294967296.0L);
  long double low = std::floor(value - high * 4294967296.0L);
  // Such a value, infinity included, cannot be converted to an integer word. Otherwise
  // 4294967298.5 gives high 1, low 2.
  if (high >= 18446744073709551616.0L) return Counter64();
  return Counter64(static_cast<unsigned long>(high), static_cast<unsigned long>(low));
}

Counter64 Counter64::from_value(unsigned __int128 v) {
  v %= kMod64;
  return Counter64(static_cast<unsigned long>(v >> 32), static_cast<unsigned long>(v & 0xFFFFFFFFu));
}

// Results are taken modulo 2^64: a difference below zero wraps, as an
// unsigned counter does.
Counter64 Counter64::operator+(const Counter64& o) const { return from_value(value() + o.value()); }
Counter64 Counter64::operator-(const Counter64& o) const {
  // Adding 2^64 first keeps the unsigned subtraction from going below zero: 3 - 5 gives 2^64-2.
  return from_value((value() % kMod64 + kMod64 - o.value() % kMod64) % kMod64);
}
Counter64 Counter64::operator*(const Counter64& o) const {
  // Reduced factors are below 2^64, so their product fits 128 bits.
  return from_value((value() % kMod64) * (o.value() % kMod64));
}
Counter64 Counter64::operator/(const Counter64& o) const {
  if (o.value() == 0) return Counter64();
  return from_value(value() / o.value());
}

Counter64 operator+(unsigned long a, const Counter64& b) { return Counter64(0, a) + b; }
Counter64 operator-(unsigned long a, const Counter64& b) { return Counter64(0, a) - b; }
Counter64 operator*(unsigned long a, const Counter64& b) { return Counter64(0, a) * b; }
Counter64 operator/(unsigned long a, const Counter64& b) { return Counter64(0, a) / b; }

// Decimal if the high word is 0, else hex; the next call overwrites the returned text.
const char* Counter64::to_text() {
  if (smival_.high == 0) {
    std::snprintf(text_, sizeof text_, "%lu", static_cast<unsigned long>(smival_.low));
    return text_;
  }
  // Hex of the whole value; for a low word below 2^32 this is "0x%lX%08lX".
  u128 v = value();
  char digits[40];
  int n = 0;
  while (v) {
    // Digits come out lowest first and are copied in reverse below.
    digits[n++] = "0123456789ABCDEF"[unsigned(v & 0xF)];
    v >>= 4;
  }
  while (n < 9) digits[n++] = '0';
  size_t k = 0;
  text_[k++] = '0';
  text_[k++] = 'x';
  while (n > 0 && k + 1 < sizeof text_) text_[k++] = digits[--n];
  text_[k] = '\0';
  return text_;
}

}  // namespace Quorvel
