// The library's text type and its small helpers.
//
// String is two machine words: 32-bit length, 32-bit capacity (0 = the text is
// not owned) and a pointer to NUL-terminated text. It is in one of three
// states: empty (shared static empty text), borrowed (a caller's text, copied
// into an owned block on the first write) or owned (a block of capacity + 1
// bytes from ReallocMem). Growth: blocks of 16, 32, 48 and 64 bytes, then the
// exact size or the next power of two above it.
//
// Free functions (CompareText, FormatAddress, NextPowerOfTwo, GuidToString,
// LogHexBytes) and the types here are at global scope.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

class String {
 public:
  // Not-found result of the search helpers.
  static constexpr size_t NotFound = 0x7FFFFFFF;

  String() noexcept;
  String(const char* text);  // owned copy; null gives the empty String
  String(const String& other);
  String(String&& other) noexcept;  // a moved borrowed text stays borrowed
  explicit String(const std::string& text);  // up to the first NUL
  explicit String(size_t capacity);          // empty, room for capacity chars
  String(const String& other, size_t pos, size_t count);  // clamped substring
  ~String();

  // Borrowed String over a caller's text (which must outlive it).
  static String Borrow(const char* text);
  static String FromFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static String FromFormatV(const char* fmt, va_list args);
  static String FromBytes(const std::vector<uint8_t>& bytes);

  // Capacity and length.
  void InitCapacity(size_t n);
  void Reserve(size_t n, bool exact = false);
  void Resize(size_t n, bool exact = false);
  void SetLength(size_t n);
  void Clear();
  void MakeOwned();

  // Assignment.
  String& Assign(const char* text, size_t len);
  String& Assign(const char* text);
  String& Assign(const String& other);
  String& operator=(const char* text);
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  // Assigns the variable's value (also an empty one) and returns true when it exists.
  bool AssignEnv(const char* name);

  // Appending (non-exact growth).
  String& Append(const void* bytes, size_t len);
  String& Append(const String& other);
  String& Append(const char* text);
  String& AppendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Formatting: replaces the text; returns the output length. An empty format
  // leaves the String unchanged and returns 0.
  size_t Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  size_t FormatV(const char* fmt, va_list args);

  // Editing and reading.
  String& TrimRight();
  String& Erase(size_t pos, size_t count);
  String Right(int n) const;
  // Base-10 number. Returns 0 on success; QVSRV_RC_InvalidDataFormat (and
  // *out = 0) for no digits, trailing characters or a value outside int32_t.
  int ToInt(int32_t* out) const;
  void ToBits(uint32_t* words, size_t count) const;
  void FromBits(const uint32_t* words, size_t count);
  // Highest index at or below min(start, length - 1) whose character is one of
  // the first count characters of chars; NotFound when none.
  size_t FindLastOf(const char* chars, size_t start, size_t count) const;

  // Comparison.
  int CompareNoCase(const char* text) const;
  bool Equals(const String& other, bool ignoreCase = false) const;
  bool operator==(const String& other) const;  // all bytes, embedded NULs too
  bool operator!=(const String& other) const { return !(*this == other); }

  // Access.
  const char* c_str() const { return data_; }
  const char* Data() const { return data_; }
  size_t Length() const { return length_; }
  size_t Capacity() const { return capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  bool IsOwned() const { return capacity_ != 0; }
  // True when the text is the one shared empty text.
  bool IsSharedEmpty() const;
  char operator[](size_t i) const { return data_[i]; }

  // The shared empty text (one per program, never written).
  static const char* EmptyText();

 private:
  void SetEmpty() noexcept;
  void FreeBuffer() noexcept;

  uint32_t length_;
  uint32_t capacity_;
  char* data_;
};

String operator+(const String& a, const char* b);
String operator+(const char* a, const String& b);
String operator+(const String& a, const String& b);

// strncmp over the shorter length, else the sign of alen - blen.
int CompareText(const char* a, size_t alen, const char* b, size_t blen);
int CompareTextNoCase(const char* a, size_t alen, const char* b, size_t blen);
inline int CompareText(const String& a, const String& b) {
  return CompareText(a.Data(), a.Length(), b.Data(), b.Length());
}
inline int CompareTextNoCase(const String& a, const String& b) {
  return CompareTextNoCase(a.Data(), a.Length(), b.Data(), b.Length());
}

// Ordering of String keys in ordered maps: CompareText(a, b) < 0.
struct StringLess {
  bool operator()(const String& a, const String& b) const { return CompareText(a, b) < 0; }
};

struct StringPair {
  String first;
  String second;

  StringPair() = default;
  StringPair(const String& f, const String& s) : first(f), second(s) {}
  StringPair(const StringPair&) = default;
  StringPair(StringPair&&) noexcept = default;
  StringPair& operator=(const StringPair&) = default;
  StringPair& operator=(StringPair&&) noexcept = default;
};

// Element of an ordered map from a String key to a StringPair.
struct StringPairMapEntry {
  String key;
  StringPair value;

  StringPairMapEntry() = default;
  StringPairMapEntry(const String& k, const StringPair& v) : key(k), value(v) {}
};

// type 1: four bytes as "%d.%d.%d.%d"; type 2: sixteen bytes as IPv6 text
// ("[0::0]" when the conversion fails); other types leave out unchanged.
void FormatAddress(String& out, int type, const uint8_t* address);

// Smallest power of two strictly greater than n (2 for 0); 0xFFFFFFFF when
// floor(log2 n) is above 30.
uint32_t NextPowerOfTwo(uint32_t n);

// Upper-case "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (36 characters).
void GuidToString(const GUID& guid, String& out);

// Logs the "%02X" text of every byte at level 8.
void LogHexBytes(const std::vector<uint8_t>& bytes);

// The wide-character (4-byte) twin of String: the String growth rule applied
// to bytes, capacity = (block size - 1) / 4 characters.
class WideString {
 public:
  WideString() noexcept;
  WideString(const wchar_t* text);
  WideString(const WideString& other);
  WideString(WideString&& other) noexcept;
  ~WideString();

  void Reserve(size_t n, bool exact = false);
  void Resize(size_t n, bool exact = false);
  void SetLength(size_t n);
  void Clear();
  void MakeOwned();

  WideString& Assign(const wchar_t* text, size_t len);
  WideString& Assign(const wchar_t* text);
  WideString& operator=(const WideString& other);
  WideString& operator=(WideString&& other) noexcept;

  const wchar_t* c_str() const { return data_; }
  const wchar_t* Data() const { return data_; }
  size_t Length() const { return length_; }
  size_t Capacity() const { return capacity_; }
  bool IsEmpty() const { return length_ == 0; }

 private:
  void SetEmpty() noexcept;
  void FreeBuffer() noexcept;

  uint32_t length_;
  uint32_t capacity_;
  wchar_t* data_;
};
