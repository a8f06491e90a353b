/*
 * Plays a controller to programs that open its device nodes below a host root, answering packets
 * on channel devices and messages on an IPMI device. A hub calls the node classes, which forward
 * to Impl, where one recursive mutex guards the connections, queues, faults and records. A channel
 * request passes the layer, the record, the fault list, Dispatch and the layer again before its
 * answer is sent or queued for the read ioctl. Start creates the nodes and Stop removes them; in
 * between, work on nodes goes to the hub's thread through OnHub, which must be entered without the
 * lock.
 */
#include "emukep.h"

#include <arpa/inet.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/devio.h"
#include "seqdev.h"

namespace fs = std::filesystem;

namespace testbed {
namespace {

// DevicePath appends the device number, so device 2 is qvkep-d0ccb2 in this directory below the
// root.
constexpr const char* kChannelPath = "/vmfs/devices/char/vmkdriver/qvkep-d0ccb";
constexpr const char* kDriverPath = "/vmfs/devices/qvkep-d0ccb0";
constexpr const char* kIpmiPath = "/dev/ipmi0";
// A longer request is refused with EMSGSIZE before it is counted or recorded.
constexpr size_t kIpmiMaxData = 272;

constexpr uint16_t kCmdPing = 0x0FFF;
constexpr uint16_t kCmdStatus = 0x0002;
constexpr uint16_t kCmdLegacyFlash = 0x0050;
constexpr uint16_t kCmdWendleInfo = 0x0124;
// An error answer carries this in the command field, where an ordinary answer has the request's
// command with the top bit set.
constexpr uint16_t kCmdError = 0xFFFF;
constexpr uint16_t kDaemonMarker = 0xDEAD;
constexpr uint32_t kDaemonReadIoctl = 0x100;
constexpr uint16_t kProxyService = 13;  // read through the ioctl too, announced by a ready mark
constexpr uint16_t kCmdIPv4 = 0x0032;
constexpr uint16_t kCmdIPv6 = 0x0120;

// Little-endian read that gives 0 when the field does not fit in the packet. Callers can read
// short packets without a bounds check, but cannot tell a missing field from a zero one.
uint16_t Get16(const std::vector<uint8_t>& p, size_t off) {
  return off + 2 <= p.size() ? uint16_t(p[off] | (p[off + 1] << 8)) : 0;
}
uint32_t Get32(const std::vector<uint8_t>& p, size_t off) {
  return off + 4 <= p.size() ? uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 |
                                   uint32_t(p[off + 3]) << 24
                             : 0;
}
// A write that does not fit whole is dropped. The fault code relies on this when it patches the
// header of an answer already cut to a byte or two.
void Put16(std::vector<uint8_t>& p, size_t off, uint16_t v) {
  if (off + 2 > p.size()) return;
  p[off] = uint8_t(v);
  p[off + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& p, size_t off, uint32_t v) {
  if (off + 4 > p.size()) return;
  for (int i = 0; i < 4; ++i) p[off + size_t(i)] = uint8_t(v >> (8 * i));
}

// An answer packet of len bytes with the request's header fields.
std::vector<uint8_t> Answer(const EmuKepRequest& r, size_t len) {
  std::vector<uint8_t> a(len, 0);
  Put16(a, 0, uint16_t(len));
  Put16(a, 2, r.sequence);
  Put16(a, 4, uint16_t(r.command | 0x8000));
  Put16(a, 6, r.service);
  return a;
}

// The packet is built at 12 bytes so that the code has its place, and only then brought to len: 8
// cuts the code off, 32 adds zeros after it. The length field is written last so that it states
// the final size.
std::vector<uint8_t> ErrorPacket(uint16_t sequence, uint16_t service, uint32_t code, size_t len) {
  std::vector<uint8_t> a(12, 0);
  Put16(a, 2, sequence);
  Put16(a, 4, kCmdError);
  Put16(a, 6, service);
  Put32(a, 8, code);
  a.resize(len);
  Put16(a, 0, uint16_t(len));
  return a;
}

// The mark goes out as the struct's bytes in memory, so the receiving side must use the same
// struct layout.
std::vector<uint8_t> Mark(uint32_t kind, int error) {
  qvsrv::dev::DevMark m{qvsrv::dev::kMarkMagic, kind, error};
  std::vector<uint8_t> v(sizeof m);
  std::memcpy(v.data(), &m, sizeof m);
  return v;
}

// Accepts 1 to 32 letters, digits or underscores, which keeps out the '=' and '#' that have a
// meaning in the store file. The cast is needed because isalnum is undefined for negative char
// values.
bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 32) return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// The two kinds left out are used up by ChanOpen and DeliverWriteFaults, so TakeFault must pass
// over them.
bool FaultOnAnswer(KepFault k) { return k != KepFault::WriteError && k != KepFault::StaleAtOpen; }

std::string Hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) s += d[b >> 4], s += d[b & 15];
  return s;
}

// Reads digits in pairs and either case, so "0a1F" gives the bytes 0x0A and 0x1F. An empty string
// succeeds with an empty value, which lets an entry without data survive saving and loading. On
// failure out may hold the bytes read so far.
bool FromHex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out->push_back(uint8_t(h << 4 | l));
  }
  return true;
}

}  // namespace

// Holds all the state behind EmuKep. The nodes keep a plain pointer to it, so it has to outlive
// the hub; the destructor of EmuKep sees to that by calling Stop first.
struct EmuKep::Impl {
  // One reply waiting for the receive ioctl. The first byte of data is the completion code; the
  // other fields can be changed by faults before the reply is queued.
  struct IpmiAnswer {
    int recvType = IPMI_RESPONSE_RECV_TYPE;
    long msgid = 0;
    uint8_t netFn = 0, cmd = 0;
    std::vector<uint8_t> data;
  };

  class ChanNode : public SeqDevNode {
   public:
    ChanNode(Impl* k, int device) : k_(k), device_(device) {}
    int OnOpen(SeqConn& c) override { return k_->ChanOpen(device_, c); }
    void OnOpened(SeqDevHub&, SeqConn& c) override { k_->ChanOpened(device_, c); }
    void OnPacket(SeqDevHub&, SeqConn& c, const std::vector<uint8_t>& p) override { k_->ChanPacket(c, p); }
    void OnClose(SeqDevHub&, SeqConn& c) override { k_->ChanClose(c); }
    int32_t OnIoctl(SeqDevHub&, SeqConn& c, uint32_t request, std::vector<uint8_t>& arg,
                    std::vector<std::vector<uint8_t>>&) override {
      return k_->ChanIoctl(c, request, arg);
    }

   private:
    Impl* k_;
    int device_;
  };

  // Overrides nothing, so opens and ioctls on this node get whatever the base class does.
  class DriverNode : public SeqDevNode {};

  class IpmiNode : public SeqDevNode {
   public:
    explicit IpmiNode(Impl* k) : k_(k) {}
    int OnOpen(SeqConn&) override { return k_->IpmiOpen(); }
    int32_t OnIoctl(SeqDevHub&, SeqConn& c, uint32_t request, std::vector<uint8_t>& arg,
                    std::vector<std::vector<uint8_t>>& extras) override {
      return k_->IpmiIoctl(c, request, arg, extras);
    }
    void OnClose(SeqDevHub&, SeqConn& c) override {
      // Unread answers go with the connection; otherwise a later one that is given the same
      // descriptor number would receive them.
      std::lock_guard<std::recursive_mutex> g(k_->m);
      k_->ipmiQueues.erase(c.fd);
    }

   private:
    Impl* k_;
  };

  std::string root;
  // Recursive because Dispatch calls handlers with the lock held, and a handler that calls back
  // into EmuKep, for example Push, locks it again on the same thread.
  mutable std::recursive_mutex m;
  EmuKepConfig cfg;
  std::unique_ptr<SeqDevHub> hub;
  // Turned on only after hubThread is set, since OnHub looks at both to decide where to run its
  // function.
  bool running = false;
  std::thread::id hubThread;
  std::vector<int> devIndex;  // hub index of each channel device, -1 when removed
  // Searched from the front, so of several faults that match a request the one added first is
  // used.
  std::vector<EmuKepFault> faults;
  std::vector<EmuIpmiFault> ipmiFaults;
  bool silent = false;
  // Opens still to be refused with ENXIO, counted down by ChanOpen over all channel devices
  // together.
  int refuseOpens = 0;
  std::map<int, EmuKepConn> conns;  // by descriptor
  std::map<int, int> connNode;      // descriptor -> hub node index
  std::deque<EmuKepRequest> requests;
  std::map<uint16_t, int> commandCounts;  // of all requests, by Command (low 15 bits)
  std::deque<EmuIpmiRequest> ipmiRequests;

  // A well-formed request from a device: counted by its Command and recorded.
  EmuKepRequest NoteRequest(int device, const std::vector<uint8_t>& pkt) {
    EmuKepRequest r;
    r.device = device;
    r.pktLen = Get16(pkt, 0);
    r.sequence = Get16(pkt, 2);
    r.command = Get16(pkt, 4);
    r.service = Get16(pkt, 6);
    r.packet = pkt;
    // The top bit is masked off, so 0x8002 and 0x0002 share one count; CountCommand masks its
    // argument the same way.
    ++commandCounts[r.command & 0x7FFF];
    RecordLatest(requests, r);
    return r;
  }
  EmuKepCounters counters;
  std::map<std::pair<uint16_t, uint16_t>, EmuKepHandler> handlers;
  std::shared_ptr<EmuKepLayer> layer;
  std::function<void(int)> closeHook;
  std::map<int, std::function<bool(const std::vector<uint8_t>&)>> pushSinks;
  std::map<int, EmuKep::InputServer> inputServers;
  std::map<std::string, std::vector<uint8_t>> nvram;
  std::map<int, std::deque<IpmiAnswer>> ipmiQueues;
  std::map<int, std::vector<std::vector<uint8_t>>> openPackets;  // sent right after the open reply
  // Either a failure or a packet: when error is not 0 the packet is not looked at.
  struct ReadAnswer {
    int error = 0;  // the read ioctl fails with this errno
    std::vector<uint8_t> packet;
  };
  std::map<int, std::deque<ReadAnswer>> readQueues;  // answers to daemon packets, taken by ioctl 0x100
  // Runs on from one open to the next, so stale packets of different opens differ in sequence
  // until the 16 bits wrap.
  uint16_t staleSeq = 0x7A00;

  std::string NvramPath() const { return cfg.nvramFile.empty() ? root + "/.emuhost/kep-nvram" : cfg.nvramFile; }

  // A file that cannot be opened gives an empty store, and when a name occurs twice the later line
  // wins. Comment lines are not kept in memory, so the next SaveNvram writes the file without
  // them.
  void LoadNvram() {
    nvram.clear();
    std::ifstream in(NvramPath());
    int line = 0;
    for (std::string l; std::getline(in, l);) {
      ++line;
      if (l.empty() || l[0] == '#') continue;
      size_t eq = l.find('=');
      std::vector<uint8_t> v;
      if (eq == std::string::npos || !ValidName(l.substr(0, eq)) || !FromHex(l.substr(eq + 1), &v)) {
        std::fprintf(stderr, "emukep: %s:%d: bad NVRAM line ignored\n", NvramPath().c_str(), line);
        continue;
      }
      nvram[l.substr(0, eq)] = v;
    }
  }

  // Writes all entries to a side file and renames it over the store, so the store itself is never
  // open for writing. A failure is only reported on stderr; the values in memory keep the change.
  void SaveNvram() {
    std::string path = NvramPath();
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::string tmp = path + ".new";
    {
      std::ofstream out(tmp, std::ios::trunc);
      for (auto& [n, v] : nvram) out << n << '=' << Hex(v) << '\n';
      if (!out) {
        std::fprintf(stderr, "emukep: cannot write %s\n", tmp.c_str());
        return;
      }
    }
    // The stream was closed at the end of the block above, so its buffered lines go out before the
    // rename.
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      std::fprintf(stderr, "emukep: cannot replace %s: %s\n", path.c_str(), std::strerror(errno));
  }

  // Runs fn on the hub's thread and waits for it (at once when no thread runs
  // or when called from that thread). Never called with m held by another thread's caller.
  void OnHub(const std::function<void()>& fn) {
    // Waiting on the hub's own thread would block the very thread that has to run fn.
    if (!running || std::this_thread::get_id() == hubThread) {
      fn();
      return;
    }
    std::promise<void> done;
    auto f = done.get_future();
    // Capturing by reference works because this frame stays alive until the wait below ends, which
    // is after fn has run.
    hub->Post([&] {
      fn();
      done.set_value();
    });
    f.wait();
  }

  // Only the descriptor is filled in to name the connection. Once Stop has taken the hub away this
  // returns false.
  bool Send(int fd, const std::vector<uint8_t>& p) {
    SeqConn c;
    c.fd = fd;
    return hub && hub->Send(c, p.data(), p.size());
  }

  // A packet for the read ioctl. With nothing else waiting for that read it
  // goes as the read's answer sent ahead, as the driver holds a received
  // packet; otherwise it waits behind the others with a ready mark, so that
  // poll reports it.
  bool Queue(int fd, const std::vector<uint8_t>& p) {
    auto it = readQueues.find(fd);
    // This path leaves readQueues as it is, so a second packet on an idle connection is sent ahead
    // too. A packet waits in the queue only behind a daemon answer or a read error that has not
    // been fetched yet.
    if (it == readQueues.end() || it->second.empty()) {
      qvsrv::dev::DevIoctlAhead a{qvsrv::dev::kIoctlAhead, kDaemonReadIoctl,
                                  int32_t(p.size()), uint32_t(p.size())};
      std::vector<uint8_t> out(sizeof a + p.size());
      std::memcpy(out.data(), &a, sizeof a);
      if (!p.empty()) std::memcpy(out.data() + sizeof a, p.data(), p.size());
      return Send(fd, out);
    }
    it->second.push_back({0, p});
    return Send(fd, Mark(qvsrv::dev::kMarkReady, 0));
  }

  void Drop(int fd) {
    SeqConn c;
    c.fd = fd;
    if (hub) hub->Drop(c);
  }

  // --- channel devices (hub thread) ---

  // Everything an accepted open needs is done here, before the open reply
  // goes out, so that the packets waiting at open follow the reply at once.
  int ChanOpen(int device, SeqConn& sc) {
    std::lock_guard<std::recursive_mutex> g(m);
    auto refuse = [&](int e) {
      ++counters.refusedOpens;
      return e;
    };
    // This refusal comes before the others and is the only one that uses up a count. After a reset
    // with the value 2, the next two opens fail with ENXIO whatever their device, and the third
    // goes on to the checks below.
    if (refuseOpens > 0) {
      --refuseOpens;
      return refuse(ENXIO);
    }
    if (cfg.deniedDevices.count(device)) return refuse(EACCES);
    if (cfg.heldDevices.count(device)) return refuse(EBUSY);
    // The descriptors are copied first because ChanClose erases from conns, and a drop inside a
    // loop over that map could invalidate its iterator.
    std::vector<int> held;
    for (auto& [fd, c] : conns)
      if (c.device == device) held.push_back(fd);
    for (int fd : held) {
      // A holder that has closed its end but is not yet reaped frees the device.
      struct pollfd p = {fd, 0, 0};
      // No events are asked for, since poll reports a hang-up or an error regardless.
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) Drop(fd);
    }
    // Looks again after the drops: a holder that is still there keeps the device, so a device has
    // at most one connection.
    for (auto& [fd, c] : conns)
      if (c.device == device) return refuse(EBUSY);

    EmuKepConn& c = conns[sc.fd];
    c.device = device;
    c.fd = sc.fd;
    connNode[sc.fd] = sc.node;
    ++counters.opens;
    ++counters.opensByDevice[device];
    if (layer) layer->OnOpen(c);
    std::vector<std::vector<uint8_t>>& out = openPackets[sc.fd];
    for (auto it = faults.begin(); it != faults.end();) {
      if (it->kind == KepFault::WriteError && (it->device < 0 || it->device == device)) {
        // Each fault becomes a run of marks and is then erased: count 3 with value 0 gives three
        // marks carrying EIO. A negative count becomes 64 marks, as the fault does not stay for
        // later opens.
        int n = it->count < 0 ? 64 : it->count;
        for (int i = 0; i < n; ++i) out.push_back(Mark(qvsrv::dev::kMarkWriteError, it->value ? it->value : EIO));
        counters.writeMarks += n;
        it = faults.erase(it);
        continue;
      }
      ++it;
    }
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->kind == KepFault::StaleAtOpen && (it->device < 0 || it->device == device)) {
        // Here value is the number of packets and count the number of opens that get them. With
        // value 2 and count 1, the first open receives ping answers with sequences 0x7A00 and
        // 0x7A01 and the fault is gone. A count of zero or less does not run out.
        for (int i = 0; i < it->value; ++i) {
          EmuKepRequest r;
          r.sequence = staleSeq++;
          r.command = kCmdPing;
          out.push_back(Answer(r, 16));
        }
        if (it->count > 0 && --it->count == 0) faults.erase(it);
        // One such fault serves an open; leaving the loop here also avoids using the iterator
        // after the erase.
        break;
      }
    }
    return 0;
  }

  void ChanOpened(int, SeqConn& sc) {
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard<std::recursive_mutex> g(m);
      auto it = openPackets.find(sc.fd);
      if (it == openPackets.end()) return;
      // Taken out under the lock and sent after it is released. The entry is removed, so the
      // packets go out once.
      out.swap(it->second);
      openPackets.erase(it);
    }
    for (auto& p : out) Send(sc.fd, p);
  }

  void ChanClose(SeqConn& sc) {
    std::lock_guard<std::recursive_mutex> g(m);
    auto it = conns.find(sc.fd);
    // A descriptor that never became a connection, such as a refused open, is ignored and not
    // counted as a close.
    if (it == conns.end()) return;
    if (layer) layer->OnClose(it->second);
    // The hook runs with the lock held here, whereas Closed calls it without the lock. It must not
    // wait for another thread that needs this lock.
    if (closeHook) closeHook(it->second.device);
    conns.erase(it);
    connNode.erase(sc.fd);
    openPackets.erase(sc.fd);
    readQueues.erase(sc.fd);
    ++counters.closes;
  }

  // Sends write marks for the write faults to the open connections they match.
  void DeliverWriteFaults() {
    for (auto it = faults.begin(); it != faults.end();) {
      if (it->kind != KepFault::WriteError) {
        ++it;
        continue;
      }
      int n = it->count < 0 ? 64 : it->count;
      bool sent = false;
      for (auto& [fd, c] : conns) {
        if (it->device >= 0 && it->device != c.device) continue;
        for (int i = 0; i < n; ++i) Send(fd, Mark(qvsrv::dev::kMarkWriteError, it->value ? it->value : EIO));
        counters.writeMarks += n;
        sent = true;
      }
      // A fault that matched no open connection stays in the list, and ChanOpen turns it into
      // marks at the next matching open.
      it = sent ? faults.erase(it) : it + 1;
    }
  }

  // Finds the first fault that applies but does not use it up; the caller lowers the count. A
  // negative device or command matches any, and the top bit of the command is ignored. The pointer
  // leads into faults and is void after an erase.
  EmuKepFault* TakeFault(const EmuKepRequest& r) {
    for (auto& f : faults) {
      if (!FaultOnAnswer(f.kind) || f.count == 0) continue;
      if (f.device >= 0 && f.device != r.device) continue;
      if (f.command >= 0 && (uint16_t(f.command) & 0x7FFF) != (r.command & 0x7FFF)) continue;
      return &f;
    }
    return nullptr;
  }

  void ChanPacket(SeqConn& sc, const std::vector<uint8_t>& in) {
    std::lock_guard<std::recursive_mutex> g(m);
    auto ci = conns.find(sc.fd);
    if (ci == conns.end()) return;
    EmuKepConn& conn = ci->second;
    std::vector<uint8_t> pkt = in, answer;
    // The layer sees the packet before it is counted or recorded. What it drops or answers itself
    // therefore does not appear in Requests, and no fault applies to it.
    if (layer) {
      EmuKepLayer::Verdict v = layer->Inbound(conn, pkt, answer);
      if (v == EmuKepLayer::Drop) return;
      if (v == EmuKepLayer::Answered) {
        if (Send(sc.fd, answer)) ++counters.answers;
        return;
      }
    }
    ++counters.requests;
    // Only the low 14 bits of the length field count, so 0x4010 asks for at least 16 bytes. A
    // packet longer than its field says is accepted, and so is a field of 0, which marks a daemon
    // packet below.
    if (pkt.size() < 8 || pkt.size() < size_t(Get16(pkt, 0) & 0x3FFF)) {
      ++counters.badRequests;
      return;
    }
    EmuKepRequest r = NoteRequest(conn.device, pkt);
    // A silent controller still records the request, but uses up no fault and runs no handler.
    if (silent) return;

    // The daemon's packets ({size, 0xDEAD, command, 0}, or any packet that
    // carries no size) are answered through the read ioctl, not as packets on
    // the connection.
    bool daemonPacket = (r.sequence == kDaemonMarker && r.service == 0) || r.pktLen == 0;
    // Picks the way back for each answer. The proxy service is tested first, so its answers go
    // through Queue even when the request looks like a daemon packet. Daemon answers are stored
    // without a ready mark and count as delivered.
    auto deliver = [&](const std::vector<uint8_t>& p) {
      if (r.service == kProxyService) return Queue(sc.fd, p);
      if (!daemonPacket) return Send(sc.fd, p);
      readQueues[sc.fd].push_back({0, p});
      return true;
    };
    EmuKepFault fault;
    bool faulted = false;
    if (EmuKepFault* f = TakeFault(r)) {
      // Copied before the erase below, which can remove the entry f points to.
      fault = *f;
      faulted = true;
      if (f->count > 0) --f->count;
      std::erase_if(faults, [](const EmuKepFault& x) { return x.count == 0; });
    }
    // These kinds take the place of serving the request: Dispatch is not reached, so a handler has
    // no side effects. The remaining kinds change the finished answer further down.
    if (faulted) {
      switch (fault.kind) {
        case KepFault::Silence:
          return;
        case KepFault::Vanish:
          RemoveDev(conn.device);
          return;
        case KepFault::Reset:
          // Here value is the number of opens refused after the reset.
          ResetAll(fault.value);
          return;
        case KepFault::Error:
          if (deliver(ErrorPacket(r.sequence, r.service, fault.code, fault.value > 0 ? size_t(fault.value) : 12)))
            ++counters.answers;
          return;
        case KepFault::ReadError:
          // A daemon fetches its answers by ioctl, so its error waits in that queue and becomes
          // the ioctl's result. Other connections get a mark in place of the packet.
          if (daemonPacket) {
            readQueues[sc.fd].push_back({fault.value ? fault.value : EIO, {}});
            ++counters.answers;
          } else if (Send(sc.fd, Mark(qvsrv::dev::kMarkReadError, fault.value ? fault.value : EIO))) {
            ++counters.answers;
          }
          return;
        default:
          break;
      }
    }
    // False means that a handler chose to give no answer. A fault taken above has then been used
    // up all the same.
    if (!Dispatch(r, answer)) return;
    // Runs before the shaping below, so the faults act on the bytes as the layer leaves them.
    if (layer) layer->Outbound(conn, r, answer);
    std::vector<std::vector<uint8_t>> out;
    if (faulted) {
      size_t v = size_t(fault.value < 0 ? 0 : fault.value);
      switch (fault.kind) {
        case KepFault::Stale:
          // Older copies go out ahead of the real answer: for request sequence 10 and value 2 the
          // reader sees 8, 9 and then 10. Near zero the sequence wraps within 16 bits.
          for (size_t i = v; i > 0; --i) {
            std::vector<uint8_t> s = answer;
            Put16(s, 2, uint16_t(r.sequence - i));
            out.push_back(s);
          }
          break;
        // The length kinds differ in what the header claims. For a 16-byte ping answer and value
        // 6, Truncate sends 6 bytes that claim 16, ShortLength sends 6 that claim 6, and
        // LengthField sends 16 that claim 6.
        case KepFault::Truncate:
          if (v < answer.size()) answer.resize(v);
          break;
        case KepFault::ShortLength:
          if (v < answer.size()) answer.resize(v);
          Put16(answer, 0, uint16_t(v));
          break;
        case KepFault::Oversize:
          // The bytes sent stop 64 short of the frame limit, while the length field below still
          // gets the low 16 bits of the full value.
          if (v > answer.size()) answer.resize(std::min(v, qvsrv::dev::kMaxFrame - 64));
          Put16(answer, 0, uint16_t(v));
          break;
        case KepFault::LengthField:
          Put16(answer, 0, uint16_t(v));
          break;
        case KepFault::ReturnCode:
          Put32(answer, 8, fault.code);
          break;
        default:
          break;
      }
    }
    out.push_back(answer);
    for (auto& p : out)
      if (deliver(p)) ++counters.answers;
  }

  // The daemon's read: the next answer waiting for this connection copied
  // into the argument block; 0 when none waits.
  int32_t ChanIoctl(SeqConn& sc, uint32_t request, std::vector<uint8_t>& arg) {
    std::lock_guard<std::recursive_mutex> g(m);
    if (request != kDaemonReadIoctl) return -ENOTTY;
    auto it = readQueues.find(sc.fd);
    if (it == readQueues.end() || it->second.empty()) return 0;
    ReadAnswer a = it->second.front();
    // The entry is gone even when the argument block is smaller than the packet; only the part
    // that fits is handed over.
    it->second.pop_front();
    // The marks of packets still waiting went with this read: announce them again.
    bool proxy = a.packet.size() >= 8 && (a.packet[6] | a.packet[7] << 8) == kProxyService;
    if (proxy && !it->second.empty()) {
      int fd = sc.fd;
      // Posted instead of sent here, so that the mark does not go out in the middle of serving
      // this read.
      hub->Post([this, fd] { Send(fd, Mark(qvsrv::dev::kMarkReady, 0)); });
    }
    if (a.error) return -a.error;
    size_t n = std::min(a.packet.size(), arg.size());
    if (n) std::memcpy(arg.data(), a.packet.data(), n);
    return int32_t(n);
  }

  // A registered handler is tried first on the exact service and command, so it can replace a
  // built-in answer. Built-in answers exist for service 0 only; anything else gets an error
  // packet. The result is false only when a handler returns false.
  bool Dispatch(const EmuKepRequest& r, std::vector<uint8_t>& a) {
    auto h = handlers.find({r.service, r.command});
    if (h != handlers.end()) return h->second(r, a);
    if (r.service != 0) {
      a = ErrorPacket(r.sequence, r.service, kErrUnknownCommand, 12);
      return true;
    }
    switch (r.command) {
      case kCmdPing:
        a = Answer(r, 16);
        return true;
      case kCmdStatus: {
        a = Answer(r, 100);
        a[16] = uint8_t(cfg.fwMinor);
        a[17] = uint8_t(cfg.fwMajor);
        // Packs the date into 16 bits: day from bit 1, month from bit 6, years since 1990 from bit
        // 10. 15 March 2020 gives 30 + 192 + 30720 = 0x78DE. Six bits of year reach 2053, and year
        // 0 leaves the field zero.
        if (cfg.fwYear != 0)
          Put16(a, 20, uint16_t((cfg.fwDay & 0x1F) << 1 | (cfg.fwMonth & 0xF) << 6 | ((cfg.fwYear - 1990) & 0x3F) << 10));
        a[68] = uint8_t(cfg.generation + 2);
        a[71] = uint8_t(cfg.generation);
        a[72] = uint8_t(cfg.securityState);
        return true;
      }
      case kCmdLegacyFlash: {
        // Get32 would read a missing word as 0 and lead to the answer below with 1 in its result
        // word; this check makes a short request an error instead.
        if (r.packet.size() < 12) {
          a = ErrorPacket(r.sequence, r.service, kErrBadRequest, 12);
          return true;
        }
        a = Answer(r, 189);
        if (Get32(r.packet, 8) == 4) {
          // At most 122 bytes are copied to offset 66, so they end at 188 and the last byte of the
          // 189 stays zero as a terminator.
          std::string s = cfg.passString.substr(0, 122);
          std::memcpy(a.data() + 66, s.data(), s.size());
        } else {
          Put32(a, 8, 1);
        }
        return true;
      }
      case kCmdWendleInfo:
        a = Answer(r, 24);
        return true;
      case kCmdIPv4: {
        a = Answer(r, 276);
        struct in_addr v4 {};
        if (inet_pton(AF_INET, cfg.ipv4Address.c_str(), &v4) == 1) {
          const uint8_t* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);  // network order
          for (int i = 0; i < 4; ++i) a[35 - size_t(i)] = b[i];
        }
        return true;
      }
      case kCmdIPv6: {
        a = Answer(r, 512);
        Put32(a, 8, cfg.ipv6Status);
        Put32(a, 12, (cfg.ipv6Enabled ? 1u : 0u) | (cfg.ipv4Enabled ? 2u : 0u));
        for (size_t i = 0; i < 12; ++i) a[20 + 20 * i + 18] = 0xFF;  // unused entries
        // Twelve entries of 20 bytes start at offset 20, so the second begins at 40 with its state
        // at 58. Addresses stay in network order, and any beyond the twelfth are left out. Text
        // that does not parse leaves a zero address but still gets its state.
        for (size_t i = 0; i < cfg.ipv6Addresses.size() && i < 12; ++i) {
          uint8_t* e = a.data() + 20 + 20 * i;
          struct in6_addr v6 {};
          if (inet_pton(AF_INET6, cfg.ipv6Addresses[i].address.c_str(), &v6) == 1) std::memcpy(e, &v6, 16);
          e[18] = uint8_t(cfg.ipv6Addresses[i].state);
        }
        return true;
      }
      default:
        a = ErrorPacket(r.sequence, r.service, kErrUnknownCommand, 12);
        return true;
    }
  }

  void RemoveDev(int n) {
    // An index outside the set, or a device already removed, is ignored, so removing twice does no
    // harm.
    if (n < 0 || size_t(n) >= devIndex.size() || devIndex[size_t(n)] < 0) return;
    if (hub) hub->Remove(devIndex[size_t(n)]);
    devIndex[size_t(n)] = -1;
  }

  void ResetAll(int refused) {
    std::vector<int> fds;
    // The descriptors are collected first for the same reason as in ChanOpen: dropping a
    // connection can change conns.
    for (auto& [fd, c] : conns) fds.push_back(fd);
    for (int fd : fds) Drop(fd);
    // Replaces what was left from an earlier reset; the counts do not add up.
    refuseOpens = refused;
    ++counters.resets;
  }

  // --- IPMI (hub thread) ---

  void UseIpmiFault(EmuIpmiFault* f) {
    if (f->count > 0) --f->count;
    // The erase can remove the entry f points to, so the caller must not use f afterwards.
    // TakeAnyIpmi makes its copy first and returns at once.
    std::erase_if(ipmiFaults, [](const EmuIpmiFault& x) { return x.count == 0; });
  }
  // Takes the first fault of these kinds that matches; returns false when none.
  bool TakeAnyIpmi(std::initializer_list<IpmiFault> kinds, int netFn, int cmd, EmuIpmiFault* out) {
    for (auto& f : ipmiFaults) {
      if (f.count == 0) continue;
      bool kindOk = false;
      for (IpmiFault k : kinds) kindOk |= f.kind == k;
      if (!kindOk) continue;
      // The open and receive paths pass -1 for both numbers, so a fault meant for them takes
      // effect only when its own netFn and cmd are negative.
      if (f.netFn >= 0 && f.netFn != netFn) continue;
      if (f.cmd >= 0 && f.cmd != cmd) continue;
      *out = f;
      UseIpmiFault(&f);
      return true;
    }
    return false;
  }

  int IpmiOpen() {
    std::lock_guard<std::recursive_mutex> g(m);
    ++counters.ipmiOpens;
    EmuIpmiFault f;
    if (TakeAnyIpmi({IpmiFault::OpenError}, -1, -1, &f)) return f.value ? f.value : EIO;
    return 0;
  }

  // The first byte returned is the completion code: 0 for success, 0xC1 for a command that is not
  // known.
  std::vector<uint8_t> IpmiAnswerData(uint8_t netFn, uint8_t cmd, const std::vector<uint8_t>& d) {
    if (netFn == 0x06 && cmd == 0x01) {
      std::vector<uint8_t> a{0x00};
      a.insert(a.end(), cfg.deviceId.begin(), cfg.deviceId.end());
      return a;
    }
    if (netFn == 0x36 && cmd == 0x02) return NvramCommand(d);
    return {0xC1};
  }

  // Data is an operation (4 reads, 5 writes), a little-endian length, a zero-terminated name and,
  // for a write, the value. Writing AB CD to "a" is 05 02 00 61 00 AB CD and is answered 00 05 00
  // 02 00; reading it back gives 00 04 00 02 00 AB CD. A read does not check the length field.
  std::vector<uint8_t> NvramCommand(const std::vector<uint8_t>& d) {
    if (d.empty()) return {0xC7};
    uint8_t op = d[0];
    if (op != 4 && op != 5) return {0xCC};
    if (d.size() < 4) return {0xC7};
    uint16_t len = Get16(d, 1);
    auto nul = std::find(d.begin() + 3, d.end(), uint8_t(0));
    if (nul == d.end()) return {0xC7};
    std::string name(d.begin() + 3, nul);
    if (!ValidName(name)) return {0xC7};
    if (op == 4) {
      auto it = nvram.find(name);
      // An unknown name is not a failed command: the completion code is 0, and the status 0x88 in
      // the third byte tells the caller.
      if (it == nvram.end()) return {0x00, 4, 0x88, 0, 0};
      std::vector<uint8_t> a{0x00, 4, 0x00, uint8_t(it->second.size()), uint8_t(it->second.size() >> 8)};
      a.insert(a.end(), it->second.begin(), it->second.end());
      return a;
    }
    std::vector<uint8_t> value(nul + 1, d.end());
    // The value is all that follows the name's zero byte and must match the stated length exactly;
    // otherwise nothing is stored.
    if (value.size() != len) return {0xC7};
    nvram[name] = value;
    SaveNvram();
    return {0x00, 5, 0x00, uint8_t(len), uint8_t(len >> 8)};
  }

  // The send request does all the work and queues its answer under the descriptor; the receive
  // request only takes the oldest one out. The extras are the buffers that come along with the
  // argument block.
  int32_t IpmiIoctl(SeqConn& c, uint32_t request, std::vector<uint8_t>& arg, std::vector<std::vector<uint8_t>>& extras) {
    std::lock_guard<std::recursive_mutex> g(m);
    if (request == uint32_t(IPMICTL_SEND_COMMAND)) {
      struct ipmi_req req;
      if (arg.size() < sizeof req) return -EFAULT;
      std::memcpy(&req, arg.data(), sizeof req);
      const std::vector<uint8_t>* addr = nullptr;
      const std::vector<uint8_t>* data = nullptr;
      if (extras.size() >= 2) {
        addr = &extras[0], data = &extras[1];
      } else if (extras.size() == 1) {
        // A single buffer is taken as the address here, while the receive side below takes a
        // single buffer as the data.
        addr = &extras[0];
      }
      struct ipmi_system_interface_addr sa;
      // Both the length the caller states and the buffer that really arrived must hold the address
      // before it is copied.
      if (addr == nullptr || req.addr_len < sizeof sa || addr->size() < sizeof sa) return -EINVAL;
      std::memcpy(&sa, addr->data(), sizeof sa);
      if (sa.addr_type != IPMI_SYSTEM_INTERFACE_ADDR_TYPE || sa.channel != IPMI_BMC_CHANNEL) return -EINVAL;
      if (req.msg.data_len > kIpmiMaxData) return -EMSGSIZE;
      if (req.msg.data_len > 0 && (data == nullptr || data->size() < req.msg.data_len)) return -EFAULT;
      std::vector<uint8_t> body;
      if (req.msg.data_len > 0) body.assign(data->begin(), data->begin() + req.msg.data_len);
      // Requests refused above are neither counted nor recorded.
      ++counters.ipmiRequests;
      EmuIpmiRequest rec;
      rec.netFn = req.msg.netfn;
      rec.cmd = req.msg.cmd;
      rec.msgid = req.msgid;
      rec.data = body;
      // Stays in the record when no answer is made, as with the two faults that follow.
      rec.completion = 0xFF;
      EmuIpmiFault f;
      if (TakeAnyIpmi({IpmiFault::SendError}, rec.netFn, rec.cmd, &f)) {
        RecordLatest(ipmiRequests, rec);
        return -(f.value ? f.value : EIO);
      }
      // The send succeeds, but no answer is queued and no ready mark follows, so the caller is
      // left waiting.
      if (TakeAnyIpmi({IpmiFault::Silence}, rec.netFn, rec.cmd, &f)) {
        RecordLatest(ipmiRequests, rec);
        return 0;
      }
      IpmiAnswer a;
      a.msgid = req.msgid;
      // A reply uses the request's function number plus one, so 0x06 comes back as 0x07.
      a.netFn = uint8_t(req.msg.netfn | 1);
      a.cmd = req.msg.cmd;
      a.data = IpmiAnswerData(rec.netFn, rec.cmd, body);
      // Each shaping fault that matches applies once to this answer.
      for (auto& f : ipmiFaults) {
        bool shaping = f.kind == IpmiFault::Completion || f.kind == IpmiFault::MsgId ||
                       f.kind == IpmiFault::RecvType || f.kind == IpmiFault::DataLength;
        if (!shaping || f.count == 0 || (f.netFn >= 0 && f.netFn != rec.netFn) || (f.cmd >= 0 && f.cmd != rec.cmd))
          continue;
        // Faults act in list order, which matters when two of them touch data. Completion 0xC0 and
        // then DataLength 3 gives C0 00 00 00; the other way round leaves C0 alone.
        switch (f.kind) {
          case IpmiFault::Completion:
            a.data = {uint8_t(f.value)};
            break;
          case IpmiFault::MsgId:
            a.msgid = f.value;
            break;
          case IpmiFault::RecvType:
            a.recvType = f.value;
            break;
          case IpmiFault::DataLength:
            // The value counts the bytes after the completion code, so one is added to keep that
            // byte even for 0.
            a.data.resize(size_t(f.value < 0 ? 0 : f.value) + 1, 0);
            break;
          default:
            break;
        }
        if (f.count > 0) --f.count;
      }
      // Used-up faults are removed only now, since erasing inside the loop would invalidate its
      // iterator.
      std::erase_if(ipmiFaults, [](const EmuIpmiFault& x) { return x.count == 0; });
      rec.completion = a.data.empty() ? 0xFF : a.data[0];
      RecordLatest(ipmiRequests, rec);
      ipmiQueues[c.fd].push_back(a);
      int fd = c.fd;
      // The ready mark follows the ioctl's reply.
      hub->Post([this, fd] { Send(fd, Mark(qvsrv::dev::kMarkReady, 0)); });
      return 0;
    }
    if (request == uint32_t(IPMICTL_RECEIVE_MSG_TRUNC)) {
      struct ipmi_recv rv;
      if (arg.size() < sizeof rv) return -EFAULT;
      std::memcpy(&rv, arg.data(), sizeof rv);
      EmuIpmiFault f;
      // Tested before the queue, so the fault is used up even when no answer waits; a waiting
      // answer stays for the next call.
      if (TakeAnyIpmi({IpmiFault::RecvError}, -1, -1, &f)) return -(f.value ? f.value : EIO);
      auto& q = ipmiQueues[c.fd];
      if (q.empty()) return -EAGAIN;
      std::vector<uint8_t>* addr = extras.size() >= 2 ? &extras[0] : nullptr;
      std::vector<uint8_t>* data = extras.size() >= 2 ? &extras[1] : (extras.size() == 1 ? &extras[0] : nullptr);
      struct ipmi_system_interface_addr sa = {IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
      if (addr != nullptr) {
        // Checked before the answer is popped, so a bad address buffer does not lose it.
        if (rv.addr_len < sizeof sa || addr->size() < sizeof sa) return -EINVAL;
        std::memcpy(addr->data(), &sa, sizeof sa);
      }
      IpmiAnswer a = q.front();
      q.pop_front();
      rv.recv_type = a.recvType;
      rv.addr_len = sizeof sa;
      rv.msgid = a.msgid;
      rv.msg.netfn = a.netFn;
      rv.msg.cmd = a.cmd;
      // The copy is limited by both the length the caller states and the buffer that arrived;
      // without a buffer it is 0.
      size_t cap = std::min<size_t>(rv.msg.data_len, data ? data->size() : 0);
      size_t n = std::min(cap, a.data.size());
      if (n) std::memcpy(data->data(), a.data.data(), n);
      rv.msg.data_len = uint16_t(n);
      std::memcpy(arg.data(), &rv, sizeof rv);
      // An answer that does not fit is cut, not kept: the header and the part that fits are
      // already filled in, and the rest is gone from the queue.
      return a.data.size() > cap ? -EMSGSIZE : 0;
    }
    return -ENOTTY;
  }
};

// The fault lists are copied out of the configuration, so using faults up does not alter what
// Config returns. The stored values are loaded here, so Nvram works before Start.
EmuKep::EmuKep(const std::string& root, EmuKepConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->root = root;
  impl_->cfg = std::move(config);
  impl_->faults = impl_->cfg.faults;
  impl_->ipmiFaults = impl_->cfg.ipmiFaults;
  impl_->silent = impl_->cfg.silent;
  impl_->LoadNvram();
}

EmuKep::~EmuKep() { Stop(); }

void EmuKep::Start() {
  Impl& k = *impl_;
  if (k.running) return;
  // The nodes replace whatever is at their paths: only ever below a real root.
  if (k.root.empty() || k.root[0] != '/' || k.root.find_first_not_of('/') == std::string::npos)
    throw std::runtime_error("emukep: refusing host root '" + k.root + "'");
  {
    std::lock_guard<std::recursive_mutex> g(k.m);
    k.hub = std::make_unique<SeqDevHub>();
    std::error_code ec;
    fs::create_directories(k.root + "/vmfs/devices/char/vmkdriver", ec);
    fs::create_directories(k.root + "/dev", ec);
    // Start builds the device table afresh, so devices removed during an earlier run come back. A
    // negative channel count gives none.
    k.devIndex.assign(size_t(std::max(0, k.cfg.channels)), -1);
    for (int n = 0; n < k.cfg.channels; ++n)
      k.devIndex[size_t(n)] = k.hub->Add(DevicePath(n), std::make_shared<Impl::ChanNode>(&k, n));
    if (k.cfg.driverNode) k.hub->Add(k.root + kDriverPath, std::make_shared<Impl::DriverNode>());
    if (k.cfg.ipmi) k.hub->Add(k.root + kIpmiPath, std::make_shared<Impl::IpmiNode>(&k));
  }
  k.hub->Start();
  // A posted task reports the hub's thread id, and the wait makes sure it is known before running
  // lets OnHub compare against it.
  std::promise<std::thread::id> id;
  auto f = id.get_future();
  k.hub->Post([&] { id.set_value(std::this_thread::get_id()); });
  k.hubThread = f.get();
  k.running = true;
}

void EmuKep::Stop() {
  Impl& k = *impl_;
  if (!k.hub) return;
  // Stopped without holding the lock, because a callback still at work on the hub's thread may
  // need it to finish.
  k.hub->Stop();
  k.running = false;
  std::unique_ptr<SeqDevHub> hub;
  {
    std::lock_guard<std::recursive_mutex> g(k.m);
    // From here on Send finds no hub and returns false, and the hub itself is destroyed outside
    // the lock. Requests, counters and stored values remain after a stop.
    hub = std::move(k.hub);
  }
  hub.reset();  // closes the connections and removes the nodes
  std::lock_guard<std::recursive_mutex> g(k.m);
  k.conns.clear();
  k.connNode.clear();
  k.openPackets.clear();
  k.readQueues.clear();
  k.ipmiQueues.clear();
}

EmuKepConfig EmuKep::Config() const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  return impl_->cfg;
}

void EmuKep::Update(const std::function<void(EmuKepConfig&)>& change) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  int channels = impl_->cfg.channels;
  // The function runs under the lock and so holds up the hub's callbacks. Changes to the faults or
  // silent members of the configuration have no effect, since the live copies were made in the
  // constructor.
  change(impl_->cfg);
  impl_->cfg.channels = channels;  // the node set is fixed while running
}

std::string EmuKep::DevicePath(int n) const { return impl_->root + kChannelPath + std::to_string(n); }

void EmuKep::AddFault(const EmuKepFault& fault) {
  Impl& k = *impl_;
  {
    std::lock_guard<std::recursive_mutex> g(k.m);
    k.faults.push_back(fault);
  }
  // The lock has been released by now: waiting for the hub's thread while holding it would
  // deadlock with a callback that wants it.
  if (fault.kind == KepFault::WriteError)
    k.OnHub([&] {
      std::lock_guard<std::recursive_mutex> g(k.m);
      k.DeliverWriteFaults();
    });
}

void EmuKep::AddIpmiFault(const EmuIpmiFault& fault) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  impl_->ipmiFaults.push_back(fault);
}

// Also ends silence and pending refusals. Marks and packets already sent or queued are not taken
// back.
void EmuKep::ClearFaults() {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  impl_->faults.clear();
  impl_->ipmiFaults.clear();
  impl_->silent = false;
  impl_->refuseOpens = 0;
}

void EmuKep::SetSilent(bool silent) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  impl_->silent = silent;
}

void EmuKep::RemoveDevice(int n) {
  Impl& k = *impl_;
  k.OnHub([&] {
    std::lock_guard<std::recursive_mutex> g(k.m);
    k.RemoveDev(n);
  });
}

void EmuKep::RestoreDevice(int n) {
  Impl& k = *impl_;
  k.OnHub([&] {
    std::lock_guard<std::recursive_mutex> g(k.m);
    // Acts only on a device that was removed; one still present is left alone, as a second node
    // would take over its path. Without a hub there is nothing to add to.
    if (!k.hub || n < 0 || size_t(n) >= k.devIndex.size() || k.devIndex[size_t(n)] >= 0) return;
    k.devIndex[size_t(n)] = k.hub->Add(DevicePath(n), std::make_shared<Impl::ChanNode>(&k, n));
  });
}

void EmuKep::ResetController(int refusedOpens) {
  Impl& k = *impl_;
  k.OnHub([&] {
    std::lock_guard<std::recursive_mutex> g(k.m);
    k.ResetAll(refusedOpens);
  });
}

std::vector<EmuKepRequest> EmuKep::Requests() const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  return {impl_->requests.begin(), impl_->requests.end()};
}

// Resets the command counts along with the records, but leaves the totals in Counters as they are.
void EmuKep::ClearRequests() {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  impl_->requests.clear();
  impl_->commandCounts.clear();
  impl_->ipmiRequests.clear();
}

int EmuKep::CountCommand(uint16_t command) const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  auto it = impl_->commandCounts.find(command & 0x7FFF);
  return it == impl_->commandCounts.end() ? 0 : it->second;
}

std::vector<EmuIpmiRequest> EmuKep::IpmiRequests() const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  return {impl_->ipmiRequests.begin(), impl_->ipmiRequests.end()};
}

EmuKepCounters EmuKep::Counters() const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  return impl_->counters;
}

int EmuKep::OpenConnections() const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  return int(impl_->conns.size());
}

std::map<std::string, std::vector<uint8_t>> EmuKep::Nvram() const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  return impl_->nvram;
}

void EmuKep::SetNvram(const std::string& name, const std::vector<uint8_t>& value) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  impl_->nvram[name] = value;
  impl_->SaveNvram();
}

void EmuKep::EraseNvram(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  impl_->nvram.erase(name);
  impl_->SaveNvram();
}

// Serves a packet without any connection. It applies the same length check, recording and Dispatch
// as ChanPacket, but neither the layer nor the fault list, only silence. False covers a malformed
// packet, silence and a handler that gives no answer.
bool EmuKep::AnswerDaemonPacket(const std::vector<uint8_t>& packet, std::vector<uint8_t>* answer, int device) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  Impl& k = *impl_;
  ++k.counters.requests;
  if (packet.size() < 8 || packet.size() < size_t(Get16(packet, 0) & 0x3FFF)) {
    ++k.counters.badRequests;
    return false;
  }
  EmuKepRequest r = k.NoteRequest(device, packet);
  if (k.silent || !k.Dispatch(r, *answer)) return false;
  ++k.counters.answers;
  return true;
}

// An empty handler removes the entry, after which service 0 falls back to its built-in answer.
// Handlers run with the lock held, so they must not wait for another thread that needs it.
void EmuKep::SetHandler(uint16_t service, uint16_t command, EmuKepHandler handler) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  if (handler)
    impl_->handlers[{service, command}] = std::move(handler);
  else
    impl_->handlers.erase({service, command});
}

bool EmuKep::Push(int device, const std::vector<uint8_t>& packet) {
  std::function<bool(const std::vector<uint8_t>&)> sink;
  {
    std::lock_guard<std::recursive_mutex> g(impl_->m);
    auto it = impl_->pushSinks.find(device);
    if (it != impl_->pushSinks.end()) sink = it->second;
  }
  // A sink takes the place of the device's connection, and its result is returned as it is. It was
  // copied under the lock and is called without it.
  if (sink) return sink(packet);
  // The connections and queues are kept under the lock and the hub's sends
  // may come from any thread, so a packet needs no trip through the hub.
  bool sent = false;
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  bool proxy = packet.size() >= 8 && (packet[6] | packet[7] << 8) == kProxyService;
  // With no open connection for the device the result stays false and the packet is not kept.
  for (auto& [fd, c] : impl_->conns)
    if (c.device == device) sent = proxy ? impl_->Queue(fd, packet) : impl_->Send(fd, packet);
  return sent;
}

void EmuKep::SetCloseHook(std::function<void(int device)> hook) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  impl_->closeHook = std::move(hook);
}

void EmuKep::SetPushSink(int device, std::function<bool(const std::vector<uint8_t>&)> sink) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  if (sink)
    impl_->pushSinks[device] = std::move(sink);
  else
    impl_->pushSinks.erase(device);
}

void EmuKep::SetInputServer(int device, InputServer server) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  if (server)
    impl_->inputServers[device] = std::move(server);
  else
    impl_->inputServers.erase(device);
}

// Hands the descriptor to the server set for the device and returns what that gives back. Without
// a server the returned function is empty, so the caller must test it before calling.
std::function<void()> EmuKep::ServeInput(int device, int fd, std::function<bool()> onReadable) {
  InputServer server;
  {
    std::lock_guard<std::recursive_mutex> g(impl_->m);
    auto it = impl_->inputServers.find(device);
    if (it != impl_->inputServers.end()) server = it->second;
  }
  return server ? server(fd, std::move(onReadable)) : std::function<void()>();
}

void EmuKep::Closed(int device) {
  std::function<void(int)> hook;
  {
    std::lock_guard<std::recursive_mutex> g(impl_->m);
    hook = impl_->closeHook;
  }
  if (hook) hook(device);
}

// A layer set while connections are open gets no OnOpen for them, since only ChanOpen calls it,
// yet it sees their packets and closes from then on.
void EmuKep::SetLayer(std::shared_ptr<EmuKepLayer> layer) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  impl_->layer = std::move(layer);
}

}  // namespace testbed
