// Memory helpers, Buffer, RotateBytes, JSAllocator, Base64 and small utilities.
#include "base/qvbuffer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

#include "base/debuglog.h"

// ---------------------------------------------------------------------------
// Memory

void* AllocMem(size_t size) {
  void* p = malloc(size);
  // Throwing here lets callers in this file use the result without a null test.
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* CallocMem(size_t count, size_t size) {
  void* p = calloc(count, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* ReallocMem(void* block, size_t size) {
  // If realloc fails for a nonzero size, block stays allocated and its owner still holds it.
  // Callers handle size 0 themselves, because realloc may then free the block and return null.
  void* p = realloc(block, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void FreeMem(void* block) {
  if (block != nullptr) free(block);
}

// ---------------------------------------------------------------------------
// Buffer

Buffer::Buffer(size_t n) { Resize(n, true); }

Buffer::Buffer(const void* bytes, size_t n) { Assign(bytes, n); }

Buffer::Buffer(const Buffer& other) { Assign(other.data, other.size); }

// capacity tells who owns data: nonzero means a heap block this Buffer frees, 0 with a data
// pointer means borrowed bytes. A move carries that over and empties the source, so the block is
// freed once.
Buffer::Buffer(Buffer&& other) noexcept : data(other.data), size(other.size), capacity(other.capacity) {
  other.data = nullptr;
  other.size = 0;
  other.capacity = 0;
}

Buffer& Buffer::operator=(const Buffer& other) {
  if (&other != this) Assign(other.data, other.size);
  return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (&other == this) return *this;
  Free();
  data = other.data;
  size = other.size;
  capacity = other.capacity;
  other.data = nullptr;
  other.size = 0;
  other.capacity = 0;
  return *this;
}

Buffer::~Buffer() { Free(); }

void Buffer::Attach(void* block, size_t n) {
  // A null block with a nonzero n counts as a failed allocation. The block is later given to
  // FreeMem or ReallocMem, so it must come from the malloc family. Attaching the current block
  // only changes its size and capacity.
  if (block == nullptr && n != 0) throw std::bad_alloc();
  if (block != data) Free();
  data = static_cast<uint8_t*>(block);
  size = n;
  capacity = n;
}

void Buffer::Reserve(size_t n, bool exact) {
  if (capacity >= n) return;
  // NextPowerOfTwo works on 32 bits; larger requests are taken as they are.
  if (!exact && n <= 0xFFFFFFFFu) n = NextPowerOfTwo(static_cast<uint32_t>(n));
  // Small blocks are rounded up in steps: an exact request for 20 bytes gets 32, one for 40 gets
  // 48, and from 64 on n is used as it is.
  size_t block = n <= 15 ? 16 : n <= 31 ? 32 : n <= 47 ? 48 : n <= 63 ? 64 : n;
  uint8_t* p;
  if (capacity != 0) {
    p = static_cast<uint8_t*>(ReallocMem(data, block));
  } else {
    p = static_cast<uint8_t*>(AllocMem(block));
    if (data != nullptr && size != 0) memcpy(p, data, size < block ? size : block);
  }
  data = p;
  capacity = block;
  // A borrowed view may be longer than the new block: an exact Reserve of 8 on a 100-byte view
  // allocates 16, copies 16 and cuts size to 16.
  if (size > capacity) size = capacity;
}

void Buffer::Resize(size_t n, bool exact) {
  // Growing leaves the added bytes uninitialized, and shrinking keeps the block for reuse.
  if (capacity < n) Reserve(n, exact);
  size = n;
}

void Buffer::ResizeZeroFill(size_t n, bool exact) {
  if (capacity < n) Reserve(n, exact);
  // Only bytes past the old size are cleared, including leftovers from an earlier, larger size.
  if (n > size) memset(data + size, 0, n - size);
  size = n;
}

void Buffer::Assign(const void* bytes, size_t n) {
  if (bytes == nullptr) n = 0;
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  // The source may lie in this buffer's own block, which Resize can move, so its position is kept
  // as an offset. A borrowed source stays valid without that, because Reserve does not free
  // borrowed memory.
  bool inside = capacity != 0 && src >= data && src <= data + capacity;
  size_t offset = inside ? static_cast<size_t>(src - data) : 0;
  Resize(n, true);
  if (inside) src = data + offset;
  if (n != 0) memmove(data, src, n);
}

void Buffer::MakeOwned() {
  if (capacity != 0) return;
  if (data == nullptr) return;
  if (size == 0) {
    data = nullptr;
    return;
  }
  Reserve(size, true);
}

void Buffer::Compact() {
  if (capacity == 0 || size >= capacity) return;
  if (size == 0) {
    Free();
    return;
  }
  data = static_cast<uint8_t*>(ReallocMem(data, size));
  capacity = size;
}

uint8_t* Buffer::Insert(uint8_t* at, size_t n) {
  // The position becomes an offset before Resize can move the block; a null one appends. Inserting
  // 2 bytes at offset 1 of 4 moves bytes 1-3 to 3-5 and returns data + 1, with the gap left
  // unfilled.
  size_t offset = at == nullptr || data == nullptr ? size : static_cast<size_t>(at - data);
  if (offset > size) offset = size;
  size_t old = size;
  Resize(old + n, false);
  if (n != 0 && old > offset) memmove(data + offset + n, data + offset, old - offset);
  return data + offset;
}

uint8_t* Buffer::Erase(uint8_t* at, size_t n) {
  if (data == nullptr || at == nullptr) return at;
  size_t offset = static_cast<size_t>(at - data);
  if (offset >= size) return at;
  // With size 10 and offset 7, n = 5 is cut to 3 and size becomes 7. The block is not reallocated,
  // so at stays valid.
  if (n > size - offset) n = size - offset;
  memmove(at, at + n, size - offset - n);
  size -= n;
  return at;
}

void Buffer::Free() {
  if (capacity != 0) FreeMem(data);
  data = nullptr;
  size = 0;
  capacity = 0;
}

// ---------------------------------------------------------------------------
// RotateBytes

void RotateBytes(uint8_t* first, uint8_t* middle, uint8_t* last) {
  if (first == middle || middle == last) return;
  size_t head = static_cast<size_t>(middle - first);
  size_t tail = static_cast<size_t>(last - middle);
  // Only the shorter range is saved: "ABCDE" split after 2 saves "AB", moves "CDE" to the front
  // and puts "AB" behind it. Allocation precedes any move, so a throw leaves the bytes unchanged.
  size_t shorter = head < tail ? head : tail;
  uint8_t small[256];
  uint8_t* tmp = shorter <= sizeof small ? small : static_cast<uint8_t*>(AllocMem(shorter));
  if (head <= tail) {
    memcpy(tmp, first, head);
    memmove(first, middle, tail);
    memcpy(first + tail, tmp, head);
  } else {
    memcpy(tmp, middle, tail);
    memmove(last - head, first, head);
    memcpy(first, tmp, tail);
  }
  if (tmp != small) FreeMem(tmp);
}

// ---------------------------------------------------------------------------
// JSAllocator

void* JSAllocator::Malloc(size_t size) {
  if (size == 0) return nullptr;
  return AllocMem(size);
}

void* JSAllocator::Realloc(void* block, size_t oldSize, size_t newSize) {
  (void)oldSize;
  QV_DBG_INFO("JSAllocator::Realloc() start\n");
  // Size 0 gives null, as in Malloc. Otherwise a null block acts as a fresh allocation, and
  // failure throws instead of returning null.
  if (newSize == 0) {
    FreeMem(block);
    QV_DBG_INFO("JSAllocator::Realloc() nullptr end\n");
    return nullptr;
  }
  QV_DBG_INFO("JSAllocator::Realloc() end\n");
  return ReallocMem(block, newSize);
}

void JSAllocator::Free(void* block) { FreeMem(block); }

// ---------------------------------------------------------------------------
// Base64

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for alphabet characters, -1 otherwise.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }

}  // namespace

char* Base64Encode(const void* bytes, size_t len, const char* prefix) {
  if (len == 0 || bytes == nullptr) return nullptr;
  size_t plen = prefix == nullptr ? 0 : strlen(prefix);
  size_t groups = len / 3 + (len % 3 != 0 ? 1 : 0);
  if (groups > (SIZE_MAX - plen - 2) / 4) throw std::bad_alloc();
  char* out = static_cast<char*>(AllocMem(plen + 4 * groups + 2));
  if (plen != 0) memcpy(out, prefix, plen);
  char* o = out + plen;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes form 24 bits, split into four 6-bit indexes from the top: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and "TWFu".
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *o++ = kBase64Alphabet[(v >> 18) & 63];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = kBase64Alphabet[v & 63];
  }
  // One byte left fills two characters, the second with four zero bits: "M" becomes "TQ==". Two
  // bytes left fill three, so "Ma" becomes "TWE=".
  if (len - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    *o++ = kBase64Alphabet[(v >> 18) & 63];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (len - i == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    *o++ = kBase64Alphabet[(v >> 18) & 63];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  *o = '\0';
  return out;
}

uint8_t* Base64Decode(const char* text, size_t len, size_t* outLen) {
  // The text is checked in full before allocating, so a refusal returns null with nothing to free.
  // A returned block belongs to the caller and has no terminator.
  if (outLen != nullptr) *outLen = 0;
  if (text == nullptr || len == 0) return nullptr;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);

  // 1. Validate and count.
  size_t count = 0;
  size_t pads = 0;
  size_t i = 0;
  while (i < len) {
    unsigned char c = s[i];
    // Blanks are accepted only before a line end or the end of the text; the line end itself is
    // consumed on the next pass.
    if (IsBlank(c)) {
      while (i < len && IsBlank(s[i])) ++i;
      if (i == len) break;  // trailing blanks
      if (s[i] == '\n' || (s[i] == '\r' && i + 1 < len && s[i + 1] == '\n')) continue;
      return nullptr;  // blank inside a line
    }
    if (c == '\n') {
      ++i;
      continue;
    }
    if (c == '\r') {
      if (i + 1 < len && s[i + 1] == '\n') {
        i += 2;
        continue;
      }
      return nullptr;  // CR without LF
    }
    if (c == '=') {
      // Padding counts as characters too. After a "=" only another one, blanks and line ends may
      // follow, so all padding falls in the last group.
      if (++pads > 2) return nullptr;
      ++count;
      ++i;
      continue;
    }
    if (c > 127 || Base64Value(c) < 0) return nullptr;
    if (pads != 0) return nullptr;  // alphabet character after "="
    ++count;
    ++i;
  }
  // An incomplete last group would lose its bytes silently: refuse it.
  if (count == 0 || count % 4 != 0) return nullptr;

  // 3. Output size.
  size_t size = 6 * (count / 8) + ((6 * (count % 8) + 7) / 8) - pads;
  // Dividing count by 8 first keeps the size formula from overflowing. For "TWE=", count 4 and
  // pads 1 give 0 + (24 + 7) / 8 - 1 = 2 bytes.
  uint8_t* out = static_cast<uint8_t*>(AllocMem(size == 0 ? 1 : size));

  // 4. Decode.
  size_t emitted = 0;
  uint32_t acc = 0;
  int inGroup = 0;
  int groupPads = 0;
  for (i = 0; i < len; ++i) {
    unsigned char c = s[i];
    if (c == '\r' || c == '\n' || IsBlank(c)) continue;
    // A "=" adds six zero bits to complete the 24, and groupPads then drops the surplus bytes:
    // "TQ==" gives 0x4D0000 with two pads, so only 0x4D is stored.
    int v = c == '=' ? 0 : Base64Value(c);
    if (c == '=') ++groupPads;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++inGroup == 4) {
      uint8_t b[3] = {uint8_t(acc >> 16), uint8_t(acc >> 8), uint8_t(acc)};
      int n = 3 - groupPads;
      for (int k = 0; k < n && emitted < size; ++k) out[emitted++] = b[k];
      acc = 0;
      inGroup = 0;
      groupPads = 0;
    }
  }
  if (outLen != nullptr) *outLen = emitted;
  return out;
}

// ---------------------------------------------------------------------------
// Case helpers

char* ToUpperInPlace(char* text) {
  if (text == nullptr) return text;
  // The cast matters: toupper is undefined for negative values other than EOF. Each byte is
  // converted alone, so the length does not change.
  for (char* p = text; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

char* ToLowerInPlace(char* text) {
  if (text == nullptr) return text;
  for (char* p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

wchar_t* ToUpperInPlaceW(wchar_t* text) {
  if (text == nullptr) return text;
  for (wchar_t* p = text; *p; ++p) *p = static_cast<wchar_t>(towupper(static_cast<wint_t>(*p)));
  return text;
}

wchar_t* ToLowerInPlaceW(wchar_t* text) {
  if (text == nullptr) return text;
  for (wchar_t* p = text; *p; ++p) *p = static_cast<wchar_t>(towlower(static_cast<wint_t>(*p)));
  return text;
}

// ---------------------------------------------------------------------------
// Secret wipes

void SecureZeroMemory(void* block, size_t len) {
  if (block == nullptr || len == 0) return;
  // The compiler does not remove explicit_bzero, as it may remove a memset right before a free.
  explicit_bzero(block, len);
}

void SecureFillMemoryFF(void* block, size_t len) {
  if (block == nullptr || len == 0) return;
  memset(block, 0xFF, len);
  // The stores must stay although the block may be freed right after.
  __asm__ __volatile__("" : : "r"(block) : "memory");
}

// ---------------------------------------------------------------------------
// GUID texts

char* GuidToText(const GUID& guid, char* buffer, size_t size, bool braces) {
  if (buffer == nullptr || size == 0) return buffer;
  // The full text needs 37 bytes, or 39 with braces, including the terminator; a smaller buffer
  // gets a cut but terminated text.
  snprintf(buffer, size, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s", braces ? "{" : "",
           static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
           static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
           guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7], braces ? "}" : "");
  return buffer;
}

wchar_t* GuidToTextW(const GUID& guid, wchar_t* buffer, size_t size, bool braces) {
  if (buffer == nullptr || size == 0) return buffer;
  // Unlike snprintf, swprintf returns a negative value when the text does not fit, not the needed
  // length.
  if (swprintf(buffer, size, L"%ls%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%ls", braces ? L"{" : L"",
               static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
               static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
               guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7],
               braces ? L"}" : L"") < 0)
    buffer[size - 1] = 0;  // cut: swprintf leaves no terminator guarantee
  return buffer;
}

String GuidTextString(const GUID& guid, bool braces) {
  char buffer[48];
  return String(GuidToText(guid, buffer, sizeof buffer, braces));
}

WideString GuidTextWideString(const GUID& guid, bool braces) {
  wchar_t buffer[48];
  return WideString(GuidToTextW(guid, buffer, 48, braces));
}

// ---------------------------------------------------------------------------
// Hex dump lines

void HexDumpLines(Buffer& lines, const uint8_t* bytes, int len, uint64_t offset, const char* offsetFormat) {
  if (bytes == nullptr || len <= 0) return;
  if (offsetFormat == nullptr) offsetFormat = "%04llX: ";
  char line[kHexDumpLineSize];
  for (int at = 0; at < len; at += 16) {
    int n = len - at < 16 ? len - at : 16;
    // The lines carry no newline, unlike those DebugHexDump prints, and offset starts at the
    // caller's value, so a dump can continue an earlier one.
    FormatHexDumpLine(line, bytes + at, n, offset, offsetFormat);
    lines.AppendElement<String>(String(line));
    offset += static_cast<uint64_t>(n);
  }
}
