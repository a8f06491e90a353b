#include "ideparse.h"

#include "cmdtext.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using cmdtext::Contains;
using cmdtext::CopyText;
using cmdtext::Cr;

// The values' lines end at their first CR or LF and are cut to this, as read.
constexpr size_t kValueLine = 511;

std::vector<std::string_view> ValueLines(std::string_view values) {
  return cmdtext::Lines(values, kValueLine, Cr::kEndsLine);
}

bool HasNoCase(std::string_view line, std::string_view what) {
  if (what.size() > line.size()) return false;
  for (size_t i = 0; i + what.size() <= line.size(); ++i)
    if (strncasecmp(line.data() + i, what.data(), what.size()) == 0) return true;
  return false;
}

// "s/.*: //" and the trailing blanks dropped.
std::string Value(std::string_view line) {
  size_t colon = line.rfind(": ");
  std::string v(colon == std::string_view::npos ? line : line.substr(colon + 2));
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  return v;
}

template <size_t N>
void Put(char (&dst)[N], std::string_view src, size_t max = N - 1) {
  CopyText(dst, N, src, max);
}

// Every run of two or more '_' turned into one ';'.
std::string Squeezed(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    if (v[i] == '_' && i + 1 < v.size() && v[i + 1] == '_') {
      while (i < v.size() && v[i] == '_') ++i;
      out += ';';
    } else {
      out += v[i++];
    }
  }
  return out;
}

// A path's UID ends with its device's name (after "-"), squeezed as the
// path values are: the key that every path carries, whatever its serial.
bool UidNamesDevice(std::string_view uid, const char* deviceName) {
  if (!deviceName[0]) return false;
  std::string tail = "-" + Squeezed(deviceName);
  return uid.size() >= tail.size() && uid.substr(uid.size() - tail.size()) == tail;
}

}  // namespace

int ide_count_ata_disks(std::string_view deviceList) {
  int n = 0;
  for (auto line : cmdtext::Lines(deviceList, cmdtext::kMaxLine, Cr::kEndsLine))
    n += HasNoCase(line, "Local ATA Disk (t10.ATA");
  return n;
}

// The listings' filters see their lines whole.
std::string ide_device_values(std::string_view deviceList) {
  std::string out;
  for (auto line : cmdtext::Lines(deviceList, cmdtext::kWholeLine)) {
    if (Contains(line, "Queue Full Sample Size")) continue;
    if (!Contains(line, "Devfs Path") && !Contains(line, "Model:") && !Contains(line, "Size:") &&
        !Contains(line, "Revision") && !Contains(line, "Is SSD"))
      continue;
    out += Value(line) + "\n";
  }
  return out;
}

std::string ide_path_values(std::string_view pathList) {
  std::string out;
  for (auto line : cmdtext::Lines(pathList, cmdtext::kWholeLine)) {
    if (!Contains(line, "UID") && !Contains(line, "Adapter:") && !Contains(line, "State:") &&
        !Contains(line, "Target Identifier:"))
      continue;
    out += Squeezed(Value(line)) + "\n";
  }
  return out;
}

bool ide_parse_device_values(std::string_view values, std::vector<SataDisk>& records) {
  auto lines = ValueLines(values);
  size_t next = 0, at = 0;
  // The output may end with the newline of its last value.
  if (!lines.empty() && lines.back().empty() && !values.empty() && values.back() == '\n') lines.pop_back();
  while (at < lines.size()) {
    if (at + 5 > lines.size()) return false;  // ends inside a device
    std::string_view path = lines[at + 1], model = lines[at + 2], rev = lines[at + 3], ssd = lines[at + 4];
    at += 5;
    if (!HasNoCase(path, "t10.ATA") || next >= records.size()) continue;
    SataDisk& d = records[next++];
    Put(d.devicePath, path);
    Put(d.model, model);
    Put(d.fwrev, rev, 15);
    d.ssd = ssd == "true" ? 1 : 0;
    size_t slash = path.rfind('/');
    Put(d.deviceName, slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  return true;
}

namespace {

// A target's number in strtoul's manner (0 when it has none); false when it
// is negative or its row number (the number + 1, an INTEGER index) would not fit.
bool TargetNumber(const char* text, unsigned* v) {
  errno = 0;
  long long n = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE || n < 0 || n >= INT32_MAX) return false;
  *v = unsigned(n);
  return true;
}

}  // namespace

bool ide_target_numbers(const char* target, unsigned* host, unsigned* disk) {
  const char* dot = std::strchr(target, '.');
  if (!dot) return false;
  const char* colon = std::strchr(dot + 1, ':');
  unsigned h = 0, d = 0;
  if (!TargetNumber(dot + 1, &h) || (colon && !TargetNumber(colon + 1, &d))) return false;
  *host = h, *disk = d;
  return true;
}

bool ide_parse_path_values(std::string_view values, std::vector<SataDisk>& records,
                           std::vector<std::string>* unmatched) {
  auto lines = ValueLines(values);
  if (!lines.empty() && lines.back().empty() && !values.empty() && values.back() == '\n') lines.pop_back();
  for (size_t at = 0; at < lines.size();) {
    std::string_view uid = lines[at++];
    if (!Contains(uid, "sata.")) continue;
    if (at + 3 > lines.size()) return false;  // ends inside a path
    std::string_view state = lines[at + 1];
    std::string target(lines[at + 2]);
    at += 3;
    // The serial: the UID's third ";" part.
    std::string_view serial;
    size_t p1 = uid.find(';');
    size_t p2 = p1 == std::string_view::npos ? p1 : uid.find(';', p1 + 1);
    if (p2 != std::string_view::npos) serial = uid.substr(p2 + 1, uid.find(';', p2 + 1) - (p2 + 1));
    unsigned host = 0, disk = 0;
    if (target.find('.') == std::string::npos) return false;
    // A negative or too large number names no disk.
    if (!ide_target_numbers(target.c_str(), &host, &disk)) continue;
    // The disk of the device the UID names; else the first whose device
    // name holds the serial (an empty serial names no disk).
    SataDisk* match = nullptr;
    for (SataDisk& d : records)
      if (UidNamesDevice(uid, d.deviceName)) {
        match = &d;
        break;
      }
    for (size_t i = 0; !match && !serial.empty() && i < records.size(); ++i)
      if (std::strstr(records[i].deviceName, std::string(serial).c_str())) match = &records[i];
    if (!match) {
      if (unmatched) unmatched->emplace_back(serial);
      continue;
    }
    Put(match->serial, serial, 63);
    Put(match->pathState, state, 15);
    match->controller = host + 1;
    match->disk = disk + 1;
  }
  return true;
}

void ide_merge_paths(std::vector<SataDisk>& kept, const std::vector<SataDisk>& fresh) {
  for (SataDisk& k : kept) {
    const SataDisk* match = nullptr;
    for (const SataDisk& f : fresh)
      if (k.controller != 0 && f.controller == k.controller && f.disk == k.disk) match = &f;
    if (match) {
      std::memcpy(k.pathState, match->pathState, sizeof k.pathState);
      std::memcpy(k.serial, match->serial, sizeof k.serial);
    } else {
      Put(k.pathState, "dead");
    }
  }
}

int32_t ide_filter_endurance(EnduranceFilter& f, int h) {
  if (h == 255 || h < 0) return f.accepted;
  if (f.accepted == -1) {
    f.accepted = h;
    f.pending = false;
    return h;
  }
  if (!f.pending) {
    if (h != f.accepted) f.pending = true, f.runCount = 1, f.runSum = uint32_t(h);
    return f.accepted;
  }
  if (h == f.accepted) {
    f.pending = false;
    return f.accepted;
  }
  ++f.runCount;
  f.runSum += uint32_t(h);
  if (f.runCount >= 5) {
    if (uint32_t(h) == f.runSum / 5) f.accepted = h;
    f.pending = false;
  }
  return f.accepted;
}

long ide_wear_status(long v) {
  if (v <= 94) return 2;
  if (v <= 97) return 4;
  if (v <= 99) return 5;
  return 6;
}

long ide_remaining_hours(long h, long u) {
  if (h <= 0 || u <= 0 || h == 65535 || h == 4294967295L || u > 32767) return -1;
  if (u >= 100) return 0;
  return long(int64_t(h) * (100 - u) / u);
}

int ide_location_bay(const char* location) {
  int box = 0, bay = 0, n = 0;
  if (!location || std::sscanf(location, "SATA Drive Box %d Bay %d%n", &box, &bay, &n) != 2 || location[n] != '\0')
    return -1;
  return bay;
}
