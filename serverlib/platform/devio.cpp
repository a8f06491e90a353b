#include "platform/devio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/hostroot.h"

namespace qvsrv::dev {
namespace {

constexpr int kOpenReplyWaitMs = 5000;

std::mutex g_markLock;
// Descriptors that Open connected to an emulated device (until Close), so
// that an operation on them needs no fstat.
std::set<int> g_emulatedFds;

bool IsSocketFd(int fd) {
  {
    std::lock_guard<std::mutex> g(g_markLock);
    if (g_emulatedFds.count(fd)) return true;
  }
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Write errors that an emulated device announced and a Read passed over.
std::map<int, std::deque<int>> g_writeErrors;

void KeepWriteError(int fd, int error) {
  std::lock_guard<std::mutex> g(g_markLock);
  g_writeErrors[fd].push_back(error);
}

bool TakeWriteError(int fd, int* error) {
  std::lock_guard<std::mutex> g(g_markLock);
  auto it = g_writeErrors.find(fd);
  if (it == g_writeErrors.end()) return false;
  *error = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) g_writeErrors.erase(it);
  return true;
}

bool IsMark(const void* p, ssize_t realLen, DevMark* m) {
  if (realLen != ssize_t(sizeof(DevMark))) return false;
  std::memcpy(m, p, sizeof *m);
  return m->magic == kMarkMagic;
}

bool IsAhead(const uint8_t* p, ssize_t n) {
  DevIoctlAhead a;
  if (n < ssize_t(sizeof a)) return false;
  std::memcpy(&a, p, sizeof a);
  return a.magic == kIoctlAhead && sizeof a + size_t(a.argLen) == size_t(n);
}

// Answers sent ahead and set aside, per descriptor, in arrival order.
std::map<int, std::deque<std::vector<uint8_t>>> g_ahead;

void KeepAhead(int fd, const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> g(g_markLock);
  g_ahead[fd].emplace_back(p, p + n);
}

bool HasAhead(int fd) {
  std::lock_guard<std::mutex> g(g_markLock);
  return g_ahead.count(fd) != 0;
}

// The entries that wait for input and have answers set aside; with mark
// set, POLLIN is added to their revents.
int AheadIn(struct pollfd* fds, nfds_t nfds, bool mark) {
  std::lock_guard<std::mutex> g(g_markLock);
  if (g_ahead.empty()) return 0;
  int n = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    if (!(fds[i].events & POLLIN) || !g_ahead.count(fds[i].fd)) continue;
    if (mark) fds[i].revents |= POLLIN;
    ++n;
  }
  return n;
}

// The first answer set aside for this request, copied into the argument block.
bool TakeAhead(int fd, uint32_t request, void* arg, size_t argLen, int* result) {
  std::lock_guard<std::mutex> g(g_markLock);
  auto it = g_ahead.find(fd);
  if (it == g_ahead.end()) return false;
  for (auto q = it->second.begin(); q != it->second.end(); ++q) {
    DevIoctlAhead a;
    std::memcpy(&a, q->data(), sizeof a);
    if (a.request != request) continue;
    size_t k = std::min<size_t>(argLen, a.argLen);
    if (k) std::memcpy(arg, q->data() + sizeof a, k);
    *result = a.result < 0 ? a.result : int(std::min<size_t>(size_t(a.result), argLen));
    it->second.erase(q);
    if (it->second.empty()) g_ahead.erase(it);
    return true;
  }
  return false;
}

std::vector<uint8_t>& Scratch() {
  thread_local std::vector<uint8_t> b(kMaxFrame);
  return b;
}

// One packet from an emulated device; marks are acted on and skipped, and
// answers sent ahead are set aside. After a skipped packet the next one is
// taken only when one is waiting, unless wait is set.
ssize_t RecvEmulated(int fd, void* buf, size_t len, bool wait) {
  std::vector<uint8_t>& in = Scratch();
  // Answers set aside make a poll report input; a read that finds only
  // those returns EAGAIN, as after a mark, instead of blocking.
  int flags = !wait && HasAhead(fd) ? MSG_DONTWAIT : 0;
  for (;;) {
    ssize_t n;
    do n = ::recv(fd, in.data(), in.size(), flags);
    while (n < 0 && errno == EINTR);
    if (n < 0 && wait && errno == EAGAIN && flags == 0) {
      // A descriptor opened non-blocking: an ioctl still waits for its reply.
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n < 0) return -1;
    if (n == 0) {
      // The emulator went away: a vanished device.
      errno = ENODEV;
      return -1;
    }
    DevMark m;
    if (IsMark(in.data(), n, &m)) {
      if (m.kind == kMarkReadError) {
        errno = m.error != 0 ? m.error : EIO;
        return -1;
      }
      if (m.kind == kMarkWriteError) KeepWriteError(fd, m.error != 0 ? m.error : EIO);
      if (!wait) flags = MSG_DONTWAIT;
      continue;
    }
    if (IsAhead(in.data(), n)) {
      KeepAhead(fd, in.data(), size_t(n));
      if (!wait) flags = MSG_DONTWAIT;
      continue;
    }
    size_t got = std::min(size_t(n), len);
    if (got) std::memcpy(buf, in.data(), got);
    return ssize_t(got);
  }
}

// Takes ready marks and answers sent ahead from the head of the queue,
// without waiting; stops at anything else.
void TakeWaitingAhead(int fd) {
  std::vector<uint8_t>& in = Scratch();
  for (;;) {
    ssize_t n;
    do n = ::recv(fd, in.data(), in.size(), MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    DevMark m;
    bool ready = IsMark(in.data(), n, &m) && m.kind == kMarkReady;
    if (!ready && !IsAhead(in.data(), n)) return;
    ssize_t k = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
    if (k != n) return;
    if (!ready) KeepAhead(fd, in.data(), size_t(n));
  }
}

// What one receive without waiting found at the head of an ioctl.
enum class Head {
  kAnswer,     // the answer sent ahead for this request: the call's result
  kGoOn,       // nothing, or what the steps after it skip or set aside
  kWriteError, // a write-error mark, kept: the request's write fails
  kReply,      // a read-error mark or another packet: the reply read's packet
};

// One receive, for the common case of an ioctl whose answer was sent ahead
// and is all that waits; what it takes is dealt with as the steps after it
// would have (TakeWaitingAhead, the request's Write, the reply read). A
// kReply packet stays in Scratch().
Head TakeOneWaiting(int fd, uint32_t request, void* arg, size_t argLen, int* result, ssize_t* taken) {
  std::vector<uint8_t>& in = Scratch();
  ssize_t n;
  do n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  *taken = n;
  if (n <= 0) return Head::kGoOn;  // 0: the emulator went away, as the Write finds
  DevMark m;
  if (IsMark(in.data(), n, &m)) {
    if (m.kind == kMarkReady) return Head::kGoOn;
    if (m.kind == kMarkWriteError) {
      KeepWriteError(fd, m.error != 0 ? m.error : EIO);
      return Head::kWriteError;
    }
    return Head::kReply;
  }
  if (!IsAhead(in.data(), n)) return Head::kReply;
  DevIoctlAhead a;
  std::memcpy(&a, in.data(), sizeof a);
  if (a.request != request) {
    KeepAhead(fd, in.data(), size_t(n));
    return Head::kGoOn;
  }
  size_t k = std::min<size_t>(argLen, a.argLen);
  if (k) std::memcpy(arg, in.data() + sizeof a, k);
  *result = a.result < 0 ? a.result : int(std::min<size_t>(size_t(a.result), argLen));
  return Head::kAnswer;
}

int OpenEmulated(const std::string& node, int flags) {
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // A node whose path is longer than a socket address (disk names are long)
  // is a link to the emulator's socket.
  std::string path = node;
  if (path.size() >= sizeof sa.sun_path) {
    char* real = ::realpath(node.c_str(), nullptr);
    if (real) path = real;
    std::free(real);
  }
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    errno = (e == ECONNREFUSED) ? ENXIO : e;
    return -1;
  }
  struct pollfd p = {fd, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, kOpenReplyWaitMs);
  while (rc < 0 && errno == EINTR);
  DevOpenReply reply{};
  ssize_t n = rc > 0 ? ::recv(fd, &reply, sizeof reply, 0) : -1;
  if (n != ssize_t(sizeof reply) || reply.magic != kOpenMagic) {
    ::close(fd);
    errno = EIO;
    return -1;
  }
  if (reply.error != 0) {
    ::close(fd);
    errno = reply.error;
    return -1;
  }
  // The packets that wait at open are in the queue before the open returns.
  for (int spins = 0; reply.following > 0 && spins < 100000; ++spins) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0 || uint32_t(queued) >= reply.following) break;
    struct timespec ts = {0, 20000};
    ::nanosleep(&ts, nullptr);
  }
  if (flags & O_NONBLOCK) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  {
    std::lock_guard<std::mutex> g(g_markLock);
    g_writeErrors.erase(fd);
    g_ahead.erase(fd);
    g_emulatedFds.insert(fd);
  }
  return fd;
}

}  // namespace

int Open(const char* path, int flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string p = host::HostPath(path);
  if (host::Emulated()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return OpenEmulated(p, flags);
  }
  int fd;
  do fd = ::open(p.c_str(), flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int Close(int fd) {
  {
    std::lock_guard<std::mutex> g(g_markLock);
    g_writeErrors.erase(fd);
    g_ahead.erase(fd);
    g_emulatedFds.erase(fd);
  }
  return ::close(fd);
}

ssize_t Read(int fd, void* buf, size_t len) {
  if (host::Emulated() && IsSocketFd(fd)) return RecvEmulated(fd, buf, len, false);
  ssize_t n;
  do n = ::read(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t Write(int fd, const void* buf, size_t len) {
  ssize_t n;
  if (host::Emulated() && IsSocketFd(fd)) {
    int error;
    DevMark head, m;
    ssize_t k = ::recv(fd, &head, sizeof head, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    if (IsMark(&head, k, &m) && m.kind == kMarkWriteError) {
      ssize_t taken = ::recv(fd, &m, sizeof m, MSG_DONTWAIT);
      (void)taken;
      KeepWriteError(fd, m.error != 0 ? m.error : EIO);
    }
    if (TakeWriteError(fd, &error)) {
      errno = error;
      return -1;
    }
    do n = ::send(fd, buf, len, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) errno = ENODEV;
    return n;
  }
  do n = ::write(fd, buf, len);
  while (n < 0 && errno == EINTR);
  return n;
}

int Poll(struct pollfd* fds, nfds_t nfds, int timeoutMs) {
  // An answer set aside is input waiting, though its socket may be quiet:
  // then the poll only takes what else is ready.
  bool aside = host::Emulated() && AheadIn(fds, nfds, false) > 0;
  int r = clk::Poll(fds, nfds, aside ? 0 : timeoutMs);
  if (r < 0 || !aside) return r;
  AheadIn(fds, nfds, true);
  int ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) ready += fds[i].revents != 0;
  return ready;
}

bool IsEmulated(int fd) { return host::Emulated() && IsSocketFd(fd); }

int Ioctl(int fd, unsigned long request, void* arg, size_t argLen, std::initializer_list<IoBuf> extras) {
  if (!IsEmulated(fd)) {
    int rc;
    do rc = ::ioctl(fd, request, arg);
    while (rc < 0 && errno == EINTR);
    return rc;
  }
  if (extras.size() > 4) {
    errno = EINVAL;
    return -1;
  }
  Head head = Head::kGoOn;
  ssize_t taken = 0;
  if (extras.size() == 0) {
    int result;
    if (!HasAhead(fd)) head = TakeOneWaiting(fd, uint32_t(request), arg, argLen, &result, &taken);
    bool answered = head == Head::kAnswer;
    if (head == Head::kGoOn) {
      TakeWaitingAhead(fd);
      answered = TakeAhead(fd, uint32_t(request), arg, argLen, &result);
    }
    if (answered) {
      if (result >= 0) return result;
      errno = -result;
      return -1;
    }
  }
  DevIoctlRequest h{};
  h.magic = kIoctlMagic;
  h.request = uint32_t(request);
  h.argLen = uint32_t(argLen);
  h.extraCount = uint32_t(extras.size());
  size_t total = sizeof h + argLen;
  size_t i = 0;
  for (const IoBuf& b : extras) h.extraLen[i++] = uint32_t(b.len), total += b.len;
  if (total > kMaxFrame) {
    errno = EINVAL;
    return -1;
  }
  std::vector<uint8_t> frame(total);
  std::memcpy(frame.data(), &h, sizeof h);
  size_t off = sizeof h;
  if (argLen) std::memcpy(frame.data() + off, arg, argLen), off += argLen;
  for (const IoBuf& b : extras) {
    if (b.len) std::memcpy(frame.data() + off, b.data, b.len);
    off += b.len;
  }
  thread_local std::vector<uint8_t> reply(kMaxFrame);
  ssize_t n;
  if (head == Head::kReply) {
    // The packet taken is what the reply read would have met first.
    int error;
    if (TakeWriteError(fd, &error)) {
      errno = error;
      return -1;
    }
    ssize_t sent;
    do sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(frame.size())) {
      if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) errno = ENODEV;
      return -1;
    }
    DevMark m;
    if (IsMark(Scratch().data(), taken, &m)) {
      errno = m.error != 0 ? m.error : EIO;
      return -1;
    }
    n = std::min<ssize_t>(taken, ssize_t(reply.size()));
    std::memcpy(reply.data(), Scratch().data(), size_t(n));
  } else {
    if (Write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) return -1;
    // The reply is the next packet after any marks; the device's ordinary
    // packets are not interleaved with ioctl replies by the emulator.
    n = RecvEmulated(fd, reply.data(), reply.size(), true);
  }
  if (n < 0) return -1;
  DevIoctlResponse r{};
  if (size_t(n) < sizeof r) {
    errno = EIO;
    return -1;
  }
  std::memcpy(&r, reply.data(), sizeof r);
  if (r.magic != kIoctlReply || r.extraCount > 4) {
    errno = EIO;
    return -1;
  }
  size_t need = sizeof r + r.argLen;
  for (uint32_t k = 0; k < r.extraCount; ++k) need += r.extraLen[k];
  if (need > size_t(n)) {
    errno = EIO;
    return -1;
  }
  off = sizeof r;
  if (size_t k = std::min<size_t>(argLen, r.argLen)) std::memcpy(arg, reply.data() + off, k);
  off += r.argLen;
  i = 0;
  for (const IoBuf& b : extras) {
    if (i >= r.extraCount) break;
    if (size_t k = std::min<size_t>(b.len, r.extraLen[i])) std::memcpy(b.data, reply.data() + off, k);
    off += r.extraLen[i];
    ++i;
  }
  if (r.result < 0) {
    errno = -r.result;
    return -1;
  }
  return r.result;
}

}  // namespace qvsrv::dev
