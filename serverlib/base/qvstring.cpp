// String, WideString and the small text helpers.
#include "base/qvstring.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/debuglog.h"
#include "base/qvbuffer.h"
#include "base/qvsrvrc.h"

namespace {

// Empty strings point here with capacity 0 instead of holding null, so the text pointer is
// readable in every state. One array serves them all, which is why writers must check capacity
// before storing even a terminator.
char g_emptyText[1] = {0};
wchar_t g_emptyWide[1] = {0};

// Largest length a 32-bit length and capacity can describe with room for the
// terminator in a 32-bit block size.
constexpr size_t kMaxLength = 0xFFFFFFFEu - 1;

// Block size in bytes for 'need' bytes (terminator included): the fixed
// 16/32/48/64-byte steps, then exact or the next power of two.
size_t StringBlockSize(size_t need, bool exact) {
  // The need includes the terminator, so each step ends one byte below its block size. A
  // 14-character narrow text needs 15 bytes and gets a 16-byte block with capacity 15, while a
  // 15-character text needs 16 bytes and moves up to 32.
  if (need <= 15) return 16;
  if (need <= 31) return 32;
  if (need <= 47) return 48;
  if (need <= 63) return 64;
  // The fixed steps come first, so exact matters only from 64 bytes up. A need of 100 gives 100
  // when exact and 128 otherwise, and a need of 64 gives 64 or 128.
  if (exact) return need;
  return NextPowerOfTwo(static_cast<uint32_t>(need));
}

// The character-width dependent pieces of the text core.
template <class C>
struct CharOps;

template <>
struct CharOps<char> {
  static char* Empty() { return g_emptyText; }
  static size_t Length(const char* s) { return strlen(s); }
  static void Copy(char* d, const char* s, size_t n) { memcpy(d, s, n); }
  static void Move(char* d, const char* s, size_t n) { memmove(d, s, n); }
};

// Counts passed to the wide operations are characters, not bytes, so the shared code can use one
// length for both widths.
template <>
struct CharOps<wchar_t> {
  static wchar_t* Empty() { return g_emptyWide; }
  static size_t Length(const wchar_t* s) { return wcslen(s); }
  static void Copy(wchar_t* d, const wchar_t* s, size_t n) { wmemcpy(d, s, n); }
  static void Move(wchar_t* d, const wchar_t* s, size_t n) { wmemmove(d, s, n); }
};

// The length, capacity and text of a String or a WideString, seen through
// references, so that one implementation of the storage rules serves both
// character widths. Block sizes are counted in bytes: capacity is
// (block size - 1) / sizeof(C) characters.
template <class C>
struct TextCore {
  using Ops = CharOps<C>;

  // These refer to the members of the String or WideString that built the core. Changes reach that
  // object directly, and the core must not outlive it.
  uint32_t& length;
  uint32_t& capacity;
  C*& data;

  // Overwrites the fields without releasing anything, so it fits only a new object, an unowned
  // text or one whose block has been handed over. Elsewhere FreeBuffer is needed, or the block
  // leaks.
  void SetEmpty() noexcept {
    length = 0;
    capacity = 0;
    data = Ops::Empty();
  }

  void FreeBuffer() noexcept {
    // Capacity is the ownership flag. At 0 the pointer leads to the shared empty text or to a
    // caller's text, and neither may be freed.
    if (capacity != 0) FreeMem(data);
    SetEmpty();
  }

  // Takes over other's text (a borrowed text stays borrowed); other is left empty.
  void Take(TextCore other) noexcept {
    // The old fields are overwritten unseen, so the target must not own a block at this point.
    // Emptying the source afterwards leaves a single owner, and the block is freed once.
    length = other.length;
    capacity = other.capacity;
    data = other.data;
    other.SetEmpty();
  }

  // An owned exact copy of len characters; nothing for none.
  void CopyFrom(const C* text, size_t len) {
    if (len == 0) return;
    // The fields must already hold a valid state, because Reserve reads capacity, length and data.
    // The constructors therefore call SetEmpty first.
    Resize(len, true);
    Ops::Copy(data, text, len);
  }

  void Reserve(size_t n, bool exact) {
    // A block that is large enough is kept and not shrunk. Zero is the exception: it releases the
    // block and also drops a borrowed text, so Reserve(0) loses the content.
    if (capacity >= n) {
      if (n == 0) FreeBuffer();
      return;
    }
    if (n > kMaxLength / sizeof(C)) throw std::bad_alloc();
    size_t block = StringBlockSize((n + 1) * sizeof(C), exact);
    // Rounds down to whole characters with a place left for the terminator. Three wide characters
    // of 4 bytes need 16 bytes and get a 32-byte block: (32 - 1) / 4 gives room for 7, and 8 * 4
    // is 32 bytes again.
    size_t room = (block - 1) / sizeof(C);
    size_t bytes = (room + 1) * sizeof(C);
    C* p;
    if (capacity != 0) {
      p = static_cast<C*>(ReallocMem(data, bytes));
    } else {
      p = static_cast<C*>(AllocMem(bytes));
      // An unowned text can't be reallocated, so it is copied with its terminator as far as it
      // fits. For a borrowed text of 100 narrow characters, Reserve(10) makes a block with room
      // for 15. It copies 16 characters, then the terminator replaces the last one and length
      // becomes 15.
      size_t copy = length + 1u < room + 1 ? length + 1u : room + 1;
      Ops::Copy(p, data, copy);
    }
    data = p;
    capacity = static_cast<uint32_t>(room);
    data[capacity] = 0;
    // A borrowed text longer than the requested room was cut.
    if (length > capacity) length = capacity;
  }

  // When the length grows, the characters between the old end and n are not filled in. The caller
  // must write them before the text is read.
  void Resize(size_t n, bool exact) {
    Reserve(n, exact);
    length = static_cast<uint32_t>(n);
    // With capacity 0 the pointer may be the shared empty text, which must stay unwritten. This
    // happens after Resize(0), because Reserve has then released the block.
    if (capacity != 0) data[n] = 0;
  }

  // Zero ends in the shared empty state in both branches, and an owned block is freed rather than
  // kept for reuse. Any other length leaves the text owned, since a capacity of 0 is always below
  // n.
  void SetLength(size_t n) {
    if (n == 0 && capacity == 0) {
      SetEmpty();
      return;
    }
    Resize(n, false);
  }

  void MakeOwned() {
    if (capacity != 0) return;
    // The old text belongs to someone else, so its pointer is simply dropped after the copy. A
    // text whose first character is NUL becomes the empty state, whatever its length.
    const C* old = data;
    size_t oldLength = length;
    SetEmpty();
    if (old != nullptr && oldLength != 0 && old[0] != 0) CopyFrom(old, oldLength);
  }

  void Assign(const C* text, size_t len) {
    if (text == nullptr || len == 0) {
      SetLength(0);
      return;
    }
    if (capacity != 0 && text >= data && text <= data + capacity) {
      // A piece of the own text: move the characters first, then terminate.
      Ops::Move(data, text, len);
      // Terminating first could destroy the source. Assigning "cdef" from within "abcdef" would
      // put the NUL at index 4, over the 'e' that still has to be moved.
      SetLength(len);
      return;
    }
    // Here the text lies outside any owned block, so growing can't invalidate it. It may be part
    // of the text this object borrows, since that memory stays with the caller.
    SetLength(len);
    MakeOwned();
    Ops::Move(data, text, len);
  }

  void Assign(const C* text) { Assign(text, text == nullptr ? 0 : Ops::Length(text)); }
};

// Deduces the character type from the pointer, so each String and WideString method can build its
// core in one expression.
template <class C>
TextCore<C> Core(uint32_t& length, uint32_t& capacity, C*& data) {
  return TextCore<C>{length, capacity, data};
}

}  // namespace

// ---------------------------------------------------------------------------
// String: construction

const char* String::EmptyText() { return g_emptyText; }

void String::SetEmpty() noexcept { Core(length_, capacity_, data_).SetEmpty(); }

void String::FreeBuffer() noexcept { Core(length_, capacity_, data_).FreeBuffer(); }

bool String::IsSharedEmpty() const { return data_ == g_emptyText; }

String::String() noexcept { SetEmpty(); }

String::String(const char* text) {
  SetEmpty();
  if (text != nullptr) Core(length_, capacity_, data_).CopyFrom(text, strlen(text));
}

String::String(const String& other) {
  SetEmpty();
  Core(length_, capacity_, data_).CopyFrom(other.data_, other.length_);
}

String::String(String&& other) noexcept {
  // No SetEmpty is needed before this, because Take sets all three fields without reading them.
  Core(length_, capacity_, data_).Take(Core(other.length_, other.capacity_, other.data_));
}

String::String(const std::string& text) : String(text.c_str()) {}

String::String(size_t capacity) {
  SetEmpty();
  InitCapacity(capacity);
}

String::String(const String& other, size_t pos, size_t count) {
  SetEmpty();
  // Clamping the start before subtracting keeps rest from wrapping. For "hello" with pos 3 and
  // count 10, start is 3, rest is 2 and the result is "lo". A pos past the end gives the empty
  // String.
  size_t start = pos < other.length_ ? pos : other.length_;
  size_t rest = other.length_ - start;
  if (count > rest) count = rest;
  Core(length_, capacity_, data_).CopyFrom(other.data_ + start, count);
}

String::~String() {
  if (capacity_ != 0) FreeMem(data_);
}

String String::Borrow(const char* text) {
  String s;
  if (text == nullptr || text[0] == '\0') return s;
  size_t len = strlen(text);
  // The length field has 32 bits, so a longer text would be cut silently by the cast below.
  if (len > kMaxLength) throw std::bad_alloc();
  s.length_ = static_cast<uint32_t>(len);
  s.data_ = const_cast<char*>(text);  // never written: capacity stays 0
  return s;
}

String String::FromFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  String s = FromFormatV(fmt, args);
  va_end(args);
  return s;
}

String String::FromFormatV(const char* fmt, va_list args) {
  String s;
  s.FormatV(fmt, args);
  return s;
}

String String::FromBytes(const std::vector<uint8_t>& bytes) {
  String s;
  // Zero bytes are appended like others and count in the length, so readers that rely on c_str()
  // alone stop at the first one.
  for (uint8_t b : bytes) s.Append(&b, 1);
  return s;
}

// ---------------------------------------------------------------------------
// String: capacity and length

void String::InitCapacity(size_t n) {
  if (n == 0) return;
  Reserve(n, true);
  // Terminates the new block so that it reads as empty text. The length stays 0 until something is
  // assigned or appended.
  data_[0] = '\0';
}

void String::Reserve(size_t n, bool exact) { Core(length_, capacity_, data_).Reserve(n, exact); }

void String::Resize(size_t n, bool exact) { Core(length_, capacity_, data_).Resize(n, exact); }

void String::SetLength(size_t n) { Core(length_, capacity_, data_).SetLength(n); }

// Gives the block back as well, so a String that is cleared and refilled allocates again.
void String::Clear() { SetLength(0); }

void String::MakeOwned() { Core(length_, capacity_, data_).MakeOwned(); }

// ---------------------------------------------------------------------------
// String: assignment

String& String::Assign(const char* text, size_t len) {
  Core(length_, capacity_, data_).Assign(text, len);
  return *this;
}

String& String::Assign(const char* text) {
  Core(length_, capacity_, data_).Assign(text);
  return *this;
}

String& String::Assign(const String& other) {
  // Besides saving work, this keeps a borrowed String borrowed when it is assigned to itself; the
  // general path would turn it into an owned copy.
  if (&other == this) return *this;
  return Assign(other.data_, other.length_);
}

String& String::operator=(const char* text) { return Assign(text); }

String& String::operator=(const String& other) { return Assign(other); }

String& String::operator=(String&& other) noexcept {
  // Without this check, FreeBuffer would release and empty the very text that Take is about to
  // move.
  if (&other == this) return *this;
  FreeBuffer();
  Core(length_, capacity_, data_).Take(Core(other.length_, other.capacity_, other.data_));
  return *this;
}

bool String::AssignEnv(const char* name) {
  if (name == nullptr) return false;
  const char* value = getenv(name);
  if (value == nullptr) return false;
  // The value is copied because the pointer from getenv refers to the environment, which later
  // changes can alter. A missing variable leaves the old text in place.
  Assign(value);
  return true;
}

// ---------------------------------------------------------------------------
// String: appending

String& String::Append(const void* bytes, size_t len) {
  if (bytes == nullptr || len == 0) return *this;
  const char* src = static_cast<const char*>(bytes);
  // The source may lie inside the own block, which can move while growing.
  bool inside = capacity_ != 0 && src >= data_ && src <= data_ + capacity_;
  // Kept as an offset because the pointer is useless once the block has moved. A borrowed text
  // needs no such care, since growing copies it and leaves the source where it is.
  size_t offset = inside ? static_cast<size_t>(src - data_) : 0;
  size_t old = length_;
  // Written as a subtraction so that a huge len can't wrap the sum and pass the test.
  if (len > kMaxLength - old) throw std::bad_alloc();
  SetLength(old + len);
  MakeOwned();
  if (inside) src = data_ + offset;
  memmove(data_ + old, src, len);
  return *this;
}

String& String::Append(const String& other) {
  if (other.length_ == 0) return *this;
  return Append(other.data_, other.length_);
}

String& String::Append(const char* text) {
  if (text == nullptr) return *this;
  return Append(text, strlen(text));
}

String& String::AppendFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Formatting into a temporary first lets the arguments point into this String's own text.
  String tmp = FromFormatV(fmt, args);
  va_end(args);
  return Append(tmp);
}

// ---------------------------------------------------------------------------
// String: formatting

size_t String::Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  size_t n = FormatV(fmt, args);
  va_end(args);
  return n;
}

size_t String::FormatV(const char* fmt, va_list args) {
  if (fmt == nullptr || fmt[0] == '\0') return 0;
  // The output is produced apart from the own block, so arguments that point
  // into this String's text stay intact while formatting.
  char small[512];
  va_list ap;
  // vsnprintf uses up the list it is given, and long output needs a second pass. Each pass
  // therefore works on its own copy, and args stays with the caller, who ends it.
  va_copy(ap, args);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    // Encoding error: no output.
    Clear();
    return 0;
  }
  size_t len = static_cast<size_t>(n);
  if (len > kMaxLength) throw std::bad_alloc();
  const char* out = small;
  char* heap = nullptr;
  // vsnprintf returns the full length without the terminator, even when it had to cut. Up to 511
  // characters fit in the local buffer, while 512 or more are formatted again into a block of len
  // + 1 bytes.
  if (len >= sizeof small) {
    heap = static_cast<char*>(AllocMem(len + 1));
    va_copy(ap, args);
    int m = vsnprintf(heap, len + 1, fmt, ap);
    va_end(ap);
    if (m < 0 || static_cast<size_t>(m) != len) {
      FreeMem(heap);
      Clear();
      return 0;
    }
    out = heap;
  }
  MakeOwned();
  SetLength(len);
  if (len != 0) memcpy(data_, out, len);
  FreeMem(heap);
  return len;
}

// ---------------------------------------------------------------------------
// String: editing and reading

String& String::TrimRight() {
  size_t n = length_;
  while (n > 0) {
    // isspace is defined only for unsigned char values and EOF, so a negative char must be
    // converted first. Trailing NULs are trimmed along with white space.
    unsigned char c = static_cast<unsigned char>(data_[n - 1]);
    if (c != '\0' && !isspace(c)) break;
    --n;
  }
  // Returning before MakeOwned means a borrowed text with nothing to trim is not copied.
  if (n == length_) return *this;
  if (n == 0) {
    Clear();
    return *this;
  }
  MakeOwned();
  SetLength(n);
  return *this;
}

String& String::Erase(size_t pos, size_t count) {
  size_t start = pos < length_ ? pos : length_;
  size_t rest = length_ - start;
  if (count > rest) count = rest;
  if (count == 0) return *this;
  // Must come before base is taken, because taking ownership changes data_.
  MakeOwned();
  uint8_t* base = reinterpret_cast<uint8_t*>(data_);
  // The erased bytes go behind the tail, where Resize cuts them off. Erasing 2 characters at
  // position 1 of "abcdef" leaves "adef". Erasing everything ends in the shared empty text.
  RotateBytes(base + start, base + start + count, base + length_);
  Resize(length_ - count, false);
  return *this;
}

String String::Right(int n) const {
  // A negative n, or one not below the length, gives a copy of the whole text. Right(2) of "hello"
  // takes 2 characters from position 3, which is "lo".
  if (n < 0 || static_cast<size_t>(n) >= length_) return String(*this);
  return String(*this, length_ - static_cast<size_t>(n), static_cast<size_t>(n));
}

int String::ToInt(int32_t* out) const {
  int32_t value = 0;
  int rc = QVSRV_RC_InvalidDataFormat;
  if (length_ != 0) {
    // strtol sets errno only on failure, so an older ERANGE would otherwise reject a valid number.
    errno = 0;
    char* end = nullptr;
    long v = strtol(data_, &end, 10);
    bool digits = end != data_;
    // Comparing with the stored length also rejects text after an embedded NUL. strtol skips
    // leading white space, so " 42" is accepted while "42 " is not.
    bool whole = end == data_ + length_;
    if (digits && whole && errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX) {
      value = static_cast<int32_t>(v);
      rc = QVSRV_RC_Success;
    }
  }
  if (out != nullptr) *out = value;
  return rc;
}

void String::ToBits(uint32_t* words, size_t count) const {
  if (words == nullptr) return;
  for (size_t w = 0; w < count; ++w) {
    uint32_t word = 0;
    for (unsigned b = 0; b < 32; ++b) {
      size_t bit = w * 32 + b;
      // The last character is bit 0, so "101" gives 5 and the 33rd character from the end is bit 0
      // of words[1]. Any character other than '0' counts as a set bit, and bits beyond the text
      // are 0.
      if (bit < length_ && data_[length_ - 1 - bit] != '0') word |= 1u << b;
    }
    words[w] = word;
  }
}

void String::FromBits(const uint32_t* words, size_t count) {
  if (words == nullptr || length_ == 0 || count == 0) return;
  MakeOwned();
  // The length is fixed beforehand by the existing text. Writing the word 5 over "0000" gives
  // "0101". Surplus high bits are ignored, and leading characters beyond count * 32 keep their old
  // values.
  for (size_t bit = 0; bit < count * 32 && bit < length_; ++bit) {
    bool set = (words[bit / 32] >> (bit % 32)) & 1u;
    data_[length_ - 1 - bit] = set ? '1' : '0';
  }
}

size_t String::FindLastOf(const char* chars, size_t start, size_t count) const {
  if (length_ == 0 || chars == nullptr) return NotFound;
  size_t avail = strlen(chars);
  // Keeps memchr inside chars and leaves its terminator out of the set.
  if (count > avail) count = avail;
  if (count == 0) return NotFound;
  size_t i = start < length_ - 1 ? start : length_ - 1;
  for (;;) {
    if (memchr(chars, data_[i], count) != nullptr) return i;
    // The index is unsigned, so the loop must end at 0 before the decrement would wrap.
    if (i == 0) break;
    --i;
  }
  return NotFound;
}

// ---------------------------------------------------------------------------
// Comparison

int CompareText(const char* a, size_t alen, const char* b, size_t blen) {
  size_t n = alen < blen ? alen : blen;
  // strncmp stops at a NUL found in both texts, so bytes after it don't count. Two texts of equal
  // length that differ only there compare as 0, although operator== tells them apart. If one text
  // is the start of the other, the shorter sorts first: "ab" against "abc" gives -1.
  int r = n != 0 ? strncmp(a, b, n) : 0;
  if (r != 0) return r;
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

int CompareTextNoCase(const char* a, size_t alen, const char* b, size_t blen) {
  size_t n = alen < blen ? alen : blen;
  int r = n != 0 ? strncasecmp(a, b, n) : 0;
  if (r != 0) return r;
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

int String::CompareNoCase(const char* text) const {
  if (text == nullptr) text = g_emptyText;
  return CompareTextNoCase(data_, length_, text, strlen(text));
}

bool String::Equals(const String& other, bool ignoreCase) const {
  return ignoreCase ? CompareTextNoCase(*this, other) == 0 : CompareText(*this, other) == 0;
}

bool String::operator==(const String& other) const {
  if (length_ != other.length_) return false;
  // The lengths already match here, so equal pointers prove equal text without reading it.
  return data_ == other.data_ || memcmp(data_, other.data_, length_) == 0;
}

String operator+(const String& a, const char* b) {
  size_t blen = b == nullptr ? 0 : strlen(b);
  // Reserving the total first lets the append run without moving the block when a is not empty.
  String r(a.Length() + blen);
  r.Assign(a);
  if (blen != 0) r.Append(b, blen);
  return r;
}

String operator+(const char* a, const String& b) {
  size_t alen = a == nullptr ? 0 : strlen(a);
  String r(alen + b.Length());
  r.Assign(a);
  r.Append(b);
  return r;
}

String operator+(const String& a, const String& b) {
  String r(a.Length() + b.Length());
  r.Assign(a);
  r.Append(b);
  return r;
}

// ---------------------------------------------------------------------------
// Helpers

void FormatAddress(String& out, int type, const uint8_t* address) {
  QV_DBG_START("FormatAddress");
  if (type == 1) {
    // A null address leaves out unchanged for type 1, whereas type 2 writes its fallback text.
    if (address != nullptr)
      out.Format("%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
  } else if (type == 2) {
    char text[64];
    if (address != nullptr && inet_ntop(AF_INET6, address, text, sizeof text) != nullptr)
      out.Assign(text);
    else
      out.Assign("[0::0]");
  }
  QV_DBG_END("FormatAddress");
}

uint32_t NextPowerOfTwo(uint32_t n) {
  // __builtin_clz is undefined for 0, so that case must be settled first.
  if (n == 0) return 2;
  unsigned log2 = 31u - static_cast<unsigned>(__builtin_clz(n));
  // From 2^31 upwards the next power doesn't fit in 32 bits, and the shift below would be
  // undefined. An n of 100 has log2 6 and gives 128, and an exact power such as 64 also moves up
  // to 128.
  if (log2 > 30) return 0xFFFFFFFFu;
  return 1u << (log2 + 1);
}

void GuidToString(const GUID& guid, String& out) {
  out.Clear();
  out.Format("%08X-%04X-%04X-", static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
             static_cast<unsigned>(guid.Data3));
  // The first two bytes of Data4 form the fourth group, and the other six follow without
  // separators as the last one.
  out.AppendFormat("%02X%02X-", guid.Data4[0], guid.Data4[1]);
  for (int i = 2; i < 8; ++i) out.AppendFormat("%02X", guid.Data4[i]);
}

void LogHexBytes(const std::vector<uint8_t>& bytes) {
  // Tested first so that no text is built when the level is switched off.
  if (!DebugPrintEnabled(DBG_INFO)) return;
  // Two digits per byte are reserved up front, so the appends don't have to grow the block.
  String text(bytes.size() * 2);
  for (uint8_t b : bytes) text.AppendFormat("%02X", b);
  DebugPrint("%s\n", text.c_str());
}

// ---------------------------------------------------------------------------
// WideString

void WideString::SetEmpty() noexcept { Core(length_, capacity_, data_).SetEmpty(); }

void WideString::FreeBuffer() noexcept { Core(length_, capacity_, data_).FreeBuffer(); }

WideString::WideString() noexcept { SetEmpty(); }

WideString::WideString(const wchar_t* text) {
  SetEmpty();
  if (text != nullptr) Core(length_, capacity_, data_).CopyFrom(text, wcslen(text));
}

WideString::WideString(const WideString& other) {
  SetEmpty();
  Core(length_, capacity_, data_).CopyFrom(other.data_, other.length_);
}

WideString::WideString(WideString&& other) noexcept {
  Core(length_, capacity_, data_).Take(Core(other.length_, other.capacity_, other.data_));
}

WideString::~WideString() {
  if (capacity_ != 0) FreeMem(data_);
}

// Sizes here and in the other WideString methods are characters; the core converts them to bytes
// for the block steps.
void WideString::Reserve(size_t n, bool exact) { Core(length_, capacity_, data_).Reserve(n, exact); }

void WideString::Resize(size_t n, bool exact) { Core(length_, capacity_, data_).Resize(n, exact); }

void WideString::SetLength(size_t n) { Core(length_, capacity_, data_).SetLength(n); }

void WideString::Clear() { SetLength(0); }

void WideString::MakeOwned() { Core(length_, capacity_, data_).MakeOwned(); }

WideString& WideString::Assign(const wchar_t* text, size_t len) {
  Core(length_, capacity_, data_).Assign(text, len);
  return *this;
}

WideString& WideString::Assign(const wchar_t* text) {
  Core(length_, capacity_, data_).Assign(text);
  return *this;
}

WideString& WideString::operator=(const WideString& other) {
  if (&other == this) return *this;
  return Assign(other.data_, other.length_);
}

WideString& WideString::operator=(WideString&& other) noexcept {
  // As in String, the move frees the old block first, so moving an object onto itself has to stop
  // here.
  if (&other == this) return *this;
  FreeBuffer();
  Core(length_, capacity_, data_).Take(Core(other.length_, other.capacity_, other.data_));
  return *this;
}
