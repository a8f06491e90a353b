/*
 * Turns captured command output into values by splitting it into lines and then into words, CSV
 * fields or column slices. The small helpers in the unnamed namespace do the splitting and the
 * strict number reading, and the public readers add what is particular to each command, such as
 * heading lines, labels and limits. No state is kept between calls. Missing or malformed figures
 * surface as -1, false, zero or a skipped line, depending on the reader.
 */
#include "zulparse.h"

#include <cctype>

namespace {

// A final newline adds no empty line, but blank lines in between are kept, so the readers can skip
// headings by index. A carriage return before the newline is dropped.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string l = out.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
    pos = end + 1;
  }
  return lines;
}

// Stops after max words and ignores the rest of the line; a blank line gives an empty list.
std::vector<std::string> Words(const std::string& line, size_t max) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size() && w.size() < max) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string Strip(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Decimal figure "D[.F]" at s[i..] in hundredths, rounded; the whole text
// from i must be the figure (trailing blanks allowed).
bool Hundredths(const std::string& s, uint32_t* out) {
  std::string t = Strip(s);
  if (t.empty() || !IsDigit(t[0])) return false;
  uint64_t whole = 0;
  size_t i = 0;
  for (; i < t.size() && IsDigit(t[i]); ++i) {
    whole = whole * 10 + uint64_t(t[i] - '0');
    // Keeps the result within 32 bits: 40000000 x 100 plus the rounded fraction stays below
    // 4294967295.
    if (whole > 40000000) return false;
  }
  uint64_t frac = 0;  // thousandths
  if (i < t.size() && t[i] == '.') {
    ++i;
    int digits = 0;
    // Digits after the third are checked but not used. "0.125" gives (125 + 5) / 10 = 13, and
    // "1.999" carries over to 200.
    for (; i < t.size() && IsDigit(t[i]); ++i, ++digits)
      if (digits < 3) frac = frac * 10 + uint64_t(t[i] - '0');
    // Fills up short fractions: the 5 of "2.5" becomes 500 thousandths, and the result is 250.
    for (; digits < 3; ++digits) frac *= 10;
  }
  if (i != t.size()) return false;
  *out = uint32_t(whole * 100 + (frac + 5) / 10);
  return true;
}

// Accepts digits only, with blanks around them. The limit of 19 digits rules out overflow, as the
// largest such number is below 2 to the 64th. On failure *out is not written.
bool Unsigned(const std::string& s, uint64_t* out) {
  std::string t = Strip(s);
  if (t.empty() || t.size() > 19) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (!IsDigit(c)) return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

// One CSV line in fields; double quotes enclose a field ("" inside is one quote).
std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> f;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') cur += '"', ++i;
      else if (c == '"') quoted = false;
      else cur += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last field has no comma after it and is added here, so an empty line gives one empty
  // field.
  f.push_back(cur);
  return f;
}

// Takes the columns from "from" up to but not including "to". A line that ends early gives what it
// has, or nothing.
std::string Slice(const std::string& line, size_t from, size_t to) {
  if (to <= from || from >= line.size()) return "";
  return line.substr(from, to - from);
}

}  // namespace

long ZulFirstNumber(const std::string& out) {
  std::vector<std::string> lines = Lines(out);
  if (lines.empty()) return -1;
  std::string t = Strip(lines[0]);
  if (t.empty() || !IsDigit(t[0])) return -1;
  long v = 0;
  // Text after the digits is ignored. The limit of 100000000 keeps v from overflowing and lets the
  // callers narrow the result to int.
  for (size_t i = 0; i < t.size() && IsDigit(t[i]); ++i) {
    v = v * 10 + (t[i] - '0');
    if (v > 100000000) return -1;
  }
  return v;
}

// With two header lines, 5 gives 3 and 2 gives 0; the -1 for "no number" also falls below the
// limit and gives 0.
int ZulCountLess(const std::string& out, int header) {
  long n = ZulFirstNumber(out);
  return n < header + 1 ? 0 : int(n - header);
}

std::vector<std::string> ZulModuleNames(const std::string& out, int max) {
  std::vector<std::string> names;
  std::vector<std::string> lines = Lines(out);
  for (size_t i = 2; i < lines.size() && int(names.size()) < max; ++i) {
    std::vector<std::string> w = Words(lines[i], 1);
    if (w.empty()) continue;
    names.push_back(w[0].substr(0, 79));
  }
  return names;
}

ZulModuleInfo ZulModuleGet(const std::string& out) {
  ZulModuleInfo m;
  for (const std::string& l : Lines(out)) {
    std::string t = Strip(l);
    // The key must start the stripped line, and the first value found is kept, so a later line
    // with the same key does not replace it.
    auto after = [&](const char* key, std::string* v) {
      size_t k = std::string(key).size();
      if (t.compare(0, k, key) != 0 || !v->empty()) return;
      std::vector<std::string> w = Words(t.substr(k), 1);
      if (!w.empty()) *v = w[0];
    };
    after("Module File:", &m.file);
    after("Version:", &m.version);
  }
  return m;
}

std::vector<ZulProcessLine> ZulProcesses(const std::string& out, int max) {
  std::vector<ZulProcessLine> ps;
  std::vector<std::string> lines = Lines(out);
  for (size_t i = 1; i < lines.size() && int(ps.size()) < max; ++i) {
    std::vector<std::string> w = Words(lines[i], 4);
    // A line with exactly three words is kept, with an empty file.
    if (w.size() < 3) continue;
    ZulProcessLine p;
    p.name = w[2];
    if (w.size() > 3) p.file = w[3];
    ps.push_back(p);
  }
  return ps;
}

ZulLoad ZulLoadAverages(const std::string& out) {
  ZulLoad load;
  std::vector<std::string> lines = Lines(out);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string t = Strip(lines[i]);
    struct {
      // Each label includes its colon and unit, so "Load 1 Minute:" cannot match the 15-minute
      // line. A figure that fails to parse leaves its value at 0.
      const char* label;
      uint32_t* value;
    } keys[] = {{"Load 1 Minute:", &load.one}, {"Load 5 Minutes:", &load.five}, {"Load 15 Minutes:", &load.fifteen}};
    for (auto& k : keys) {
      std::string label = k.label;
      if (t.compare(0, label.size(), label) != 0) continue;
      uint32_t v = 0;
      if (Hundredths(t.substr(label.size()), &v)) *k.value = v;
    }
  }
  return load;
}

bool ZulKeyedNumber(const std::string& out, const std::string& key, uint64_t* value) {
  for (const std::string& l : Lines(out)) {
    std::string t = Strip(l);
    // The first line that starts with the key decides the result; later ones are not tried, even
    // when its figure is bad.
    if (t.compare(0, key.size(), key) != 0) continue;
    std::string rest = t.substr(key.size());
    size_t a = rest.find_first_not_of(" \t");
    if (a == std::string::npos) return false;
    size_t b = a;
    while (b < rest.size() && IsDigit(rest[b])) ++b;
    if (b == a || b - a > 19) return false;
    // The digits must end at a blank or at the line's end, so "12.5" and "12MB" are refused rather
    // than read as 12.
    if (b < rest.size() && rest[b] != ' ' && rest[b] != '\t') return false;
    return Unsigned(rest.substr(a, b - a), value);
  }
  return false;
}

int ZulCpuCount(const std::string& out) {
  long n = ZulFirstNumber(out);
  if (n < 0) return -1;
  return n > 1024 ? 1024 : int(n);
}

// Finds the first column of each kind in the heading and takes the following columns as the values
// of the successive CPUs. With 4 CPUs and a first column of 10, fields 10 to 13 are read and the
// data line needs at least 14. *usage is written only when every value was read.
bool ZulEsxtopUsage(const std::string& csv, int cpus, ZulCpuUsage* usage) {
  std::vector<std::string> lines = Lines(csv);
  if (lines.size() < 2 || cpus <= 0) return false;
  std::vector<std::string> head = CsvFields(lines[0]);
  // head.size() stands for "not found yet", which also makes the first match win.
  size_t p = head.size(), u = head.size();
  for (size_t i = 0; i < head.size(); ++i) {
    if (p == head.size() && head[i].find("% Processor Time") != std::string::npos) p = i;
    if (u == head.size() && head[i].find("% Util Time") != std::string::npos) u = i;
  }
  if (p == head.size() || u == head.size()) return false;
  std::vector<std::string> data = CsvFields(lines[1]);
  if (p + size_t(cpus) > data.size() || u + size_t(cpus) > data.size()) return false;
  ZulCpuUsage r;
  for (int n = 0; n < cpus; ++n) {
    uint32_t a = 0, b = 0;
    if (!Hundredths(data[p + size_t(n)], &a) || !Hundredths(data[u + size_t(n)], &b)) return false;
    r.used.push_back(a);
    r.util.push_back(b);
  }
  *usage = r;
  return true;
}

// 1249 becomes 12, 1250 becomes 13, and values above 100 percent are held at 100.
uint8_t ZulPercentByte(uint32_t h) {
  uint32_t v = (h + 50) / 100;
  return uint8_t(v > 100 ? 100 : v);
}

std::vector<ZulVolume> ZulFilesystems(const std::string& out) {
  std::vector<ZulVolume> vols;
  std::vector<std::string> lines = Lines(out);
  if (lines.empty()) return vols;
  const std::string& h = lines[0];
  // Offsets come from the heading because names may contain blanks; splitting the lines into words
  // would shift the later fields.
  auto col = [&](const char* k) {
    size_t p = h.find(k);
    return p == std::string::npos ? size_t(0) : p;
  };
  size_t vol = col("Volume"), uuid = col("UUID"), mounted = col("Mounted"), size = col("Size"), free = col("Free");
  // Starts at 2 to pass over the heading and the line below it.
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (Strip(l).empty()) continue;
    ZulVolume v;
    v.name = ZulTrimNonAlnum(Slice(l, vol, uuid));
    v.identifier = ZulTrimNonAlnum(Slice(l, uuid, mounted));
    uint64_t bytes = 0;
    v.sized = Unsigned(Slice(l, size, free), &bytes);
    // Exactly 1048576 stays in bytes; one byte more gives 1 MB, since the shift rounds down. An
    // unreadable size leaves 0 bytes with sized false.
    if (bytes > 1048576) {
      v.capacity = bytes >> 20;
      v.unit = "MB";
    } else {
      v.capacity = bytes;
      v.unit = "Bytes";
    }
    vols.push_back(v);
  }
  return vols;
}

std::vector<ZulDfLine> ZulDfUsage(const std::string& out) {
  std::vector<ZulDfLine> r;
  std::vector<std::string> lines = Lines(out);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> w = Words(lines[i], 6);
    if (w.size() < 6) continue;
    std::string pct = w[4].substr(0, w[4].find('%'));
    uint64_t v = 0;
    if (!Unsigned(pct, &v) || v > 100) continue;
    // The slash is sought in the whole line, not in the sixth word, so an identifier with blanks
    // in it stays complete.
    size_t slash = lines[i].rfind('/');
    if (slash == std::string::npos) continue;
    ZulDfLine d;
    d.utilization = int(v);
    d.identifier = ZulTrimNonAlnum(lines[i].substr(slash + 1)).substr(0, 63);
    r.push_back(d);
  }
  return r;
}

std::string ZulStatTime(const std::string& out) {
  std::vector<std::string> lines = Lines(out);
  if (lines.empty()) return "";
  return lines[0].substr(0, 78);
}

// The double blank is sought only from the first letter or digit on, so leading blanks do not cut
// the text. "  [ds 1]  x" gives "ds 1", and text without letters or digits gives an empty string.
std::string ZulTrimNonAlnum(const std::string& text) {
  size_t a = 0;
  while (a < text.size() && !IsAlnum(text[a])) ++a;
  std::string t = text.substr(0, text.find("  ", a));
  size_t b = t.size();
  while (b > a && !IsAlnum(t[b - 1])) --b;
  return t.substr(a, b - a);
}
