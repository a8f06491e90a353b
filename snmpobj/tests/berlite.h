// A small BER reader and writer written from X.690 and RFC 1157/3416, for
// scripted peers in the tests (independent of the library's codec).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace berlite {

using Bytes = std::vector<unsigned char>;

// Picks the length form by size: one byte below 128, 0x81 and one byte below 256, otherwise 0x82
// and two bytes. A content of 300 bytes gets the length 82 01 2C. Two bytes are the widest form
// here, so the content must stay below 65536 bytes.
inline Bytes Tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(n >> 8));
    out.push_back(static_cast<unsigned char>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Writes all eight bytes, high byte first, then drops leading bytes that only repeat the sign of
// the next one. So 128 keeps 00 80, -129 becomes FF 7F, and 0 still keeps its one byte.
inline Bytes Int(int64_t v, unsigned char tag = 0x02) {
  Bytes c;
  for (int i = 7; i >= 0; --i) c.push_back(static_cast<unsigned char>(uint64_t(v) >> (8 * i)));
  while (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) c.erase(c.begin());
  return Tlv(tag, c);
}

inline Bytes Str(const std::string& s, unsigned char tag = 0x04) { return Tlv(tag, Bytes(s.begin(), s.end())); }

// Needs at least two arcs, and their combined number must stay below 128 because it is written as
// a single byte: 1.3 gives 43, or 0x2B.
inline Bytes Oid(const std::vector<uint32_t>& ids) {
  Bytes c{static_cast<unsigned char>(ids[0] * 40 + ids[1])};
  for (size_t i = 2; i < ids.size(); ++i) {
    uint32_t v = ids[i];
    // Groups of seven bits are taken from the low end and put in front of each other; all but the
    // last carry the top bit. 232 gives 68 first, then 81 before it. A zero still yields one byte.
    Bytes g{static_cast<unsigned char>(v & 0x7F)};
    for (v >>= 7; v; v >>= 7) g.insert(g.begin(), static_cast<unsigned char>(0x80 | (v & 0x7F)));
    c.insert(c.end(), g.begin(), g.end());
  }
  return Tlv(0x06, c);
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A whole message: version, community, PDU of `type` with request id, error
// status and index, and the bindings (each a name and an encoded value).
inline Bytes Message(int version, const std::string& community, unsigned char type, int64_t id, int64_t status,
                     int64_t index, const std::vector<std::pair<std::vector<uint32_t>, Bytes>>& vbs) {
  Bytes list;
  for (auto& vb : vbs) {
    Bytes one = Tlv(0x30, Cat({Oid(vb.first), vb.second}));
    list.insert(list.end(), one.begin(), one.end());
  }
  Bytes pdu = Tlv(type, Cat({Int(id), Int(status), Int(index), Tlv(0x30, list)}));
  return Tlv(0x30, Cat({Int(version), Str(community), pdu}));
}

// Reader over one element at a time.
struct Reader {
  // Both pointers borrow the caller's bytes, so the buffer must outlive this reader and the inner
  // readers taken from it.
  const unsigned char* p;
  const unsigned char* end;
  // Once false it stays false, and later calls of Next fail at once.
  bool ok = true;
  Reader(const unsigned char* b, size_t n) : p(b), end(b + n) {}
  explicit Reader(const Bytes& b) : p(b.data()), end(b.data() + b.size()) {}
  // Reads a header: the tag, and a reader over the contents.
  bool Next(unsigned char& tag, Reader& inner) {
    if (!ok || end - p < 2) return ok = false;
    tag = *p++;
    size_t len = *p++;
    if (len & 0x80) {
      int k = len & 0x7F;
      // Refuses the indefinite form (k is 0), lengths of more than four bytes, and length bytes
      // that run past the end.
      if (k == 0 || k > 4 || end - p < k) return ok = false;
      len = 0;
      while (k--) len = (len << 8) | *p++;
    }
    // Compares with the bytes left instead of adding to p, so a huge length cannot move the
    // pointer out of range.
    if (size_t(end - p) < len) return ok = false;
    inner = Reader(p, len);
    p += len;
    return true;
  }
  bool AtEnd() const { return p >= end; }
  int64_t AsInt() const {
    if (p == end) return 0;
    // Starts from all ones when the top bit is set, which extends the sign: FF 7F gives -129.
    // Empty contents give 0.
    int64_t v = (*p & 0x80) ? -1 : 0;
    for (const unsigned char* q = p; q < end; ++q) v = (v << 8) | *q;
    return v;
  }
  std::string AsString() const { return std::string(p, end); }
  Bytes AsBytes() const { return Bytes(p, end); }
  std::string AsOidText() const {
    if (p == end) return "";
    std::string s = std::to_string(p[0] / 40) + "." + std::to_string(p[0] % 40);
    uint64_t v = 0;
    for (const unsigned char* q = p + 1; q < end; ++q) {
      v = (v << 7) | (*q & 0x7F);
      if (!(*q & 0x80)) {
        s += "." + std::to_string(v);
        v = 0;
      }
    }
    return s;
  }
};

// The parts of a request or response message.
struct Parsed {
  // Set only after the last binding is read. On an early return the fields read so far keep their
  // values, and a 0xA4 message also leaves it false with version, community and type filled in.
  bool ok = false;
  int64_t version = -1;
  std::string community;
  unsigned char type = 0;
  int64_t id = 0, status = 0, index = 0;
  std::vector<std::pair<std::string, std::pair<unsigned char, Bytes>>> vbs;  // name, (tag, contents)
};

inline Parsed Parse(const Bytes& msg) {
  Parsed out;
  Reader top(msg), seq(nullptr, 0), f(nullptr, 0);
  unsigned char tag;
  if (!top.Next(tag, seq) || tag != 0x30) return out;
  if (!seq.Next(tag, f) || tag != 0x02) return out;
  out.version = f.AsInt();
  if (!seq.Next(tag, f) || tag != 0x04) return out;
  out.community = f.AsString();
  Reader pdu(nullptr, 0);
  if (!seq.Next(out.type, pdu)) return out;
  if (out.type == 0xA4) return out;  // traps are read by the trap receiver
  if (!pdu.Next(tag, f)) return out;
  out.id = f.AsInt();
  if (!pdu.Next(tag, f)) return out;
  out.status = f.AsInt();
  if (!pdu.Next(tag, f)) return out;
  out.index = f.AsInt();
  Reader list(nullptr, 0);
  if (!pdu.Next(tag, list) || tag != 0x30) return out;
  while (!list.AtEnd()) {
    Reader vb(nullptr, 0), name(nullptr, 0), val(nullptr, 0);
    unsigned char vt;
    if (!list.Next(tag, vb) || !vb.Next(tag, name) || !vb.Next(vt, val)) return out;
    out.vbs.push_back({name.AsOidText(), {vt, val.AsBytes()}});
  }
  out.ok = true;
  return out;
}

}  // namespace berlite
