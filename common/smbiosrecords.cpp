/*
 * Keeps a private copy of the firmware's SMBIOS table and answers lookups by walking its
 * structures in order. SmBiosInit reads the table and SmBiosLoad sets its bounds in g_smb; until
 * then lookups find nothing. Every walk goes through SmbNextRecord, which checks a structure
 * before handing it out, and optional fields are tested against the structure's own length. PCI
 * lookups turn a location into the handle of its slot or onboard device and search for the type
 * 203 structure that refers to it. The const char and record pointers returned point into the copy
 * or at an empty literal, so those into the copy end with SmBiosDeinit.
 */
#include "smbiosrecords.h"

#include <fcntl.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wqslog.h"
#include "platform/devio.h"
#include "hostinfo.h"
#include "platform/lebytes.h"

namespace {

// Upper limit of what is read, and the fixed size of the copy; a shorter table is followed by
// zeros.
constexpr size_t kCopySize = 65536;

// While initialised is true, start + length stays within copy and the mutex exists; SmBiosDeinit
// undoes both.
struct SmbiosTable {
  std::vector<uint8_t> copy;
  size_t start = 0, length = 0;
  bool initialised = false;
  pthread_mutex_t mutex;
} g_smb;

const uint8_t* TableEnd() { return g_smb.copy.data() + g_smb.start + g_smb.length; }

using qvsrv::Le16;
using qvsrv::Le32;

// The structure at p when its header and formatted part lie inside the table
// and its string set ends inside it; its end (after the double NUL) in *next.
bool Valid(const uint8_t* p, const uint8_t** next) {
  const uint8_t* end = TableEnd();
  // The order matters: the four header bytes must be inside the table before the length byte p[1]
  // is read. A length under 4 could not even cover the header.
  if (p + 4 > end || p[1] < 4 || p + p[1] > end) return false;
  // The scan starts right behind the formatted part, where a structure without strings has its two
  // NULs. With length 20 and no strings, these are bytes 20 and 21, and the next structure starts
  // at 22.
  for (const uint8_t* q = p + p[1]; q + 1 < end; ++q)
    if (q[0] == 0 && q[1] == 0) return *next = q + 2, true;
  return false;
}

// Field readers bounded by the formatted length.
bool Has(const uint8_t* r, size_t off, size_t width = 1) { return off + width <= r[1]; }
// A field that an older, shorter structure lacks reads as 0, the same as a stored zero.
int Byte(const uint8_t* r, size_t off) { return Has(r, off) ? r[off] : 0; }
int Word(const uint8_t* r, size_t off) { return Has(r, off, 2) ? Le16(r + off) : 0; }
const char* Str(const uint8_t* r, size_t off) { return Has(r, off) ? SmbGetString(r, r[off]) : ""; }

// A string for a parsed record: "Undefined" for none or an empty one, the
// non-printable characters turned into '.' in the copy.
void ParsedString(const uint8_t* r, size_t off, char* dst, size_t size) {
  // String number 0 means that the field has no string.
  const char* s = Has(r, off) && r[off] ? SmbGetString(r, r[off]) : "";
  if (!*s) return (void)std::snprintf(dst, size, "%s", "Undefined");
  // The dots are written into the shared table copy, so later lookups of this string see them too.
  // NULs are not touched, which keeps the string set's layout intact.
  for (char* c = const_cast<char*>(s); *c; ++c)
    if (*c < ' ' || *c > '~') *c = '.';
  std::snprintf(dst, size, "%s", s);
}

// Fills the common start of a record. The parsers skip fields the structure does not have, so dst
// must arrive zeroed.
template <typename Rec>
Rec* Header(void* dst, const uint8_t* r) {
  auto* rec = static_cast<Rec*>(dst);
  rec->type = r[0], rec->length = r[1], rec->handle = Le16(r + 2);
  return rec;
}

void ParseBios(void* dst, const uint8_t* r) {
  auto* b = Header<SmbBiosInfo>(dst, r);
  ParsedString(r, 4, b->vendor, sizeof b->vendor);
  ParsedString(r, 5, b->version, sizeof b->version);
  ParsedString(r, 8, b->releaseDate, sizeof b->releaseDate);
  b->address = uint32_t(Word(r, 6));
  if (Has(r, 9)) {
    // 64 KiB units less one; 0xFF points at the extended size (bits 15-14: MiB or GiB).
    b->romSize = (uint32_t(r[9]) + 1) * 64;
    if (r[9] == 0xFF && Has(r, 24, 2)) {
      uint32_t ext = uint32_t(Word(r, 24)), size = ext & 0x3FFF;
      // The result is in KiB. An extended value of 0x0020 is 32 MiB, giving 32768; 0x4001 is 1
      // GiB, giving 1048576. Other unit codes keep the 16384 computed from 0xFF.
      if (size) b->romSize = (ext >> 14) == 0 ? size * 1024 : (ext >> 14) == 1 ? size * 1024 * 1024 : b->romSize;
    }
  }
  for (size_t i = 0; i < 8; ++i) b->characteristics[i] = uint8_t(Byte(r, 10 + i));
  if (r[1] > 20) b->extCharacteristics1 = r[18], b->extCharacteristics2 = r[19];
}

void ParseSystem(void* dst, const uint8_t* r) {
  auto* s = Header<SmbSystemInfo>(dst, r);
  if (r[1] > 7) {
    ParsedString(r, 4, s->manufacturer, sizeof s->manufacturer);
    ParsedString(r, 5, s->productName, sizeof s->productName);
    ParsedString(r, 6, s->version, sizeof s->version);
    ParsedString(r, 7, s->serialNumber, sizeof s->serialNumber);
  }
  // The UUID takes bytes 8 to 23 and the wake-up type byte 24, so all of them need a length above
  // 24.
  if (r[1] > 24) {
    uint32_t a = Le32(r + 8);
    uint32_t b = Le16(r + 12), c = Le16(r + 14);
    // The first three UUID fields are read as little-endian. When the third passes these bit
    // tests, all three are turned round: 0xD011 becomes 0x11D0, while 0x11D0 fails the first mask
    // test and stays. The last eight bytes are printed in stored order either way.
    if (c != 0 && (c & 0x11D0) != 0x11D0 && (c & 0xD011) == 0xD011) {
      a = __builtin_bswap32(a);
      b = __builtin_bswap16(uint16_t(b));
      c = __builtin_bswap16(uint16_t(c));
    }
    const uint8_t* d = r + 16;
    std::snprintf(s->uuid, sizeof s->uuid, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", a, b, c, d[0], d[1], d[2],
                  d[3], d[4], d[5], d[6], d[7]);
    s->wakeupType = r[24];
  }
  if (r[1] >= 27) {
    ParsedString(r, 25, s->sku, sizeof s->sku);
    ParsedString(r, 26, s->family, sizeof s->family);
  } else {
    // A structure too short for both strings gets "." as its SKU, and the family stays empty.
    std::snprintf(s->sku, sizeof s->sku, ".");
  }
}

void ParseSlot(void* dst, const uint8_t* r) {
  auto* s = Header<SmbSlotInfo>(dst, r);
  ParsedString(r, 4, s->designation, sizeof s->designation);
  s->slotType = uint8_t(Byte(r, 5)), s->busDataWidth = uint8_t(Byte(r, 6));
  s->currentUsage = uint8_t(Byte(r, 7)), s->slotLength = uint8_t(Byte(r, 8));
  s->id = uint16_t(Word(r, 9));
  s->characteristics1 = uint8_t(Byte(r, 11)), s->characteristics2 = uint8_t(Byte(r, 12));
  // The PCI address was added behind the original slot fields; without it segment, bus and devfn
  // stay 0.
  if (r[1] > 13) {
    s->segmentGroupNum = uint16_t(Word(r, 13));
    s->busNum = uint8_t(Byte(r, 15)), s->devFuncNum = uint8_t(Byte(r, 16));
  }
}

void ParseSystemId(void* dst, const uint8_t* r) {
  auto* s = Header<SmbSystemIdInfo>(dst, r);
  // Only a structure of exactly five bytes, the header and one string number, is read; otherwise
  // the text stays empty.
  if (r[1] == 5) ParsedString(r, 4, s->serverSystemIdStr, sizeof s->serverSystemIdStr);
}

void ParseEnclosure(void* dst, const uint8_t* r) {
  auto* e = Header<SmbEnclosureInfo>(dst, r);
  if (r[1] <= 10) return;
  ParsedString(r, 4, e->rackName, sizeof e->rackName);
  ParsedString(r, 5, e->enclosureName, sizeof e->enclosureName);
  ParsedString(r, 6, e->enclosureModel, sizeof e->enclosureModel);
  char bay[32];
  ParsedString(r, 7, bay, sizeof bay);
  // The bay number is stored as text. A missing string arrives as "Undefined", which atoi turns
  // into 0.
  e->enclosureBayNumber = uint8_t(std::atoi(bay));
  e->totalEnclosureBays = r[8], e->usedEnclosureBays = r[9];
  ParsedString(r, 10, e->enclosureSerialNumber, sizeof e->enclosureSerialNumber);
}

void ParseGbx(void* dst, const uint8_t* r) {
  auto* g = Header<SmbGbxConnectorInfo>(dst, r);
  if (r[1] < 6) return;
  g->GbxTableVersion = r[4];
  // Entries of 16 bytes follow a 6-byte start: length 38 gives (38 - 6) / 16 = 2. The cap of 4
  // keeps the memcpy inside the entries array.
  size_t n = std::min<size_t>((r[1] - 6) / 16, 4);
  g->entryCount = uint8_t(n);
  std::memcpy(g->entries, r + 6, n * 16);
}

// Ties a structure type to its record size and parser. The size is also the stride of the array
// getSmBiosRecordsByType returns, so it must be that of the type the parser writes.
struct Parser {
  uint8_t type;
  size_t size;
  void (*parse)(void*, const uint8_t*);
};
const Parser kParsers[] = {{0, sizeof(SmbBiosInfo), ParseBios},         {1, sizeof(SmbSystemInfo), ParseSystem},
                           {9, sizeof(SmbSlotInfo), ParseSlot},         {195, sizeof(SmbSystemIdInfo), ParseSystemId},
                           {204, sizeof(SmbEnclosureInfo), ParseEnclosure}, {222, sizeof(SmbGbxConnectorInfo), ParseGbx}};

// Iterates the structures of one type.
template <typename Fn>
const uint8_t* FindOfType(uint8_t type, Fn match) {
  // A null start makes SmbNextRecord begin at the first structure; the first match in table order
  // wins.
  const uint8_t* r = nullptr;
  while (SmbNextRecord(&r))
    if (r[0] == type && match(r)) return r;
  return nullptr;
}

const uint8_t* FirstOfType(uint8_t type) {
  return FindOfType(type, [](const uint8_t*) { return true; });
}

// The slot or onboard device a location belongs to; 0 when none or handle 0.
uint16_t AnchorHandle(int segment, int bus, int device, int function) {
  // The slot is tried first and is matched by segment and bus alone; the onboard device needs
  // device and function as well.
  const uint8_t* a = SmbFindSlotRecord(segment, bus);
  if (!a) a = SmbFindOnboardDevice(segment, bus, device, function);
  return a ? Le16(a + 2) : 0;
}

bool SameLocation203(const uint8_t* r, int segment, int bus, int devfn) {
  // Offset 39 is the last byte used, so this one length test covers all three fields. The
  // arguments are masked to the width of the stored fields.
  return Has(r, 39) && Word(r, 36) == (segment & 0xFFFF) && r[38] == (bus & 0xFF) && r[39] == (devfn & 0xFF);
}

// Correlation text of the 203 structure for a location (anchor first, else
// the structure's own PCI fields).
const char* Correlated(const char* fn, int segment, int bus, int device, int function, size_t off, bool partNumber) {
  uint16_t anchor = AnchorHandle(segment, bus, device, function);
  // Once an anchor is known, the handle alone decides; the PCI fields are not tried as a second
  // chance.
  if (anchor) {
    const uint8_t* r = nullptr;
    while (SmbNextRecord(&r)) {
      if (r[0] != 203) continue;
      // For part numbers, the first type 203 structure too short to hold one ends the search.
      if (partNumber && r[1] < 36) return nullptr;
      if (Word(r, 4) == anchor) return Has(r, off) ? Str(r, off) : nullptr;
    }
    return nullptr;
  }
  const uint8_t* first = FirstOfType(203);
  if (!first) return nullptr;
  if (partNumber) debug_message("smbios: %s: Type 203 record length is [%d].\n", fn, first[1]);
  // The segment, bus and devfn fields end at byte 39. The length of the first type 203 structure
  // is taken to speak for the rest.
  if (first[1] < 40) {
    debug_message(partNumber ? "smbios: %s: PCI Info not yet implemented in Type 203.  Return NULL for Part Number.\n"
                             : "smbios: %s: PCI Info not yet implemented in Type 203.  Return NULL for PCI name.\n",
                  fn);
    return nullptr;
  }
  debug_message(partNumber ? "smbios: %s: Using Type 203 record (DEVICE CORRELATION) to find Part Number...\n"
                           : "smbios: %s: Using Type 203 record (DEVICE CORRELATION) to find PCI name...\n",
                fn);
  // Packs device and function as PCI does, five bits and three: device 3, function 1 gives 25.
  int devfn = ((device << 3) | (function & 7)) & 0xFF;
  const uint8_t* r = FindOfType(203, [&](const uint8_t* x) { return SameLocation203(x, segment, bus, devfn); });
  return r && Has(r, off) ? Str(r, off) : nullptr;
}

// A drive record's serial, trimmed as the text helpers trim fields.
void TrimmedSerial(const char* s, char out[64]) {
  // Both sides of a comparison pass through here, so serials longer than 63 characters are cut
  // alike before they are compared.
  std::memset(out, 0, 64);
  std::snprintf(out, 64, "%s", s);
  trim_non_alnum(out, int(std::strlen(out)));
}

const char* DriveLookup(const char* serial, size_t off, bool model) {
  if (!serial) return nullptr;
  char want[64];
  TrimmedSerial(serial, want);
  // Without this an empty serial would match the first drive structure whose own serial is empty.
  if (!want[0]) return nullptr;
  const uint8_t* r = nullptr;
  while (SmbNextRecord(&r)) {
    if (r[0] != 242) continue;
    // A model lookup gives up at a type 242 structure of 41 bytes or fewer, while a location
    // lookup passes over those lacking its field and goes on.
    if (model && r[1] <= 41) return nullptr;
    if (!Has(r, off) || !Has(r, 39)) continue;
    char have[64];
    TrimmedSerial(Str(r, 39), have);
    if (!model) debug_message("smbios: %s strncmp, tmpSerial=%s, SerialNo=%s\n", "SmbGetHdLoc", have, want);
    if (std::strcmp(have, want) == 0) return Str(r, off);
    if (!model) debug_message("smbios: %s strncmp fail, tmpSerial=%s, SerialNo=%s\n", "SmbGetHdLoc", have, want);
  }
  return nullptr;
}

}  // namespace

// Takes up to 64 KiB of raw bytes, which stay the caller's. Once a table is loaded, further calls
// succeed without looking at their input; SmBiosDeinit must come first to replace it.
int SmBiosLoad(const uint8_t* bytes, size_t n) {
  if (g_smb.initialised) return 0;
  if (!bytes || n == 0) return -1;
  n = std::min(n, kCopySize);
  // The bound keeps all 24 bytes read from an entry point inside the input, the last two being the
  // table length at offset 22.
  for (size_t ep = 0; ep + 24 <= n; ep += 4) {
    if (std::memcmp(bytes + ep, "_SM_", 4) != 0) continue;
    // The structures are taken to follow the entry point directly, at a distance given by its
    // length byte: 0x1F at offset 0 puts the table at 31.
    size_t start = ep + bytes[ep + 5], length = Le16(bytes + ep + 22);
    if (start > n) start = n;
    // A stated length beyond the input is cut; the walk then ends at the last structure that is
    // still complete.
    if (start + length > n) length = n - start;
    g_smb.copy.assign(kCopySize, 0);
    std::memcpy(g_smb.copy.data(), bytes, n);
    g_smb.start = start, g_smb.length = length;
    debug_message("smbios: SmBiosInit: SmBiosTableLength is [%d]\n", int(length));
    pthread_mutex_init(&g_smb.mutex, nullptr);
    g_smb.initialised = true;
    return 0;
  }
  return -1;
}

int SmBiosInit() {
  if (g_smb.initialised) return 0;
  int fd = qvsrv::dev::Open("/vmfs/devices/char/mem/smbios", O_RDONLY | O_SYNC);
  if (fd < 0) return -1;
  std::vector<uint8_t> buf(kCopySize);
  ssize_t got = qvsrv::dev::Read(fd, buf.data(), buf.size());
  qvsrv::dev::Close(fd);
  // An empty read is a failure, as is a read error.
  return got > 0 ? SmBiosLoad(buf.data(), size_t(got)) : -1;
}

// Releases the copy, so every pointer handed out into it becomes invalid. As the mutex goes too,
// no lookup may be running.
void SmBiosDeinit() {
  if (!g_smb.initialised) return;
  std::vector<uint8_t>().swap(g_smb.copy);
  g_smb.start = g_smb.length = 0;
  g_smb.initialised = false;
  pthread_mutex_destroy(&g_smb.mutex);
}

// Steps to the structure after *record, or to the first when it is null. At the end of the table
// or at a malformed structure it returns 0 and leaves *record as it was.
int SmbNextRecord(const uint8_t** record) {
  if (!record || !g_smb.initialised) return 0;
  const uint8_t* next = g_smb.copy.data() + g_smb.start;
  // Checking the current structure again is also how its end, the start of the next one, is found.
  if (*record && !Valid(*record, &next)) return 0;
  const uint8_t* after;
  if (next >= TableEnd() || !Valid(next, &after)) return 0;
  *record = next;
  return 1;
}

// The index counts from 0 among structures of this type, so 1 asks for the second. *record is
// written only on success.
int SmbFindRecord(uint8_t type, uint16_t index, const uint8_t** record) {
  const uint8_t* r = nullptr;
  int seen = 0;
  while (SmbNextRecord(&r))
    if (r[0] == type && seen++ == index) return *record = r, 1;
  return 0;
}

const char* SmbGetString(const uint8_t* record, int number) {
  const uint8_t* end;
  if (!record || number <= 0 || !g_smb.initialised || !Valid(record, &end)) return "";
  const char* s = reinterpret_cast<const char*>(record + record[1]);
  // Strings are numbered from 1. An empty one marks the end of the set, so a number too high stops
  // there: with "A" and "B" stored, 2 gives "B" and 3 gives "". Valid has already found the
  // closing double NUL, so strlen stays inside the table.
  for (int i = 1; i < number; ++i) {
    if (!*s) return "";
    s += std::strlen(s) + 1;
  }
  return *s ? s : "";
}

const uint8_t* SmbFindSlotRecord(int segment, int bus) {
  return FindOfType(9, [&](const uint8_t* r) {
    // Segment is at 13-14 and bus at 15; the slot's devfn is not compared.
    return Has(r, 15) && Word(r, 13) == (segment & 0xFFFF) && r[15] == (bus & 0xFF);
  });
}

const uint8_t* SmbFindOnboardDevice(int segment, int bus, int device, int function) {
  int devfn = ((device << 3) | (function & 7)) & 0xFF;
  return FindOfType(41, [&](const uint8_t* r) {
    return Has(r, 10) && Word(r, 7) == (segment & 0xFFFF) && r[9] == (bus & 0xFF) && r[10] == devfn;
  });
}

// Works only through the anchor handle, so a location without a slot or onboard structure gives
// null. The text is a new copy for the caller to free.
char* SmbGetPciLocation(int segment, int bus, int device, int function) {
  uint16_t anchor = AnchorHandle(segment, bus, device, function);
  if (!anchor) return nullptr;
  const uint8_t* r = FindOfType(203, [&](const uint8_t* x) { return Word(x, 4) == anchor; });
  if (!r || !Has(r, 31)) return nullptr;
  const char* loc = Str(r, 31);
  debug_message("smbios_vmw: %s : pci location from smbios is [%s].\n", "SmbGetPciLocation", loc);
  return strdup(loc);
}

const char* SmbGetPartNumber(int segment, int bus, int device, int function) {
  return Correlated("SmbGetPartNumber", segment, bus, device, function, 34, true);
}

const char* SmbGetPciName(int segment, int bus, int device, int function) {
  return Correlated("SmbGetPciName", segment, bus, device, function, 30, false);
}

// Follows two links: the type 203 structure names the anchor's handle, and the type 240 structure
// names that of the 203. A 203 without a 240 is passed over, but the first 240 found decides, even
// when it has no version field.
const char* SmbGetFwVersion(int segment, int bus, int device, int function) {
  uint16_t anchor = AnchorHandle(segment & 0xFF, bus & 0xFF, device & 0xFF, function & 0xFF);
  if (!anchor) return nullptr;
  const uint8_t* c = nullptr;
  while (SmbNextRecord(&c)) {
    if (c[0] != 203 || Word(c, 4) != anchor) continue;
    uint16_t own = Le16(c + 2);
    const uint8_t* v = FindOfType(240, [&](const uint8_t* x) { return Word(x, 4) == own; });
    if (v) return Has(v, 10) ? Str(v, 10) : nullptr;
  }
  return nullptr;
}

const char* SmbGetHdModel(const char* serial) { return DriveLookup(serial, 40, true); }
const char* SmbGetHdLoc(const char* serial) { return DriveLookup(serial, 42, false); }

int SmbGetNicPortNum(int segment, int bus, int devfn) {
  segment &= 0xFF, bus &= 0xFF, devfn &= 0xFF;
  debug_message("smbios: SmbGetNicPortNum: for PCI segment [0x%x] bus [0x%x] devfunc [0x%x]...\n", segment, bus, devfn);
  const uint8_t* first = FirstOfType(203);
  // Without any type 203 structure the answer is 0, and the NIC structures are not consulted.
  if (!first) return 0;
  debug_message("smbios: SmbGetNicPortNum: Using Type 233 record (NIC_INFO)...\n");
  const uint8_t* nic = FindOfType(233, [&](const uint8_t* r) {
    return Has(r, 7) && Word(r, 4) == segment && r[6] == bus && r[7] == devfn;
  });
  // A stored port of 0 counts as not found and leads on to the type 203 fallback.
  if (nic && Byte(nic, 40)) {
    debug_message("smbios: SmbGetNicPortNum: NIC FOUND in Type 233 record (NIC_INFO)...\n");
    return Byte(nic, 40);
  }
  if (nic) debug_message("smbios: SmbGetNicPortNum: NIC FOUND in Type 233 record (NIC_INFO)...\n");
  debug_message("smbios: SmbGetNicPortNum: NIC NOT FOUND in Type 233 record (NIC_INFO)!\n");
  if (first[1] < 40) return 0;
  debug_message("smbios: SmbGetNicPortNum: Using Type 203 record (DEVICE CORRELATION)...\n");
  const uint8_t* c = FindOfType(203, [&](const uint8_t* r) { return SameLocation203(r, segment, bus, devfn); });
  if (!c) return 0;
  debug_message("smbios: SmbGetNicPortNum: NIC FOUND in Type 203 record (DEVICE CORRELATION)...\n");
  return Byte(c, 25);
}

// Returns a new array of parsed records, which the caller releases with free. Types without a
// parser, types absent from the table and a failed allocation all give -1, with the outputs set to
// null and 0.
int getSmBiosRecordsByType(uint8_t type, void** records, int* count) {
  if (records) *records = nullptr;
  if (count) *count = 0;
  if (!records || !g_smb.initialised) return -1;
  const Parser* p = nullptr;
  for (const auto& x : kParsers)
    if (x.type == type) p = &x;
  if (!p) return -1;
  // Parsing can change characters in the shared copy, and the lock keeps parsing calls apart. Both
  // passes run under it: the first counts, the second fills exactly that many records.
  pthread_mutex_lock(&g_smb.mutex);
  int n = 0;
  const uint8_t* r = nullptr;
  while (SmbNextRecord(&r)) n += r[0] == type;
  // The zeroed memory is what the parsers rely on for fields they skip.
  void* out = n ? std::calloc(size_t(n), p->size) : nullptr;
  if (out) {
    int i = 0;
    for (r = nullptr; SmbNextRecord(&r);)
      if (r[0] == type) p->parse(static_cast<uint8_t*>(out) + p->size * size_t(i++), r);
  }
  pthread_mutex_unlock(&g_smb.mutex);
  if (!out) return -1;
  *records = out;
  if (count) *count = n;
  return 0;
}
