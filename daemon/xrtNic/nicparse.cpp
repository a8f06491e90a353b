/*
 * Turns the text of host network commands into records, and address texts into numbers or bytes.
 * Listings come in two shapes: tables, where TableRows skips the headings and each row is split
 * into words, and blocks, where an unindented line opens a record and the indented lines below
 * fill it through KeyValue. Rows that do not parse are dropped without stopping the rest. The
 * address parsers first set their outputs to a failure value and fill in the result after the
 * whole text has been accepted.
 */
#include "nicparse.h"

#include "cmdtext.h"

#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace xrtnic {

namespace {

using cmdtext::Cut;
using cmdtext::IsSpaceTabOrNul;

constexpr size_t kNumberMax = 20;  // characters of a number

// The lines of a listing, however long.
std::vector<std::string_view> Lines(std::string_view out) { return cmdtext::Lines(out, cmdtext::kWholeLine); }

// The words of a line (space, tab and NUL are blanks); *rest (when asked) is
// the text after the n-th word.
std::vector<std::string_view> Words(std::string_view line, size_t n, std::string_view* rest = nullptr) {
  return cmdtext::Words(line, n, rest, IsSpaceTabOrNul);
}

// A whole number of at most kNumberMax characters.
bool ToLong(std::string_view s, long* v, int base = 10) { return cmdtext::ToLong(s, v, base, kNumberMax); }

// Admits one to eight hex digits and nothing else, which keeps signs, blanks and a "0x" prefix
// away from the number conversion that follows.
bool IsHex(std::string_view s) {
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "   Key: value" of a block line; false when the line holds another key.
bool KeyValue(std::string_view line, std::string_view key, std::string_view* value) {
  size_t at = 0;
  while (at < line.size() && IsSpaceTabOrNul(line[at])) ++at;
  // The key has to start at the first non-blank character. That is why "Name:" does not match a
  // "VDS Name:" line.
  if (line.substr(at, key.size()) != key) return false;
  std::string_view v = line.substr(at + key.size());
  while (!v.empty() && IsSpaceTabOrNul(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsSpaceTabOrNul(v.back())) v.remove_suffix(1);
  *value = v;
  return true;
}

// Lines after the headings that are table rows.
template <class F>
void TableRows(std::string_view out, F row) {
  auto lines = Lines(out);
  // The first two lines are headings, so output of two lines or fewer gives no rows. Blank lines
  // further down are skipped.
  for (size_t i = 2; i < lines.size(); ++i)
    if (!Words(lines[i], 1).empty()) row(lines[i]);
}

}  // namespace

std::vector<NicListLine> ParseNicList(std::string_view out) {
  std::vector<NicListLine> nics;
  TableRows(out, [&](std::string_view line) {
    std::string_view rest;
    auto w = Words(line, 9, &rest);
    NicListLine n;
    // The speed has to be a number as well as the MTU, or the line is dropped. Both are converted
    // before any text is copied.
    if (w.size() < 9 || !ToLong(w[8], &n.mtu) || !ToLong(w[5], &n.speed)) return;
    n.name = Cut(w[0], 127);
    n.pci = Cut(w[1], 15);
    n.driver = Cut(w[2], 255);
    n.admin = Cut(w[3], 31);
    n.link = Cut(w[4], 31);
    n.duplex = Cut(w[6], 31);
    n.mac = Cut(w[7], 31);
    n.description = Cut(rest, 255);
    nics.push_back(std::move(n));
  });
  return nics;
}

std::vector<VswitchInfo> ParseVswitchList(std::string_view out) {
  std::vector<VswitchInfo> list;
  VswitchInfo* cur = nullptr;
  for (std::string_view line : Lines(out)) {
    if (line.empty()) continue;
    if (!IsSpaceTabOrNul(line[0])) {  // a block's heading: the switch name
      // At most 256 switches are kept; the next heading ends the whole parse.
      if (list.size() >= 256) break;
      list.push_back({});
      // Taken again after each push_back, because growing the vector may move the earlier
      // elements.
      cur = &list.back();
      cur->name = Cut(Words(line, 1)[0], 63);
      continue;
    }
    if (!cur) continue;
    std::string_view v;
    if (KeyValue(line, "Name:", &v)) {
      // A "Name:" line replaces the name taken from the heading.
      cur->name = Cut(v, 63);
    } else if (KeyValue(line, "MTU:", &v)) {
      long mtu = 0;
      // An MTU that is not a number, is negative or does not fit an int leaves the field at 0.
      if (ToLong(v, &mtu) && mtu >= 0 && mtu <= INT32_MAX) cur->mtu = int(mtu);
    } else if (KeyValue(line, "Uplinks:", &v)) {
      cur->uplinkLine = true;
      // Walks the comma-separated list. For "vmnic0, vmnic1" the first comma is at 6, giving
      // "vmnic0"; the search resumes at 7, Words drops the blank and gives "vmnic1", and the
      // position then passes the end. Empty pieces add nothing.
      for (size_t at = 0; at < v.size() && cur->uplinks.size() < 32;) {
        size_t comma = v.find(',', at);
        if (comma == std::string_view::npos) comma = v.size();
        auto w = Words(v.substr(at, comma - at), 1);
        if (!w.empty()) cur->uplinks.push_back(Cut(w[0], 127));
        at = comma + 1;
      }
    }
  }
  return list;
}

std::vector<Ipv4Line> ParseIpv4Get(std::string_view out) {
  std::vector<Ipv4Line> list;
  TableRows(out, [&](std::string_view line) {
    auto w = Words(line, 5);
    if (w.size() < 5) return;
    list.push_back({Cut(w[0], 127), Cut(w[1], 256), Cut(w[2], 256), Cut(w[3], 256), Cut(w[4], 256)});
  });
  return list;
}

std::vector<Ipv6Line> ParseIpv6List(std::string_view out) {
  std::vector<Ipv6Line> list;
  TableRows(out, [&](std::string_view line) {
    auto w = Words(line, 5);
    Ipv6Line a;
    // Four words are enough, since the status may be absent and then stays empty. The prefix must
    // lie within 0 to 128.
    if (w.size() < 4 || !ToLong(w[2], &a.prefix) || a.prefix < 0 || a.prefix > 128) return;
    a.iface = Cut(w[0], 127);
    a.address = Cut(w[1], 255);
    a.type = Cut(w[3], 63);
    if (w.size() > 4) a.status = Cut(w[4], 63);
    list.push_back(std::move(a));
  });
  return list;
}

std::vector<VmkInterface> ParseIpInterfaceList(std::string_view out) {
  std::vector<VmkInterface> list;
  VmkInterface* cur = nullptr;
  for (std::string_view line : Lines(out)) {
    if (line.empty()) continue;
    if (!IsSpaceTabOrNul(line[0])) {
      // Forgetting the current block here makes the indented lines of an interface not named
      // "vmk..." go unused, where they would otherwise overwrite the previous record.
      cur = nullptr;
      if (line.substr(0, 3) == "vmk") {
        list.push_back({Cut(Words(line, 1)[0], 127), "", ""});
        cur = &list.back();
      }
      continue;
    }
    if (!cur) continue;
    std::string_view v;
    if (KeyValue(line, "Name:", &v)) cur->name = Cut(v, 127);
    else if (KeyValue(line, "Portset:", &v)) cur->portset = Cut(v, 127);
    else if (KeyValue(line, "VDS Name:", &v)) cur->vds = Cut(v, 127);
  }
  return list;
}

std::vector<RouteLine> ParseRouteList(std::string_view out) {
  std::vector<RouteLine> list;
  TableRows(out, [&](std::string_view line) {
    auto w = Words(line, 4);
    if (w.size() < 4) return;
    list.push_back({w[0] == "default" ? "0.0.0.0" : Cut(w[0], 256), Cut(w[1], 256), Cut(w[2], 256), Cut(w[3], 256)});
  });
  return list;
}

int getSegBusDevFunc(const char* text, int* segment, int* bus, int* device, int* function) {
  *segment = 0;
  *bus = *device = *function = -1;
  if (!text) return -1;
  std::string_view t(text);
  std::vector<std::string_view> groups;
  for (size_t at = 0;;) {
    size_t c = t.find(':', at);
    groups.push_back(t.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at));
    if (c == std::string_view::npos) break;
    at = c + 1;
  }
  // Two groups mean there is no segment, three mean there is one. "0000:3b:00.1" gives "0000",
  // "3b" and "00.1"; splitting the last at its dot makes four, read as segment 0, bus 59, device
  // 0, function 1.
  if (groups.size() != 2 && groups.size() != 3) return -1;
  std::string_view last = groups.back();
  size_t dot = last.find('.');
  if (dot == std::string_view::npos) return -1;
  groups.back() = last.substr(0, dot);
  groups.push_back(last.substr(dot + 1));
  long v[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < groups.size(); ++i)
    if (!IsHex(groups[i]) || !ToLong(groups[i], &v[i], 16)) return -1;
  // Skips the segment when there is one, so bus, device and function are found at the same
  // distance from o in both forms.
  size_t o = groups.size() == 4 ? 1 : 0;
  if (o) *segment = int(v[0]);
  *bus = int(v[o]), *device = int(v[o + 1]), *function = int(v[o + 2]);
  return 0;
}

bool ParseIpv4Address(std::string_view text, uint8_t out[4]) {
  std::memset(out, 0, 4);
  if (text.empty() || text.size() > 15) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(text);
  struct in_addr a;
  if (inet_pton(AF_INET, t.c_str(), &a) != 1) return false;
  std::memcpy(out, &a, 4);
  return true;
}

bool ParseIpv6Address(std::string_view text, uint8_t out[16]) {
  std::memset(out, 0, 16);
  size_t zone = text.find('%');
  // The zone is checked and cut off first because inet_pton does not take one. It must not be
  // empty or hold a blank or a second "%".
  if (zone != std::string_view::npos) {
    std::string_view id = text.substr(zone + 1);
    if (id.empty() || id.find_first_of(" \t%") != std::string_view::npos) return false;
    text = text.substr(0, zone);
  }
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  std::string t(text);
  uint8_t a[16];
  if (inet_pton(AF_INET6, t.c_str(), a) != 1) return false;
  std::memcpy(out, a, 16);
  return true;
}

bool ParseMacAddress(std::string_view text, uint8_t out[6]) {
  std::memset(out, 0, 6);
  uint8_t b[6];
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    long v = 0;
    // Exactly two digits per byte are needed, so "a:bb:cc:dd:ee:ff" fails at once. The bytes
    // gather in b, which leaves out at zeros if a later part is wrong.
    if (at + 2 > text.size() || !IsHex(text.substr(at, 2)) || !ToLong(text.substr(at, 2), &v, 16)) return false;
    b[i] = uint8_t(v);
    at += 2;
    if (i < 5 && (at >= text.size() || text[at++] != ':')) return false;
  }
  // Text after the sixth byte makes the address invalid.
  if (at != text.size()) return false;
  std::memcpy(out, b, 6);
  return true;
}

int SpeedDuplexCode(bool autoNegotiated, uint32_t s, int duplexState) {
  // Negotiation decides before speed and duplex are looked at. Otherwise half duplex has codes for
  // exactly 10 and 100, while full duplex goes by range: 2500 gives 8, and 25000 gives 10.
  if (autoNegotiated) return 2;
  if (s == 0 || duplexState == 1) return 1;
  if (duplexState == 2) return s == 10 ? 3 : s == 100 ? 5 : 1;
  if (duplexState != 3) return 1;
  if (s < 10) return 1;
  if (s < 100) return 4;
  if (s < 1000) return 6;
  if (s < 10000) return 8;
  if (s < 20000) return 9;
  if (s < 40000) return 10;
  if (s < 100000) return 11;
  return 12;
}

}  // namespace xrtnic
