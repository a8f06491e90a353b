/*
 * Serves emulated device nodes over UNIX sockets from one epoll loop. RunOnce runs the posted
 * calls, then passes each event to Accept, which answers an open, or to Serve, which reads one
 * packet and hands it to the node as an ioctl or a plain packet. The listener and connection
 * tables have no lock, so once the loop has its own thread, other threads reach them through Post.
 * A closed connection is first marked with descriptor -1 and is erased at the end of the pass.
 */
#include "seqdev.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/devio.h"

namespace testbed {

using qvsrv::dev::DevIoctlRequest;
using qvsrv::dev::DevIoctlResponse;
using qvsrv::dev::DevOpenReply;

namespace {

// epoll tags: the wake pipe, a listener (by index) or a connection (by descriptor).
constexpr uint64_t kWakeTag = ~uint64_t(0);
// The high half of a tag tells the kind and the low half carries the number: listener 3 is
// 0x100000003, the connection on descriptor 7 is 0x200000007.
constexpr uint64_t kListenerTag = uint64_t(1) << 32;
constexpr uint64_t kConnTag = uint64_t(2) << 32;

// Level-triggered: input left unread is reported again by the next pass, which is why Serve may
// take a single packet per event.
void Watch(int ep, int fd, uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::runtime_error("epoll_ctl");
}

}  // namespace

SeqDevHub::SeqDevHub() : rx_(qvsrv::dev::kMaxFrame) {
  // Non-blocking at both ends: RunOnce reads until the pipe is empty, and Wake must not hang when
  // it is full.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::runtime_error("epoll_create1");
  Watch(epoll_, wake_[0], kWakeTag);
}

SeqDevHub::~SeqDevHub() {
  // The loop's thread has to be gone before the descriptors it uses are closed.
  Stop();
  for (auto& c : conns_)
    if (c.fd >= 0) ::close(c.fd);
  for (auto& l : listeners_)
    if (l.fd >= 0) ::close(l.fd), ::unlink(l.path.c_str());
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(epoll_);
}

int SeqDevHub::Add(const std::string& path, std::shared_ptr<SeqDevNode> node) {
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero: with Linux's 108-byte sun_path the longest
  // path is 107 bytes.
  if (path.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("cannot serve " + path + ": " + std::strerror(errno));
  // The size before the push is the index that the new entry is about to get.
  Watch(epoll_, fd, kListenerTag | listeners_.size());
  listeners_.push_back({fd, path, std::move(node)});
  Wake();
  return int(listeners_.size() - 1);
}

void SeqDevHub::Remove(int index) {
  if (index < 0 || size_t(index) >= listeners_.size()) return;
  Listener& l = listeners_[size_t(index)];
  // The entry itself stays in the table, because the other listeners' tags and the connections'
  // node fields are indexes into it.
  if (l.fd >= 0) ::close(l.fd), ::unlink(l.path.c_str()), l.fd = -1;
  for (auto& c : conns_)
    if (c.node == index && c.fd >= 0) {
      l.node->OnClose(*this, c);
      ::close(c.fd);
      c.fd = -1;
    }
}

bool SeqDevHub::Send(const SeqConn& c, const void* data, size_t len) {
  if (c.fd < 0) return false;
  std::lock_guard<std::mutex> g(sendLock_);
  // During Accept the packet is only queued, and true then means queued, not delivered.
  if (c.fd == opening_) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    openQueue_.emplace_back(p, p + len);
    return true;
  }
  return ::send(c.fd, data, len, MSG_NOSIGNAL) == ssize_t(len);
}

void SeqDevHub::Drop(const SeqConn& c) {
  // The test for k.fd >= 0 keeps a connection that is already closed (-1) from matching other
  // closed entries. It also ends the matching when c is itself an element of conns_, whose
  // descriptor the loop has just cleared.
  for (auto& k : conns_)
    if (k.fd == c.fd && k.fd >= 0) {
      listeners_[size_t(k.node)].node->OnClose(*this, k);
      ::close(k.fd);
      k.fd = -1;
    }
}

void SeqDevHub::Accept(int index) {
  Listener& l = listeners_[size_t(index)];
  int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  SeqConn c;
  c.fd = fd;
  c.node = index;
  // From here until the reply is out, packets sent to it are held back.
  {
    std::lock_guard<std::mutex> g(sendLock_);
    opening_ = fd;
    openQueue_.clear();
  }
  DevOpenReply r{qvsrv::dev::kOpenMagic, l.node->OnOpen(c), 0};
  // A refused open gets its reply and is closed without ever entering conns_, so OnClose is not
  // called for it.
  if (r.error != 0) {
    std::lock_guard<std::mutex> g(sendLock_);
    opening_ = -1;
    openQueue_.clear();
    ::send(fd, &r, sizeof r, MSG_NOSIGNAL);
    ::close(fd);
    return;
  }
  // Copied after OnOpen, so a user pointer set there is kept.
  conns_.push_back(c);
  Watch(epoll_, fd, kConnTag | uint32_t(fd));
  l.node->OnOpened(*this, conns_.back());
  // Held until the function returns: a Send from another thread waits here, and its packet cannot
  // overtake the reply or the queued ones.
  std::lock_guard<std::mutex> g(sendLock_);
  opening_ = -1;
  // The reply tells how many bytes follow it, so that the client's open
  // returns only once they are all waiting.
  for (auto& p : openQueue_) r.following += uint32_t(p.size());
  // One message per packet keeps the boundaries. Queued packets of 16 and 40 bytes make three
  // messages, the reply first with following at 56.
  std::vector<iovec> iov(1 + openQueue_.size());
  std::vector<mmsghdr> msgs(iov.size());
  iov[0] = {&r, sizeof r};
  for (size_t i = 0; i < openQueue_.size(); ++i) iov[i + 1] = {openQueue_[i].data(), openQueue_[i].size()};
  for (size_t i = 0; i < iov.size(); ++i) {
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // sendmmsg may take fewer messages than offered, so the loop resumes after those already sent;
  // an error abandons the rest.
  for (size_t done = 0; done < msgs.size();) {
    int n = ::sendmmsg(fd, msgs.data() + done, unsigned(msgs.size() - done), MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
  openQueue_.clear();
}

void SeqDevHub::Serve(size_t connIndex) {
  SeqConn c = conns_[connIndex];
  Listener& l = listeners_[size_t(c.node)];
  // MSG_DONTWAIT matters when a descriptor was closed and reused by an accept within the same
  // pass: the old event then finds nothing to read, and Serve returns instead of blocking the
  // loop.
  ssize_t n = ::recv(c.fd, rx_.data(), rx_.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // 0 means that the peer closed; an empty packet reads the same and ends the connection too.
  if (n <= 0) {
    l.node->OnClose(*this, c);
    ::close(c.fd);
    conns_[connIndex].fd = -1;
    return;
  }
  std::vector<uint8_t> pkt(rx_.begin(), rx_.begin() + n);
  DevIoctlRequest h;
  if (pkt.size() >= sizeof h) std::memcpy(&h, pkt.data(), sizeof h);
  if (pkt.size() >= sizeof h && h.magic == qvsrv::dev::kIoctlMagic && h.extraCount <= 4) {
    size_t off = sizeof h;
    std::vector<uint8_t> arg;
    std::vector<std::vector<uint8_t>> extras;
    // Each length is checked against what was received before its bytes are copied. An argument of
    // 8 bytes and extras of 4 and 4 need 16 bytes after the header; if the packet is shorter, the
    // node is not called and the result is -22 (EINVAL).
    bool ok = off + h.argLen <= pkt.size();
    if (ok) arg.assign(pkt.begin() + long(off), pkt.begin() + long(off + h.argLen)), off += h.argLen;
    for (uint32_t i = 0; ok && i < h.extraCount; ++i) {
      ok = off + h.extraLen[i] <= pkt.size();
      if (ok) extras.emplace_back(pkt.begin() + long(off), pkt.begin() + long(off + h.extraLen[i]));
      off += h.extraLen[i];
    }
    DevIoctlResponse r{};
    r.magic = qvsrv::dev::kIoctlReply;
    // The table's own entry is passed, not the copy c, so changes that the node makes to it last.
    r.result = ok ? l.node->OnIoctl(*this, conns_[connIndex], h.request, arg, extras) : -22;
    r.argLen = uint32_t(arg.size());
    r.extraCount = uint32_t(extras.size() > 4 ? 4 : extras.size());
    std::vector<uint8_t> out(sizeof r);
    out.insert(out.end(), arg.begin(), arg.end());
    for (uint32_t i = 0; i < r.extraCount; ++i) {
      r.extraLen[i] = uint32_t(extras[i].size());
      out.insert(out.end(), extras[i].begin(), extras[i].end());
    }
    // The header goes in last, over the space kept for it, because the loop above fills in
    // extraLen.
    std::memcpy(out.data(), &r, sizeof r);
    Send(c, out.data(), out.size());
    return;
  }
  l.node->OnPacket(*this, conns_[connIndex], pkt);
}

void SeqDevHub::RunOnce(int waitMs) {
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard<std::mutex> g(postLock_);
    // Swapped out under the lock but run without it, so a posted call may itself call Post; that
    // new call runs in the next pass.
    posted.swap(posted_);
  }
  for (auto& fn : posted) fn();
  epoll_event ev[32];
  int rc = ::epoll_wait(epoll_, ev, 32, waitMs);
  for (int e = 0; e < rc; ++e) {
    uint64_t tag = ev[e].data.u64;
    if (tag == kWakeTag) {
      char b[64];
      while (::read(wake_[0], b, sizeof b) > 0) {
      }
    } else if ((tag & ~uint64_t(0xFFFFFFFF)) == kListenerTag) {
      size_t i = size_t(tag & 0xFFFFFFFF);
      // An earlier event or posted call may have removed this listener.
      if (i < listeners_.size() && listeners_[i].fd >= 0) Accept(int(i));
    } else {
      int fd = int(tag & 0xFFFFFFFF);
      for (size_t i = 0; i < conns_.size(); ++i)
        if (conns_[i].fd == fd) {
          Serve(i);
          break;
        }
    }
  }
  // Erasing waits until here because Serve works with an index into conns_ while the node's
  // handlers may close connections.
  std::erase_if(conns_, [](const SeqConn& c) { return c.fd < 0; });
}

void SeqDevHub::Start() {
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] {
    while (running_) RunOnce(100);
  });
}

// Joins the loop's thread, so it must be called from a different one. The wake spares it the rest
// of the 100 ms wait.
void SeqDevHub::Stop() {
  if (!running_.exchange(false)) return;
  Wake();
  if (thread_.joinable()) thread_.join();
}

void SeqDevHub::Post(std::function<void()> fn) {
  if (!running_) {
    fn();
    return;
  }
  {
    std::lock_guard<std::mutex> g(postLock_);
    posted_.push_back(std::move(fn));
  }
  Wake();
}

void SeqDevHub::Wake() {
  char b = 1;
  // The result does not matter: a full pipe already holds bytes that will wake the loop.
  ssize_t w = ::write(wake_[1], &b, 1);
  (void)w;
}

}  // namespace testbed
