/*
 * Encodes and decodes BER elements and builds and reads whole SNMP messages from them. The
 * encoders write at a cursor, lower a count of remaining bytes and return the next position or
 * null; a null cursor passes through the next call, so a chain can be checked once at its end. The
 * element decoders work the same way and use read_header to keep an element's contents within the
 * bytes left. Message functions exchange variable bindings through a callback, with a RawPdu's
 * linked list as the ready-made source and target.
 */
#include "asn1.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "vb.h"

namespace Quorvel {
namespace {

// Bytes the shortest length form takes.
int length_size(uint32_t length) { return length < 128 ? 1 : (length < 256 ? 2 : 3); }

// Copies the bytes if they fit; otherwise returns null and leaves the counter as it was. A null p
// from an earlier step is passed on, which is what lets callers chain encoders without a test
// after each.
unsigned char* put_bytes(unsigned char* p, int32_t* remaining, const unsigned char* bytes, uint32_t count) {
  if (!p || *remaining < 0 || uint32_t(*remaining) < count) return nullptr;
  // A count of zero skips the copy, so bytes may then be null.
  if (count) std::memmove(p, bytes, count);
  *remaining -= int32_t(count);
  return p + count;
}

// Shortest big-endian content of `value` (1 to 8 bytes) into out; the count.
int unsigned_content(uint64_t value, unsigned char* out) {
  // The bytes are collected lowest first and then reversed: 0x1234 is gathered as 34 12 and
  // returned as 12 34. The do-while yields one byte, 00, for a value of zero.
  unsigned char tmp[8];
  int n = 0;
  do {
    tmp[n++] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  } while (value);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// If the header fits but the contents do not, the result is null although the header has been
// written and counted. After a failure neither the buffer nor the counter can be used to continue.
unsigned char* put_content(unsigned char* p, int32_t* remaining, unsigned char tag, const unsigned char* content,
                           uint32_t count) {
  p = asn1_encode_header(p, remaining, tag, count);
  return put_bytes(p, remaining, content, count);
}

// Base 128, most significant group first; the count of bytes written.
int base128(uint64_t value, unsigned char* out) {
  // Ten groups of seven bits are enough for a 64-bit value.
  unsigned char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
  } while (value);
  // The high bit marks a byte that has a successor, so the last byte goes without it: 300 is 2 *
  // 128 + 44 and becomes 82 2C.
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(tmp[n - 1 - i] | (i < n - 1 ? 0x80 : 0));
  return n;
}

// Reads one element header: tag, content length and content start, all
// within [p, p + *remaining). The counter keeps what follows the header.
const unsigned char* read_header(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                 uint32_t* length) {
  if (!p || *remaining < 1) return nullptr;
  unsigned char t = p[0];
  // Low five bits all set announce a tag number that continues in further bytes. Tags here are a
  // single byte, so such an element is refused.
  if ((t & 0x1F) == 0x1F) return nullptr;
  int32_t left = *remaining - 1;
  if (left >= 1 && p[1] < 0x80) {
    // The short length form, inline.
    uint32_t n = p[1];
    // left still counts the length byte, hence the minus one. The contents must fit in what
    // follows the header, so callers can use the length without checking it again.
    if (n > uint32_t(left - 1)) return nullptr;
    *length = n;
    *tag = t;
    *remaining = left - 1;
    return p + 2;
  }
  // Three bytes after the tag guarantee that p[3] is readable in the two-byte form. Shorter input
  // goes to the general decoder below. Longer forms than necessary are accepted: 82 00 05 means 5.
  if (left >= 3 && (p[1] == 0x81 || p[1] == 0x82)) {
    // One or two length bytes, inline.
    int k = p[1] & 0x7F;
    uint32_t n = k == 1 ? p[2] : (uint32_t(p[2]) << 8) | p[3];
    if (n > uint32_t(left - 1 - k)) return nullptr;
    *length = n;
    *tag = t;
    *remaining = left - 1 - k;
    return p + 2 + k;
  }
  // Handles the remaining length forms and input too short for the paths above. Here *length may
  // be set even though the element is then refused; the tag and the counter change only on
  // success.
  const unsigned char* q = asn1_decode_length(p + 1, &left, length);
  if (!q || *length > uint32_t(left)) return nullptr;
  *tag = t;
  *remaining = left;
  return q;
}

// Content decoders over the contents of an element whose header was read.
bool integer_content(const unsigned char* q, uint32_t length, int64_t* value) {
  if (length < 1 || length > 8) return false;
  // Starting from all ones when the sign bit is set extends the sign over the missing bytes: FF 7F
  // gives -129, while 00 80 gives 128.
  uint64_t v = (q[0] & 0x80) ? UINT64_MAX : 0;
  for (uint32_t i = 0; i < length; ++i) v = (v << 8) | q[i];
  *value = static_cast<int64_t>(v);
  return true;
}

bool unsigned_content_value(const unsigned char* q, uint32_t length, uint64_t* value) {
  if (length < 1 || length > 5) return false;
  // Five bytes are allowed only for the leading zero that keeps a large value positive: 00 FF FF
  // FF FF is 4294967295. A set top bit is not taken as a sign here, so a lone FF reads as 255.
  if (length == 5 && q[0] != 0) return false;
  uint32_t i = q[0] == 0 ? 1 : 0;
  uint64_t v = 0;
  for (; i < length; ++i) v = (v << 8) | q[i];
  *value = v;
  return true;
}

bool counter64_content(const unsigned char* q, uint32_t length, Counter64Words* value) {
  if (length < 1 || length > 9) return false;
  // As with the 32-bit types, the extra byte must be a zero that keeps the top bit clear.
  if (length == 9 && q[0] != 0) return false;
  uint64_t v = (q[0] & 0x80) ? UINT64_MAX : 0;
  for (uint32_t i = 0; i < length; ++i) v = (v << 8) | q[i];
  // The value is split into 32-bit halves, each held in a wider field; asn1_encode_counter64 joins
  // them again.
  value->high = v >> 32;
  value->low = v & 0xFFFFFFFFu;
  return true;
}

// Kept apart from -1 because ber_decode_varbind treats the two differently: a malformed value
// turns into a NULL binding, one that is too long fails the decoding.
constexpr int32_t kOidTooLong = -2;

// Sub-identifiers of OBJECT IDENTIFIER contents [q, q + n) into ids (room
// for `capacity`, at least 2): the count; -1 for malformed contents,
// kOidTooLong for more sub-identifiers than the capacity.
int32_t oid_content(const unsigned char* q, uint32_t n, uint64_t* ids, int32_t capacity) {
  const unsigned char* end = q + n;
  // Empty contents give the single sub-identifier 0. The lone 00 byte that asn1_encode_oid writes
  // for fewer than two ids takes the path below and comes back as two, 0.0.
  if (n == 0) {
    ids[0] = 0;
    return 1;
  }
  const unsigned char* c = q;
  // The rest of a sub-identifier whose first byte b has the high bit set.
  auto rest = [&](unsigned char b, uint64_t* out) {
    // The limit is tested before each shift: 0x1FFFFFF is the largest value that can take seven
    // more bits, and it then reaches at most 0xFFFFFFFF.
    uint64_t v = b & 0x7F;
    do {
      // A sub-identifier above 32 bits, or one cut off by the content's end.
      if (c >= end || v > (0xFFFFFFFFu >> 7)) return false;
      b = *c++;
      v = (v << 7) | (b & 0x7F);
    } while (b & 0x80);
    *out = v;
    return true;
  };
  uint64_t v = *c++;
  if ((v & 0x80) && !rest(static_cast<unsigned char>(v), &v)) return -1;
  // The first number carries two arcs (X.690 8.19.4).
  ids[0] = v < 40 ? 0 : (v < 80 ? 1 : 2);
  // The byte 2B is 43 and gives 1.3; the bytes 88 37 are 8 * 128 + 55 = 1079 and give 2.999. Only
  // the first arc 2 leaves room for a second arc above 39.
  ids[1] = v - ids[0] * 40;
  // The first two entries are stored without a capacity check, which is why callers must provide
  // room for at least two.
  int32_t stored = 2;
  while (c < end) {
    unsigned char b = *c++;
    v = b;
    // This comes before the capacity check, so a broken sub-identifier just past the capacity is
    // reported as malformed and not as too long.
    if ((b & 0x80) && !rest(b, &v)) return -1;
    // More sub-identifiers than the caller can hold.
    if (stored >= capacity) return kOidTooLong;
    ids[stored++] = v;
  }
  return stored;
}

}  // namespace

// ---- encoders ----

unsigned char* asn1_encode_length(unsigned char* p, int32_t* remaining, uint32_t length) {
  if (!p) return nullptr;
  // The shortest form is chosen: 100 becomes 64, 200 becomes 81 C8 and 300 becomes 82 01 2C.
  // Lengths above 65535 are refused.
  unsigned char b[3];
  int n;
  if (length < 128) {
    b[0] = static_cast<unsigned char>(length);
    n = 1;
  } else if (length < 256) {
    b[0] = 0x81;
    b[1] = static_cast<unsigned char>(length);
    n = 2;
  } else if (length <= 0xFFFF) {
    b[0] = 0x82;
    b[1] = static_cast<unsigned char>(length >> 8);
    b[2] = static_cast<unsigned char>(length & 0xFF);
    n = 3;
  } else {
    return nullptr;
  }
  return put_bytes(p, remaining, b, uint32_t(n));
}

// The tag is stored and counted before the length is tried, so a null result can leave one byte
// used.
unsigned char* asn1_encode_header(unsigned char* p, int32_t* remaining, unsigned char tag, uint32_t length) {
  if (!p || *remaining < 1) return nullptr;
  *p = tag;
  --*remaining;
  return asn1_encode_length(p + 1, remaining, length);
}

unsigned char* asn1_encode_sequence_header(unsigned char* p, int32_t* remaining, unsigned char tag,
                                           uint32_t length) {
  if (!p || length > 0xFFFF) return nullptr;
  // The length always takes the two-byte form, even for small values: 5 is written as 82 00 05.
  // The fixed size of four bytes lets a caller reserve the space first and fill in the header once
  // the contents have been measured.
  unsigned char b[4] = {tag, 0x82, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  return put_bytes(p, remaining, b, 4);
}

unsigned char* asn1_encode_integer(unsigned char* p, int32_t* remaining, unsigned char tag, const int64_t* value,
                                   int size) {
  // size must be the byte width of the value type, 8 here and 16 for Counter64Words; other widths
  // are refused, not converted.
  if (!value || size != 8) return nullptr;
  uint64_t v = static_cast<uint64_t>(*value);
  int n = 8;
  // Drop top bytes while the top nine bits are all zeros or all ones.
  while (n > 1) {
    // Nine equal bits mean that the top byte merely repeats the sign of the byte below it. 127
    // shrinks to 7F, but 128 stops at 00 80 because dropping the zero would make it negative;
    // likewise -129 stays FF 7F.
    uint64_t top9 = (v >> (8 * n - 9)) & 0x1FF;
    if (top9 != 0 && top9 != 0x1FF) break;
    --n;
  }
  unsigned char content[8];
  for (int i = 0; i < n; ++i) content[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
  return put_content(p, remaining, tag, content, uint32_t(n));
}

unsigned char* asn1_encode_unsigned(unsigned char* p, int32_t* remaining, unsigned char tag,
                                    const uint64_t* value, int size) {
  if (!value || size != 8) return nullptr;
  unsigned char content[9];
  content[0] = 0;
  // Only the low 32 bits are encoded, so 0x100000001 is written as 1. The contents start at index
  // 1 to keep a free slot in front for a zero byte.
  int n = unsigned_content(*value & 0xFFFFFFFFu, content + 1);
  // Without the leading zero a set top bit would mean a negative number in BER: 200 is sent as 00
  // C8.
  if (content[1] & 0x80) return put_content(p, remaining, tag, content, uint32_t(n + 1));
  return put_content(p, remaining, tag, content + 1, uint32_t(n));
}

unsigned char* asn1_encode_counter64(unsigned char* p, int32_t* remaining, unsigned char tag,
                                     const Counter64Words* value, int size) {
  if (!value || size != 16) return nullptr;
  // The sum is formed in 128 bits so that a high word above 32 bits shows up as an overflow
  // instead of wrapping. A low word above 32 bits carries into the high part.
  unsigned __int128 v = (static_cast<unsigned __int128>(value->high) << 32) + value->low;
  if (v >> 64) return nullptr;  // not a 64-bit value
  unsigned char content[10];
  content[0] = 0;
  int n = unsigned_content(static_cast<uint64_t>(v), content + 1);
  if (content[1] & 0x80) return put_content(p, remaining, tag, content, uint32_t(n + 1));
  return put_content(p, remaining, tag, content + 1, uint32_t(n));
}

unsigned char* asn1_encode_octets(unsigned char* p, int32_t* remaining, unsigned char tag,
                                  const unsigned char* bytes, int32_t count) {
  // Null bytes are accepted for an empty string, as nothing is copied then.
  if (count < 0 || (count > 0 && !bytes)) return nullptr;
  return put_content(p, remaining, tag, bytes, uint32_t(count));
}

unsigned char* asn1_encode_bits(unsigned char* p, int32_t* remaining, unsigned char tag,
                                const unsigned char* bytes, int32_t count) {
  // Nothing is added to the bytes, so the caller must supply the complete BIT STRING contents,
  // including the leading byte that BER uses for the number of unused bits.
  return asn1_encode_octets(p, remaining, tag, bytes, count);
}

unsigned char* asn1_encode_null(unsigned char* p, int32_t* remaining, unsigned char tag) {
  // The tag is the caller's choice because the exception values noSuchObject, noSuchInstance and
  // endOfMibView are also sent as a tag with length 0.
  return asn1_encode_header(p, remaining, tag, 0);
}

unsigned char* asn1_encode_oid(unsigned char* p, int32_t* remaining, unsigned char tag, const uint64_t* ids,
                               int32_t count) {
  if (!p) return nullptr;
  // The decoder's limits hold here too: at most kMaxOidLength
  // sub-identifiers, each (and the first two arcs' shared number) 32 bits.
  if (count > kMaxOidLength) return nullptr;
  unsigned char content[kMaxOidContent];
  int32_t n = 0;
  // Fewer than two ids, or no array at all, are written as one zero byte, since the shared first
  // number needs two arcs.
  if (count < 2 || !ids) {
    content[n++] = 0;
  } else {
    // The first two arcs share one number (X.690 8.19.4).
    if (ids[0] > 2 || (ids[0] < 2 && ids[1] >= 40) || ids[1] > kMaxSubId - 80) return nullptr;
    for (int32_t i = 1; i < count; ++i) {
      uint64_t v = i == 1 ? ids[0] * 40 + ids[1] : ids[i];
      if (v < 0x80)
        content[n++] = static_cast<unsigned char>(v);  // most arcs: one byte
      else if (v > kMaxSubId)
        return nullptr;
      else
        n += base128(v, content + n);
    }
  }
  p = asn1_encode_header(p, remaining, tag, uint32_t(n));
  return put_bytes(p, remaining, content, uint32_t(n));
}

// ---- decoders ----

const unsigned char* asn1_decode_length(const unsigned char* p, int32_t* remaining, uint32_t* length) {
  if (!p || *remaining < 1) return nullptr;
  unsigned char b = p[0];
  if (b < 0x80) {
    *length = b;
    --*remaining;
    return p + 1;
  }
  // 80 is BER's indefinite length, which is not supported; above 88 there would be more than eight
  // length bytes.
  if (b == 0x80 || b > 0x88) return nullptr;
  int n = b & 0x7F;
  // The count byte itself is still part of *remaining, hence 1 + n.
  if (*remaining < 1 + n) return nullptr;
  uint64_t v = 0;
  for (int i = 1; i <= n; ++i) {
    if (v >> 56) return nullptr;
    v = (v << 8) | p[i];
  }
  // No element can be longer than the counter can express.
  if (v > 0x7FFFFFFF) return nullptr;
  *length = uint32_t(v);
  *remaining -= 1 + n;
  return p + 1 + n;
}

// Unlike the other element decoders, this one sets *remaining to the length of the contents, not
// to what follows the element. The caller gets a bound for reading inside and must itself keep
// track of the bytes behind.
const unsigned char* asn1_decode_header(const unsigned char* p, int32_t* remaining, unsigned char* tag) {
  uint32_t length = 0;
  int32_t left = *remaining;
  const unsigned char* q = read_header(p, &left, tag, &length);
  if (!q) return nullptr;
  *remaining = int32_t(length);
  return q;
}

// The tag found is reported but not compared with an expected one; that is left to the caller. The
// counter moves only on success, while *tag can be set even when the contents are refused.
const unsigned char* asn1_decode_integer(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                         int64_t* value, int size) {
  if (!value || size != 8) return nullptr;
  int32_t left = *remaining;
  uint32_t length = 0;
  const unsigned char* q = read_header(p, &left, tag, &length);
  if (!q || !integer_content(q, length, value)) return nullptr;
  *remaining = left - int32_t(length);
  return q + length;
}

const unsigned char* asn1_decode_unsigned(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                          uint64_t* value, int size) {
  if (!value || size != 8) return nullptr;
  int32_t left = *remaining;
  uint32_t length = 0;
  const unsigned char* q = read_header(p, &left, tag, &length);
  if (!q || !unsigned_content_value(q, length, value)) return nullptr;
  *remaining = left - int32_t(length);
  return q + length;
}

const unsigned char* asn1_decode_counter64(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                           Counter64Words* value, int size) {
  if (!value || size != 16) return nullptr;
  int32_t left = *remaining;
  uint32_t length = 0;
  const unsigned char* q = read_header(p, &left, tag, &length);
  if (!q || !counter64_content(q, length, value)) return nullptr;
  *remaining = left - int32_t(length);
  return q + length;
}

const unsigned char* asn1_decode_octets(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                        unsigned char* out, int32_t* length) {
  // *length is the room in out on entry and the number of bytes stored on success. A longer string
  // is refused, not cut.
  if (!length || *length < 0) return nullptr;
  int32_t left = *remaining;
  uint32_t n = 0;
  const unsigned char* q = read_header(p, &left, tag, &n);
  if (!q || n > uint32_t(*length) || (n && !out)) return nullptr;
  if (n) std::memcpy(out, q, n);
  *length = int32_t(n);
  *remaining = left - int32_t(n);
  return q + n;
}

const unsigned char* asn1_decode_bits(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                      unsigned char* out, int32_t* length) {
  int32_t left = *remaining;
  uint32_t n = 0;
  unsigned char t;
  // This first pass works on copies and only makes sure that there is at least one content byte,
  // the count of unused bits. The element is then read again from p, and that byte is delivered as
  // the first one in out.
  if (!read_header(p, &left, &t, &n) || n < 1) return nullptr;
  return asn1_decode_octets(p, remaining, tag, out, length);
}

const unsigned char* asn1_decode_null(const unsigned char* p, int32_t* remaining, unsigned char* tag) {
  int32_t left = *remaining;
  uint32_t n = 0;
  const unsigned char* q = read_header(p, &left, tag, &n);
  if (!q || n != 0) return nullptr;
  *remaining = left;
  return q;
}

const unsigned char* asn1_decode_oid(const unsigned char* p, int32_t* remaining, unsigned char* tag,
                                     uint64_t* ids, int32_t* count) {
  // oid_content fills two entries without looking at the capacity, so less room is refused here.
  if (!ids || !count || *count < 2) return nullptr;
  int32_t left = *remaining;
  uint32_t n = 0;
  const unsigned char* q = read_header(p, &left, tag, &n);
  if (!q) return nullptr;
  *remaining = left - int32_t(n);
  // By now the counter has already been lowered, so it has moved even when the contents turn out
  // to be malformed or too long.
  int32_t stored = oid_content(q, n, ids, *count);
  if (stored < 0) return nullptr;
  *count = stored;
  return q + n;
}

// ---- records ----

RawPdu* raw_pdu_create(int type) {
  // Zeroed memory gives empty lists and null pointers, which raw_pdu_free relies on. Running out
  // of memory throws; the result is never null.
  RawPdu* pdu = static_cast<RawPdu*>(std::calloc(1, sizeof(RawPdu)));
  if (!pdu) throw std::bad_alloc();
  pdu->type = type;
  pdu->agent_addr.sin_family = AF_INET;
  return pdu;
}

// Releases the PDU with its variables, their names and values, and the enterprise id. The arrays
// come from new[] but the PDU itself from calloc, so the two kinds of release must not be
// exchanged.
void raw_pdu_free(RawPdu* pdu) {
  if (!pdu) return;
  RawVariable* v = pdu->variables;
  while (v) {
    RawVariable* next = v->next;
    delete[] v->name;
    delete[] v->value;
    delete v;
    v = next;
  }
  delete[] pdu->enterprise;
  std::free(pdu);
}

// Appends a deep copy, so the caller keeps its name and value buffers. A negative length, or a
// missing name with a positive length, gives -1.
int raw_pdu_add_variable(RawPdu* pdu, const uint64_t* name, int32_t name_length, const RawValue& value) {
  if (!pdu || name_length < 0 || (name_length > 0 && !name)) return -1;
  RawVariable* v = new RawVariable{};
  v->type = static_cast<unsigned char>(value.syntax);
  if (name_length) {
    v->name = new uint64_t[size_t(name_length)];
    std::memcpy(v->name, name, size_t(name_length) * sizeof(uint64_t));
  }
  v->name_length = name_length;
  auto store = [&](const void* src, size_t bytes) {
    if (bytes > 0x7FFFFFFF) throw std::bad_alloc();
    // At least one byte is allocated, so an empty value still has a non-null pointer, with
    // value_length 0.
    v->value = new unsigned char[bytes ? bytes : 1];
    if (bytes) std::memcpy(v->value, src, bytes);
    v->value_length = int32_t(bytes);
  };
  switch (value.syntax) {
    case BER_INTEGER:
    case BER_COUNTER:
    case BER_GAUGE:
    case BER_TIMETICKS:
    // Numbers are kept as their eight raw bytes in the host's order; snmp_encode_varbind copies
    // them back the same way.
    case BER_UINTEGER: store(&value.number, 8); break;
    case BER_BIT_STR:
    case BER_OCTET_STR:
    case BER_IPADDRESS:
    case BER_OPAQUE:
    case BER_NSAP: store(value.data, size_t(value.number)); break;
    // number counts ids here while value_length counts bytes: 5 ids are stored as 40 bytes, and
    // the encoder divides by 8 again.
    case BER_OBJECT_ID: store(value.data, size_t(value.number) * sizeof(uint64_t)); break;
    case BER_COUNTER64: {
      // The high word comes first; the encoder reads it at offset 0 and the low word at offset 8.
      uint64_t hl[2] = {value.number, value.low};
      store(hl, 16);
      break;
    }
    default: break;  // NULL, exceptions and unknown types carry no value
  }
  // Walking to the end keeps the variables in the order they were added, at the price of a full
  // list walk per append.
  RawVariable** tail = &pdu->variables;
  while (*tail) tail = &(*tail)->next;
  *tail = v;
  return 0;
}

// Copies strings and object ids to the heap, so the result must be released with raw_value_free. A
// syntax without a case gives -3 and a NULL value without data.
int raw_value_from_vb(const Vb& vb, RawValue& out) {
  out = RawValue{};
  uint32_t syntax = vb.get_syntax();
  const SnmpSyntax* value = vb.value();
  out.syntax = syntax;
  switch (syntax) {
    case sNMP_SYNTAX_NULL: return 0;
    // The sign survives the cast: -1 becomes all ones, and the encoder reads the same eight bytes
    // back as a signed number.
    case sNMP_SYNTAX_INT32: out.number = static_cast<uint64_t>(value->smi().s_number); return 0;
    case sNMP_SYNTAX_CNTR32:
    case sNMP_SYNTAX_GAUGE32:
    case sNMP_SYNTAX_TIMETICKS:
    case sNMP_SYNTAX_UINT32: out.number = value->smi().u_number; return 0;
    case sNMP_SYNTAX_CNTR64:
      out.number = value->smi().high;
      out.low = value->smi().low;
      return 0;
    case sNMP_SYNTAX_BITS:
    case sNMP_SYNTAX_OCTETS:
    case sNMP_SYNTAX_IPADDR: {
      const SmiValue& v = value->smi();
      uint32_t n = syntax == sNMP_SYNTAX_IPADDR && v.length > 4 ? 4 : v.length;
      unsigned char* bytes = new unsigned char[n ? n : 1];
      if (n) std::memcpy(bytes, v.bytes, n);
      out.number = n;
      out.data = bytes;
      return 0;
    }
    case sNMP_SYNTAX_OID: {
      const SmiValue& v = value->smi();
      uint64_t* ids = new uint64_t[v.length ? v.length : 1];
      if (v.length) std::memcpy(ids, v.ids, v.length * sizeof(uint64_t));
      out.number = v.length;
      out.data = ids;
      return 0;
    }
    default: out.syntax = sNMP_SYNTAX_NULL; return -3;
  }
}

// The syntax decides which array type is deleted, so it must not be altered while data is held.
// Clearing both fields makes a second call harmless. Values handed out by ber_decode_varbind do
// not belong here, as their data is not heap memory.
void raw_value_free(RawValue& value) {
  switch (value.syntax) {
    case BER_OBJECT_ID: delete[] static_cast<uint64_t*>(value.data); break;
    case BER_BIT_STR:
    case BER_OCTET_STR:
    case BER_IPADDRESS:
    case BER_OPAQUE: delete[] static_cast<unsigned char*>(value.data); break;
    default: break;
  }
  value.data = nullptr;
  value.syntax = BER_NULL;
}

// ---- messages ----

unsigned char* snmp_encode_varbind(unsigned char* p, int32_t* remaining, const RawVariable& var) {
  if (!p || *remaining < 4) return nullptr;
  unsigned char* start = p;
  // Four bytes are set aside for the SEQUENCE header. Name and value are written behind the gap
  // first, since their size is known only afterwards.
  int32_t before = *remaining - 4;
  int32_t left = before;
  unsigned char* q = asn1_encode_oid(p + 4, &left, BER_OBJECT_ID, var.name, var.name_length);
  if (!q) return nullptr;
  switch (var.type) {
    case BER_INTEGER: {
      int64_t v;
      // The value is a plain byte array, so it is copied into a typed variable instead of being
      // read through a cast pointer.
      std::memcpy(&v, var.value, 8);
      q = asn1_encode_integer(q, &left, var.type, &v, 8);
      break;
    }
    case BER_COUNTER:
    case BER_GAUGE:
    case BER_TIMETICKS:
    case BER_UINTEGER: {
      uint64_t v;
      std::memcpy(&v, var.value, 8);
      q = asn1_encode_unsigned(q, &left, var.type, &v, 8);
      break;
    }
    case BER_COUNTER64: {
      Counter64Words w;
      std::memcpy(&w.high, var.value, 8);
      std::memcpy(&w.low, var.value + 8, 8);
      q = asn1_encode_counter64(q, &left, var.type, &w, 16);
      break;
    }
    case BER_OCTET_STR:
    case BER_IPADDRESS:
    case BER_OPAQUE:
    case BER_NSAP: q = asn1_encode_octets(q, &left, var.type, var.value, var.value_length); break;
    case BER_BIT_STR: q = asn1_encode_bits(q, &left, var.type, var.value, var.value_length); break;
    case BER_OBJECT_ID: {
      uint64_t ids[kMaxOidLength];
      int32_t n = var.value_length / 8;
      // Checked before the copy, because ids has a fixed size.
      if (n > kMaxOidLength) return nullptr;
      if (n) std::memcpy(ids, var.value, size_t(n) * 8);
      q = asn1_encode_oid(q, &left, var.type, n ? ids : nullptr, n);
      break;
    }
    case BER_NULL:
    case BER_NOSUCHOBJECT:
    case BER_NOSUCHINSTANCE:
    case BER_ENDOFMIBVIEW: q = asn1_encode_null(q, &left, var.type); break;
    default: return nullptr;
  }
  if (!q) return nullptr;
  // The header's four bytes were already taken from the caller's count, so it gets a counter of
  // its own. With 12 content bytes, before - left is 12 and the length is written as 82 00 0C.
  int32_t seq = 4;
  if (!asn1_encode_sequence_header(start, &seq, BER_SEQUENCE, uint32_t(before - left))) return nullptr;
  *remaining = left;
  return q;
}

// Builds the same layout as snmp_encode_varbind but reads straight from an SmiValue, without a
// RawVariable in between. value is not touched for NULL and the exception tags, so it may be null
// for those.
unsigned char* ber_encode_binding(unsigned char* p, int32_t* remaining, const uint64_t* name, int32_t name_length,
                                  uint32_t syntax, const SmiValue* value) {
  if (!p || *remaining < 4) return nullptr;
  unsigned char* start = p;
  int32_t before = *remaining - 4;
  int32_t left = before;
  unsigned char* q = asn1_encode_oid(p + 4, &left, BER_OBJECT_ID, name, name_length);
  if (!q) return nullptr;
  unsigned char tag = static_cast<unsigned char>(syntax);
  switch (syntax) {
    case BER_INTEGER: q = asn1_encode_integer(q, &left, tag, &value->s_number, 8); break;
    case BER_COUNTER:
    case BER_GAUGE:
    case BER_TIMETICKS:
    case BER_UINTEGER: q = asn1_encode_unsigned(q, &left, tag, &value->u_number, 8); break;
    case BER_COUNTER64: {
      Counter64Words w{value->high, value->low};
      q = asn1_encode_counter64(q, &left, tag, &w, 16);
      break;
    }
    case BER_BIT_STR:
    case BER_OCTET_STR:
      q = asn1_encode_octets(q, &left, tag, value->bytes, int32_t(value->length));
      break;
    case BER_IPADDRESS:
      // An address is cut to its first four bytes; a shorter one goes out as it is.
      q = asn1_encode_octets(q, &left, tag, value->bytes, int32_t(value->length < 4 ? value->length : 4));
      break;
    case BER_OBJECT_ID: q = asn1_encode_oid(q, &left, tag, value->ids, int32_t(value->length)); break;
    case BER_NULL:
    case BER_NOSUCHOBJECT:
    case BER_NOSUCHINSTANCE:
    case BER_ENDOFMIBVIEW: q = asn1_encode_null(q, &left, tag); break;
    default: return nullptr;
  }
  if (!q) return nullptr;
  int32_t seq = 4;
  if (!asn1_encode_sequence_header(start, &seq, BER_SEQUENCE, uint32_t(before - left))) return nullptr;
  *remaining = left;
  return q;
}

unsigned char* snmp_encode_message_header(unsigned char* p, int32_t* remaining, int version,
                                          const unsigned char* community, uint32_t community_length,
                                          uint32_t pdu_length) {
  // The version's three bytes, the community's header and bytes, the PDU.
  uint64_t content = 3 + 1 + uint64_t(length_size(community_length)) + community_length + pdu_length;
  // The sum must match what is written below, and the 3 holds only for a version with one content
  // byte, such as 0 or 1. A six-byte community and a 40-byte PDU give 3 + 1 + 1 + 6 + 40 = 51.
  if (content > 0xFFFF) return nullptr;
  p = asn1_encode_sequence_header(p, remaining, BER_SEQUENCE, uint32_t(content));
  int64_t v = version;
  p = asn1_encode_integer(p, remaining, BER_INTEGER, &v, 8);
  return asn1_encode_octets(p, remaining, BER_OCTET_STR, community, int32_t(community_length));
}

namespace {

unsigned char* write_raw_bindings(unsigned char* p, int32_t* left, const void* ctx) {
  // Stops at the first variable that fails and returns its null. An empty list returns p
  // unchanged, which makes a valid empty binding list.
  for (const RawVariable* v = static_cast<const RawPdu*>(ctx)->variables; v && p; v = v->next)
    p = snmp_encode_varbind(p, left, *v);
  return p;
}

}  // namespace

int snmp_encode_message(const RawPdu* pdu, unsigned char* out, uint64_t* length, int version,
                        const unsigned char* community, uint32_t community_length) {
  if (!pdu) return -1;
  // The PDU is passed twice: once for its header fields and once as the context from which
  // write_raw_bindings takes the variables.
  return ber_encode_message(pdu, write_raw_bindings, pdu, out, length, version, community, community_length);
}

int ber_encode_message(const RawPdu* pdu, BindingWriter write_bindings, const void* ctx, unsigned char* out,
                       uint64_t* length, int version, const unsigned char* community, uint32_t community_length) {
  if (!pdu || !out || !length || (community_length && !community) || community_length > 0xFFFF) return -1;
  if (version != 0 && version != 1) return -1;
  // *length is the capacity of out on entry and the message size on success; on failure it keeps
  // its value. It is capped because the counters are signed 32-bit.
  const int32_t C = *length > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(*length);
  // A header's size depends on the length of its contents, so the message is built from the inside
  // out, alternating between out and this buffer. out therefore serves as scratch space and holds
  // leftovers after a failure.
  unsigned char work[kMaxMessage];

  // 1. The bindings, in order, into the caller's area.
  int32_t left = C;
  unsigned char* p = write_bindings(out, &left, ctx);
  if (!p) return -1;
  uint32_t bindings = uint32_t(C - left);

  // 2. The binding list: a SEQUENCE header and the bindings, in the work area.
  int32_t wleft = kMaxMessage;
  unsigned char* w = asn1_encode_header(work, &wleft, BER_SEQUENCE, bindings);
  w = put_bytes(w, &wleft, out, bindings);
  if (!w) return -1;
  uint32_t list = uint32_t(w - work);

  // 3. The PDU fields at the start of the caller's area.
  left = C;
  // The bindings in out can be overwritten now, since step 2 has copied them into work.
  p = out;
  // A version 1 trap has its own fields: enterprise, agent address, generic and specific trap and
  // time stamp, in this order. The other PDU types share the three integers below.
  if (pdu->type == BER_PDU_TRAP) {
    p = asn1_encode_oid(p, &left, BER_OBJECT_ID, pdu->enterprise, pdu->enterprise_length);
    p = asn1_encode_octets(p, &left, BER_IPADDRESS, reinterpret_cast<const unsigned char*>(&pdu->agent_addr.sin_addr),
                           4);
    int64_t g = pdu->generic_trap, s = pdu->specific_trap, t = int64_t(pdu->time_stamp);
    p = asn1_encode_integer(p, &left, BER_INTEGER, &g, 8);
    p = asn1_encode_integer(p, &left, BER_INTEGER, &s, 8);
    p = asn1_encode_integer(p, &left, BER_TIMETICKS, &t, 8);
  } else {
    int64_t id = int64_t(pdu->request_id), es = int64_t(pdu->error_status), ei = int64_t(pdu->error_index);
    p = asn1_encode_integer(p, &left, BER_INTEGER, &id, 8);
    p = asn1_encode_integer(p, &left, BER_INTEGER, &es, 8);
    p = asn1_encode_integer(p, &left, BER_INTEGER, &ei, 8);
  }
  // 4. The list behind the fields.
  p = put_bytes(p, &left, work, list);
  if (!p) return -1;
  uint32_t fields = uint32_t(p - out);

  // 5. The PDU header and contents in the work area.
  wleft = kMaxMessage;
  // The PDU type doubles as the tag. With request id 1, both error fields 0 and no bindings,
  // fields is 3 * 3 + 2 = 11 and pdu_length 13; a six-byte community then makes a message of 4 + 3
  // + 8 + 13 = 28 bytes.
  w = asn1_encode_header(work, &wleft, static_cast<unsigned char>(pdu->type), fields);
  w = put_bytes(w, &wleft, out, fields);
  if (!w) return -1;
  uint32_t pdu_length = uint32_t(w - work);

  // 6, 7. The message header at the start of the caller's area, then the PDU.
  left = C;
  p = snmp_encode_message_header(out, &left, version, community, community_length, pdu_length);
  p = put_bytes(p, &left, work, pdu_length);
  if (!p) return -1;
  *length = uint64_t(p - out);
  return 0;
}

const unsigned char* snmp_decode_message_header(const unsigned char* p, int32_t* remaining,
                                                unsigned char* community, uint32_t* community_length,
                                                int* version) {
  if (!community || !community_length || !version) return nullptr;
  unsigned char tag;
  uint32_t length = 0;
  int32_t left = *remaining;
  p = read_header(p, &left, &tag, &length);
  if (!p || tag != BER_SEQUENCE) return nullptr;
  // From here on the bound is the message's SEQUENCE and not the buffer. It is also what the
  // caller gets back in *remaining, so bytes behind the message are ignored.
  int32_t inside = int32_t(length);
  int64_t v = 0;
  p = asn1_decode_integer(p, &inside, &tag, &v, 8);
  if (!p || (v != 0 && v != 1)) return nullptr;
  // The community is decoded into a local area first, so the caller's buffer is written only once
  // the version and both size limits, kMaxCommunity and the caller's own, have been checked.
  unsigned char area[kMaxCommunity];
  int32_t n = kMaxCommunity;
  p = asn1_decode_octets(p, &inside, &tag, area, &n);
  if (!p || uint32_t(n) > *community_length) return nullptr;
  if (n) std::memcpy(community, area, size_t(n));
  *community_length = uint32_t(n);
  *version = int(v);
  *remaining = inside;
  return p;
}

const unsigned char* ber_decode_varbind(const unsigned char* p, int32_t* remaining, BindingReader read, void* ctx) {
  unsigned char tag;
  uint32_t length = 0;
  int32_t left = *remaining;
  p = read_header(p, &left, &tag, &length);
  if (!p || tag != BER_SEQUENCE) return nullptr;
  // The return position comes from the binding's own length, so extra bytes after the value are
  // skipped and the next binding still starts in the right place.
  const unsigned char* end = p + length;
  *remaining = left - int32_t(length);

  // The name, then the value; each decoder is bounded by this binding.
  int32_t inside = int32_t(length);
  uint64_t name[kMaxOidLength];
  int32_t name_length = kMaxOidLength;
  p = asn1_decode_oid(p, &inside, &tag, name, &name_length);
  if (!p || tag != BER_OBJECT_ID) return nullptr;
  int32_t vleft = inside;
  uint32_t vlength = 0;
  unsigned char vtag;
  const unsigned char* vcontent = read_header(p, &vleft, &vtag, &vlength);
  if (!vcontent) return nullptr;

  RawValue value{};
  value.syntax = vtag;
  bool ok = true;
  uint64_t ids[kMaxOidLength];
  // The value's contents lie within this binding (checked by read_header).
  switch (vtag) {
    case BER_INTEGER: {
      int64_t v = 0;
      ok = integer_content(vcontent, vlength, &v);
      value.number = uint64_t(v);
      break;
    }
    case BER_COUNTER:
    case BER_GAUGE:
    case BER_TIMETICKS:
    case BER_UINTEGER: ok = unsigned_content_value(vcontent, vlength, &value.number); break;
    case BER_COUNTER64: {
      Counter64Words w{};
      ok = counter64_content(vcontent, vlength, &w);
      value.number = w.high;
      value.low = w.low;
      break;
    }
    case BER_OCTET_STR:
    case BER_IPADDRESS:
    case BER_OPAQUE:
    case BER_NSAP:
      // Points into the message itself; the cast only satisfies the field's type. Object ids
      // likewise live in a local array, so a reader must copy what it wants to keep before it
      // returns.
      value.data = const_cast<unsigned char*>(vcontent);
      value.number = vlength;
      break;
    case BER_OBJECT_ID: {
      int32_t n = oid_content(vcontent, vlength, ids, kMaxOidLength);
      // Beyond the codec's limit the message is refused: a value that the
      // limit cut off must not pass as a NULL binding.
      if (n == kOidTooLong) return nullptr;
      ok = n >= 0;
      value.data = ids;
      value.number = ok ? uint64_t(n) : 0;
      break;
    }
    default:
      // NULL, exceptions, BIT STRING and unknown types keep no value.
      value.syntax = vtag;
      value.number = 0;
      value.data = nullptr;
      break;
  }
  // A value whose contents cannot be decoded, such as an integer of nine bytes, does not stop the
  // message: the binding keeps its name and is passed on as NULL.
  if (!ok) {
    value = RawValue{};
    value.syntax = BER_NULL;
  }
  // A BIT STRING reaches the reader as NULL, whereas other tags without a kept value retain their
  // own tag.
  if (vtag == BER_BIT_STR) value.syntax = BER_NULL;
  if (read(ctx, name, name_length, value) != 0) return nullptr;
  return end;
}

namespace {

int add_raw_binding(void* ctx, const uint64_t* name, int32_t name_length, const RawValue& value) {
  // The reader's data is valid only during the call, which suits raw_pdu_add_variable because it
  // copies name and value.
  return raw_pdu_add_variable(static_cast<RawPdu*>(ctx), name, name_length, value);
}

}  // namespace

const unsigned char* snmp_decode_varbind(const unsigned char* p, int32_t* remaining, RawPdu* pdu) {
  return ber_decode_varbind(p, remaining, add_raw_binding, pdu);
}

int snmp_decode_message(RawPdu* pdu, const unsigned char* message, unsigned char* community,
                        uint32_t* community_length, int* version, uint64_t message_length) {
  // The same PDU receives the header fields directly and the bindings through add_raw_binding.
  return ber_decode_message(pdu, add_raw_binding, pdu, message, community, community_length, version,
                            message_length);
}

int ber_decode_message(RawPdu* pdu, BindingReader read, void* ctx, const unsigned char* message,
                       unsigned char* community, uint32_t* community_length, int* version,
                       uint64_t message_length) {
  // The upper limit keeps the length within the signed 32-bit counters used by the decoders.
  if (!pdu || !message || message_length == 0 || message_length > uint64_t(INT32_MAX)) return -1;
  int32_t left = int32_t(message_length);
  const unsigned char* p = snmp_decode_message_header(message, &left, community, community_length, version);
  if (!p) return -1;

  unsigned char tag;
  uint32_t length = 0;
  p = read_header(p, &left, &tag, &length);
  if (!p) return -1;
  // Fields are stored as decoding proceeds. After a -1 the PDU may be partly filled, and bindings
  // already handed to the reader are not taken back.
  pdu->type = tag;
  int32_t inside = int32_t(length);
  unsigned char t;
  if (tag == BER_PDU_TRAP) {
    uint64_t ids[kMaxOidLength];
    int32_t n = kMaxOidLength;
    p = asn1_decode_oid(p, &inside, &t, ids, &n);
    if (!p) return -1;
    // An enterprise id from earlier use is released first. The new array has at least one entry,
    // as asn1_decode_oid succeeds with no fewer.
    delete[] pdu->enterprise;
    pdu->enterprise = new uint64_t[size_t(n)];
    std::memcpy(pdu->enterprise, ids, size_t(n) * sizeof(uint64_t));
    pdu->enterprise_length = n;
    // A string shorter than four bytes leaves the rest of the address zero; a longer one exceeds
    // the capacity in an and fails.
    unsigned char addr[4] = {};
    int32_t an = 4;
    p = asn1_decode_octets(p, &inside, &t, addr, &an);
    if (!p) return -1;
    pdu->agent_addr.sin_family = AF_INET;
    std::memcpy(&pdu->agent_addr.sin_addr, addr, 4);
    int64_t g = 0, s = 0, ts = 0;
    p = asn1_decode_integer(p, &inside, &t, &g, 8);
    p = p ? asn1_decode_integer(p, &inside, &t, &s, 8) : nullptr;
    p = p ? asn1_decode_integer(p, &inside, &t, &ts, 8) : nullptr;
    if (!p) return -1;
    pdu->generic_trap = int32_t(g);
    pdu->specific_trap = int32_t(s);
    pdu->time_stamp = uint64_t(ts);
  } else {
    int64_t id = 0, es = 0, ei = 0;
    p = asn1_decode_integer(p, &inside, &t, &id, 8);
    p = p ? asn1_decode_integer(p, &inside, &t, &es, 8) : nullptr;
    p = p ? asn1_decode_integer(p, &inside, &t, &ei, 8) : nullptr;
    if (!p) return -1;
    // A negative request id keeps its bits in the unsigned field, and the cast in
    // ber_encode_message turns it back into the same number for a reply.
    pdu->request_id = uint64_t(id);
    pdu->error_status = uint64_t(es);
    pdu->error_index = uint64_t(ei);
  }

  p = read_header(p, &inside, &tag, &length);
  if (!p || tag != BER_SEQUENCE) return -1;
  int32_t list = int32_t(length);
  // Each pass lowers list by one whole binding, header included. No binding can reach past the
  // list, because read_header refuses such a length, so the loop ends at exactly zero. An empty
  // list is valid and calls no reader.
  while (list > 0) {
    p = ber_decode_varbind(p, &list, read, ctx);
    if (!p) return -1;
  }
  return 0;
}

}  // namespace Quorvel
