/*
 * Puts one end of a socketpair behind the proxy's channel operations, so that a test can play the
 * controller from the other end, and adds UNIX socket clients, a log capture and little-endian
 * packet builders. The channel callbacks receive no object, so they work on file-level state that
 * the PairChannel constructor resets and its destructor detaches. That state allows for one live
 * PairChannel at a time: a second would reset the counters and overwrite the saved operations.
 */
#include "proxy_helpers.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/clock.h"
#include "wqslog.h"
#include "proxypkt.h"

namespace proxytest {

namespace {

std::atomic<int> gNear{-1};
std::atomic<int> gOpens{0}, gCloses{0};
std::atomic<bool> gFail{false};
proxy::ChannelOps gSaved;

int PairOpen(const char*) {
  // A refused open returns before the counter, so opens() counts successful opens only.
  if (gFail) {
    errno = EBUSY;
    return -1;
  }
  ++gOpens;
  return gNear;
}
int PairRead(int h, void* b, int len) { return h < 0 ? -1 : int(::read(h, b, size_t(len))); }
int PairWrite(int h, const void* p, int len) {
  if (h < 0) {
    errno = EBADF;
    return -1;
  }
  // Without MSG_NOSIGNAL, a write after the far end is gone would kill the test process with
  // SIGPIPE instead of returning -1.
  return int(::send(h, p, size_t(len), MSG_NOSIGNAL));
}
void PairClose(int h) {
  if (h >= 0) ++gCloses;  // the pair stays open for the next use
}

// Low byte first: 0x1234 becomes 34 12. The vector must already reach o + 1.
void Put16(std::vector<uint8_t>& p, size_t o, uint16_t v) {
  p[o] = uint8_t(v);
  p[o + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& p, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[o + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

PairChannel::PairChannel() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0) {
    near_ = sv[0];
    far_ = sv[1];
  }
  gNear = near_;
  gOpens = 0;
  gCloses = 0;
  gFail = false;
  // Taken before the replacement below, since the destructor puts this copy back.
  gSaved = proxy::channel_ops();
  proxy::SetChannelOps({PairOpen, PairRead, PairWrite, PairClose, qvsrv::clk::Poll});
  // Both are globals of the proxy, so a handle or sequence number from an earlier test would
  // otherwise carry over.
  proxy::proxy_channel_fd = -1;
  proxy::proxy_seqno = 0;
}

PairChannel::~PairChannel() {
  proxy::SetChannelOps(gSaved);
  proxy::proxy_channel_fd = -1;
  ::close(near_);
  ::close(far_);
}

std::vector<uint8_t> PairChannel::Receive(int ms) {
  struct pollfd pf = {far_, POLLIN, 0};
  // A timeout and a poll error both come back as an empty vector, as does a closed near end.
  if (::poll(&pf, 1, ms) <= 0) return {};
  std::vector<uint8_t> b(65536);
  ssize_t n = ::read(far_, b.data(), b.size());
  b.resize(n > 0 ? size_t(n) : 0);
  return b;
}

void PairChannel::Send(const std::vector<uint8_t>& packet) {
  (void)!::send(far_, packet.data(), packet.size(), MSG_NOSIGNAL);
}

int PairChannel::closes() const { return gCloses; }
int PairChannel::opens() const { return gOpens; }
void PairChannel::FailOpens(bool fail) { gFail = fail; }

int ConnectUnix(const std::string& path, int waitMs) {
  // The limit counts sleeps of 10 ms, not elapsed time: 5000 gives up to 500 attempts, and 0 gives
  // none.
  for (int waited = 0; waited < waitMs; waited += 10) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    ::close(fd);
    ::usleep(10000);
  }
  return -1;
}

NobodyPeer ConnectAsNobody(const std::string& path, const std::vector<uint8_t>& bytes, int ms) {
  // Search permission for others on every directory above, write on the socket.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    struct stat st;
    std::string dir = path.substr(0, slash);
    // The mask keeps the permission, sticky and set-id bits: 0700 becomes 0701. The change is not
    // undone afterwards.
    if (::stat(dir.c_str(), &st) == 0) ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWOTH);
  pid_t pid = ::fork();
  if (pid == 0) {
    const uid_t nobody = 65534;
    // The user id goes last, because dropping the groups needs the root rights that setuid gives
    // up. The exit code carries the result to the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(int(NobodyPeer::kNoSetuid));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(int(NobodyPeer::kNoConnect));
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    struct pollfd pf = {fd, POLLIN, 0};
    if (::poll(&pf, 1, ms) <= 0) ::_exit(int(NobodyPeer::kKeptOpen));
    char b;
    ::_exit(int(::recv(fd, &b, 1, 0) > 0 ? NobodyPeer::kAnswered : NobodyPeer::kClosedUnanswered));
  }
  int status = 0;
  // A failed fork, or a child ended by a signal, is reported as kNoConnect too.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return NobodyPeer::kNoConnect;
  return NobodyPeer(WEXITSTATUS(status));
}

// The sink holds this object's address until the destructor removes it.
LogLines::LogLines() {
  ::SetLogSinkForTesting([this](int level, const char* l) {
    std::lock_guard<std::mutex> g(m);
    lines.emplace_back(level, l);
  });
}
LogLines::~LogLines() { ::SetLogSinkForTesting(nullptr); }

int LogLines::Count(const std::string& text, int level) {
  std::lock_guard<std::mutex> g(m);
  int n = 0;
  for (auto& [lv, l] : lines) n += l.find(text) != std::string::npos && (level < 0 || lv == level);
  return n;
}

std::vector<std::pair<int, std::string>> LogLines::All() {
  std::lock_guard<std::mutex> g(m);
  return lines;
}

// The size field is written as given and not checked against the bytes, so a test can make it
// disagree: size 12 still yields 16 bytes plus the tail.
std::vector<uint8_t> Packet(uint16_t size, uint16_t seq, uint16_t cmd, uint32_t word8, uint32_t word12,
                            const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> p(16, 0);
  Put16(p, 0, size);
  Put16(p, 2, seq);
  Put16(p, 4, cmd);
  Put16(p, 6, 13);
  Put32(p, 8, word8);
  Put32(p, 12, word12);
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

std::vector<uint8_t> AgentxPdu(uint8_t type, uint32_t session, uint32_t transaction, uint32_t packet,
                               const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 1;
  p[1] = type;
  p[2] = 0;  // little-endian, default context
  Put32(p, 4, session);
  Put32(p, 8, transaction);
  Put32(p, 12, packet);
  Put32(p, 16, uint32_t(payload.size()));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

}  // namespace proxytest
