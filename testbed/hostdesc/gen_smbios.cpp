// Area "smbios": the SMBIOS table file "/vmfs/devices/char/mem/smbios" (a
// 31-byte 2.x entry point, the structure table right after it). Records come
// from "smbios" (BIOS, system, baseboard, chassis, enclosure, server id,
// version records, empty slots, raw records), from the PCI functions (slots,
// onboard devices, device correlation, NIC and firmware records), from the
// disks (drive information) and from "kep" (the host interface record).
#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "pcifunc.h"

namespace testbed {

namespace {

using Bytes = std::vector<uint8_t>;

// One structure: its formatted part and its strings.
class Rec {
 public:
  // The length counts the four header bytes (type, length, handle) but not the strings. It is
  // stored in one byte, so it must lie between 4 and 255. Fields that are not set stay 0.
  Rec(uint8_t type, size_t length, uint16_t handle) : f_(length, 0) {
    f_[0] = type;
    f_[1] = uint8_t(length);
    W16(2, handle);
  }
  // The other writers end up here, so at() guards them all: a write past the formatted part throws
  // std::out_of_range. The value is cut to its low byte.
  void B(size_t off, int v) { f_.at(off) = uint8_t(v); }
  // Low byte first, as SMBIOS wants it: 0x1234 is stored as 34 12.
  void W16(size_t off, int v) { B(off, v & 0xFF), B(off + 1, (v >> 8) & 0xFF); }
  void W32(size_t off, uint32_t v) { W16(off, int(v & 0xFFFF)), W16(off + 2, int(v >> 16)); }
  void Raw(size_t off, const Bytes& b) {
    for (size_t i = 0; i < b.size(); ++i) B(off + i, b[i]);
  }
  // A string field: the string's number, 0 for an empty text.
  void S(size_t off, const std::string& s) { B(off, s.empty() ? 0 : AddString(s)); }
  // Numbers start at 1, because 0 in a field means that there is no string. Equal texts are not
  // merged; each call stores its own copy.
  int AddString(const std::string& s) {
    strings_.push_back(s);
    return int(strings_.size());
  }
  uint16_t Handle() const { return uint16_t(f_[2] | f_[3] << 8); }
  // Each string ends with a zero and one more zero ends the set. A record without strings still
  // needs two zeros, so the 4-byte end record takes 6 bytes in the table.
  void AppendTo(Bytes& out) const {
    out.insert(out.end(), f_.begin(), f_.end());
    for (const auto& s : strings_) out.insert(out.end(), s.begin(), s.end()), out.push_back(0);
    if (strings_.empty()) out.push_back(0);
    out.push_back(0);
  }

 private:
  Bytes f_;
  std::vector<std::string> strings_;
};

// Collects the records in the order they are added and turns them into the file. A record's
// position is its handle, so a record that others point to must be added before them.
class Table {
 public:
  // The reference points into the vector and holds only until the next Add, which may move the
  // records. Finish the record, or copy its handle, before adding another.
  Rec& Add(uint8_t type, size_t length) {
    recs_.emplace_back(type, length, uint16_t(recs_.size()));
    return recs_.back();
  }
  // Serializes the records first, since the entry point needs the table's length, the record count
  // and the size of the largest record. The checksums come last, once the fields they cover are
  // set.
  Bytes File() const {
    Bytes table;
    size_t maxLen = 0;
    for (const auto& r : recs_) {
      size_t before = table.size();
      r.AppendTo(table);
      // The largest structure is measured with its strings and ending zeros, not by its formatted
      // length.
      maxLen = std::max(maxLen, table.size() - before);
    }
    // The table length is a 16-bit field. The limit of 65504 bytes also keeps the whole file,
    // entry point included, within 0xFFFF.
    if (table.size() > 0xFFFF - 31) throw std::runtime_error("SMBIOS table too long");
    Bytes ep(31, 0);
    auto put16 = [&](size_t off, size_t v) { ep[off] = uint8_t(v), ep[off + 1] = uint8_t(v >> 8); };
    ep[0] = '_', ep[1] = 'S', ep[2] = 'M', ep[3] = '_';
    ep[5] = 31, ep[6] = 2, ep[7] = 8;
    put16(8, maxLen);
    ep[16] = '_', ep[17] = 'D', ep[18] = 'M', ep[19] = 'I', ep[20] = '_';
    put16(22, table.size());
    put16(24, 0x0000), put16(26, 0x000F);  // table address 0xF0000 + 31 does not matter here
    put16(28, recs_.size());
    ep[30] = 0x28;
    // Returns the byte that brings the sum of the range to 0 modulo 256: if the bytes add up to
    // 0xF0, it gives 0x10. The checksum's own byte must still be 0 when this runs.
    auto sum = [&](size_t from, size_t to) {
      uint8_t s = 0;
      for (size_t i = from; i < to; ++i) s = uint8_t(s + ep[i]);
      return uint8_t(-s);
    };
    // The inner checksum comes first because byte 21 lies in the range that the outer one at byte
    // 4 covers.
    ep[21] = sum(16, 31);
    ep[4] = sum(0, 31);
    ep.insert(ep.end(), table.begin(), table.end());
    return ep;
  }

 private:
  std::vector<Rec> recs_;
};

// Reads pairs of hex digits and skips spaces, colons and hyphens, so "0A:1b" gives 0a 1b. hi holds
// the first digit of a pair, or -1 between pairs. Another character or an odd number of digits
// throws; an empty text gives no bytes.
Bytes Hex(const std::string& text) {
  Bytes b;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) {
      if (c == ' ' || c == ':' || c == '-') continue;
      throw std::runtime_error("malformed hex bytes: " + text);
    }
    if (hi < 0) hi = v;
    else b.push_back(uint8_t(hi << 4 | v)), hi = -1;
  }
  if (hi >= 0) throw std::runtime_error("odd number of hex digits: " + text);
  return b;
}

// A UUID text as SMBIOS stores it: the first three groups little-endian.
Bytes UuidBytes(const std::string& text) {
  Bytes b = Hex(text);
  if (b.size() != 16) throw std::runtime_error("malformed UUID: " + text);
  // 00112233-4455-6677 at the start becomes 33 22 11 00 55 44 77 66; the last eight bytes keep
  // their order.
  std::swap(b[0], b[3]), std::swap(b[1], b[2]), std::swap(b[4], b[5]), std::swap(b[6], b[7]);
  return b;
}

// Format 2 is read as IPv6, any other value as IPv4. The result has 16 bytes in both cases: an
// IPv4 address fills the first four and leaves the rest 0. An empty text gives 16 zeros, a
// malformed one throws.
Bytes Ip(int format, const std::string& text) {
  Bytes b(16, 0);
  if (text.empty()) return b;
  if (inet_pton(format == 2 ? AF_INET6 : AF_INET, text.c_str(), b.data()) != 1)
    throw std::runtime_error("malformed IP address: " + text);
  return b;
}

void Bios(Table& t, const rapidjson::Value& v) {
  Rec& r = t.Add(0, 26);
  r.S(4, DescStr(v, "vendor", "Zev"));
  r.S(5, DescStr(v, "version", "U46"));
  r.W16(6, int(DescNum(v, "address_segment", 0xF000)));
  r.S(8, DescStr(v, "release_date", "06/01/2023"));
  // ROM size: 64 KiB units less one up to 16 MiB ("rom_size_kb"), else 0xFF
  // and the extended size in MiB; or the byte as given.
  int64_t kb = DescNum(v, "rom_size_kb", 16384);
  // 8192 KiB gives 8192 / 64 - 1 = 127. The default of 16384 gives 0xFF here and 16 in the
  // extended size. "rom_size_byte" replaces this byte alone; the extended size still follows
  // "rom_size_kb".
  r.B(9, int(DescNum(v, "rom_size_byte", kb >= 16384 ? 0xFF : kb / 64 - 1)));
  if (kb >= 16384) r.W16(24, int(kb / 1024) & 0x3FFF);
  uint64_t ch = uint64_t(DescNum(v, "characteristics", 0x1390fdef0));
  // Writes the 64-bit characteristics to bytes 10 to 17, lowest byte first.
  for (int i = 0; i < 8; ++i) r.B(10 + size_t(i), int(ch >> (8 * i) & 0xFF));
  r.B(18, int(DescNum(v, "ext_characteristics1", 0x03)));
  r.B(19, int(DescNum(v, "ext_characteristics2", 0x0f)));
  r.B(20, int(DescNum(v, "major", 2)));
  r.B(21, int(DescNum(v, "minor", 70)));
  r.B(22, int(DescNum(v, "ec_major", 1)));
  r.B(23, int(DescNum(v, "ec_minor", 30)));
}

void System(Table& t, const rapidjson::Value& v) {
  Rec& r = t.Add(1, 27);
  r.S(4, DescStr(v, "manufacturer", "Zev"));
  r.S(5, DescStr(v, "product", "Server"));
  r.S(6, DescStr(v, "version"));
  r.S(7, DescStr(v, "serial", "CZ00000000"));
  r.Raw(8, UuidBytes(DescStr(v, "uuid", "00000000-0000-0000-0000-000000000000")));
  r.B(24, int(DescNum(v, "wakeup_type", 6)));
  r.S(25, DescStr(v, "sku"));
  r.S(26, DescStr(v, "family"));
}

void Baseboard(Table& t, const rapidjson::Value& sys, const rapidjson::Value& v, uint16_t chassis) {
  Rec& r = t.Add(2, 15);
  // Manufacturer, product and serial fall back to the system's values, so a description need not
  // repeat them for the board.
  r.S(4, DescStr(v, "manufacturer", DescStr(sys, "manufacturer", "Zev")));
  r.S(5, DescStr(v, "product", DescStr(sys, "product", "Server")));
  r.S(6, DescStr(v, "version"));
  r.S(7, DescStr(v, "serial", DescStr(sys, "serial")));
  r.S(8, DescStr(v, "asset_tag"));
  r.B(9, 0x01);
  r.S(10, DescStr(v, "location"));
  r.W16(11, chassis);
  r.B(13, 0x0A);  // motherboard
}

Rec& Chassis(Table& t, const rapidjson::Value& sys, const rapidjson::Value& v) {
  Rec& r = t.Add(3, 22);
  r.S(4, DescStr(v, "manufacturer", DescStr(sys, "manufacturer", "Zev")));
  r.B(5, int(DescNum(v, "type", 0x17)));  // rack mount chassis
  r.S(6, DescStr(v, "version"));
  r.S(7, DescStr(v, "serial", DescStr(sys, "serial")));
  r.S(8, DescStr(v, "asset_tag"));
  r.B(9, 3), r.B(10, 3), r.B(11, 3), r.B(12, 2);
  r.B(17, int(DescNum(v, "height_u", 1)));
  r.B(18, int(DescNum(v, "power_cords", 2)));
  r.S(21, DescStr(v, "sku"));
  return r;
}

// Slot (type 9, SMBIOS 2.6 layout) for a slot object; bus and device/function
// 0xFF for an empty slot.
uint16_t Slot(Table& t, const rapidjson::Value& v, int segment, int bus, int devfn) {
  Rec& r = t.Add(9, 17);
  int id = int(DescNum(v, "id", 0));
  r.S(4, DescStr(v, "designation", "PCI-E Slot " + std::to_string(id)));
  r.B(5, int(DescNum(v, "type", 0xB6)));
  r.B(6, int(DescNum(v, "width", 0x0D)));
  r.B(7, int(DescNum(v, "usage", bus == 0xFF ? 3 : 4)));  // available, or in use
  r.B(8, int(DescNum(v, "length", 4)));
  r.W16(9, id);
  r.B(11, 0x04), r.B(12, 0x01);
  r.W16(13, segment);
  r.B(15, bus), r.B(16, devfn);
  return r.Handle();
}

// The maker's device correlation (203) for one function, with its NIC (233)
// and firmware version (240) records.
void Correlation(Table& t, const PciFunction& f, const rapidjson::Value& s, uint16_t anchor) {
  // The anchor is the handle of the function's slot or onboard device record, which is why those
  // are added before this one.
  Rec& r = t.Add(203, 40);
  r.W16(4, anchor);
  r.B(25, int(DescNum(s, "nic_port", 0)));
  r.S(30, DescStr(s, "name"));
  r.S(31, DescStr(s, "location"));
  r.S(34, DescStr(s, "part_number"));
  r.W16(36, f.segment), r.B(38, f.bus), r.B(39, f.DevFn());
  // Copied now because the Add calls below may move r's record; the firmware record needs this
  // handle to point back here.
  uint16_t own = r.Handle();
  if (DescNum(s, "nic_port", 0) > 0) {
    Rec& n = t.Add(233, 41);
    n.W16(4, f.segment), n.B(6, f.bus), n.B(7, f.DevFn());
    n.B(40, int(DescNum(s, "nic_port", 0)));
  }
  std::string fw = DescStr(s, "firmware");
  if (!fw.empty()) {
    Rec& v = t.Add(240, 11);
    v.W16(4, own);
    v.S(10, fw);
  }
}

void HostInterface(Table& t, const rapidjson::Value& kep) {
  if (!DescBool(kep, "host_interface", true)) return;
  // Interface-specific data: device type, then the USB device descriptor data.
  Bytes usb = {0x02};
  std::vector<int> words = {int(DescNum(kep, "usb_vendor_id", 0x1590)), int(DescNum(kep, "usb_product_id", 0x0004))};
  usb.push_back(0x0A);
  for (int w : words) usb.push_back(uint8_t(w)), usb.push_back(uint8_t(w >> 8));
  for (uint8_t c : Bytes{0x06, 0x03, '1', 0, '2', 0}) usb.push_back(c);
  // Cuts the data or pads it with zeros to the given length. The length byte and the offsets after
  // it are taken from the resulting size, so the record stays consistent.
  if (kep.HasMember("interface_data_length")) usb.resize(size_t(DescNum(kep, "interface_data_length", 0)));
  // Redfish over IP protocol data.
  std::string host = DescStr(kep, "redfish_hostname", "kep.local");
  int fmt = int(DescNum(kep, "redfish_ip_format", 1));
  // 91 fixed bytes and the host name without an ending zero: "kep.local" makes 100 bytes.
  Bytes p(91 + host.size(), 0);
  Bytes uuid = UuidBytes(DescStr(kep, "service_uuid", "4b455000-0000-4000-8000-000000000001"));
  std::copy(uuid.begin(), uuid.end(), p.begin());
  p[16] = 1;  // host address statically assigned
  p[17] = 1;
  Bytes hostIp = Ip(1, DescStr(kep, "host_address", "16.1.15.2"));
  std::copy(hostIp.begin(), hostIp.end(), p.begin() + 18);
  Bytes mask = Ip(1, "255.255.255.0");
  std::copy(mask.begin(), mask.end(), p.begin() + 34);
  p[50] = 1;
  p[51] = uint8_t(fmt);
  Bytes svc = Ip(fmt, DescStr(kep, "redfish_address", "127.0.0.1"));
  std::copy(svc.begin(), svc.end(), p.begin() + 52);
  std::copy(mask.begin(), mask.end(), p.begin() + 68);
  int port = int(DescNum(kep, "redfish_port", 443));
  p[84] = uint8_t(port), p[85] = uint8_t(port >> 8);
  p[90] = uint8_t(host.size());
  std::copy(host.begin(), host.end(), p.begin() + 91);

  Bytes protos;
  // A record of another protocol first, as firmware may list, then Redfish over IP.
  if (DescBool(kep, "host_interface_other_protocol", false)) protos.insert(protos.end(), {0x02, 0x01, 0x00});
  protos.push_back(0x04);
  protos.push_back(uint8_t(p.size()));
  protos.insert(protos.end(), p.begin(), p.end());
  // The bool counts as 0 or 1, so the count is 2 when the other protocol's record comes first.
  int count = 1 + DescBool(kep, "host_interface_other_protocol", false);

  size_t n = usb.size();
  // Six bytes up to the interface data, the data, one byte for the count, then the protocol
  // records. The defaults give 6 + 12 + 1 + 102 = 121. The length must fit in one byte, which
  // leaves at most 143 characters for the host name with the default data and a single protocol.
  Rec& r = t.Add(42, 6 + n + 1 + protos.size());
  r.B(4, int(DescNum(kep, "interface_type", 0x40)));
  r.B(5, int(n));
  r.Raw(6, usb);
  r.B(6 + n, count);
  r.Raw(7 + n, protos);
}

}  // namespace

void GenSmbios(const HostDesc& desc, const std::string& root) {
  const auto& sm = desc.Section("smbios");
  auto sub = [&](const char* k) -> const rapidjson::Value& { return DescObject(sm, k); };
  const auto& sys = sub("system");
  Table t;
  Bios(t, sub("bios"));
  System(t, sub("system"));
  Rec& ch = Chassis(t, sys, sub("chassis"));
  // The handle is copied before Baseboard adds its record, which may leave ch dangling.
  uint16_t chassisHandle = ch.Handle();
  Baseboard(t, sys, sub("baseboard"), chassisHandle);

  // Slots first (one per slot id, at its first function), then onboard
  // devices, then the correlation records that point at them.
  auto fns = DescPciFunctions(desc);
  // Maps a slot id to its record's handle, so that the functions of one card share a single slot
  // record.
  std::map<int, uint16_t> slots;
  // Holds pointers into fns, which must not change until the correlation records are written.
  std::vector<std::pair<const PciFunction*, uint16_t>> anchored;
  for (const auto& f : fns) {
    const auto& s = DescObject(*f.json, "smbios");
    if (!s.MemberCount()) continue;
    // Stays 0 for a function that names neither a slot nor an onboard device; it still gets a
    // correlation record.
    uint16_t anchor = 0;
    const auto& slot = DescObject(s, "slot");
    const auto& o = DescObject(s, "onboard");
    if (slot.MemberCount()) {
      int id = int(DescNum(slot, "id", 0));
      auto it = slots.find(id);
      // Slot runs only for an id not seen before. If functions 0 and 1 both name slot 3, the first
      // creates the record with its own address and the second reuses the handle.
      anchor = it != slots.end() ? it->second : (slots[id] = Slot(t, slot, f.segment, f.bus, f.DevFn()));
    } else if (o.MemberCount()) {
      Rec& r = t.Add(41, 11);
      r.S(4, DescStr(o, "designation", "Embedded Device"));
      // Bit 7 marks the device as enabled, the lower bits are its type: the default 5 gives 0x85.
      r.B(5, 0x80 | int(DescNum(o, "device_type", 5)));
      r.B(6, int(DescNum(o, "instance", 1)));
      r.W16(7, f.segment), r.B(9, f.bus), r.B(10, f.DevFn());
      anchor = r.Handle();
    }
    anchored.emplace_back(&f, anchor);
  }
  for (const auto& v : DescArray(sm, "empty_slots").GetArray()) Slot(t, v, 0xFFFF, 0xFF, 0xFF);
  for (const auto& [f, anchor] : anchored) Correlation(t, *f, DescObject(*f->json, "smbios"), anchor);

  for (const auto& d : DescArray(desc.Section("disks"), "list").GetArray()) {
    // A "smbios_location" key is enough, even with an empty text; a drive without one needs
    // "smbios_drive".
    if (!d.HasMember("smbios_location") && !DescBool(d, "smbios_drive", false)) continue;
    Rec& r = t.Add(242, 43);
    r.S(39, DescStr(d, "serial"));
    r.S(40, DescStr(d, "model"));
    r.S(42, DescStr(d, "smbios_location"));
  }

  const auto& enc = sub("enclosure");
  if (enc.MemberCount()) {
    Rec& r = t.Add(204, 11);
    r.S(4, DescStr(enc, "rack_name"));
    r.S(5, DescStr(enc, "name"));
    r.S(6, DescStr(enc, "model"));
    r.S(7, std::to_string(DescNum(enc, "bay", 1)));
    r.B(8, int(DescNum(enc, "total_bays", 0)));
    r.B(9, int(DescNum(enc, "used_bays", 0)));
    r.S(10, DescStr(enc, "serial"));
  }
  std::string sysId = DescStr(sm, "server_id");
  if (!sysId.empty()) {
    bool word = sm.HasMember("server_id_word");
    // The optional word fills bytes 5 and 6, so the record is 7 bytes with it and 5 without.
    Rec& r = t.Add(195, word ? 7 : 5);
    r.S(4, sysId);
    if (word) r.W16(5, int(DescNum(sm, "server_id_word", 0)));
  }
  for (const auto& v : DescArray(sm, "versions").GetArray()) {
    Rec& r = t.Add(216, 17);
    r.W16(4, int(DescNum(v, "kind", 1)));
    r.S(6, DescStr(v, "name"));
    r.S(7, DescStr(v, "version"));
    // Bytes 9 to 16 leave room for 16 hex digits. Fewer leave zeros at the end, more make Raw
    // throw.
    r.Raw(9, Hex(DescStr(v, "numeric", "0000000000000000")));
  }
  const auto& gbx = sub("connectors");
  if (gbx.MemberCount()) {
    const auto& e = DescArray(gbx, "entries");
    // The one-byte length allows 15 entries at most: 6 + 16 * 15 = 246.
    Rec& r = t.Add(222, 6 + 16 * e.Size());
    r.W16(4, int(DescNum(gbx, "version", 1)));
    size_t i = 0;
    for (const auto& x : e.GetArray()) {
      Bytes b = Hex(x.IsString() ? x.GetString() : "");
      // An entry that is not a string is read as an empty text and so ends up here too.
      if (b.size() != 16) throw std::runtime_error("a connector entry is 16 bytes");
      r.Raw(6 + 16 * i++, b);
    }
  }
  // Raw records: {"type": N, "data": "hex of the bytes after the handle", "strings": [...]}.
  for (const auto& v : DescArray(sm, "raw").GetArray()) {
    // The data is decoded first because its size sets the record's length; it can be 251 bytes at
    // most.
    Bytes b = Hex(DescStr(v, "data"));
    Rec& r = t.Add(uint8_t(DescNum(v, "type", 0)), 4 + b.size());
    r.Raw(4, b);
    for (const auto& s : DescArray(v, "strings").GetArray())
      if (s.IsString()) r.AddString(s.GetString());
  }
  HostInterface(t, desc.Section("kep"));
  // Type 127 marks the end of the table, so it has to be the last record added.
  t.Add(127, 4);

  Bytes file = t.File();
  // The text is built from iterators because the table is full of zero bytes, at which a C string
  // would end.
  WriteRootFile(root, "/vmfs/devices/char/mem/smbios", std::string(file.begin(), file.end()), 0444);
}

}  // namespace testbed
