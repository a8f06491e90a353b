/*
 * Holds one SNMP binding: a name, an optional polymorphic value owned through value_, and an
 * exception status that takes precedence when the syntax is asked for. The setters release the old
 * value through drop_value before storing a new heap object, and the reads into plain C++ types
 * check the value's presence, validity and syntax before copying from it. The blocks of the
 * bindings themselves are recycled through a small per-thread stack, which needs no lock.
 */
#include "vb.h"

#include <cstring>
#include <new>

namespace Quorvel {

namespace {

// Freed binding blocks of this thread, for the next bindings built. Plain
// data, so that it stays usable while the thread's objects are destroyed;
// a count of -1 once the thread has given its blocks back.
struct VbBlocks {
  static constexpr int kKeep = 64;
  void* blocks[kKeep];
  int count;
};

thread_local VbBlocks vb_blocks;

struct VbBlocksRelease {
  bool armed = false;
  ~VbBlocksRelease() {
    while (vb_blocks.count > 0) ::operator delete(vb_blocks.blocks[--vb_blocks.count]);
    // With -1 neither the reuse test in operator new nor the keep test in operator delete passes,
    // so a binding freed later during thread exit goes straight to the heap.
    vb_blocks.count = -1;
  }
};

thread_local VbBlocksRelease vb_blocks_release;

}  // namespace

void* Vb::operator new(size_t size) {
  VbBlocks& b = vb_blocks;
  if (size == sizeof(Vb) && b.count > 0) return b.blocks[--b.count];
  return ::operator new(size);
}

void Vb::operator delete(void* block, size_t size) noexcept {
  if (!block) return;
  VbBlocks& b = vb_blocks;
  vb_blocks_release.armed = true;  // registers the release at thread exit
  if (size == sizeof(Vb) && b.count >= 0 && b.count < VbBlocks::kKeep) {
    b.blocks[b.count++] = block;
    return;
  }
  ::operator delete(block);
}

Vb::Vb() = default;

Vb::Vb(const Oid& name) : name_(name) {}

// local_value_ stays false here: the copy owns a duplicate that it must delete, even when the
// source's value lives in the source's local_.
Vb::Vb(const Vb& other)
    : name_(other.name_), value_(other.value_ ? other.value_->duplicate() : nullptr), exception_(other.exception_) {}

Vb& Vb::operator=(const Vb& other) {
  if (this == &other) return *this;
  // Duplicated before the old value is dropped, so an exception from duplicate() leaves this
  // binding as it was.
  SnmpSyntax* fresh = other.value_ ? other.value_->duplicate() : nullptr;
  drop_value();
  value_ = fresh;
  name_ = other.name_;
  exception_ = other.exception_;
  return *this;
}

Vb::~Vb() { drop_value(); }

void Vb::drop_value() {
  // A value in local_ was built inside this object, so only its destructor may run; delete would
  // hand the heap an address it never issued.
  if (local_value_) value_->~SnmpSyntax();
  else delete value_;
  value_ = nullptr;
  local_value_ = false;
}

void Vb::set_null() {
  drop_value();
  exception_ = 0;
}

void Vb::set_value(int value) {
  set_null();
  value_ = new SnmpInt32(long(value));
}

void Vb::set_value(long value) {
  set_null();
  value_ = new SnmpInt32(value);
}

void Vb::set_value(unsigned long value) {
  set_null();
  value_ = new SnmpUInt32(value);
}

void Vb::set_value(const char* text) {
  set_null();
  value_ = new OctetStr(text);
}

void Vb::set_value(const SnmpSyntax& value) {
  // The copy comes first because the argument may be this binding's own value, which set_null
  // destroys.
  SnmpSyntax* fresh = value.duplicate();
  set_null();
  value_ = fresh;
}

uint32_t Vb::get_syntax() const {
  if (exception_) return uint32_t(exception_);
  return value_ ? value_->syntax_code() : sNMP_SYNTAX_NULL;
}

bool Vb::is_valid() const { return name_.is_valid() && (!value_ || value_->is_valid()); }

const char* Vb::value_text() {
  static const char kEmpty[] = "";
  return value_ ? value_->to_text() : kEmpty;
}

int Vb::get_value(int& out) const {
  if (!value_ || !value_->is_valid() || value_->syntax_code() != sNMP_SYNTAX_INT32) return -10;
  // Keeps the low 32 bits, so a stored -1 reads back as -1.
  out = static_cast<int>(static_cast<uint32_t>(value_->smi().s_number));
  return 0;
}

int Vb::get_value(long& out) const {
  if (!value_ || !value_->is_valid() || value_->syntax_code() != sNMP_SYNTAX_INT32) return -10;
  out = long(value_->smi().s_number);
  return 0;
}

int Vb::get_value(unsigned long& out) const {
  if (!value_ || !value_->is_valid()) return -10;
  switch (value_->syntax_code()) {
    case sNMP_SYNTAX_UINT32:
    case sNMP_SYNTAX_CNTR32:
    case sNMP_SYNTAX_GAUGE32:
    case sNMP_SYNTAX_TIMETICKS: out = static_cast<unsigned long>(value_->smi().u_number); return 0;
    default: return -10;
  }
}

int Vb::get_value(unsigned char* out, unsigned long& length, unsigned long max) const {
  if (!out) return -10;
  if (!value_ || !value_->is_valid() || value_->syntax_code() != sNMP_SYNTAX_OCTETS) {
    if (max > 0) out[0] = '0';
    length = 0;
    return -10;
  }
  const SmiValue& v = value_->smi();
  unsigned long n = v.length < max ? v.length : max;
  if (n) std::memcpy(out, v.bytes, n);
  length = n;
  return 0;
}

int Vb::get_value(char* out, unsigned long size) const {
  if (!out || size == 0) return -10;
  if (!value_ || !value_->is_valid() || value_->syntax_code() != sNMP_SYNTAX_OCTETS) return -10;
  const SmiValue& v = value_->smi();
  // One byte is reserved for the terminator: with size 5 and a 9-byte string, n is 4 and the NUL
  // lands in out[4].
  unsigned long n = v.length < size - 1 ? v.length : size - 1;
  if (n) std::memcpy(out, v.bytes, n);
  out[n] = '\0';
  return 0;
}

int Vb::get_value(SnmpSyntax& out) const {
  if (!value_) return -10;
  out = *value_;
  return out.is_valid() ? 0 : -10;
}

}  // namespace Quorvel
