/*
 * Stores a byte string with a length, so zero bytes are ordinary content, and offers assignment,
 * appending, ordering and text output on it. Contents of up to 32 bytes sit in the object and
 * longer ones in a heap array it owns, while an empty string has a null pointer and length 0.
 * Assignments go through replace and the += operators through append; these two keep pointer,
 * length and ownership in step. A separate flag records validity, so an empty string can still be
 * valid. Text results live in one buffer per object, and the next text call frees it.
 */
#include "octet.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Quorvel {

OctetStr::OctetStr() { smival_.syntax = sNMP_SYNTAX_OCTETS; }

OctetStr::OctetStr(const char* text) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  if (text) replace(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

OctetStr::OctetStr(const unsigned char* bytes, unsigned long length) {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  if (bytes) replace(bytes, length);
}

OctetStr::OctetStr(const OctetStr& other) : SnmpSyntax() {
  smival_.syntax = sNMP_SYNTAX_OCTETS;
  if (!other.valid_) {
    valid_ = other.length() ? 0 : 1;
    return;
  }
  replace(other.data(), other.length());
}

OctetStr::~OctetStr() {
  if (on_heap()) delete[] smival_.bytes;
  delete[] text_;
}

// Sets the contents without touching the validity flag. A new array is allocated before anything
// changes, so a failed allocation leaves the old value intact.
void OctetStr::replace(const unsigned char* bytes, uint64_t length) {
  if (bytes == smival_.bytes && length == smival_.length) return;
  if (!bytes || !length) {
    if (on_heap()) delete[] smival_.bytes;
    smival_.bytes = nullptr;
    smival_.length = 0;
    return;
  }
  if (length > 0xFFFFFFFFu) throw std::bad_alloc();
  // The source may lie in this object's own bytes: copied before freeing.
  unsigned char* dst = length <= kInline ? inline_ : new unsigned char[length];
  // memmove, because source and destination can overlap when a part of the inline bytes is
  // assigned to the same object.
  std::memmove(dst, bytes, length);
  if (on_heap() && smival_.bytes != dst) delete[] smival_.bytes;
  smival_.bytes = dst;
  smival_.length = uint32_t(length);
}

// Adds bytes at the end. Heap arrays get the exact size with no spare room: 30 bytes plus 5
// allocates 35, and one more byte allocates 36, so building a long string byte by byte copies it
// each time.
void OctetStr::append(const unsigned char* bytes, uint64_t length) {
  if (!bytes || !length) return;
  uint64_t total = uint64_t(smival_.length) + length;
  if (total > 0xFFFFFFFFu) throw std::bad_alloc();
  if (total <= kInline) {
    if (smival_.length && smival_.bytes != inline_) std::memmove(inline_, smival_.bytes, smival_.length);
    std::memmove(inline_ + smival_.length, bytes, length);
    if (on_heap()) delete[] smival_.bytes;
  } else {
    unsigned char* fresh = new unsigned char[total];
    if (smival_.length) std::memcpy(fresh, smival_.bytes, smival_.length);
    std::memcpy(fresh + smival_.length, bytes, length);
    // Freed after both copies, since the appended bytes may belong to the old array.
    if (on_heap()) delete[] smival_.bytes;
    smival_.bytes = fresh;
    smival_.length = uint32_t(total);
    return;
  }
  smival_.bytes = inline_;
  smival_.length = uint32_t(total);
}

void OctetStr::set_data(const unsigned char* bytes, unsigned long length) {
  replace(bytes, bytes ? length : 0);
  valid_ = 1;
}

OctetStr& OctetStr::operator=(const char* text) {
  if (text) {
    // The text may point into this object's own bytes.
    OctetStr copy(text);
    replace(copy.data(), copy.length());
  } else {
    replace(nullptr, 0);
  }
  valid_ = 1;
  return *this;
}

// An invalid source leaves this object as it was, whereas the SnmpSyntax overload below empties it
// and marks it invalid.
OctetStr& OctetStr::operator=(const OctetStr& other) {
  if (this == &other || !other.valid_) return *this;
  replace(other.data(), other.length());
  valid_ = 1;
  return *this;
}

// Accepts octet strings and IP addresses; another syntax, or an invalid source, leaves the object
// empty and invalid.
SnmpSyntax& OctetStr::operator=(const SnmpSyntax& other) {
  if (this == &other) return *this;
  replace(nullptr, 0);
  valid_ = 0;
  if (!other.is_valid()) return *this;
  uint32_t s = other.syntax_code();
  if (s == sNMP_SYNTAX_OCTETS || s == sNMP_SYNTAX_IPADDR) {
    const SmiValue& v = other.smi();
    // At most the first four bytes of an address are taken, even if its value is longer.
    uint64_t n = s == sNMP_SYNTAX_IPADDR ? (v.length < 4 ? v.length : 4) : v.length;
    replace(v.bytes, n);
    valid_ = 1;
  }
  return *this;
}

OctetStr& OctetStr::operator+=(const char* text) {
  if (text) {
    OctetStr copy(text);
    append(copy.data(), copy.length());
  }
  return *this;
}

OctetStr& OctetStr::operator+=(unsigned char byte) {
  append(&byte, 1);
  return *this;
}

OctetStr& OctetStr::operator+=(const OctetStr& other) {
  if (other.valid_ && other.length()) {
    // The copy lets a string be appended to itself.
    OctetStr copy(other);
    append(copy.data(), copy.length());
  }
  return *this;
}

int OctetStr::compare_first(unsigned long n, const OctetStr& other) const {
  uint64_t a = length(), b = other.length();
  // For a nonzero n, an empty string sorts before a nonempty one, although it is a prefix of it.
  if (a == 0) return b == 0 ? 0 : (n != 0 ? -1 : 0);
  if (n != 0 && b == 0) return 1;
  uint64_t m = n;
  if (a < m) m = a;
  if (b < m) m = b;
  if (m == 0) return b == 0 ? 1 : 0;
  int c = std::memcmp(data(), other.data(), m);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Bytes compare as unsigned, so 0x7F sorts before 0x80, and a tie goes to the shorter string: "ab"
// sorts before "abc". Validity plays no part.
int OctetStr::compare(const OctetStr& other) const {
  uint64_t a = length(), b = other.length();
  uint64_t m = a < b ? a : b;
  if (m) {
    int c = std::memcmp(data(), other.data(), m);
    if (c) return c < 0 ? -1 : 1;
  }
  return a == b ? 0 : (a < b ? -1 : 1);
}

bool operator==(const OctetStr& a, const OctetStr& b) { return a.compare(b) == 0; }
bool operator!=(const OctetStr& a, const OctetStr& b) { return a.compare(b) != 0; }
bool operator<(const OctetStr& a, const OctetStr& b) { return a.compare(b) < 0; }
bool operator<=(const OctetStr& a, const OctetStr& b) { return a.compare(b) <= 0; }
bool operator>(const OctetStr& a, const OctetStr& b) { return a.compare(b) > 0; }
bool operator>=(const OctetStr& a, const OctetStr& b) { return a.compare(b) >= 0; }
// The text overloads build a temporary OctetStr, so a null pointer compares as an empty string.
bool operator==(const OctetStr& a, const char* b) { return a == OctetStr(b); }
bool operator!=(const OctetStr& a, const char* b) { return a != OctetStr(b); }
bool operator<(const OctetStr& a, const char* b) { return a < OctetStr(b); }
bool operator<=(const OctetStr& a, const char* b) { return a <= OctetStr(b); }
bool operator>(const OctetStr& a, const char* b) { return a > OctetStr(b); }
bool operator>=(const OctetStr& a, const char* b) { return a >= OctetStr(b); }

// Takes ownership of an array made with new[] and frees the previous one, which ends the life of
// pointers returned earlier.
void OctetStr::set_text(char* text) {
  delete[] text_;
  text_ = text;
}

const char* OctetStr::to_text() {
  uint64_t n = length();
  for (uint64_t i = 0; i < n; ++i) {
    // isprint needs a value in the unsigned char range, so the byte must not be widened from a
    // signed char.
    unsigned char c = smival_.bytes[i];
    if (!std::isprint(c) && c != '\r' && c != '\n') return to_hex_text();
  }
  char* t = new char[n + 1];
  if (n) std::memcpy(t, smival_.bytes, n);
  t[n] = '\0';
  set_text(t);
  return text_;
}

const char* OctetStr::to_hex_text() {
  uint64_t n = length();
  uint64_t lines = (n + 15) / 16;
  // A full line takes 2 + 16 * 3 + 3 + 16 + 2 = 71 characters, so 72 per line is enough. For 20
  // bytes this gives 2 lines and 145 bytes, with the final one for the terminator.
  size_t size = size_t(lines * 72 + 1);
  char* t = new char[size];
  char* p = t;
  t[0] = '\0';
  for (uint64_t line = 0; line < lines; ++line) {
    uint64_t start = line * 16;
    uint64_t count = n - start < 16 ? n - start : 16;
    *p++ = ' ';
    *p++ = ' ';
    for (uint64_t i = 0; i < count; ++i) p += std::snprintf(p, 4, "%2.2X ", smival_.bytes[start + i]);
    // Pads a short last line so that its character column stays aligned: 4 bytes are followed by
    // 12 blank cells.
    for (uint64_t i = count; i < 16; ++i) {
      *p++ = ' ';
      *p++ = ' ';
      *p++ = ' ';
    }
    char chars[17];
    for (uint64_t i = 0; i < count; ++i) {
      unsigned char c = smival_.bytes[start + i];
      chars[i] = std::isprint(c) ? char(c) : '.';
    }
    chars[count] = '\0';
    p += std::snprintf(p, size_t(t + size - p), "   %s\r\n", chars);
  }
  *p = '\0';
  set_text(t);
  return text_;
}

}  // namespace Quorvel
