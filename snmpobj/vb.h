// A variable binding: an Oid name, an owned value and an exception status.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "address.h"
#include "counter.h"
#include "octet.h"
#include "oid.h"

namespace Quorvel {

class SnmpPacket;

class Vb {
 public:
  // Bytes of the space in which the decoder builds a binding's value.
  static constexpr size_t kLocal = std::max({sizeof(IpAddress), sizeof(Oid), sizeof(OctetStr), sizeof(Counter64),
                                              sizeof(SnmpInt32), sizeof(TimeTicks)});
  Vb();
  explicit Vb(const Oid& name);
  Vb(const Vb& other);
  Vb& operator=(const Vb& other);
  ~Vb();

  // Bindings come and go with every message: their blocks are kept for reuse
  // by the thread that frees them.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

  void set_oid(const Oid& name) { name_ = name; }
  void get_oid(Oid& out) const { out = name_; }
  const Oid& oid() const { return name_; }

  void set_value(int value);
  void set_value(long value);
  void set_value(unsigned long value);
  void set_value(const char* text);
  void set_value(const SnmpSyntax& value);
  void set_null();
  void set_exception_status(uint64_t status) { exception_ = status; }
  uint64_t get_exception_status() const { return exception_; }

  // The exception status when set, else the value's syntax (5 without value).
  uint32_t get_syntax() const;
  bool is_valid() const;
  const char* name_text() { return name_.to_text(); }
  // The value's text form; empty without a value.
  const char* value_text();
  // The value itself, or none.
  const SnmpSyntax* value() const { return value_; }

  // Typed reads: 0, or -10 when the value is missing, invalid or of another
  // syntax.
  int get_value(int& out) const;
  int get_value(long& out) const;
  int get_value(unsigned long& out) const;
  // OCTET STRING bytes into a buffer of `max` bytes: at most `max` copied and
  // the count stored. On failure the first byte (when max > 0) is '0' and
  // the count 0.
  int get_value(unsigned char* out, unsigned long& length, unsigned long max) const;
  // OCTET STRING as text into a buffer of `size` bytes: at most size - 1
  // bytes copied, always NUL-terminated; on failure the buffer is untouched.
  int get_value(char* out, unsigned long size) const;
  // Assigns the value to the caller's object: 0 when it is valid afterwards.
  int get_value(SnmpSyntax& out) const;

 private:
  friend class SnmpPacket;
  // Frees the value, wherever it lives.
  void drop_value();
  // Space in which the decoder builds small values without a heap object.
  void* local_space() { return local_; }

  Oid name_;
  SnmpSyntax* value_ = nullptr;
  uint64_t exception_ = 0;
  bool local_value_ = false;  // value_ lives in local_
  alignas(16) unsigned char local_[kLocal];
};

}  // namespace Quorvel
