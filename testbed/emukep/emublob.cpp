/*
 * Answers two commands on the emulated controller's channel: one for single BLOBs and the Redfish
 * tunnel, one for listing names. The BLOB handler switches on the sub-command byte at 8, and the
 * tunnel turns request text from the packet or from a BLOB into an HTTP request, passes it to the
 * service and packs the answer inline or into a BLOB. BLOBs, settings and counters sit in one
 * shared state behind one mutex, which the tunnel releases while the service works. The installer
 * at the end builds the certificate files, the service and then the store, because each step needs
 * the one before.
 */
#include "emublob.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "emukep.h"
#include "emuredfish.h"

namespace testbed {

namespace {

constexpr uint16_t kCmdBlob = 0x011C;
constexpr uint16_t kCmdLegacyBlob = 0x0108;
// Bounds the data of one write, one read and one inline tunnel request. The longest header before
// such data is 196 bytes, so 196 + 3820 = 4016 still fits a packet.
constexpr size_t kMaxData = 3820;
constexpr size_t kPacket = 4096;
constexpr uint32_t kNotFound = 205, kPrecondition = 212, kExists = 217, kMalformed = 222, kFinalized = 223;

// Gives 0 when the four bytes would pass the end of the packet, so a caller that must tell a
// missing field from a zero one checks the packet size first. memcpy is used because the offset
// need not be aligned.
uint32_t U32(const std::vector<uint8_t>& p, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= p.size()) std::memcpy(&v, p.data() + at, 4);
  return v;
}
void Put32(std::vector<uint8_t>& p, size_t at, uint32_t v) { std::memcpy(p.data() + at, &v, 4); }

// A fixed-width text field ends at its first NUL or, when completely filled, at its width. It is
// also cut at the end of the packet.
std::string Field(const std::vector<uint8_t>& p, size_t at, size_t size) {
  if (at >= p.size()) return "";
  size_t n = std::min(size, p.size() - at);
  const char* s = reinterpret_cast<const char*>(p.data() + at);
  return std::string(s, strnlen(s, n));
}

// The header is four 16-bit values: total size, the request's sequence, the command with its top
// bit set (0x011C becomes 0x811C) and the service. The code follows at 8, so size must be at least
// 12. The rest stays zero, which callers use for fields they leave out.
std::vector<uint8_t> Answer(const EmuKepRequest& r, size_t size, uint32_t code) {
  std::vector<uint8_t> a(size, 0);
  uint16_t h[4] = {uint16_t(size), r.sequence, uint16_t(r.command | 0x8000), r.service};
  std::memcpy(a.data(), h, sizeof h);
  Put32(a, 8, code);
  return a;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    default: return "Status";
  }
}

// The tunnel's request text: request line, header lines, an empty line and
// the body (cut to Content-Length when one is given). False when malformed.
bool ParseRequestText(const std::string& text, EmuHttpRequest& r) {
  size_t head = text.find("\r\n\r\n");
  if (head == std::string::npos) return false;
  size_t eol = text.find("\r\n");
  std::string line = text.substr(0, eol);
  // The method ends at the first space and the version starts after the last one, so a line with a
  // single space has s1 == s2 and is refused.
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1 || line.compare(s2 + 1, std::string::npos, "HTTP/1.1") != 0) return false;
  r.method = line.substr(0, s1);
  r.target = line.substr(s1 + 1, s2 - s1 - 1);
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // The last header line ends exactly at head, so the search for its line end always succeeds.
  // Without header lines eol equals head and the loop does not run.
  for (size_t at = eol + 2; at < head;) {
    size_t end = text.find("\r\n", at);
    std::string h = text.substr(at, end - at);
    size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    size_t v = h.find_first_not_of(' ', colon + 1);
    r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
    at = end + 2;
  }
  r.body = text.substr(head + 4);
  std::string cl = r.Header("Content-Length");
  // Surplus bytes after the announced length are dropped, while a body shorter than announced
  // makes the whole request malformed. Without the header everything after the empty line is the
  // body.
  if (!cl.empty()) {
    size_t n = std::stoul(cl);
    if (n > r.body.size()) return false;
    r.body.resize(n);
  }
  r.road = "tunnel";
  return true;
}

std::string ResponseText(const EmuHttpResponse& a) {
  std::string t = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
  for (const auto& h : a.headers) t += h.first + ": " + h.second + "\r\n";
  if (!a.contentType.empty()) t += "Content-Type: " + a.contentType + "\r\n";
  t += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
  return t;
}

}  // namespace

// The ETag lives inside the info block, 64 bytes at 100, and has no copy elsewhere. Sub-command 2
// rewrites it there.
std::string EmuBlob::Etag() const { return info.size() >= 164 ? Field(info, 100, 64) : ""; }

// Owned by the store and only weakly referenced by the handlers. The mutex guards everything
// except redfish, which is set before the handlers are installed and not changed afterwards.
struct EmuBlobStore::Impl {
  mutable std::mutex m;
  EmuRedfish* redfish = nullptr;
  std::map<Key, EmuBlob> blobs;
  int listPage = 8, listBusy = 0;
  bool forceBlobAnswer = false;
  EmuBlobCounters counters;

  static Key KeyAt(const std::vector<uint8_t>& p, size_t at) { return {Field(p, at, 16), Field(p, at + 16, 32)}; }

  // An empty condition and "*" let the request pass; other text must equal the current ETag
  // exactly.
  bool EtagRefused(const EmuBlob& b, const std::string& ifMatch) const {
    return !ifMatch.empty() && ifMatch != "*" && ifMatch != b.Etag();
  }

  std::vector<uint8_t> Blob(const EmuKepRequest& r) {
    const auto& p = r.packet;
    if (p.size() < 60) return Answer(r, 12, kMalformed);
    uint8_t sub = p[8];
    // Must come before the lock: Tunnel takes the same mutex itself, and std::mutex cannot be
    // locked twice by one thread.
    if (sub == 7) return Tunnel(r);
    std::lock_guard<std::mutex> l(m);
    Key k = KeyAt(p, 12);
    if (k.first.empty() || k.second.empty()) return Answer(r, 12, kMalformed);
    auto it = blobs.find(k);
    switch (sub) {
      case 1: {
        if (p.size() < 492) return Answer(r, 12, kMalformed);
        ++counters.creates;
        // The code tells the client which rule stopped it: 212 when it sent an ifNoneMatch text,
        // 217 when it did not. The attempt has been counted either way.
        if (it != blobs.end()) return Answer(r, 12, Field(p, 428, 64).empty() ? kExists : kPrecondition);
        EmuBlob b;
        b.info.assign(p.begin() + 60, p.begin() + 428);
        blobs[k] = b;
        return Answer(r, 12, 0);
      }
      case 2: {
        if (p.size() < 196) return Answer(r, 12, kMalformed);
        uint32_t offset = U32(p, 124), length = U32(p, 128);
        // The offset limit of 64 MiB bounds how far one request can grow a BLOB, and it keeps
        // offset + length below within 32 bits.
        if (length > kMaxData || 196 + size_t(length) > p.size() || offset > (64u << 20))
          return Answer(r, 12, kMalformed);
        if (it == blobs.end()) return Answer(r, 12, kNotFound);
        if (it->second.finalized) return Answer(r, 12, kFinalized);
        if (EtagRefused(it->second, Field(p, 60, 64))) return Answer(r, 12, kPrecondition);
        ++counters.writes;
        auto& d = it->second.data;
        // Only ever grows the data. With 10 bytes stored, a write of 5 at offset 20 gives 25
        // bytes, of which 10 to 19 are zero.
        if (d.size() < offset + length) d.resize(offset + length, 0);
        std::memcpy(d.data() + offset, p.data() + 196, length);
        // A first byte of 0xFF keeps the old ETag. Otherwise all 64 bytes are cleared before the
        // copy, so that a shorter tag does not keep the tail of a longer one.
        if (p[132] != 0xFF) {
          std::string etag = Field(p, 132, 64);
          std::memset(it->second.info.data() + 100, 0, 64);
          std::memcpy(it->second.info.data() + 100, etag.data(), etag.size());
        }
        return Answer(r, 12, 0);
      }
      case 3: {
        if (it == blobs.end()) return Answer(r, 12, kNotFound);
        auto a = Answer(r, 384, 0);
        Put32(a, 12, uint32_t(it->second.data.size()));
        // Relies on info holding 368 bytes, which every place that stores a BLOB ensures; 16 + 368
        // fills the 384-byte answer.
        std::memcpy(a.data() + 16, it->second.info.data(), 368);
        return a;
      }
      case 4: {
        if (p.size() < 132) return Answer(r, 12, kMalformed);
        if (it == blobs.end()) return Answer(r, 12, kNotFound);
        if (EtagRefused(it->second, Field(p, 68, 64))) return Answer(r, 12, kPrecondition);
        ++counters.reads;
        // A length that is too large is reduced, not refused, and an offset at or past the end
        // succeeds with count 0. For 5000 stored bytes, offset 3820 and length 3820 return 1180
        // bytes.
        uint32_t offset = U32(p, 60), length = std::min<uint32_t>(U32(p, 64), kMaxData);
        const auto& d = it->second.data;
        size_t n = offset >= d.size() ? 0 : std::min<size_t>(length, d.size() - offset);
        auto a = Answer(r, 16 + n, 0);
        Put32(a, 12, uint32_t(n));
        if (n) std::memcpy(a.data() + 16, d.data() + offset, n);
        return a;
      }
      case 5:
      case 6: {
        if (p.size() < 124) return Answer(r, 12, kMalformed);
        if (it == blobs.end()) return Answer(r, 12, kNotFound);
        if (EtagRefused(it->second, Field(p, 60, 64))) return Answer(r, 12, kPrecondition);
        if (sub == 5) {
          ++counters.deletes;
          blobs.erase(it);
        } else {
          // Only sub-command 2 looks at this flag, so a finalized BLOB can still be read and
          // deleted.
          it->second.finalized = true;
        }
        return Answer(r, 12, 0);
      }
      default:
        return Answer(r, 12, kMalformed);
    }
  }

  std::vector<uint8_t> Tunnel(const EmuKepRequest& r) {
    const auto& p = r.packet;
    if (p.size() < 68) return Answer(r, 12, kMalformed);
    Key answerKey = KeyAt(p, 16);
    std::string text;
    {
      // Held just long enough to copy the text out, so the store stays usable while the service
      // handles the request.
      std::lock_guard<std::mutex> l(m);
      if (U32(p, 12) == 0) {
        uint32_t n = U32(p, 64);
        if (n > kMaxData || 68 + size_t(n) > p.size()) return Answer(r, 12, kMalformed);
        text.assign(reinterpret_cast<const char*>(p.data() + 68), n);
        ++counters.tunnelInline;
      } else {
        auto it = blobs.find(KeyAt(p, 68));
        if (it == blobs.end()) return Answer(r, 12, kNotFound);
        text.assign(it->second.data.begin(), it->second.data.end());
        ++counters.tunnelFromBlob;
      }
    }
    EmuHttpRequest req;
    EmuHttpResponse resp;
    // Failures at HTTP level become ordinary HTTP answers under return code 0. The channel's own
    // codes are kept for faults in the packet or its keys.
    if (!ParseRequestText(text, req)) resp.Error(400, "Base.1.8.MalformedRequest", "Not an HTTP/1.1 request");
    else if (redfish) resp = redfish->Handle(req);
    else resp.Error(404, "Base.1.8.ResourceMissingAtURI", "No Redfish service");
    std::string out = ResponseText(resp);
    std::lock_guard<std::mutex> l(m);
    // Up to 4076 bytes of text fit after the 20-byte header. The word at 12 stays 0 here, which
    // tells the client that the text is inline.
    if (!forceBlobAnswer && 20 + out.size() <= kPacket) {
      auto a = Answer(r, 20 + out.size(), 0);
      Put32(a, 16, uint32_t(out.size()));
      std::memcpy(a.data() + 20, out.data(), out.size());
      return a;
    }
    // The response key is needed only from here on, so a small answer succeeds without one.
    if (answerKey.first.empty() || answerKey.second.empty()) return Answer(r, 12, kMalformed);
    EmuBlob b;
    b.info.assign(368, 0);
    b.data.assign(out.begin(), out.end());
    // Replaces a BLOB already stored under this key, whatever its ETag or finalized state.
    blobs[answerKey] = b;
    ++counters.answersInBlob;
    auto a = Answer(r, 20, 0);
    Put32(a, 12, 1);
    return a;
  }

  std::vector<uint8_t> List(const EmuKepRequest& r) {
    const auto& p = r.packet;
    if (p.size() < 36 || p[8] != 7) return Answer(r, 12, kMalformed);
    std::lock_guard<std::mutex> l(m);
    ++counters.lists;
    // Each busy answer uses up one of the configured number, so a client that keeps asking gets
    // through in the end.
    if (listBusy > 0) {
      --listBusy;
      return Answer(r, 44, 101);
    }
    std::string ns = Field(p, 16, 12);
    std::vector<std::string> names;
    // The map is sorted by key, so names come out in a stable order and the start index of the
    // next request refers to the same sequence as long as the store is unchanged.
    for (const auto& [k, b] : blobs)
      if (k.first == ns) names.push_back(k.second);
    uint32_t start = U32(p, 32);
    std::string text;
    uint32_t count = 0;
    // With 10 names and a page of 8, start 0 returns 8 names and code 1, and start 8 returns the
    // last 2 and code 0.
    for (size_t i = start; i < names.size() && int(count) < listPage; ++i, ++count)
      text += (count ? "/" : "") + names[i];
    bool more = start + count < names.size();
    auto a = Answer(r, 44 + text.size() + 1, more ? 1 : 0);
    Put32(a, 40, count);
    std::memcpy(a.data() + 44, text.data(), text.size());
    return a;
  }
};

EmuBlobStore::EmuBlobStore(EmuKep& kep, EmuRedfish* redfish) : impl_(std::make_shared<Impl>()), kep_(kep) {
  impl_->redfish = redfish;
  // The handlers hold weak references, so they do not keep the state alive after the store is
  // gone. A running call holds a strong one until it returns.
  std::weak_ptr<Impl> w = impl_;
  kep.SetHandler(0, kCmdBlob, [w](const EmuKepRequest& r, std::vector<uint8_t>& a) {
    auto impl = w.lock();
    if (!impl) return false;
    a = impl->Blob(r);
    return true;
  });
  kep.SetHandler(0, kCmdLegacyBlob, [w](const EmuKepRequest& r, std::vector<uint8_t>& a) {
    auto impl = w.lock();
    if (!impl) return false;
    a = impl->List(r);
    return true;
  });
}

// Calls into the controller, which therefore has to outlive the store.
EmuBlobStore::~EmuBlobStore() {
  kep_.SetHandler(0, kCmdBlob, nullptr);
  kep_.SetHandler(0, kCmdLegacyBlob, nullptr);
}

std::map<EmuBlobStore::Key, EmuBlob> EmuBlobStore::Blobs() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->blobs;
}

// Overwrites without any check. The info is all zero, so the ETag is empty and a request with a
// specific ifMatch is refused.
void EmuBlobStore::Put(const std::string& ns, const std::string& name, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> l(impl_->m);
  EmuBlob b;
  b.info.assign(368, 0);
  b.data = data;
  impl_->blobs[{ns, name}] = b;
}

void EmuBlobStore::SetListPage(int names) {
  std::lock_guard<std::mutex> l(impl_->m);
  // A page of 0 would answer "more follow" without ever advancing, so 1 is the minimum.
  impl_->listPage = names < 1 ? 1 : names;
}

void EmuBlobStore::SetListBusy(int answers) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->listBusy = answers;
}

void EmuBlobStore::SetForceBlobAnswer(bool on) {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->forceBlobAnswer = on;
}

EmuBlobCounters EmuBlobStore::Counters() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->counters;
}

}  // namespace testbed

namespace testbed {

std::unique_ptr<EmuRedfishStack> InstallEmuRedfish(EmuKep& kep, const std::string& root, EmuRedfishConfig config) {
  auto stack = std::make_unique<EmuRedfishStack>();
  stack->tls = MakeEmuTlsFiles(root);
  stack->service = std::make_unique<EmuRedfish>(std::move(config));
  stack->port = stack->service->StartHttps(stack->tls.certFile, stack->tls.keyFile);
  // The store keeps a plain pointer to the service. The stack declares service before blobs, so on
  // destruction the store goes first.
  stack->blobs = std::make_unique<EmuBlobStore>(kep, stack->service.get());
  std::ofstream(root + "/.emuhost/redfish-port") << stack->port << "\n";
  return stack;
}

}  // namespace testbed
