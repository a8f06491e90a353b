/*
 * Emulates a controller's health log: fixed-size binary requests arrive over the host channel or
 * over an HTTP route, and both end in the same handler. It checks the envelope, applies planned
 * faults, lets Serve change the registrations and appends the accepted requests to a text journal.
 * At start the journal is run through Serve again, so the registrations are restored. A separate
 * reader rebuilds class names, codes and field layouts from the same journal and prints the
 * records as text. A client registers a class and a feeder, describes a code, selects it and then
 * sends records.
 */
#include "emuhealth.h"

#include <chrono>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "emukep.h"
#include "emuredfish.h"

namespace fs = std::filesystem;

namespace testbed {
namespace {

// Record data starts at 32 and may be 976 bytes long, which ends exactly at 1008.
constexpr size_t kReqSize = 1008;
constexpr size_t kRepSize = 592;
constexpr size_t kStatusRepSize = 536;
constexpr uint32_t kArrayFlag = 0x08000000;

// Assembles little-endian values byte by byte and yields 0 past the end, so Handle can look at
// header fields of a packet whose size it has not checked yet.
uint32_t G32(const std::vector<uint8_t>& p, size_t off) {
  return off + 4 <= p.size() ? uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 |
                                   uint32_t(p[off + 3]) << 24
                             : 0;
}
uint16_t G16(const std::vector<uint8_t>& p, size_t off) {
  return off + 2 <= p.size() ? uint16_t(p[off] | p[off + 1] << 8) : 0;
}
void P32(std::vector<uint8_t>& p, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[off + size_t(i)] = uint8_t(v >> (8 * i));
}
void P16(std::vector<uint8_t>& p, size_t off, uint16_t v) {
  p[off] = uint8_t(v);
  p[off + 1] = uint8_t(v >> 8);
}
std::string Text(const std::vector<uint8_t>& p, size_t off, size_t max) {
  std::string s;
  for (size_t i = off; i < p.size() && i < off + max && p[i]; ++i) s += char(p[i]);
  return s;
}

// Trailing zero bytes are left out to keep the journal short, since Unhex pads them back. An
// all-zero request becomes "00", because an empty word would make the line unreadable for
// ParseEntry.
std::string Hex(const std::vector<uint8_t>& v) {
  size_t n = v.size();
  while (n > 0 && v[n - 1] == 0) --n;
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[v[i] >> 4], s += d[v[i] & 15];
  return s.empty() ? "00" : s;
}
// On success the result has the full request size whatever the length of the text, so code that
// indexes into a replayed request stays within it.
bool Unhex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  out->assign(kReqSize, 0);
  if (s.size() / 2 > kReqSize) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    (*out)[i / 2] = uint8_t(v);
  }
  return true;
}

// Journal line: "R TIME RESULT HANDLE HEX" (an accepted request) or "X TIME" (reset).
struct Entry {
  char kind = 0;
  long long time = 0;
  // This and the two members below are filled only for an 'R' line.
  int32_t result = 0;
  uint32_t handle = 0;
  std::vector<uint8_t> rq;
};
// Returns false for a line it cannot read completely; both callers skip such a line and go on with
// the next.
bool ParseEntry(const std::string& line, Entry* e) {
  std::istringstream in(line);
  std::string k, hex;
  if (!(in >> k >> e->time)) return false;
  if (k == "X") {
    e->kind = 'X';
    return true;
  }
  if (k != "R" || !(in >> e->result >> e->handle >> hex)) return false;
  e->kind = 'R';
  return Unhex(hex, &e->rq);
}

}  // namespace

EmuHealthLog::EmuHealthLog(const std::string& root, EmuHealthConfig config)
    : store_(config.storeFile.empty() ? root + "/.emuhost/healthlog" : config.storeFile), cfg_(config) {
  // Has to be set before Replay, which hands out class numbers again starting from it.
  nextClass_ = cfg_.firstClass;
  std::error_code ec;
  fs::create_directories(fs::path(store_).parent_path(), ec);
  Replay();
}

// Called with the mutex held. The inner block closes the file before the notification, so whoever
// is woken finds the line already written.
void EmuHealthLog::Journal(const std::string& line) {
  {
    std::ofstream out(store_, std::ios::app);
    out << line << '\n';
  }
  ++changes_;
  changed_.notify_all();
}

// Compares a change counter with the caller's last value, so a change between two calls is not
// missed: the next call returns at once. The value is brought up to date even on a timeout. A
// journaled request raises the counter twice under one lock, so a waiter sees it as one change.
bool EmuHealthLog::WaitForChange(uint64_t* seen, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_);
  bool changed = changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return changes_ != *seen; });
  *seen = changes_;
  return changed;
}

// Accepted requests run in their old order and so get the same class numbers and handles again,
// provided the configuration is the same. That is why the recorded result and handle are not
// needed here.
void EmuHealthLog::Replay() {
  std::ifstream in(store_);
  for (std::string l; std::getline(in, l);) {
    Entry e;
    if (!ParseEntry(l, &e)) continue;
    // Clears the same three maps as Reset. The counters for classes and handles run on in both
    // places, so replayed numbers match those given out live.
    if (e.kind == 'X') {
      classes_.clear();
      feeders_.clear();
      described_.clear();
      continue;
    }
    uint32_t h = 0;
    Serve(e.rq, &h, true);
  }
}

void EmuHealthLog::Reset() {
  std::lock_guard<std::mutex> g(m_);
  classes_.clear();
  feeders_.clear();
  described_.clear();
  Journal("X " + std::to_string(static_cast<long long>(std::time(nullptr))));
}

void EmuHealthLog::AddFault(const EmuHealthFault& f) {
  std::lock_guard<std::mutex> g(m_);
  faults_.push_back(f);
}

std::vector<std::vector<uint8_t>> EmuHealthLog::Requests() const {
  std::lock_guard<std::mutex> g(m_);
  return {requests_.begin(), requests_.end()};
}
void EmuHealthLog::ClearRequests() {
  std::lock_guard<std::mutex> g(m_);
  requests_.clear();
}

// Needs a request of the full 1008 bytes, because function 4 indexes it directly; Handle checks
// this and Unhex pads to it. The return value becomes the result in the reply, and handleOut is
// written only when a feeder is registered. The caller holds the mutex, except during
// construction.
int32_t EmuHealthLog::Serve(const std::vector<uint8_t>& rq, uint32_t* handleOut, bool replaying) {
  uint32_t group = G32(rq, 8), fn = G32(rq, 12);
  if (group != 2) return 95;
  if (fn == 13) {
    std::string name = Text(rq, 20, 32);
    if (name.empty()) return 22;
    // Asking again for a known name returns its existing number. New names are refused after 255,
    // as function 4 carries the class in one byte.
    auto it = classes_.find(name);
    if (it != classes_.end()) return it->second;
    if (nextClass_ > 255) return -1;
    classes_[name] = nextClass_;
    return nextClass_++;
  }
  if (fn == 1) {
    int cls = int(G32(rq, 48));
    bool known = false;
    for (auto& [n, c] : classes_) known = known || c == cls;
    if (!known) return 2;
    if (int(feeders_.size()) >= cfg_.maxFeeders) return 28;
    Feeder f;
    f.cls = cls;
    f.flags = G32(rq, 52);
    f.size = G32(rq, 56);
    f.count = G32(rq, 60);
    f.name = Text(rq, 16, 32);
    // An array feeder needs an element count, since size times count later limits its records.
    if (f.size == 0 || ((f.flags & kArrayFlag) && f.count == 0)) return 22;
    int32_t h = nextHandle_++;
    feeders_[h] = f;
    *handleOut = uint32_t(h);
    return 0;
  }
  // All functions from here on work on a registered feeder, whose handle is at 16.
  auto fi = feeders_.find(int32_t(G32(rq, 16)));
  if (fi == feeders_.end()) {
    (void)replaying;
    return 5;
  }
  Feeder& f = fi->second;
  switch (fn) {
    case 2:
      feeders_.erase(fi);
      return 0;
    case 3: {
      int cls = int(G32(rq, 24)), code = int(G32(rq, 28));
      if (G32(rq, 20) != 2 || cls != f.cls) return 22;
      // A code can be selected only after a function 4 request of kind 2 has described it for this
      // class.
      if (!described_.count({cls, code})) return 2;
      f.code = code;
      return 0;
    }
    case 4: {
      uint32_t kind = G32(rq, 20), size = G32(rq, 24);
      if (size == 0 || size % 96 != 0 || size > 960 || kind < 1 || kind > 3) return 22;
      // Blocks are 96 bytes, at most 10 of them, so the last ends at 28 + 960 = 988. Each has its
      // tag at 0, the class at 1 and the code at 2. All are checked before the first is recorded,
      // so a refused request leaves no partial description.
      for (size_t off = 28; off < 28 + size; off += 96) {
        uint8_t tag = rq[off];
        if (int(rq[off + 1]) != (f.cls & 0xFF)) return 22;
        if ((kind == 2 && tag != 0x84) || (kind == 3 && tag != 0x8C)) return 22;
        if (kind == 3 && !described_.count({f.cls, rq[off + 2]})) return 2;
      }
      if (kind == 2)
        for (size_t off = 28; off < 28 + size; off += 96) described_[{f.cls, rq[off + 2]}] = true;
      return 0;
    }
    case 5:
      return G32(rq, 24) > 245 ? 22 : 0;
    case 6:
    case 7:
    case 8:
    case 9:
    case 11: {
      uint32_t size = G32(rq, 20);
      // The limit is the feeder's size times its count, with a count of 0 taken as 1: size 100 and
      // count 3 allow 300 bytes, but never more than 976.
      if (size > 976 || size > f.size * (f.count ? f.count : 1)) return 22;
      // No record is accepted until function 3 has selected a code for the feeder.
      if (f.code < 0) return 2;
      ++f.records;
      return 0;
    }
    default:
      return 95;
  }
}

std::vector<uint8_t> EmuHealthLog::Handle(const std::vector<uint8_t>& rq) {
  std::lock_guard<std::mutex> g(m_);
  RecordLatest(requests_, rq);
  // Waiters are woken for every request, including those refused below.
  ++changes_;
  changed_.notify_all();
  // The status query is recognised by a zero length word at 0. It therefore has to be told apart
  // before the envelope check, which would refuse it. Its reply is shorter and carries the
  // feeder's record count where others carry the handle.
  bool status = rq.size() == kReqSize && G16(rq, 0) == 0 && G32(rq, 8) == 3 && G32(rq, 12) == 11;
  std::vector<uint8_t> a(status ? kStatusRepSize : kRepSize, 0);
  P16(a, 0, uint16_t(a.size()));
  P16(a, 2, G16(rq, 2));
  P16(a, 4, 0x8000);
  P16(a, 6, 17);
  int32_t result;
  uint32_t handle = 0;
  if (status) {
    auto fi = feeders_.find(int32_t(G32(rq, 16)));
    result = fi == feeders_.end() ? 5 : 0;
    if (fi != feeders_.end()) handle = fi->second.records;
  } else if (rq.size() != kReqSize || G16(rq, 0) != kReqSize || G16(rq, 6) != 17) {
    result = 22;
  } else {
    bool faulted = false;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->group != G32(rq, 8) || it->function != G32(rq, 12)) continue;
      // Function 4 has its first block's code at 28 + 2 = 30, and function 3 has the code at 28.
      // Other functions give -1, so a fault set for a specific code does not match them.
      int code = G32(rq, 12) == 4 ? rq[30] : G32(rq, 12) == 3 ? int(G32(rq, 28)) : -1;
      if (it->code >= 0 && it->code != code) continue;
      result = it->result;
      // A fault with count 2 answers two matching requests and is then removed. Erasing
      // invalidates the iterator, so the loop has to end right after.
      if (--it->count == 0) faults_.erase(it);
      faulted = true;
      break;
    }
    // A faulted request skips both Serve and the journal, so it changes no registration and does
    // not come back on replay.
    if (!faulted) {
      result = Serve(rq, &handle, false);
      // Function 13 returns the class number instead of 0, so a result other than 0 does not mean
      // failure there.
      bool changes = result == 0 || G32(rq, 12) == 13;
      if (changes && G32(rq, 8) == 2)
        Journal("R " + std::to_string(static_cast<long long>(std::time(nullptr))) + " " + std::to_string(result) +
                " " + std::to_string(handle) + " " + Hex(rq));
    }
  }
  P32(a, 8, uint32_t(result));
  P32(a, 12, handle);
  return a;
}

std::shared_ptr<EmuHealthLog> InstallEmuHealth(EmuKep& kep, const std::string& root, EmuHealthConfig config) {
  auto log = std::make_shared<EmuHealthLog>(root, config);
  // The handler shares ownership of the log, which therefore lives as long as the handler is
  // installed.
  kep.SetHandler(17, 0, [log](const EmuKepRequest& r, std::vector<uint8_t>& answer) {
    answer = log->Handle(r.packet);
    return true;
  });
  return log;
}

// The key is computed once here and compared with each request's header after the session check.
// The body is the same packet as on the channel, and errors of the log itself come back inside a
// 200 answer.
void InstallEmuZulWrite(EmuRedfish& service, std::shared_ptr<EmuHealthLog> log, const std::string& uuidText,
                        const std::string& keyText) {
  std::string key = EmuZulKey(uuidText, keyText);
  service.AddRoute("POST", "/zulwrite", [log, key](EmuRedfish& s, const EmuHttpRequest& rq, EmuHttpResponse& rs) {
    if (!s.SessionOf(rq)) {
      rs.Error(403, "Base.1.0.NoValidSession", "There is no valid session established with the implementation.");
      return true;
    }
    if (rq.Header("X-ZUL-KEY") != key) {
      rs.Error(403, "Base.1.0.InsufficientPrivilege", "The key header is not accepted.");
      return true;
    }
    std::vector<uint8_t> body(rq.body.begin(), rq.body.end());
    std::vector<uint8_t> reply = log->Handle(body);
    rs.status = 200;
    rs.contentType = "application/octet-stream";
    rs.body.assign(reply.begin(), reply.end());
    return true;
  });
}

std::string EmuSystemUuid(const std::string& root) {
  std::ifstream in(root + "/vmfs/devices/char/mem/smbios", std::ios::binary);
  std::vector<uint8_t> t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t off = 31;  // after the entry point
  while (off + 4 <= t.size()) {
    uint8_t type = t[off], len = t[off + 1];
    if (len < 4 || off + len > t.size()) break;
    // The UUID takes 16 bytes at offset 8, so a structure shorter than 24 bytes does not contain
    // it.
    if (type == 1 && len >= 24) {
      const uint8_t* u = t.data() + off + 8;
      // The first three groups are stored little-endian and are turned round for the text: 33 22
      // 11 00 55 44 77 66 becomes 00112233-4455-6677.
      const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      std::string text;
      char b[4];
      for (int i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof b, "%02X", u[order[i]]);
        text += b;
        if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
      }
      return text;
    }
    if (type == 127) break;
    // The search starts right after the formatted part, so a structure without strings, which has
    // just the two zero bytes, is stepped over correctly too.
    size_t s = off + len;  // the strings end with two zero bytes
    while (s + 1 < t.size() && !(t[s] == 0 && t[s + 1] == 0)) ++s;
    off = s + 2;
  }
  return "";
}

// Base64 of an HMAC-SHA-384 whose key is the UUID text, zero-padded to 48 bytes and cut at 47 so
// that the last byte stays zero. The message includes the terminating zero of keyText, hence
// size() + 1. Any failure gives "".
std::string EmuZulKey(const std::string& uuidText, const std::string& keyText) {
  unsigned char key[48] = {};
  std::memcpy(key, uuidText.data(), uuidText.size() < 47 ? uuidText.size() : 47);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = m ? EVP_MAC_CTX_new(m) : nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA384"), 0),
                         OSSL_PARAM_construct_end()};
  size_t out = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(keyText.c_str()), keyText.size() + 1) == 1 &&
            EVP_MAC_final(ctx, mac, &out, sizeof mac) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(m);
  len = unsigned(out);
  if (!ok || len != 48) return "";
  // 48 bytes encode to 64 characters, and EVP_EncodeBlock adds a NUL that is not counted in n.
  unsigned char b64[80];
  int n = EVP_EncodeBlock(b64, mac, int(len));
  return std::string(reinterpret_cast<char*>(b64), size_t(n));
}

// ---------------------------------------------------------------------------
// The reader.

namespace {

struct FieldDesc {
  std::string name;
  // 0 means text up to a zero byte; otherwise a little-endian number of 1, 2, 4 or 8 bytes.
  int width = 0;
};
struct CodeDesc {
  std::string name;
  int level = 0;
  // Keyed by field index, so iteration follows the record layout even when descriptions arrived in
  // another order.
  std::map<int, FieldDesc> fields;
};

std::string TimeText(long long t) {
  time_t tt = time_t(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// Fields have no stored offsets: each starts where the one before ended, so decoding stops at the
// first field that cannot be read. With a width 2 field and a text field, 05 00 6F 6B 00 gives 5
// and "ok".
std::string Decode(const CodeDesc& c, const std::vector<uint8_t>& data) {
  std::ostringstream o;
  size_t off = 0;
  int expect = 0;
  for (auto& [idx, f] : c.fields) {
    // Indices must run 0, 1, 2 without a gap. With only 0 and 2 described, the message names field
    // 1, and the undecoded bytes are then reported below if one is not zero.
    if (idx != expect++) {
      o << "    ! field " << expect - 1 << " not described\n";
      break;
    }
    if (f.width == 0) {
      size_t end = off;
      while (end < data.size() && data[end]) ++end;
      if (end >= data.size()) {
        o << "    ! record ends inside field \"" << f.name << "\"\n";
        return o.str();
      }
      o << "    " << f.name << ": \"" << std::string(data.begin() + long(off), data.begin() + long(end)) << "\"\n";
      off = end + 1;
    } else {
      if (f.width != 1 && f.width != 2 && f.width != 4 && f.width != 8) {
        o << "    ! field \"" << f.name << "\" has width " << f.width << "\n";
        return o.str();
      }
      if (off + size_t(f.width) > data.size()) {
        o << "    ! record ends before field \"" << f.name << "\"\n";
        return o.str();
      }
      uint64_t v = 0;
      // Runs from the highest byte down, so 34 12 gives 0x1234 = 4660.
      for (int i = f.width - 1; i >= 0; --i) v = v << 8 | data[off + size_t(i)];
      o << "    " << f.name << ": " << v << "\n";
      off += size_t(f.width);
    }
  }
  bool trailing = false;
  // Zero bytes after the last field count as padding and are not reported.
  for (size_t i = off; i < data.size(); ++i) trailing = trailing || data[i] != 0;
  if (trailing) o << "    ! " << data.size() - off << " bytes beyond the field list\n";
  return o.str();
}

}  // namespace

// Repeats none of Serve's checks, because the journal holds accepted requests; it only tracks what
// is needed to name and decode records. Each record is decoded with the descriptions in force at
// that point of the journal.
std::string ReadHealthLog(const std::string& storeFile) {
  std::ifstream in(storeFile);
  std::map<int, std::string> classNames;
  std::map<uint32_t, std::pair<int, int>> feeders;  // handle -> (class, code)
  std::map<std::pair<int, int>, CodeDesc> codes;
  std::ostringstream o;
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    Entry e;
    if (!ParseEntry(l, &e)) continue;
    if (e.kind == 'X') {
      classNames.clear();
      feeders.clear();
      codes.clear();
      o << "-- " << TimeText(e.time) << " registrations reset\n";
      continue;
    }
    const std::vector<uint8_t>& rq = e.rq;
    uint32_t fn = G32(rq, 12);
    if (fn == 13) {
      if (e.result > 0) classNames[e.result] = Text(rq, 20, 32);
      continue;
    }
    if (fn == 1) {
      // The handle comes from the journal line, as the request was sent before one existed. The
      // code stays -1 until function 3 selects one.
      feeders[e.handle] = {int(G32(rq, 48)), -1};
      continue;
    }
    auto fi = feeders.find(G32(rq, 16));
    if (fi == feeders.end()) continue;
    int cls = fi->second.first;
    if (fn == 2) {
      feeders.erase(fi);
    } else if (fn == 3) {
      fi->second.second = int(G32(rq, 28));
    } else if (fn == 4) {
      uint32_t kind = G32(rq, 20), size = G32(rq, 24);
      for (size_t off = 28; off + 96 <= 28 + size && off + 96 <= rq.size(); off += 96) {
        int code = rq[off + 2];
        CodeDesc& c = codes[{cls, code}];
        if (kind == 2) {
          // A new description of a code drops the fields known so far, so its field blocks have to
          // follow it.
          c = CodeDesc{};
          c.name = Text(rq, off + 8, 88);
          c.level = rq[off + 4] & 0x0F;
        } else if (kind == 3) {
          c.fields[rq[off + 3]] = FieldDesc{Text(rq, off + 8, 88), rq[off + 5]};
        }
      }
    } else if (fn >= 6 && fn <= 11) {
      uint32_t size = G32(rq, 20);
      // The cap keeps the copy inside the 1008-byte request, while the printed size is the one the
      // request states.
      std::vector<uint8_t> data(rq.begin() + 32, rq.begin() + 32 + long(size > 976 ? 976 : size));
      int code = fi->second.second;
      auto ci = codes.find({cls, code});
      std::string cn = classNames.count(cls) ? classNames[cls] : "class " + std::to_string(cls);
      o << "#" << ++n << " " << TimeText(e.time) << " " << cn << " code " << code;
      if (ci == codes.end()) {
        o << " (not described), " << size << " bytes\n";
        continue;
      }
      o << " \"" << ci->second.name << "\" level " << ci->second.level;
      uint32_t instance = G32(rq, 24);
      if (fn == 8 || fn == 9) o << " instance " << instance;
      o << ", " << size << " bytes\n" << Decode(ci->second, data);
    }
  }
  if (n == 0) o << "(no records)\n";
  return o.str();
}

}  // namespace testbed
