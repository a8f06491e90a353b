/*
 * Turns the host's SMBIOS structure table into one zero-padded heap block, indexes it by record
 * type and answers lookups from it. Lookups by type or handle first go through Load, so the first
 * one reads the device and later ones reuse the block. The typed getters then walk from the first
 * record of a type to the table end and read fixed offsets or numbered strings. Results are mostly
 * pointers into the block, so they stay valid only until FreeTable runs through a reload, Unload
 * or the destructor. Missing data comes back as null, zero or an empty string.
 */
#include "token/smbiostable.h"

#include <cstdio>
#include <cstring>

#include "base/debuglog.h"
#include "platform/lebytes.h"
#include "platform/hostroot.h"

namespace {

constexpr const char kDevice[] = "/vmfs/devices/char/mem/smbios";
constexpr long kEntryPointSize = 31;
// One byte more than the entry point, so the table length computed in LoadVMware is at least 1.
constexpr long kMinDevice = 32;
constexpr long kMaxDevice = 65535;
// Zero bytes kept after the table, so that every string ends inside the block.
constexpr size_t kPad = 2;
// Stands in for a missing UUID, so that callers of GetSystemUUID can read 16 bytes without a null
// test.
const uint8_t kNoUuid[16] = {};

using qvsrv::Le16;
using qvsrv::Le32;

bool ReadPhysicalMemory() {
  QV_DBG_INFO("ReadPhysicalMemory() start\n");
  return false;
}

}  // namespace

// The static is built on the first call with load false, so creating it does not touch the device.
SMBIOS& GetSmbios() {
  static SMBIOS reader;
  return reader;
}

SMBIOS::SMBIOS(bool load) {
  if (load) Load();
}

SMBIOS::~SMBIOS() { FreeTable(); }

// Record and string pointers handed out earlier dangle after this. Zeroing recordCount is what
// makes the next Load read the device again.
void SMBIOS::FreeTable() {
  FreeMem(table);
  FreeMem(typeIndex);
  table = nullptr;
  typeIndex = nullptr;
  tableLength = 0;
  recordCount = 0;
}

// recordCount doubles as the loaded flag. A failed load leaves it at 0, so each later lookup tries
// the device again.
bool SMBIOS::Load() {
  if (recordCount > 0) return true;
  DebugScope scope("SMBIOS::Load");
  LoadVMware();
  CountRecordsAndCreateIndex();
  return recordCount > 0;
}

// The old table goes first, so refused input leaves the reader empty, and bytes must not point
// into the current table. Once a record has been counted, Load returns early and the device does
// not replace this table.
bool SMBIOS::LoadFromMemory(const void* bytes, size_t length) {
  FreeTable();
  if (bytes == nullptr || length == 0 || length > size_t(kMaxDevice)) return false;
  table = static_cast<uint8_t*>(CallocMem(length + kPad, 1));
  std::memcpy(table, bytes, length);
  tableLength = int32_t(length);
  CountRecordsAndCreateIndex();
  return recordCount > 0;
}

bool SMBIOS::LoadVMware() {
  DebugScope scope("SMBIOS::LoadVMware");
  QV_DBG_INFO("GetTableFromKernel() start\n");
  FreeTable();
  FILE* f = std::fopen(qvsrv::host::HostPath(kDevice).c_str(), "rb");
  if (f != nullptr) {
    // A failed seek gives -1, which the range check below refuses together with a failed ftell.
    long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    if (size >= kMinDevice && size <= kMaxDevice && std::fseek(f, kEntryPointSize, SEEK_SET) == 0) {
      size_t n = size_t(size - kEntryPointSize);
      try {
        table = static_cast<uint8_t*>(CallocMem(n + kPad, 1));
        // tableLength is set only after a full read. A short read drops the block, so a partly
        // filled table is never indexed.
        if (std::fread(table, 1, n, f) == n) {
          tableLength = int32_t(n);
        } else {
          FreeMem(table);
          table = nullptr;
        }
      } catch (const std::bad_alloc&) {
        table = nullptr;
      }
    }
    std::fclose(f);
    // Once the device could be opened its outcome is final; the other source is tried only when
    // the open fails.
    return table != nullptr;
  }
  QV_DBG_INFO("FindTable() start\n");
  return ReadPhysicalMemory();
}

// The search starts behind the formatted area, because that area may itself hold two zero bytes in
// a row. For a record of length 4 followed by "A" and two zeros, the pair is found at offset 5 and
// the end is 7.
const uint8_t* SMBIOS::RecordEnd(const uint8_t* record) const {
  const uint8_t* end = table + tableLength;
  const uint8_t* p = record + record[1];
  for (; p + 1 < end; ++p)
    if (p[0] == 0 && p[1] == 0) return p + 2;
  return end;
}

// Null ends a walk, at the table end as well as at a malformed record, since nothing behind a bad
// length can be located. Callers may therefore read bytes 0 to r[1] - 1 of a returned record
// without testing against the table end.
const uint8_t* SMBIOS::NextRecord(const uint8_t* record) const {
  const uint8_t* end = table + tableLength;
  const uint8_t* next = RecordEnd(record);
  // A record must hold its 4-byte header and its formatted area.
  if (next + 4 > end || next[1] < 4 || next + next[1] > end) return nullptr;
  return next;
}

void SMBIOS::CountRecordsAndCreateIndex() {
  recordCount = 0;
  FreeMem(typeIndex);
  typeIndex = nullptr;
  // The first record gets the same checks that NextRecord applies to the later ones.
  if (table == nullptr || tableLength < 4 || table[1] < 4 || table[1] > tableLength) return;
  typeIndex = static_cast<const uint8_t**>(CallocMem(256, sizeof(const uint8_t*)));
  for (const uint8_t* r = table; r != nullptr; r = NextRecord(r)) {
    // Only the first record of a type is kept, so a walk started there meets the others too. With
    // types 0, 1, 216, 216 the count is 4 and entry 216 points to the third record.
    if (typeIndex[r[0]] == nullptr) typeIndex[r[0]] = r;
    ++recordCount;
  }
}

const uint8_t* SMBIOS::GetFirstRecordOfType(unsigned type) {
  QV_DBG_START("SMBIOS::GetFirstRecordOfType");
  const uint8_t* r = nullptr;
  // The range test keeps type inside the 256 index entries. Walks from here run on through records
  // of other types, which is why callers test r[0] again.
  if (type <= 255 && Load()) r = typeIndex ? typeIndex[type] : table;
  QV_DBG_END("SMBIOS::GetFirstRecordOfType");
  return r;
}

const uint8_t* SMBIOS::GetRecordByType(unsigned type, int n) {
  DebugScope scope("SMBIOS::GetRecordByType");
  if (n < 0) return nullptr;
  // n counts from 0 and drops only on a type match, because && skips the decrement otherwise. With
  // n = 1 the first match lowers it to 0 and the second is returned.
  for (const uint8_t* r = GetFirstRecordOfType(type); r != nullptr; r = NextRecord(r))
    if (r[0] == type && n-- == 0) return r;
  return nullptr;
}

const uint8_t* SMBIOS::GetRecordByHandle(uint16_t handle) {
  DebugScope scope("SMBIOS::GetRecordByHandle");
  if (!Load()) return nullptr;
  // The index covers types only, so a handle needs a walk over the whole table; the first match
  // wins.
  for (const uint8_t* r = table; r != nullptr; r = NextRecord(r))
    if (Le16(r + 2) == handle) return r;
  return nullptr;
}

int SMBIOS::CountRecordsByType(unsigned type) {
  DebugScope scope("SMBIOS::CountRecordsByType");
  int n = 0;
  for (const uint8_t* r = GetFirstRecordOfType(type); r != nullptr; r = NextRecord(r))
    if (r[0] == type) ++n;
  return n;
}

// The kind is a little-endian word at offsets 4 and 5, hence the minimum length of 6. Shorter
// records are skipped and do not use up n.
const uint8_t* SMBIOS::GetVersionRecordByFirmwareType(uint16_t kind, int n) {
  DebugScope scope("SMBIOS::GetVersionRecordByFirmwareTyp");
  if (n < 0) return nullptr;
  for (const uint8_t* r = GetFirstRecordOfType(216); r != nullptr; r = NextRecord(r))
    if (r[0] == 216 && r[1] >= 6 && Le16(r + 4) == kind && n-- == 0) return r;
  return nullptr;
}

int SMBIOS::CountVersionRecordsByFirmwareType(uint16_t kind) {
  DebugScope scope("SMBIOS::CountVersionRecordsByFirmwareType");
  int n = 0;
  for (const uint8_t* r = GetFirstRecordOfType(216); r != nullptr; r = NextRecord(r))
    if (r[0] == 216 && r[1] >= 6 && Le16(r + 4) == kind) ++n;
  return n;
}

// One walk counts the matches to size the buffer, a second one fills it.
Buffer SMBIOS::GetRecordListByType(unsigned type) {
  DebugScope scope("SMBIOS::GetRecordListByType");
  Buffer list;
  list.Reserve(size_t(CountRecordsByType(type)) * sizeof(const uint8_t*), true);
  for (const uint8_t* r = GetFirstRecordOfType(type); r != nullptr; r = NextRecord(r))
    if (r[0] == type) list.AppendElement<const uint8_t*>(r);
  return list;
}

Buffer SMBIOS::GetVersionRecordListByFirmwareType(uint16_t kind) {
  DebugScope scope("SMBIOS::GetVersionRecordListByFirmwareType");
  Buffer list;
  list.Reserve(size_t(CountVersionRecordsByFirmwareType(kind)) * sizeof(const uint8_t*), true);
  for (const uint8_t* r = GetFirstRecordOfType(216); r != nullptr; r = NextRecord(r))
    if (r[0] == 216 && r[1] >= 6 && Le16(r + 4) == kind) list.AppendElement<const uint8_t*>(r);
  return list;
}

const char* SMBIOS::GetString(const uint8_t* record, unsigned number) {
  DebugScope scope("SMBIOS::GetString");
  // A record pointer from outside the current table gives an empty string instead of a stray read.
  if (record == nullptr || number == 0 || table == nullptr || record < table || record >= table + tableLength)
    return "";
  const uint8_t* end = RecordEnd(record);
  const uint8_t* p = record + record[1];
  if (p >= end) return "";
  // Each round skips one string and its NUL. With strings "A" and "BC", number 2 skips 2 bytes and
  // returns "BC", number 3 lands on the closing NUL and reads as empty, and number 4 stops at the
  // zero length.
  for (unsigned i = 1; i < number; ++i) {
    size_t n = strnlen(reinterpret_cast<const char*>(p), size_t(end - p));
    if (n == 0) return "";  // the set ended
    p += n + 1;
    if (p >= end) return "";
  }
  return reinterpret_cast<const char*>(p);
}

// The byte at offset is a string number, not text. An offset beyond the formatted area gives an
// empty string, because the bytes there already belong to the string set.
const char* SMBIOS::StringAt(unsigned type, unsigned offset) {
  const uint8_t* r = GetFirstRecordOfType(type);
  return r != nullptr && offset < r[1] ? GetString(r, r[offset]) : "";
}

// A result of 0 can mean a stored zero as well as a missing record or one too short.
uint8_t SMBIOS::ByteAt(unsigned type, unsigned offset, unsigned minLength) {
  const uint8_t* r = GetFirstRecordOfType(type);
  return r != nullptr && r[1] > minLength && offset < r[1] ? r[offset] : 0;
}

const char* SMBIOS::GetCPLDName(int index) {
  DebugScope scope("SMBIOS::GetCPLDName");
  if (index < 0) return "";
  const uint8_t* v = GetVersionRecordByFirmwareType(8, index);
  // A type 216 record decides the answer even when it is too short; type 193 is asked only when
  // there is none for this index.
  if (v != nullptr) return v[1] > 6 ? GetString(v, v[6]) : "";
  const uint8_t* r = GetFirstRecordOfType(193);
  // Six string numbers lie at offsets 22 to 27, so index 5 needs a length above 27.
  if (index <= 5 && r != nullptr && r[1] > 27) return GetString(r, r[22 + index]);
  return "";
}

uint16_t SMBIOS::GetCPLDVersion(int index) {
  DebugScope scope("SMBIOS::GetCPLDVersion");
  if (index < 0) return 0;
  const uint8_t* v = GetVersionRecordByFirmwareType(8, index);
  // The byte order differs by source: bytes 12 34 (hex) give 0x1234 here, but 0x3412 from the
  // little-endian words of type 193.
  if (v != nullptr) return v[1] > 11 ? uint16_t(v[10] << 8 | v[11]) : 0;
  const uint8_t* r = GetFirstRecordOfType(193);
  if (index <= 5 && r != nullptr && r[1] > 27) return Le16(r + 10 + 2 * index);
  return 0;
}

const char* SMBIOS::GetPowerPICVersionString() {
  DebugScope scope("SMBIOS::GetPowerPICVersionString");
  const uint8_t* v = GetVersionRecordByFirmwareType(4, 0);
  if (v != nullptr) return v[1] > 7 ? GetString(v, v[7]) : "";
  const uint8_t* r = GetFirstRecordOfType(193);
  return r != nullptr && r[1] > 9 ? GetString(r, r[9]) : "";
}

String SMBIOS::GetBBDate() {
  DebugScope scope("SMBIOS::GetBBDate");
  const uint8_t* v = GetVersionRecordByFirmwareType(3, 0);
  if (v != nullptr) return String(v[1] > 7 ? GetString(v, v[7]) : "");
  const uint8_t* r = GetFirstRecordOfType(193);
  return String(r != nullptr && r[1] > 6 ? GetString(r, r[6]) : "");
}

String SMBIOS::GetRomVersionString() {
  DebugScope scope("SMBIOS::GetRomVersionString");
  const uint8_t* v = GetVersionRecordByFirmwareType(1, 0);
  // Unlike the getters above, a short record or a string of another form falls through to the type
  // 0 release bytes.
  if (v != nullptr && v[1] > 7) {
    const char* s = GetString(v, v[7]);
    // "v2.70 (date)": 'v', a digit, '.', two digits, a blank.
    if (std::strlen(s) >= 6 && s[0] == 'v' && s[2] == '.' && s[5] == ' ') {
      String out;
      out.Assign(s + 1, 4);
      return out;
    }
  }
  const uint8_t* b = GetFirstRecordOfType(0);
  // A major release of 0 or 255 counts as no version. Bytes 2 and 7 give "2.07".
  if (b != nullptr && b[1] > 21 && b[20] >= 1 && b[20] <= 254) return String::FromFormat("%d.%02d", b[20], b[21]);
  return String();
}

String SMBIOS::GetSPSVersionString() {
  DebugScope scope("SMBIOS::GetSPSVersionString");
  const uint8_t* v = GetVersionRecordByFirmwareType(9, 0);
  // Four big-endian words fill offsets 9 to 16, so the record needs at least 17 bytes.
  if (v == nullptr || v[1] < 17) return String();
  return String::FromFormat("%04x.%04x.%04x.%04x", v[9] << 8 | v[10], v[11] << 8 | v[12], v[13] << 8 | v[14],
                            v[15] << 8 | v[16]);
}

namespace {

// Accepts the signature in either byte order: 0x41424344 matches the bytes 44 43 42 41 and also 41
// 42 43 44.
bool SignatureMatches(const uint8_t* entry, uint32_t signature) {
  uint32_t v = Le32(entry);
  uint32_t reversed = __builtin_bswap32(signature);
  return v == signature || v == reversed;
}

}  // namespace

const uint8_t* SMBIOS::GetReservedMemoryArea(uint32_t signature) {
  DebugScope scope("SMBIOS::GetReservedMemoryArea");
  for (const uint8_t* r = GetFirstRecordOfType(229); r != nullptr; r = NextRecord(r)) {
    if (r[0] != 229 || r[1] < 4) continue;
    // Entries of 16 bytes follow the 4-byte header, and the division drops a partial last one. A
    // length of 40 gives 36 / 16 = 2 entries, at offsets 4 and 20.
    for (unsigned i = 0; i < unsigned(r[1] - 4) / 16; ++i)
      if (SignatureMatches(r + 4 + 16 * i, signature)) return r + 4 + 16 * i;
  }
  return nullptr;
}

Buffer SMBIOS::GetReservedMemoryAreaList(uint32_t signature) {
  DebugScope scope("SMBIOS::GetReservedMemoryAreaList");
  Buffer list;
  for (const uint8_t* r = GetFirstRecordOfType(229); r != nullptr; r = NextRecord(r)) {
    if (r[0] != 229 || r[1] < 4) continue;
    for (unsigned i = 0; i < unsigned(r[1] - 4) / 16; ++i)
      if (SignatureMatches(r + 4 + 16 * i, signature)) list.AppendElement<const uint8_t*>(r + 4 + 16 * i);
  }
  return list;
}

const char* SMBIOS::GetBiosVendor() { return StringAt(0, 4); }
const char* SMBIOS::GetBiosVersion() { return StringAt(0, 5); }
const char* SMBIOS::GetBiosReleaseDate() { return StringAt(0, 8); }
uint8_t SMBIOS::GetBiosMajorRelease() { return ByteAt(0, 20, 20); }
uint8_t SMBIOS::GetBiosMinorRelease() { return ByteAt(0, 21, 21); }
uint8_t SMBIOS::GetEcMajorRelease() { return ByteAt(0, 22, 22); }
uint8_t SMBIOS::GetEcMinorRelease() { return ByteAt(0, 23, 23); }
const char* SMBIOS::GetSystemManufacturer() { return StringAt(1, 4); }
const char* SMBIOS::GetSystemProductName() { return StringAt(1, 5); }
const char* SMBIOS::GetSystemVersion() { return StringAt(1, 6); }
const char* SMBIOS::GetSystemSerialNumber() { return StringAt(1, 7); }

const uint8_t* SMBIOS::GetSystemUUID() {
  DebugScope scope("SMBIOS::GetSystemUUID");
  const uint8_t* r = GetFirstRecordOfType(1);
  // The UUID fills offsets 8 to 23 and is returned in stored byte order, without swapping its
  // fields.
  return r != nullptr && r[1] >= 24 ? r + 8 : kNoUuid;
}

const char* SMBIOS::GetSystemSKUNumber() {
  const uint8_t* r = GetFirstRecordOfType(1);
  return r != nullptr && r[1] > 25 ? GetString(r, r[25]) : "";
}
const char* SMBIOS::GetSystemFamily() {
  const uint8_t* r = GetFirstRecordOfType(1);
  return r != nullptr && r[1] > 26 ? GetString(r, r[26]) : "";
}
const char* SMBIOS::GetBoardManufacturer() { return StringAt(2, 4); }
const char* SMBIOS::GetBoardProduct() { return StringAt(2, 5); }
const char* SMBIOS::GetBoardVersion() { return StringAt(2, 6); }
const char* SMBIOS::GetBoardSerialNumber() { return StringAt(2, 7); }
const char* SMBIOS::GetChassisManufacturer() { return StringAt(3, 4); }
const char* SMBIOS::GetChassisSerialNumber() { return StringAt(3, 7); }
const char* SMBIOS::GetChassisAssetTag() { return StringAt(3, 8); }
const char* SMBIOS::GetOem193String7() { return StringAt(193, 7); }
const char* SMBIOS::GetOem193String8() { return StringAt(193, 8); }
const char* SMBIOS::GetOem195String() { return StringAt(195, 4); }

uint16_t SMBIOS::GetOem195Word() {
  const uint8_t* r = GetFirstRecordOfType(195);
  // The word sits at the odd offset 5 and ends at 6, so it is assembled with Le16 and needs a
  // length above 6.
  return r != nullptr && r[1] > 6 ? Le16(r + 5) : 0;
}

String SMBIOS::GetOem195WordString() {
  uint16_t w = GetOem195Word();
  // Zero, which also stands for a missing record, gives an empty string; 0x01AB gives "!01AB".
  return w == 0 ? String() : String::FromFormat("!%04X", w);
}

// Without the record the flags read as 0, so the bit tests below all answer false.
uint8_t SMBIOS::GetOem224Flags() { return ByteAt(224, 4, 4); }
bool SMBIOS::TestOem224Flags() { return (GetOem224Flags() & 0x03) != 0; }
bool SMBIOS::TestOem224Bit0() { return (GetOem224Flags() & 0x01) != 0; }
bool SMBIOS::TestOem224Bit1() { return (GetOem224Flags() & 0x02) != 0; }
bool SMBIOS::TestOem224Bit2() { return (GetOem224Flags() & 0x04) != 0; }
bool SMBIOS::TestOem224Bit3() { return (GetOem224Flags() & 0x08) != 0; }
// Only the low four bits count: a byte of 0x53 gives mode 3.
uint8_t SMBIOS::GetOem224Mode() { return ByteAt(224, 6, 6) & 0x0F; }
bool SMBIOS::IsOem224Mode3() { return GetOem224Mode() == 3; }
