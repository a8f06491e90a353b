// Counter64 values: high and low words, value high * 2^32 + low.
#pragma once
#include "smival.h"

namespace Quorvel {

class Counter64 : public SnmpSyntax {
 public:
  Counter64();
  Counter64(unsigned long high, unsigned long low);
  // The whole argument goes into the low word, even above 2^32; it is not split.
  Counter64(unsigned long low);  // NOLINT: implicit by design
  Counter64(const Counter64& other);
  ~Counter64() override = default;

  Counter64& operator=(unsigned long low);
  Counter64& operator=(const Counter64& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;

  unsigned long high() const { return static_cast<unsigned long>(smival_.high); }
  unsigned long low() const { return static_cast<unsigned long>(smival_.low); }
  void set_high(unsigned long h) { smival_.high = h; }
  // Not masked: bits above 32 carry into the high part when value() is taken.
  void set_low(unsigned long l) { smival_.low = l; }

  // The value as an extended-precision number and back.
  long double to_extended() const;
  static Counter64 from_extended(long double value);

  // Arithmetic is modulo 2^64; division by zero gives 0.
  Counter64 operator+(const Counter64& o) const;
  Counter64 operator-(const Counter64& o) const;
  Counter64 operator*(const Counter64& o) const;
  Counter64 operator/(const Counter64& o) const;

  // == and != compare the words; the orderings compare values.
  bool operator==(const Counter64& o) const { return smival_.high == o.smival_.high && smival_.low == o.smival_.low; }
  // Equal values can differ in their words: (0, 4294967296) and (1, 0) are unequal here, yet both
  // <= and >= hold between them. Results of the arithmetic operators are always split into 32-bit
  // words, so they compare consistently.
  bool operator!=(const Counter64& o) const { return !(*this == o); }
  bool operator<(const Counter64& o) const { return value() < o.value(); }
  bool operator<=(const Counter64& o) const { return value() <= o.value(); }
  bool operator>(const Counter64& o) const { return value() > o.value(); }
  bool operator>=(const Counter64& o) const { return value() >= o.value(); }

  const char* to_text() override;
  uint32_t syntax_code() const override { return sNMP_SYNTAX_CNTR64; }
  SnmpSyntax* duplicate() const override { return new Counter64(*this); }
  bool is_valid() const override { return true; }

  // high * 2^32 + low, exact.
  unsigned __int128 value() const {
    // Widening before the shift keeps the upper bits of a large high word, and adding rather than
    // or-ing lets a large low word carry.
    return (static_cast<unsigned __int128>(smival_.high) << 32) + smival_.low;
  }

 private:
  // Reduces modulo 2^64, then splits: 2^32 + 5 becomes (1, 5).
  static Counter64 from_value(unsigned __int128 v);
  // The longest text is "0x" with 25 hex digits, 28 characters including the terminator.
  char text_[30] = {};
};

Counter64 operator+(unsigned long a, const Counter64& b);
Counter64 operator-(unsigned long a, const Counter64& b);
Counter64 operator*(unsigned long a, const Counter64& b);
Counter64 operator/(unsigned long a, const Counter64& b);

}  // namespace Quorvel
