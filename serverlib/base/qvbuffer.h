// Lowest layer of the library: allocation helpers that raise std::bad_alloc
// instead of returning null, the growable byte array Buffer, RotateBytes, the
// RapidJSON allocator, Base64, case helpers, secret wipes, GUID texts and hex
// dump lines.
//
// All functions and types here are at global scope.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "base/qvstring.h"

// Memory: every block the library owns. Exhaustion raises std::bad_alloc.
void* AllocMem(size_t size);
void* CallocMem(size_t count, size_t size);
void* ReallocMem(void* block, size_t size);  // a null block allocates
void FreeMem(void* block);                   // a null block is ignored

// Growable byte array (data, size in bytes, capacity; capacity 0 = not owned).
// Also holds arrays of records by byte count: the element count is size /
// sizeof(T); AppendElement grows size by one element and constructs it in
// place. The owner destroys such elements before the Buffer frees the block.
// Growth: non-exact requests take NextPowerOfTwo first, then blocks of 16, 32,
// 48 and 64 bytes, else the requested size.
class Buffer {
 public:
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  Buffer() noexcept = default;
  explicit Buffer(size_t n);              // Resize(n, exact)
  Buffer(const void* bytes, size_t n);    // Assign
  Buffer(const Buffer& other);            // Assign of the other's bytes
  Buffer(Buffer&& other) noexcept;        // takes the fields
  Buffer& operator=(const Buffer& other); // Assign of the other's bytes
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer();

  // Takes ownership of a block of n bytes (from AllocMem); a block already held
  // is freed first. A null block with n != 0 raises std::bad_alloc.
  void Attach(void* block, size_t n);
  void Reserve(size_t n, bool exact = false);
  // Added bytes are not cleared.
  void Resize(size_t n, bool exact = false);
  // Added bytes (between the old and the new size) are cleared.
  void ResizeZeroFill(size_t n, bool exact = false);
  void Assign(const void* bytes, size_t n);  // overlap-safe
  void MakeOwned();
  void Compact();
  // Opens a gap of n undefined bytes at 'at'; returns the gap's address.
  uint8_t* Insert(uint8_t* at, size_t n);
  // Removes [at, at + n); returns at.
  uint8_t* Erase(uint8_t* at, size_t n);
  void Free();

  // Record-array helpers.
  template <class T>
  size_t Count() const { return size / sizeof(T); }
  template <class T>
  T* Items() { return reinterpret_cast<T*>(data); }
  template <class T>
  const T* Items() const { return reinterpret_cast<const T*>(data); }
  template <class T, class... A>
  T& AppendElement(A&&... args) {
    size_t old = size;
    Resize(old + sizeof(T), false);
    try {
      return *new (data + old) T(std::forward<A>(args)...);
    } catch (...) {
      size = old;
      throw;
    }
  }
  // Destroys every element of type T and frees the block.
  template <class T>
  void DestroyElements() {
    T* items = Items<T>();
    for (size_t i = 0, n = Count<T>(); i < n; ++i) items[i].~T();
    Free();
  }
};

// Exchanges [first, middle) and [middle, last): the second range comes first.
void RotateBytes(uint8_t* first, uint8_t* middle, uint8_t* last);

// Allocator handed to RapidJSON for documents, values and writers.
class JSAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(size_t size);
  void* Realloc(void* block, size_t oldSize, size_t newSize);
  static void Free(void* block);
  bool operator==(const JSAllocator&) const noexcept { return true; }
  bool operator!=(const JSAllocator&) const noexcept { return false; }
};

// Base64 (RFC 4648, "=" padding, no line breaks) behind an optional prefix;
// a NUL-terminated block from AllocMem (free with FreeMem); null when len is 0.
char* Base64Encode(const void* bytes, size_t len, const char* prefix);
// Decoded bytes in a block from AllocMem (count in *outLen); null for any
// malformed input or when nothing decodes. Line breaks (CR LF, LF) are skipped.
uint8_t* Base64Decode(const char* text, size_t len, size_t* outLen);

// Case conversion in place up to the NUL; return the argument.
char* ToUpperInPlace(char* text);
char* ToLowerInPlace(char* text);
wchar_t* ToUpperInPlaceW(wchar_t* text);
wchar_t* ToLowerInPlaceW(wchar_t* text);

// Secret wipes that the optimiser cannot remove: zeros, and 0xFF bytes.
void SecureZeroMemory(void* block, size_t len);
void SecureFillMemoryFF(void* block, size_t len);

// Lower-case GUID texts, with "{" "}" when braces is set.
char* GuidToText(const GUID& guid, char* buffer, size_t size, bool braces);
wchar_t* GuidToTextW(const GUID& guid, wchar_t* buffer, size_t size, bool braces);
String GuidTextString(const GUID& guid, bool braces);
WideString GuidTextWideString(const GUID& guid, bool braces);

// Appends one String per 16 bytes to lines (a Buffer of String elements):
// offset (offsetFormat, default "%04llX: "), 16 hex cells, two blanks and 16
// character cells.
void HexDumpLines(Buffer& lines, const uint8_t* bytes, int len, uint64_t offset,
                  const char* offsetFormat);
