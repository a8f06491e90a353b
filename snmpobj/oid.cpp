/*
 * Holds object identifiers as arrays of 64-bit numbers and converts them to and from dotted text.
 * Up to 16 sub-identifiers sit in the object and longer ones in a heap array it owns. A null array
 * pointer means both empty and invalid, so clear is how a failed parse or an unsuitable assignment
 * shows. Assignments and appends end in set_ids, which copes with sources inside the object's own
 * array. The text functions share one buffer per object, so each call invalidates the pointer
 * returned by the one before.
 */
#include "oid.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace Quorvel {

// On success the caller owns the array and must release it with delete[]; on failure *out is left
// untouched. A leading dot is skipped and an empty part reads as 0, so "1..3" yields 1.0.3.
long parse_dotted_oid(const char* text, uint64_t** out) {
  if (!text || !*text) return -1;
  size_t chars = std::strlen(text);
  // Each pass of the loop consumes at least one character, so the text length bounds the number of
  // sub-identifiers.
  uint64_t* work = new uint64_t[chars];
  size_t count = 0;
  const char* p = text;
  while (count < chars && *p) {
    if (*p == '.') ++p;
    uint64_t value = 0;
    while (*p && *p != '.') {
      if (*p < '0' || *p > '9') {
        delete[] work;
        return -1;
      }
      // With 429496729 read so far, digit 5 gives a limit of 429496729 and passes, making
      // 4294967295; digit 6 lowers the limit to 429496728 and is refused.
      unsigned digit = unsigned(*p - '0');
      // A sub-identifier above 32 bits is refused, not wrapped.
      if (value > (0xFFFFFFFFu - digit) / 10) {
        delete[] work;
        return -1;
      }
      value = value * 10 + digit;
      ++p;
    }
    work[count++] = value;
  }
  uint64_t* ids = new uint64_t[count];
  std::memcpy(ids, work, count * sizeof(uint64_t));
  delete[] work;
  *out = ids;
  return long(count);
}

Oid::Oid() { smival_.syntax = sNMP_SYNTAX_OID; }

Oid::Oid(const char* dotted) {
  smival_.syntax = sNMP_SYNTAX_OID;
  *this = dotted;
}

Oid::Oid(const unsigned long* ids, int count) {
  smival_.syntax = sNMP_SYNTAX_OID;
  if (ids && count > 0) set_data(ids, static_cast<unsigned long>(count));
}

Oid::Oid(const Oid& other) : SnmpSyntax() {
  smival_.syntax = sNMP_SYNTAX_OID;
  set_ids(other.smival_.ids, other.smival_.length);
}

Oid::~Oid() {
  if (on_heap()) delete[] smival_.ids;
  delete[] text_;
}

void Oid::clear() {
  if (on_heap()) delete[] smival_.ids;
  smival_.ids = nullptr;
  smival_.length = 0;
  capacity_ = 0;
}

// The old contents are not carried over, and the old array may be freed while smival_.ids still
// points to it, so the caller must store the returned pointer at once. The new array is allocated
// before the old one is freed, so a failed allocation changes nothing.
uint64_t* Oid::storage(uint64_t count) {
  if (count > 0xFFFFFFFFu) throw std::bad_array_new_length();
  if (count <= kInline) {
    if (on_heap()) delete[] smival_.ids;
    capacity_ = 0;
    return inline_;
  }
  // capacity_ can exceed the length after trim, which lets a later value reuse the array.
  if (on_heap() && capacity_ >= count) return smival_.ids;
  uint64_t* fresh = new uint64_t[count];
  if (on_heap()) delete[] smival_.ids;
  capacity_ = count;
  return fresh;
}

void Oid::set_ids(const uint64_t* ids, uint64_t count) {
  if (!ids || count == 0) {
    clear();
    return;
  }
  if (ids == smival_.ids && count == smival_.length) return;
  // memcpy needs separate ranges, so a source that overlaps the inline array is left to the code
  // below.
  if (count <= kInline && !on_heap() && (ids + count <= inline_ || ids >= inline_ + kInline)) {
    // The common case: a short identifier from elsewhere into the object.
    std::memcpy(inline_, ids, count * sizeof(uint64_t));
    capacity_ = 0;
    smival_.ids = inline_;
    smival_.length = uint32_t(count);
    return;
  }
  const uint64_t* own = smival_.ids;
  // The test covers the whole storage, not just the part in use. Without the copy, storage could
  // free the source before it is read.
  if (own && ids >= own && ids < own + (on_heap() ? capacity_ : kInline)) {
    // A part of this object's own array: copied out first.
    std::vector<uint64_t> copy(ids, ids + count);
    set_ids(copy.data(), count);
    return;
  }
  uint64_t* dst = storage(count);
  std::memcpy(dst, ids, count * sizeof(uint64_t));
  smival_.ids = dst;
  smival_.length = uint32_t(count);
}

Oid& Oid::operator=(const Oid& other) {
  if (this != &other) set_ids(other.smival_.ids, other.smival_.length);
  return *this;
}

Oid& Oid::operator=(const char* dotted) {
  uint64_t* ids = nullptr;
  long n = parse_dotted_oid(dotted, &ids);
  clear();
  // After a failed parse ids is still null, so the object stays cleared and the delete[] does
  // nothing.
  if (n > 0) set_ids(ids, uint64_t(n));
  delete[] ids;
  return *this;
}

SnmpSyntax& Oid::operator=(const SnmpSyntax& other) {
  if (this == &other) return *this;
  if (other.is_valid() && other.syntax_code() == sNMP_SYNTAX_OID) {
    const SmiValue& v = other.smi();
    set_ids(v.ids, v.length);
  } else {
    clear();
  }
  return *this;
}

void Oid::set_data(const unsigned long* ids, unsigned long count) {
  if (!ids || count == 0) {
    clear();
    return;
  }
  // The cast below reads the caller's array as 64-bit elements, so a platform with a 32-bit
  // unsigned long must not compile this. Values are not limited to 32 bits here, unlike in parsed
  // text.
  static_assert(sizeof(unsigned long) == sizeof(uint64_t), "sub-identifiers are 64-bit");
  set_ids(reinterpret_cast<const uint64_t*>(ids), count);
}

// The size is exact in the worst case: two values of 20 digits need 20 + 1 + 20 characters and a
// terminator, which is 42. A count of 0 yields an empty string.
const char* Oid::format(uint64_t first, uint64_t count) {
  // 20 digits and a separator hold every 64-bit sub-identifier in full.
  size_t size = size_t(count ? count * 21 : 1);
  char* t = new char[size];
  char* p = t;
  t[0] = '\0';
  for (uint64_t i = 0; i < count; ++i) {
    size_t left = size_t(t + size - p);
    int n = std::snprintf(p, left, i ? ".%lu" : "%lu", static_cast<unsigned long>(smival_.ids[first + i]));
    if (n < 0 || size_t(n) >= left) break;
    p += n;
  }
  delete[] text_;
  text_ = t;
  return text_;
}

const char* Oid::to_text() { return format(0, smival_.length); }

const char* Oid::to_text_last(unsigned long n) {
  if (n == 0 || n > smival_.length) return format(0, 0);
  return format(smival_.length - n, n);
}

const char* Oid::to_text_range(unsigned long start, unsigned long n) {
  if (n == 0 || start == 0 || start + n - 1 > smival_.length || start + n - 1 < start) return format(0, 0);
  return format(start - 1, n);
}

Oid& Oid::operator+=(const Oid& other) {
  if (other.smival_.length == 0) return *this;
  uint64_t total = uint64_t(smival_.length) + other.smival_.length;
  std::vector<uint64_t> joined;
  joined.reserve(size_t(total));
  if (smival_.length) joined.insert(joined.end(), smival_.ids, smival_.ids + smival_.length);
  joined.insert(joined.end(), other.smival_.ids, other.smival_.ids + other.smival_.length);
  // Cleared after both parts are copied, so an identifier can be appended to itself.
  clear();
  set_ids(joined.data(), total);
  return *this;
}

Oid& Oid::operator+=(const char* dotted) {
  if (!dotted) return *this;
  if (*dotted == '.') ++dotted;
  // The existing value goes through text and is parsed again with the addition, so its own
  // sub-identifiers must also fit in 32 bits or the result is empty.
  std::string joined = smival_.length ? std::string(to_text()) : std::string();
  if (!joined.empty()) joined += '.';
  joined += dotted;
  return *this = joined.c_str();
}

// Works on numbers rather than text, so the 32-bit limit of parsing does not apply.
Oid& Oid::operator+=(unsigned long id) {
  uint64_t one = id;
  Oid tail;
  tail.set_ids(&one, 1);
  return *this += tail;
}

void Oid::trim(unsigned long n) {
  if (n == 0 || n > smival_.length) return;
  // Removing everything has to clear the pointer too, since validity depends on it; a shorter trim
  // just lowers the count and keeps the array.
  if (n == smival_.length) {
    clear();
    return;
  }
  smival_.length -= uint32_t(n);
}

// Compares up to n leading sub-identifiers. If either side has fewer than n, a tie is settled by
// length: 1.3 against 1.3.6 gives 0 for n = 2 but -1 for n = 3.
int Oid::compare_first(unsigned long n, const Oid& other) const {
  uint64_t a = smival_.length, b = other.smival_.length;
  if (n == 0) return a ? 1 : 0;
  uint64_t m = n;
  bool shortened = false;
  if (m > a || m > b) {
    m = a < b ? a : b;
    if (m > n) m = n;
    shortened = true;
    if (m == 0) return a == 0 && b != 0 ? -1 : (b == 0 && a != 0 ? 1 : 0);
  }
  for (uint64_t i = 0; i < m; ++i) {
    if (smival_.ids[i] < other.smival_.ids[i]) return -1;
    if (smival_.ids[i] > other.smival_.ids[i]) return 1;
  }
  if (!shortened) return 0;
  return a < b ? -1 : (a > b ? 1 : 0);
}

int Oid::compare_last(unsigned long n, const Oid& other) const {
  uint64_t a = smival_.length, b = other.smival_.length;
  // Here -1 means that one side is too short, not that it sorts first.
  if (n > a || n > b) return -1;
  // The last n of each, paired from their first.
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t x = smival_.ids[a - n + i], y = other.smival_.ids[b - n + i];
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

bool operator==(const Oid& a, const Oid& b) {
  return a.length() == b.length() && a.compare_first(b.length(), b) == 0;
}
bool operator!=(const Oid& a, const Oid& b) { return !(a == b); }
bool operator<(const Oid& a, const Oid& b) {
  int c = a.compare_first(b.length(), b);
  return c < 0 || (c == 0 && a.length() < b.length());
}
bool operator<=(const Oid& a, const Oid& b) { return a < b || a == b; }
bool operator>(const Oid& a, const Oid& b) { return !(a <= b); }
bool operator>=(const Oid& a, const Oid& b) { return !(a < b); }
// Text that does not parse becomes an empty Oid, so it equals an empty identifier.
bool operator==(const Oid& a, const char* b) { return a == Oid(b); }
bool operator!=(const Oid& a, const char* b) { return a != Oid(b); }
bool operator<(const Oid& a, const char* b) { return a < Oid(b); }
bool operator<=(const Oid& a, const char* b) { return a <= Oid(b); }
bool operator>(const Oid& a, const char* b) { return a > Oid(b); }
bool operator>=(const Oid& a, const char* b) { return a >= Oid(b); }

// Function-local statics are ready even when another static initializer asks for them. to_text is
// not const, so a caller that wants text must copy the object first.
const Oid& coldStart() { static const coldStartOid o; return o; }
const Oid& warmStart() { static const warmStartOid o; return o; }
const Oid& linkDown() { static const linkDownOid o; return o; }
const Oid& linkUp() { static const linkUpOid o; return o; }
const Oid& authenticationFailure() { static const authenticationFailureOid o; return o; }
const Oid& egpNeighborLoss() { static const egpNeighborLossOid o; return o; }
const Oid& snmpTrapEnterprise() { static const snmpTrapEnterpriseOid o; return o; }
const Oid& snmpTraps() { static const snmpTrapsOid o; return o; }
const Oid& sysUpTime0() { static const Oid o("1.3.6.1.2.1.1.3.0"); return o; }
const Oid& snmpTrapOid0() { static const Oid o("1.3.6.1.6.3.1.1.4.1.0"); return o; }

}  // namespace Quorvel
