/*
 * Turns command listings, raw NVMe pages and the boot module's log image into records. The device
 * list parsers walk the lines with a cursor and rely on their order within a device's block. For
 * the log, InitBrennockRecord must prepare the record first; ScanBootLog then splits the image
 * into events, newest first, counts those it has not yet seen, and replays them oldest first onto
 * the record, collecting traps on the way. BootLogState carries the session and the last stamp
 * from one scan to the next.
 */
#include "separse.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cmdtext.h"
#include "hostinfo.h"

namespace {

using cmdtext::Contains;

// The lines of a listing, each with its line end; a long line stays one line
// (its fields are cut to their widths where they are read).
std::vector<std::string> LinesWithEnds(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string WithoutLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The word after "key" at the key's place in the line (at most max characters).
std::string WordAt(const std::string& line, const char* key, const char* format) {
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  char word[256] = {};
  if (std::sscanf(line.c_str() + at, format, word) != 1) return "";
  return word;
}

// Cuts the text to fit and ends it with a null; size must be at least 1. Returns the length
// stored, so 10 characters put in an 8-byte field give 7.
size_t Put(char* dst, size_t size, const std::string& s) {
  size_t n = std::min(s.size(), size - 1);
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
  return n;
}

// Reads n bytes, at most 8, lowest byte first: 2C 01 gives 0x012C, or 300.
uint64_t Le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// Steps through lines it does not own, so the vector must outlive it. Past the end Next gives an
// empty string, which makes a cut-off listing look like lines without their labels instead of an
// error.
class Cursor {
 public:
  explicit Cursor(const std::vector<std::string>& lines) : lines_(lines) {}
  bool More() const { return at_ < lines_.size(); }
  std::string Next() { return at_ < lines_.size() ? lines_[at_++] : std::string(); }
  void Skip(size_t n) { at_ = std::min(lines_.size(), at_ + n); }

 private:
  const std::vector<std::string>& lines_;
  size_t at_ = 0;
};

bool BootModel(const std::string& model) {
  return Contains(model, "Dual 8GB MicroSD") || Contains(model, "32GB microSD RAI");
}

}  // namespace

// ---- adapter list ----------------------------------------------------------

int ParseAdapterList(const std::string& text, HbaAddressEntry* out, int max) {
  auto lines = LinesWithEnds(text);
  int n = 0;
  for (size_t i = 2; i < lines.size() && n < max; ++i) {
    std::string l = WithoutLineEnd(lines[i]);
    char name[256] = {};
    if (std::sscanf(l.c_str(), "%255s", name) != 1) continue;
    size_t open = l.find('(');
    while (open != std::string::npos) {
      size_t close = l.find(')', open);
      if (close == std::string::npos) break;
      std::string addr = l.substr(open + 1, close - open - 1);
      unsigned s, b, d, f;
      int used = 0;
      // %n proves that the address fills the parentheses: 0000:03:00.0 reads four fields and 12
      // characters. Other text in parentheses fails here and the next pair on the line is tried.
      if (std::sscanf(addr.c_str(), "%x:%x:%x.%x%n", &s, &b, &d, &f, &used) == 4 && size_t(used) == addr.size()) {
        HbaAddressEntry& e = out[n++];
        std::memset(&e, 0, sizeof e);
        Put(e.hbaName, sizeof e.hbaName, name);
        Put(e.pciAddress, sizeof e.pciAddress, addr);
        e.segment = s, e.bus = b, e.device = d, e.function = f;
        break;
      }
      open = l.find('(', close);
    }
  }
  return n;
}

// ---- NVMe pages --------------------------------------------------------------

NvmeIdentity ParseIdentifyController(const uint8_t* page, size_t len) {
  NvmeIdentity id{};
  if (!page || len < 72) return id;
  std::memcpy(id.serial, page + 4, 20);
  cut_at_non_alnum(id.serial, 20);
  std::memcpy(id.model, page + 24, 40);
  trim_non_alnum(id.model, 40);
  std::memcpy(id.firmware, page + 64, 8);
  cut_at_non_alnum(id.firmware, 8);
  return id;
}

uint64_t ParseNamespaceSizeMb(const uint8_t* page, size_t len) {
  if (!page || len < 8) return 0;
  uint64_t blocks = Le(page, 8);
  unsigned shift = 9;
  if (len >= 27) {
    // The low four bits of byte 26 pick a 4-byte format entry from offset 128, whose third byte is
    // the block size as a power of two; index 1 is read at byte 134. A value outside 9 to 31, or
    // past the page, leaves 512-byte blocks.
    size_t format = 128 + 4 * size_t(page[26] & 0x0F);
    if (format + 2 < len && page[format + 2] >= 9 && page[format + 2] < 32) shift = page[format + 2];
  }
  // A 64-bit block count shifted by up to 31 can need more than 64 bits. For scale, 2097152 blocks
  // of 512 bytes give 1024.
  unsigned __int128 bytes = (unsigned __int128)blocks << shift;
  bytes /= 1048576;
  return bytes > UINT64_MAX ? UINT64_MAX : uint64_t(bytes);
}

NvmeHealth ParseHealthLog(const uint8_t* page, size_t len) {
  NvmeHealth h{};
  if (!page || len < 132) return h;
  h.criticalWarning = page[0] != 0;
  // The page holds kelvin: 310 becomes 37.
  h.temperature = int64_t(Le(page + 1, 2)) - 273;
  h.percentUsed = page[5];
  h.powerOnHours = Le(page + 128, 4);
  return h;
}

int64_t NvmeWearStatus(int64_t used) { return used <= 94 ? 2 : used <= 97 ? 4 : used <= 99 ? 5 : 6; }

// ---- storage device list ---------------------------------------------------------

BootModuleFound ParseStorageDeviceList(const std::string& text) {
  BootModuleFound r;
  auto lines = LinesWithEnds(text);
  Cursor c(lines);
  bool failedIdentity = false;
  while (c.More() && !r.found) {
    std::string l = c.Next();
    if (!Contains(l, "Display")) continue;
    if (!Contains(l, "USB")) {
      c.Skip(27);
      continue;
    }
    // After the display line come one unused line, the size, two unused lines, then path, vendor
    // and model. A line without its label leaves that value empty, or the size zero.
    c.Skip(1);
    int size = 0;  // an INTEGER column: a larger size is clamped, not wrapped
    std::string devPath, vendor, model, boot;
    l = c.Next();
    if (Contains(l, "Size:")) {
      long long wide = 0;
      std::sscanf(l.c_str() + l.find("Size:"), "Size: %lld", &wide);
      size = int(std::clamp<long long>(wide, INT_MIN, INT_MAX));
    }
    c.Skip(2);
    l = c.Next();
    if (Contains(l, "Devfs")) devPath = WordAt(l, "Devfs", "Devfs Path: %255s");
    l = c.Next();
    if (Contains(l, "Vendor")) vendor = WordAt(l, "Vendor", "Vendor: %127s");
    l = c.Next();
    if (Contains(l, "Model")) {
      // 7 steps over the label, colon and blank; the rest of the line is taken because the model
      // contains spaces, at which %s would stop.
      size_t at = l.find("Model") + 7;
      model = at < l.size() ? WithoutLineEnd(l.substr(at)).substr(0, 127) : "";
    }
    while (c.More()) {
      l = c.Next();
      if (Contains(l, "Boot")) {
        boot = WordAt(l, "Boot", "Boot Device: %63s");
        break;
      }
    }
    // A boot flag or a positive size qualifies a device. Once a qualified device has failed the
    // vendor and model test, later USB devices are tested without either.
    bool qualifies = Contains(boot, "true") || size > 0 || failedIdentity;
    if (!qualifies) continue;
    if (Contains(vendor, "QV") && BootModel(model)) {
      r.found = true;
      r.size = size, r.devPath = devPath, r.vendor = vendor, r.model = model;
    } else {
      failedIdentity = true;
    }
  }
  if (!r.found) return r;
  while (c.More()) {
    std::string l = c.Next();
    if (!Contains(l, "Display") || !Contains(l, "USB")) continue;
    c.Skip(4);
    std::string path, vendor;
    l = c.Next();
    if (Contains(l, "Devfs")) path = WordAt(l, "Devfs", "Devfs Path: %255s");
    l = c.Next();
    if (Contains(l, "Vendor")) vendor = WordAt(l, "Vendor", "Vendor: %127s");
    l = c.Next();
    size_t m = l.find("Model");
    if (m == std::string::npos || !BootModel(l.substr(m)) || !Contains(vendor, "QV") || path.empty()) continue;
    r.logFound = true;
    r.logPath = path;
    break;
  }
  return r;
}

// ---- USB device list ----------------------------------------------------------------

UsbIdentity ParseUsbDevices(const std::string& text) {
  UsbIdentity u;
  auto lines = LinesWithEnds(text);
  Cursor c(lines);
  while (c.More()) {
    std::string l = c.Next();
    size_t at = l.find("Vendor");
    if (at == std::string::npos) continue;
    char vendor[64] = {}, product[64] = {}, rev[64] = {};
    if (std::sscanf(l.c_str() + at, "Vendor=%63s ProdID=%63s Rev= %63s", vendor, product, rev) < 2) continue;
    if (!std::strstr(vendor, "03f0") || !std::strstr(product, "0f51")) continue;
    u.found = true;
    l = c.Next();
    if (Contains(l, "Manufacturer")) u.manufacturer = WordAt(l, "Manufacturer", "Manufacturer=%127s");
    l = c.Next();
    if (Contains(l, "Product")) {
      size_t p = l.find("Product") + 8;
      u.product = p < l.size() ? WithoutLineEnd(l.substr(p)).substr(0, 127) : "";
    }
    l = c.Next();
    if (Contains(l, "SerialNumber")) u.serial = WordAt(l, "SerialNumber", "SerialNumber=%127s");
    break;
  }
  return u;
}

// ---- boot module record and event log --------------------------------------------

void InitBrennockRecord(BrennockRecord* rec, const BootModuleFound& found) {
  std::memset(rec, 0, sizeof *rec);
  rec->index = 1, rec->col2 = 2, rec->col4 = 3;
  Put(rec->devPath, sizeof rec->devPath, found.devPath);
  rec->size = found.size;
  Put(rec->vendor, sizeof rec->vendor, found.vendor);
  // No card is marked failed or in error yet, which -1 stands for; both fields otherwise number
  // the cards from 1.
  rec->cards = 2, rec->condition = 2, rec->col18 = 1, rec->failedCard = -1, rec->errorCard = -1, rec->redundancy = 3;
  for (CardBytes* b : {&rec->readErrors, &rec->writeErrors, &rec->readLimits, &rec->writeLimits, &rec->present})
    b->len = 2;
}

namespace {

constexpr int kMaxEvents = 512;

struct Event {
  std::string text;  // at most 127 characters
  int session = 0;
};

// An event starts with seven numbers separated by colons, and the seventh is its session:
// 1:2:3:4:5:6:7: has session 7. Other text is refused and e stays unchanged.
bool ParseEvent(const std::string& text, Event* e) {
  int v[7];
  if (std::sscanf(text.c_str(), "%d:%d:%d:%d:%d:%d:%d:", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != 7)
    return false;
  e->text = text;
  e->session = v[6];
  return true;
}

// Walks back from the end, taking each run of printable bytes as one candidate, so the last event
// in the image comes out first. A run over 127 characters keeps its beginning.
std::vector<Event> Split(const uint8_t* buf, size_t len) {
  std::vector<Event> out;
  auto printable = [&](size_t i) { return buf[i] >= 0x20 && buf[i] <= 0x7E; };
  size_t end = len;
  while (end > 0 && out.size() < kMaxEvents) {
    while (end > 0 && !printable(end - 1)) --end;
    if (end == 0) break;
    size_t start = end;
    while (start > 0 && printable(start - 1)) --start;
    std::string run(reinterpret_cast<const char*>(buf) + start, std::min<size_t>(end - start, 127));
    Event e;
    if (ParseEvent(run, &e)) out.push_back(std::move(e));
    end = start;
  }
  return out;
}

// The text with every word cut to max characters, so that a long word still
// reads as one word.
std::string CutWords(const std::string& s, size_t max = 63) {
  std::string out;
  size_t run = 0;
  for (char ch : s) {
    if (cmdtext::IsBlank(ch)) run = 0;
    else if (run++ >= max) continue;
    out += ch;
  }
  return out;
}

struct Words {
  char w[5][64] = {};
  int n = 0;
  explicit Words(const std::string& s) {
    n = std::sscanf(CutWords(s).c_str(), "%63s %63s %63s %63s %63s", w[0], w[1], w[2], w[3], w[4]);
    if (n < 0) n = 0;
  }
};

uint8_t Byte(long long v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Replays the session's events from oldest (count - 1) towards newest (0), so a later line
// overrides an earlier one of its kind, and stops once the part number, the firmware and both
// cards' errors and states are in.
void StartupInfo(BrennockRecord& rec, const std::vector<Event>& ev, int count) {
  bool part = false, fw = false, system = false, errSeen[2] = {false, false}, stateSeen[2] = {false, false};
  int cardState[2] = {0, 0};
  for (int i = count - 1; i >= 0; --i) {
    if (part && fw && errSeen[0] && errSeen[1] && stateSeen[0] && stateSeen[1]) break;
    const std::string& t = ev[size_t(i)].text;
    Words w(t);
    if (Contains(t, "Brennock part number")) {
      if (w.n >= 4) Put(rec.partNumber, sizeof rec.partNumber, w.w[3]);
      part = true;
    } else if (Contains(t, "Active Fw Version")) {
      if (w.n >= 4) Put(rec.firmware, sizeof rec.firmware, w.w[3]);
      fw = true;
    } else if (Contains(t, "System State")) {
      // The third word decides redundancy and the fourth condition; a line too short for a word
      // gives 3 for it.
      rec.redundancy = w.n >= 3 && std::strstr(w.w[2], "Non-redundant") ? 2 : 3;
      rec.condition = w.n >= 4 && std::strstr(w.w[3], "Active") ? 2 : 3;
      system = true;
    } else if (Contains(t, "Error Status")) {
      int card = 0;
      size_t sd = t.find("SD");
      if (sd != std::string::npos && std::sscanf(t.c_str() + sd, "SD%d ", &card) != 1) card = 0;
      size_t eq = t.find('=');
      // The order is write limit, read limit, write count, read count: "= (10, 20, 3, 4" sets
      // limits 10 and 20 and counts 3 and 4.
      long long wl, rl, wc, rc;
      if (eq == std::string::npos || std::sscanf(t.c_str() + eq, "= (%lld, %lld, %lld, %lld", &wl, &rl, &wc, &rc) != 4)
        continue;
      if (card != 0 && card != 1) continue;
      rec.writeLimits.b[card] = Byte(wl), rec.readLimits.b[card] = Byte(rl);
      rec.writeErrors.b[card] = Byte(wc), rec.readErrors.b[card] = Byte(rc);
      errSeen[card] = true;
    } else if (Contains(t, "SD0 State") || Contains(t, "SD1 State")) {
      int card = Contains(t, "SD0 State") ? 0 : 1;
      cardState[card] = w.n >= 3 && std::strstr(w.w[2], "Active") ? 2 : 3;
      stateSeen[card] = true;
    }
  }
  if (part && fw && errSeen[0] && errSeen[1] && stateSeen[0] && stateSeen[1] && system) {
    rec.cards = 2;
    rec.present.b[0] = rec.present.b[1] = 1;
    return;
  }
  if (!system) rec.condition = cardState[0] == 2 && cardState[1] == 2 ? 2 : 3;
  rec.cards = int(errSeen[0]) + int(errSeen[1]);
  rec.present.b[0] = errSeen[0] ? 1 : 0;
  rec.present.b[1] = errSeen[1] ? 1 : 0;
  if (!errSeen[0]) rec.failedCard = 1;
  if (!errSeen[1]) rec.failedCard = 2;
}

// Applies events from oldest to newest. With a stamp, events no newer than it still update the
// record but raise no trap; after the first newer one, the rest are reported without comparing.
void ProcessEvents(BrennockRecord& rec, const std::vector<Event>& ev, int count, const std::optional<std::string>& stamp,
                   BootLogScan* out) {
  bool newer = false, report = true;
  for (int i = count - 1; i >= 0; --i) {
    const std::string& t = ev[size_t(i)].text;
    if (!newer && stamp) {
      if (t.compare(0, 19, *stamp, 0, 19) > 0) {
        report = true;
        newer = true;
      } else {
        report = false;
      }
    }
    auto trap = [&](int code) {
      if (report) out->traps.emplace_back(code, rec);
    };
    if (Contains(t, "Card Sync Failed")) {
      trap(1014);
    } else if (Contains(t, "Transfer Error")) {
      char w[7][64];
      long long wr = 0, rd = 0;
      if (std::sscanf(CutWords(t).c_str(), "%63s %63s %63s %63s %63s = %lld %63s = %lld", w[0], w[1], w[2], w[3], w[4],
                      &wr, w[5], &rd) != 8)
        continue;
      // The digit is the second character of the fourth word; an event naming a card other than 0
      // or 1 is ignored.
      int card = w[3][0] ? w[3][1] - '0' : -1;
      if (card != 0 && card != 1) continue;
      rec.errorCard = card + 1;
      // Counts are compared as they are stored (held to 255): an event
      // repeating the stored counts is no new error.
      if (Byte(rd) > rec.readErrors.b[card]) {
        // The count is stored before the trap is queued so that the trap carries the new value;
        // with 5 stored, a read count of 300 is kept as 255.
        rec.readErrors.b[card] = Byte(rd);
        trap(1010);
      }
      if (Byte(wr) > rec.writeErrors.b[card]) {
        rec.writeErrors.b[card] = Byte(wr);
        trap(1011);
      }
    } else if (Contains(t, "Redundancy lost")) {
      Words w(t);
      // The third character of the fifth word is the card still active: SD0 gives 0, so card 2 has
      // failed. Anything but 0 is taken as card 1 failing.
      int active = w.n >= 5 && std::strlen(w.w[4]) >= 3 ? w.w[4][2] - '0' : -1;
      rec.condition = 3;
      rec.failedCard = active == 0 ? 2 : 1;
      trap(1012);
    } else if (Contains(t, "Redundancy regained")) {
      rec.condition = 2, rec.failedCard = -1, rec.cards = 2;
      trap(1013);
    }
  }
}

}  // namespace

std::vector<std::string> SplitBootLogEvents(const uint8_t* buf, size_t len) {
  std::vector<std::string> out;
  for (auto& e : Split(buf, len)) out.push_back(e.text);
  return out;
}

BootLogScan ScanBootLog(BootLogState& st, BrennockRecord& rec, const uint8_t* buf, size_t len,
                        const std::optional<std::string>& stampFile) {
  BootLogScan out;
  std::vector<Event> ev = buf ? Split(buf, len) : std::vector<Event>();
  out.events = int(ev.size());
  if (ev.empty()) return out;  // an empty or unreadable log changes nothing
  bool first = !st.started;
  // A newest event of another session than the one seen: the module began a
  // new log session, read like a first scan with nothing to skip.
  bool newSession = !first && ev[0].session != st.savedSession;
  int current = ev[0].session;
  int count = 0;
  bool fresh = false;
  // Events come newest first, so the count ends at another session or, in a later scan, at the
  // last event already seen. With three events newer than that one, count is 3.
  for (const Event& e : ev) {
    if (e.session != current) break;
    if (!first && !newSession && e.text.compare(0, 19, st.lastStamp, 0, 19) == 0 &&
        std::strlen(st.lastStamp) >= 19)
      break;
    ++count;
    if (!first) fresh = true;
  }
  out.counted = count;
  // Only the first scan heeds the stamp file. The start-up lines are read again for a new session,
  // while new events of a known session go straight to ProcessEvents.
  if (first) {
    StartupInfo(rec, ev, count);
    ProcessEvents(rec, ev, count, stampFile, &out);
  } else if (newSession) {
    StartupInfo(rec, ev, count);
    ProcessEvents(rec, ev, count, std::nullopt, &out);
  } else if (fresh) {
    ProcessEvents(rec, ev, count, std::nullopt, &out);
  }
  st.started = true;
  st.savedSession = current;
  // The newest event's stamp marks where the next scan stops counting.
  Put(st.lastStamp, sizeof st.lastStamp, ev[0].text.substr(0, 20));
  out.stamp = st.lastStamp;
  out.changed = true;
  return out;
}
