/*
 * Emulates the controller's end of service 13: it answers the proxies' Hello, Connect and Bye
 * packets and relays AgentX PDUs between a device and the AgentX master's UNIX socket. The
 * constructor registers handlers with EmuKep; Data() takes PDUs from the device to the master
 * through BridgeFor(), and TakeMaster() brings the master's bytes back through SendAgentx().
 * Configuration, counters, records and the bridge maps are shared between threads under one mutex,
 * which is released before calls into EmuKep. A bridge taken out of use is parked, and its
 * descriptors are closed only in JoinAll(). The destructor therefore unregisters the handlers
 * first and joins afterwards.
 */
#include "emuproxy.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "emukep.h"

namespace testbed {

namespace {

constexpr uint16_t kService = 13;

// Past the end it reads as 0, so a packet too short to hold an op falls through the op tests in
// Forward() and Reverse() instead of reading out of bounds.
uint16_t G16(const std::vector<uint8_t>& p, size_t o) { return o + 2 <= p.size() ? uint16_t(p[o] | p[o + 1] << 8) : 0; }
uint32_t G32(const std::vector<uint8_t>& p, size_t o) {
  if (o + 4 > p.size()) return 0;
  return uint32_t(p[o]) | uint32_t(p[o + 1]) << 8 | uint32_t(p[o + 2]) << 16 | uint32_t(p[o + 3]) << 24;
}
// No bounds check, unlike the readers: the caller must have sized the packet, normally with
// Head().
void P16(std::vector<uint8_t>& p, size_t o, uint16_t v) {
  p[o] = uint8_t(v);
  p[o + 1] = uint8_t(v >> 8);
}
void P32(std::vector<uint8_t>& p, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[o + size_t(i)] = uint8_t(v >> (8 * i));
}

// The buffer is zero-filled, so fields and padding that a caller does not set go out as 0. The
// size field covers the whole packet, header included.
std::vector<uint8_t> Head(size_t size, uint16_t seq, uint16_t cmd) {
  std::vector<uint8_t> p(size, 0);
  P16(p, 0, uint16_t(size));
  P16(p, 2, seq);
  P16(p, 4, cmd);
  P16(p, 6, kService);
  return p;
}

// An AgentX u16 or u32, in network byte order when net (the header's flag 0x10).
uint16_t AgentxU16(const uint8_t* b, bool net) { return net ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[0] | b[1] << 8); }
uint32_t AgentxU32(const uint8_t* b, bool net) {
  return net ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
             : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The AgentX payload length (u32 at 16), in the byte order the flags say.
uint32_t AgentxLength(const uint8_t* h) { return AgentxU32(h + 16, h[2] & 0x10); }

}  // namespace

// The outputs count only when the result is true: uptime may already be written when the trap OID
// that follows fails to parse.
bool EmuNotifyHead(const std::vector<uint8_t>& pdu, uint32_t& uptime, std::string& trapOid) {
  if (pdu.size() < 20 || pdu[1] != 12) return false;
  bool net = pdu[2] & 0x10;
  // Parsing stops at the length the header declares, not at the end of the buffer, so trailing
  // bytes are never taken for bindings.
  size_t end = 20 + size_t(AgentxLength(pdu.data()));
  if (end > pdu.size()) return false;
  size_t o = 20;
  // These lambdas share the cursor o and move it past what they read, so the order of the calls is
  // the order of the fields on the wire.
  auto u32 = [&](uint32_t& v) {
    if (o + 4 > end) return false;
    v = AgentxU32(pdu.data() + o, net);
    o += 4;
    return true;
  };
  // A nonzero prefix byte stands for a leading 1.3.6.1.prefix. With prefix 2 and the ids 1, 1, 3,
  // 0 the result is "1.3.6.1.2.1.1.3.0", the same text as the OID sent in full with prefix 0, so
  // names can be compared as strings.
  auto oid = [&](std::string& dotted) {
    if (o + 4 > end) return false;
    size_t n = pdu[o];
    unsigned prefix = pdu[o + 1];
    o += 4;
    dotted = prefix ? "1.3.6.1." + std::to_string(prefix) : "";
    for (size_t i = 0; i < n; ++i) {
      uint32_t id = 0;
      if (!u32(id)) return false;
      dotted += (dotted.empty() ? "" : ".") + std::to_string(id);
    }
    return true;
  };
  // the type of a binding and its name
  auto binding = [&](uint16_t want, const char* name) {
    if (o + 4 > end) return false;
    uint16_t type = AgentxU16(pdu.data() + o, net);
    o += 4;
    std::string n;
    return type == want && oid(n) && n == name;
  };
  if (pdu[2] & 0x08) {  // a context: an octet string, padded to 4
    uint32_t len = 0;
    // The subtraction cannot wrap, because a successful u32() leaves o at or before end. The
    // padding added below may carry o past end (length 5 advances it by 8); the next o + 4 > end
    // test catches that.
    if (!u32(len) || len > end - o) return false;
    o += (size_t(len) + 3) / 4 * 4;
  }
  // The short-circuit keeps the cursor right: each value is read only after its own binding header
  // and name have matched.
  return binding(67, "1.3.6.1.2.1.1.3.0") && u32(uptime) && binding(6, "1.3.6.1.6.3.1.1.4.1.0") && oid(trapOid);
}

// The handlers hold a plain pointer to this object, so it has to outlive their registration.
struct EmuProxy::Impl {
  struct Bridge {
    int fd = -1;
    // A pipe: ReadMaster() polls [0], and a byte written to [1] ends it. Nothing reads that byte,
    // so the pipe stays readable even if it was written before the poll.
    int wake[2] = {-1, -1};
    std::thread reader;                // unless the device's road serves fd
    std::function<void()> unserve;     // when it does
    std::vector<uint8_t> pending;      // part of a PDU read so far
  };

  EmuKep& kep;
  // Guards the configuration, counters, records and maps below. It is not recursive, and it is not
  // held across Push(), ServeInput() or a join, where another thread may need it.
  mutable std::mutex m;
  EmuProxyConfig cfg;
  int forward = -1, reverse = -1;
  int hellos = 0, connects = 0, byes = 0;
  std::deque<std::vector<uint8_t>> fromHost;  // the latest kEmuRecordLimit of each
  std::deque<EmuProxyAck> acks;
  std::map<int, uint16_t> seq;                      // outgoing sequence per device
  std::map<int, std::shared_ptr<Bridge>> bridges;   // forward devices
  // Bridges keep their descriptors open here, so a number still in use by a reader is not handed
  // out again by the system.
  std::vector<std::shared_ptr<Bridge>> ended;       // waiting to be joined
  std::atomic<bool> stopping{false};

  explicit Impl(EmuKep& k) : kep(k) {}

  // Hands out the current number and then advances it; a device not seen before starts at 0, and
  // 65535 is followed by 0.
  uint16_t NextSeq(int device) {
    std::lock_guard<std::mutex> g(m);
    return seq[device]++;
  }

  // Pads the PDU to a multiple of 16 but puts its true length at 12, so the receiver can cut the
  // padding off. A 20-byte PDU takes 32 bytes after the 16-byte head, 48 in all; a 33-byte one
  // makes 64. PDU type 18 selects 0x8094.
  bool SendAgentx(int device, const uint8_t* pdu, size_t len) {
    size_t size = 16 + (len + 15) / 16 * 16;
    std::vector<uint8_t> p = Head(size, NextSeq(device), len > 1 && pdu[1] == 18 ? 0x8094 : 0x0094);
    P32(p, 12, uint32_t(len));
    std::memcpy(p.data() + 16, pdu, len);
    return kep.Push(device, p);
  }

  // Ends a device's connection to the master. Called on the serving thread,
  // it only wakes the reader (which may be waiting for that thread); the
  // reader is joined when the service is destroyed.
  void EndBridge(int device) {
    std::lock_guard<std::mutex> g(m);
    auto it = bridges.find(device);
    if (it == bridges.end()) return;
    (void)!::write(it->second->wake[1], "x", 1);
    ::shutdown(it->second->fd, SHUT_RDWR);
    // The fd is shut down but not closed, since the reader or a Data() call may still be using it.
    ended.push_back(it->second);
    bridges.erase(it);
  }

  // Takes a bridge out of use (joined when the service is destroyed), unless
  // a newer one took its place.
  void DropBridge(int device, const std::shared_ptr<Bridge>& b) {
    std::lock_guard<std::mutex> g(m);
    auto it = bridges.find(device);
    // Compares the bridge, not just the device: when Data() has already replaced a dead
    // connection, the old reader's late end-of-file must not remove the new one.
    if (it == bridges.end() || it->second != b) return;
    ended.push_back(b);
    bridges.erase(it);
  }

  // Takes the bridges out under the lock but stops them without it: a reader may be inside
  // NextSeq() or DropBridge(), waiting for m, and joining it with m held would never finish.
  void JoinAll() {
    std::vector<std::shared_ptr<Bridge>> all;
    {
      std::lock_guard<std::mutex> g(m);
      for (auto& [d, b] : bridges) ended.push_back(b);
      bridges.clear();
      all.swap(ended);
    }
    for (auto& b : all) {
      if (b->unserve) {
        // The road has to stop serving the descriptor before it is closed below.
        b->unserve();
        ::shutdown(b->fd, SHUT_RDWR);  // the road's copy of fd sees the end
      }
      (void)!::write(b->wake[1], "x", 1);
      if (b->reader.joinable()) b->reader.join();
      ::close(b->fd);
      ::close(b->wake[0]);
      ::close(b->wake[1]);
    }
  }

  // Reads what the master sent (fd has input) and sends each whole PDU to
  // the device; false when the master closed the session.
  bool TakeMaster(int device, const std::shared_ptr<Bridge>& b) {
    uint8_t chunk[8192];
    ssize_t n = ::read(b->fd, chunk, sizeof chunk);
    // An interrupted or empty read says nothing about the session, so the bridge stays.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      // The master closed the session (as snmpd does to a sub-agent that
      // misses its time-out): the host's next PDU opens a new connection,
      // whose answers tell the sub-agent that its session is gone.
      DropBridge(device, b);
      return false;
    }
    // A stream read can end in the middle of a PDU, so leftovers wait here for the next call. With
    // 42 bytes buffered and a first PDU of 20 + 12, 32 bytes are sent and 10 stay.
    std::vector<uint8_t>& buf = b->pending;
    buf.insert(buf.end(), chunk, chunk + n);
    size_t off = 0;
    while (buf.size() - off >= 20) {
      size_t total = 20 + size_t(AgentxLength(buf.data() + off));
      if (buf.size() - off < total) break;
      SendAgentx(device, buf.data() + off, total);
      off += total;
    }
    // Erased once after the loop, since off has already stepped over the PDUs that were sent.
    buf.erase(buf.begin(), buf.begin() + long(off));
    return true;
  }

  // The reader thread of a master connection no road serves.
  void ReadMaster(int device, std::shared_ptr<Bridge> b) {
    // The thread's own shared pointer keeps the bridge alive after it leaves the maps.
    for (;;) {
      struct pollfd pf[2] = {{b->fd, POLLIN, 0}, {b->wake[0], POLLIN, 0}};
      if (::poll(pf, 2, -1) < 0) continue;
      // Tested before the socket, so an ended bridge relays nothing more even if input is waiting.
      // Whoever wrote the byte has already taken the bridge out of the map.
      if (pf[1].revents) return;
      if (!TakeMaster(device, b)) return;
    }
  }

  // Gives the device's open bridge or connects a new one; null when no master is configured or it
  // cannot be reached. The lock is held from lookup to insertion, so two callers cannot both
  // connect for one device.
  std::shared_ptr<Bridge> BridgeFor(int device) {
    auto b = std::make_shared<Bridge>();
    {
      std::lock_guard<std::mutex> g(m);
      auto it = bridges.find(device);
      if (it != bridges.end()) return it->second;
      if (cfg.agentxMaster.empty()) return nullptr;
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", cfg.agentxMaster.c_str());
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "emukep: proxy service cannot reach the AgentX master %s\n", cfg.agentxMaster.c_str());
        return nullptr;
      }
      b->fd = fd;
      if (::pipe2(b->wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return nullptr;
      }
      // Entered in the map before reading starts: if the master closes at once, DropBridge() must
      // find the bridge there.
      bridges[device] = b;
    }
    // The device's road reads the master on its own thread when it can (the
    // emulator's lock may be held here: asked without this one's).
    b->unserve = kep.ServeInput(device, b->fd, [this, device, w = std::weak_ptr<Bridge>(b)] {
      // The callback holds a weak reference so that it does not itself keep the bridge alive.
      // False tells the road that the input has ended.
      std::shared_ptr<Bridge> live = w.lock();
      return live && TakeMaster(device, live);
    });
    if (!b->unserve) b->reader = std::thread([this, device, b] { ReadMaster(device, b); });
    return b;
  }

  // Handles Hello (op 1) and Bye (op 2) of the forward side; a result of false leaves the request
  // unanswered. A Hello restarts the device's outgoing sequence at 0.
  bool Forward(const EmuKepRequest& r, std::vector<uint8_t>& a) {
    uint16_t op = G16(r.packet, 8);
    {
      std::lock_guard<std::mutex> g(m);
      if (op == 1) {
        ++hellos;
        forward = r.device;
        seq[r.device] = 0;
      } else if (op == 2) {
        ++byes;
      }
      // Tested after the counting, so a test can see a Hello arrive that gets no answer.
      if (op == 1 && cfg.silentHello) return false;
    }
    // EndBridge() locks m itself, hence the scope that closes above.
    if (op == 2) EndBridge(r.device);
    a = Head(12, r.sequence, 0x8093);
    std::lock_guard<std::mutex> g(m);
    P32(a, 8, op == 1 ? cfg.helloError : 0);
    return true;
  }

  // With three Hello answers the packets carry (index, left) = (0, 2), (1, 1) and (2, 0). The
  // first two are pushed with sequence 0x7777; the last is returned as the handler's answer with
  // the request's own sequence.
  bool Reverse(const EmuKepRequest& r, std::vector<uint8_t>& a) {
    uint16_t op = G16(r.packet, 8);
    std::unique_lock<std::mutex> g(m);
    if (op == 1) {
      ++hellos;
      reverse = r.device;
      if (cfg.silentHello) return false;
      int n = cfg.reverseHelloAnswers < 1 ? 1 : cfg.reverseHelloAnswers;
      uint32_t err = cfg.helloError;
      // Count and error word are copied first, so the pushes below run without the lock and an
      // Update() in between cannot change them halfway.
      g.unlock();
      for (int i = 0; i < n; ++i) {
        std::vector<uint8_t> p = Head(20, i + 1 == n ? r.sequence : 0x7777, 0x8193);
        P32(p, 8, err);
        P16(p, 12, uint16_t(i));
        P16(p, 14, uint16_t(n - 1 - i));
        if (i + 1 == n) {
          a = p;
        } else {
          kep.Push(r.device, p);
        }
      }
      return true;
    }
    if (op == 3) {
      ++connects;
      if (cfg.silentConnect) return false;
    } else if (op == 2) {
      ++byes;
    }
    a = Head(16, r.sequence, 0x8193);
    return true;
  }

  // Records the PDU first and relays it second, so AgentxFromHost() shows it even when no master
  // can be reached.
  bool Data(const EmuKepRequest& r) {
    // A packet too short for this field yields 0, and the size test then drops it because it is
    // under 16 bytes.
    uint32_t len = G32(r.packet, 12);
    if (16 + size_t(len) > r.packet.size()) return false;  // a lying length is dropped
    std::vector<uint8_t> pdu(r.packet.begin() + 16, r.packet.begin() + 16 + long(len));
    {
      std::lock_guard<std::mutex> g(m);
      RecordLatest(fromHost, pdu);
    }
    // Each notification the host sends, told in the log: what reached the
    // controller, to compare with what the trap sink received.
    uint32_t uptime = 0;
    std::string trapOid;
    if (EmuNotifyHead(pdu, uptime, trapOid))
      std::fprintf(stderr, "emukep: Notify from the host: uptime %u trap %s\n", uptime, trapOid.c_str());
    // A connection the master closed before its reader saw it is replaced
    // once, for this PDU.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto b = BridgeFor(r.device);
      if (!b) break;
      // Starts again at 0 for each attempt: a new connection has to receive the PDU from its first
      // byte.
      size_t off = 0;
      while (off < pdu.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end
        // the process.
        ssize_t n = ::send(b->fd, pdu.data() + off, pdu.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      if (off == pdu.size()) break;
      // Without this, the second attempt would get the same dead bridge back from BridgeFor().
      DropBridge(r.device, b);
    }
    return false;  // answers come from the master
  }

  bool Ack(const EmuKepRequest& r) {
    std::lock_guard<std::mutex> g(m);
    RecordLatest(acks, EmuProxyAck{r.command, r.sequence});
    return false;
  }
};

EmuProxy::EmuProxy(EmuKep& kep, EmuProxyConfig config) : impl_(std::make_unique<Impl>(kep)) {
  // Set before the handlers are registered, since requests may arrive from then on.
  impl_->cfg = std::move(config);
  Impl* k = impl_.get();
  kep.SetHandler(kService, 0x0093, [k](const EmuKepRequest& r, std::vector<uint8_t>& a) { return k->Forward(r, a); });
  kep.SetHandler(kService, 0x0193, [k](const EmuKepRequest& r, std::vector<uint8_t>& a) { return k->Reverse(r, a); });
  for (uint16_t c : {0x0094, 0x8094})
    kep.SetHandler(kService, c, [k](const EmuKepRequest& r, std::vector<uint8_t>&) { return k->Data(r); });
  for (uint16_t c : {0x8095, 0x8195})
    kep.SetHandler(kService, c, [k](const EmuKepRequest& r, std::vector<uint8_t>&) { return k->Ack(r); });
  kep.SetCloseHook([k](int device) { k->EndBridge(device); });
}

EmuProxy::~EmuProxy() {
  EmuKep& kep = impl_->kep;
  kep.SetCloseHook(nullptr);
  // Has to name each command the constructor registers. Were a handler left in place, it could
  // open a bridge after JoinAll() or use the freed Impl.
  for (uint16_t c : {0x0093, 0x0193, 0x0094, 0x8094, 0x8095, 0x8195}) kep.SetHandler(kService, c, nullptr);
  impl_->JoinAll();
}

// The change runs with the lock held, so handlers see it whole; it must not call this object's
// getters or senders that take the same lock.
void EmuProxy::Update(const std::function<void(EmuProxyConfig&)>& change) {
  std::lock_guard<std::mutex> g(impl_->m);
  change(impl_->cfg);
}

int EmuProxy::ForwardDevice() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->forward;
}
int EmuProxy::ReverseDevice() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->reverse;
}
int EmuProxy::Hellos() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->hellos;
}
int EmuProxy::Connects() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->connects;
}
int EmuProxy::Byes() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->byes;
}
// Returns a copy made under the lock, so the caller can walk it while new PDUs arrive.
std::vector<std::vector<uint8_t>> EmuProxy::AgentxFromHost() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return {impl_->fromHost.begin(), impl_->fromHost.end()};
}
std::vector<EmuProxyAck> EmuProxy::Acks() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return {impl_->acks.begin(), impl_->acks.end()};
}

// Takes its number from the same per-device sequence as the PDUs relayed from the master.
bool EmuProxy::SendNotify(int device, const std::vector<uint8_t>& pdu) {
  return impl_->SendAgentx(device, pdu.data(), pdu.size());
}

// The extra byte stays 0 and ends the text; the length at 8 leaves it out. "abc" gives a 20-byte
// packet with length 3.
bool EmuProxy::SendLog(int device, const std::string& text) {
  std::vector<uint8_t> p = Head(16 + text.size() + 1, impl_->NextSeq(device), 0x0095);
  P16(p, 8, uint16_t(text.size()));
  std::memcpy(p.data() + 16, text.data(), text.size());
  return impl_->kep.Push(device, p);
}

// The sequence is the caller's, so the recorded acknowledgement can be matched to this order; the
// device's own counter does not advance.
bool EmuProxy::SendShutdown(int device, uint16_t sequence, uint32_t action, uint32_t delay,
                            const std::string& reason) {
  std::vector<uint8_t> p = Head(16 + reason.size() + 1, sequence, 0x0195);
  P32(p, 8, action);
  P32(p, 12, delay);
  std::memcpy(p.data() + 16, reason.data(), reason.size());
  return impl_->kep.Push(device, p);
}

bool EmuProxy::SendRaw(int device, const std::vector<uint8_t>& packet) { return impl_->kep.Push(device, packet); }

// The condition is tested before the time, so it runs at least once even with ms 0. With ms 12 it
// is tested after 0, 5, 10 and 15 ms of sleep. No lock is held, so it may call the getters.
bool EmuProxy::WaitFor(const std::function<bool(const EmuProxy&)>& cond, int ms) const {
  for (int waited = 0;; waited += 5) {
    if (cond(*this)) return true;
    if (waited >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<uint8_t> EmuNotifyPdu(uint32_t uptime, const std::string& trapOid,
                                  const std::vector<std::pair<std::string, std::string>>& strings) {
  std::vector<uint8_t> body;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) body.push_back(uint8_t(v >> (8 * i)));
  };
  auto oid = [&](const std::string& dotted) {
    std::vector<uint32_t> ids;
    std::stringstream ss(dotted);
    // std::stoul throws on a component that is not a number, so the OID must be dotted decimals
    // without a leading dot.
    for (std::string s; std::getline(ss, s, '.');) ids.push_back(uint32_t(std::stoul(s)));
    // Written in full with prefix 0: nine ids take 4 + 36 bytes.
    body.push_back(uint8_t(ids.size()));
    body.insert(body.end(), {0, 0, 0});
    for (auto id : ids) u32(id);
  };
  auto head = [&](uint16_t type) {
    body.push_back(uint8_t(type));
    body.insert(body.end(), {0, 0, 0});
  };
  // This order, uptime first and trap OID second, is the one EmuNotifyHead() insists on.
  head(67);
  oid("1.3.6.1.2.1.1.3.0");
  u32(uptime);
  head(6);
  oid("1.3.6.1.6.3.1.1.4.1.0");
  oid(trapOid);
  for (auto& [name, text] : strings) {
    head(4);
    oid(name);
    // The length is that of the text alone. "abcde" writes 5, its five bytes and three zeros,
    // which keeps the next binding on a 4-byte boundary.
    u32(uint32_t(text.size()));
    body.insert(body.end(), text.begin(), text.end());
    while (body.size() % 4) body.push_back(0);
  }
  // Flags 0 declare little-endian without a context, matching how the body was written.
  std::vector<uint8_t> pdu = {1, 12, 0, 0};
  std::vector<uint8_t> ids(12, 0);
  pdu.insert(pdu.end(), ids.begin(), ids.end());
  // Counts the body only; the reader adds the 20 header bytes itself.
  for (int i = 0; i < 4; ++i) pdu.push_back(uint8_t(body.size() >> (8 * i)));
  pdu.insert(pdu.end(), body.begin(), body.end());
  return pdu;
}

}  // namespace testbed
