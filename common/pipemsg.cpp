/*
 * Passes framed messages and plain text between processes over named pipes. A message is a
 * fixed-size header followed by its payload: the sender puts both in one buffer, and the receiver
 * decodes the header first to learn how many payload bytes to wait for. Pipe paths go through
 * HostPath before they reach the file system, and a pipe is opened only if the effective user owns
 * it. Timeouts are milliseconds turned into one monotonic deadline per call, and a negative value
 * waits without limit. Payload bytes are wiped before their memory is given up, since they may
 * hold credentials.
 */
#include "pipemsg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/hostroot.h"
#include "platform/lebytes.h"

namespace proxy {

namespace {

using qvsrv::Le16;
using qvsrv::Le32;
using qvsrv::PutLe16;
using qvsrv::PutLe32;
using qvsrv::PutLe64;

// The directory of a pipe must be writable by its owner (root or us) alone.
bool SafeDirectory(const std::string& hostPath) {
  std::string dir = hostPath.substr(0, hostPath.find_last_of('/'));
  // A pipe directly under the root, such as "/p", leaves an empty string here.
  if (dir.empty()) dir = "/";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  // Any group or other write bit refuses the directory, even with the sticky bit set: 0755 passes,
  // 01777 does not.
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    errno = EPERM;
    return false;
  }
  return true;
}

// mkfifo fails when the name exists, so callers clear the path first.
bool MakeFifo(const std::string& hp) {
  if (::mkfifo(hp.c_str(), 0600) != 0) return false;
  if (::chmod(hp.c_str(), 0600) != 0) {  // whatever the umask left
    // unlink may overwrite errno, and the caller needs the chmod error.
    int e = errno;
    ::unlink(hp.c_str());
    errno = e;
    return false;
  }
  return true;
}

// Clamped at 0 because poll takes a negative timeout as "wait for ever".
int64_t Remaining(int64_t deadline) {
  int64_t left = deadline - qvsrv::clk::MonoMs();
  return left < 0 ? 0 : left;
}

}  // namespace

// explicit_bzero, unlike memset, is not optimised away when the buffer is about to be freed.
void WipeBytes(void* p, size_t n) {
  if (p && n) ::explicit_bzero(p, n);
}

// Members initialise in declaration order, so payloadSize must stay declared ahead of payload;
// otherwise it would measure a vector already moved from.
_WQS_MESSAGE_PACKET::_WQS_MESSAGE_PACKET(uint16_t code, uint32_t pid, std::vector<uint8_t> body)
    : messageCode(code), payloadSize(uint32_t(body.size())), clientPID(pid), payload(std::move(body)) {}

_WQS_MESSAGE_PACKET::~_WQS_MESSAGE_PACKET() { ClearPayload(); }

_WQS_MESSAGE_PACKET::_WQS_MESSAGE_PACKET(_WQS_MESSAGE_PACKET&& o) noexcept
    : headerSize(o.headerSize),
      messageCode(o.messageCode),
      payloadSize(o.payloadSize),
      clientPID(o.clientPID),
      payload(std::move(o.payload)) {
  // The source ends up empty with a matching size, so its destructor has nothing left to wipe.
  o.payload.clear();
  o.payloadSize = 0;
}

_WQS_MESSAGE_PACKET& _WQS_MESSAGE_PACKET::operator=(_WQS_MESSAGE_PACKET&& o) noexcept {
  if (this != &o) {
    // The old payload must be wiped before the move below releases its buffer. The self-assignment
    // test keeps this from erasing the very data being moved.
    ClearPayload();
    headerSize = o.headerSize;
    messageCode = o.messageCode;
    payloadSize = o.payloadSize;
    clientPID = o.clientPID;
    payload = std::move(o.payload);
    o.payload.clear();
    o.payloadSize = 0;
  }
  return *this;
}

void _WQS_MESSAGE_PACKET::ClearPayload() {
  // Wiping comes before clear(), which drops the size to 0 and would leave nothing to wipe.
  WipeBytes(payload.data(), payload.size());
  payload.clear();
  payload.shrink_to_fit();
}

void _WQS_MESSAGE_PACKET::SetPayload(std::vector<uint8_t> body) {
  ClearPayload();
  payloadSize = uint32_t(body.size());
  payload = std::move(body);
}

// Fields are little-endian at fixed offsets: size byte at 0, code at 3, payload size at 5, client
// PID at 9. Code 0x0102 is stored as 02 01. Bytes 1 and 2 stay zero from the memset.
void _WQS_MESSAGE_PACKET::EncodeHeader(uint8_t out[kMessageHeaderBytes]) const {
  std::memset(out, 0, kMessageHeaderBytes);
  out[0] = headerSize;
  PutLe16(out + 3, messageCode);
  PutLe32(out + 5, payloadSize);
  PutLe32(out + 9, clientPID);
}

uint32_t StatedPayloadSize(const uint8_t in[kMessageHeaderBytes]) { return Le32(in + 5); }

// A wrong size byte leaves the packet untouched; an oversized payload has already replaced the
// code and PID, but not the sizes. The limit is checked here because read_fifo_message allocates
// from payloadSize.
bool _WQS_MESSAGE_PACKET::DecodeHeader(const uint8_t in[kMessageHeaderBytes], std::string* why) {
  if (in[0] != kMessageHeaderSize) {
    if (why) *why = "header size byte " + std::to_string(in[0]) + " is not 9";
    return false;
  }
  messageCode = Le16(in + 3);
  clientPID = Le32(in + 9);
  uint32_t size = StatedPayloadSize(in);
  if (size > kMaxPayload) {
    if (why) *why = "payload size " + std::to_string(size) + " exceeds " + std::to_string(kMaxPayload);
    return false;
  }
  headerSize = in[0];
  payloadSize = size;
  return true;
}

bool _WQS_MESSAGE_PACKET::Reply(CliReplyStatus* out) const {
  // Both the stated size and the bytes actually held must cover the two words; on false, out is
  // not written.
  if (payloadSize < 8 || payload.size() < 8) return false;
  out->status = int32_t(Le32(payload.data()));
  out->detail = int32_t(Le32(payload.data() + 4));
  return true;
}

// Four 64-bit words (zero, user length twice, password length), then both strings without
// terminators. User "ab" and password "xyz" give 0, 2, 2, 3 and then "abxyz".
std::vector<uint8_t> MakeLoginPayload(const std::string& user, const std::string& password) {
  std::vector<uint8_t> p(kLoginInfoWords + user.size() + password.size());
  PutLe64(p.data(), 0);
  PutLe64(p.data() + 8, user.size());
  PutLe64(p.data() + 16, user.size());
  PutLe64(p.data() + 24, password.size());
  std::memcpy(p.data() + kLoginInfoWords, user.data(), user.size());
  std::memcpy(p.data() + kLoginInfoWords + user.size(), password.data(), password.size());
  return p;
}

std::vector<uint8_t> MakeReplyPayload(int32_t status, int32_t detail) {
  std::vector<uint8_t> p(8);
  PutLe32(p.data(), uint32_t(status));
  PutLe32(p.data() + 4, uint32_t(detail));
  return p;
}

std::string ReplyPipePath(long pid) { return std::string(kReplyPipePrefix) + std::to_string(pid); }

bool make_message_fifo(const std::string& path) {
  std::string hp = qvsrv::host::HostPath(path);
  if (!SafeDirectory(hp)) return false;
  struct stat st;
  if (::lstat(hp.c_str(), &st) == 0) {
    // lstat does not follow links, so a symbolic link to a pipe is refused here too. An existing
    // pipe is always replaced, never reused.
    if (!S_ISFIFO(st.st_mode)) {
      errno = EEXIST;
      return false;
    }
    if (::unlink(hp.c_str()) != 0) return false;
  }
  return MakeFifo(hp);
}

bool make_token_fifo(const std::string& path) {
  std::string hp = qvsrv::host::HostPath(path);
  if (!SafeDirectory(hp)) return false;
  struct stat st;
  if (::lstat(hp.c_str(), &st) == 0) {
    // A pipe that is already ours with exactly mode 0600 is kept, so processes holding it open
    // stay connected. Anything else but a directory is removed and made anew.
    if (S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600) return true;
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (::unlink(hp.c_str()) != 0) return false;
  }
  return MakeFifo(hp);
}

bool RemoveFifo(const std::string& path) {
  std::string hp = qvsrv::host::HostPath(path);
  struct stat st;
  if (::lstat(hp.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISFIFO(st.st_mode)) {
    errno = EEXIST;
    return false;
  }
  // ENOENT counts as success, as the pipe may vanish between the lstat and the unlink.
  return ::unlink(hp.c_str()) == 0 || errno == ENOENT;
}

int OpenFifo(const std::string& path, int flags) {
  std::string hp = qvsrv::host::HostPath(path);
  struct stat st;
  if (::lstat(hp.c_str(), &st) != 0) return -1;
  // Checked before opening, because merely opening another kind of file, such as a device, can
  // have side effects.
  if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EPERM;
    return -1;
  }
  int fd = ::open(hp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // The path may have been replaced since the lstat, so the checks are repeated on the descriptor
  // itself.
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// A non-blocking open for writing fails with ENXIO while the pipe has no reader, so that error
// alone is retried, about every 10 ms. A timeout of 0 makes a single attempt; a negative one lets
// the open itself block.
int OpenFifoWriter(const std::string& path, int timeoutMs) {
  if (timeoutMs < 0) return OpenFifo(path, O_WRONLY);
  int64_t deadline = qvsrv::clk::MonoMs() + timeoutMs;
  for (;;) {
    int fd = OpenFifo(path, O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      int fl = ::fcntl(fd, F_GETFL);
      // Back to blocking mode, so that WriteFull waits for room in a full pipe instead of failing
      // with EAGAIN.
      if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO || Remaining(deadline) == 0) return -1;
    qvsrv::clk::SleepMs(std::min<int64_t>(10, Remaining(deadline)));
  }
}

// Returns the bytes read, which is fewer than len if time, the writer or the descriptor gives out
// midway. It is -1 only when an error or timeout comes before the first byte, and 0 when end of
// file does.
long ReadFull(int fd, void* buf, size_t len, int timeoutMs) {
  int64_t deadline = timeoutMs < 0 ? -1 : qvsrv::clk::MonoMs() + timeoutMs;
  size_t got = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (got < len) {
    struct pollfd pf = {fd, POLLIN, 0};
    // Recomputed on each pass, so interruptions and partial reads do not extend the deadline.
    int wait = deadline < 0 ? -1 : int(Remaining(deadline));
    int r = qvsrv::clk::Poll(&pf, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return got ? long(got) : -1;
    }
    if (r == 0) {
      errno = ETIMEDOUT;
      return got ? long(got) : -1;
    }
    ssize_t n = ::read(fd, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return got ? long(got) : -1;
    }
    if (n == 0) break;  // end of file
    got += size_t(n);
  }
  return long(got);
}

// Reads one byte at a time so that nothing after the NUL is taken from the pipe. The count
// includes the NUL: "ab" gives 3. A full buffer ends the read without one.
long ReadText(int fd, char* buf, size_t len, int timeoutMs) {
  int64_t deadline = timeoutMs < 0 ? -1 : qvsrv::clk::MonoMs() + timeoutMs;
  size_t got = 0;
  while (got < len && (got == 0 || buf[got - 1] != '\0')) {
    long n = ReadFull(fd, buf + got, 1, deadline < 0 ? -1 : int(Remaining(deadline)));
    if (n == 0 && got == 0 && (deadline < 0 || Remaining(deadline) > 0)) {
      // A writer closed before writing to this reader (it wrote to one that
      // left): wait for the next writer rather than end with no text.
      qvsrv::clk::SleepMs(10);
      continue;
    }
    if (n <= 0) return got ? long(got) : n;
    ++got;
  }
  return long(got);
}

long WriteFull(int fd, const void* buf, size_t len) {
  // A reader that went away must not kill the process with SIGPIPE.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before this call is not ours to consume below.
  bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  size_t done = 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  long result = 0;
  while (done < len) {
    ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    done += size_t(n);
  }
  int e = errno;
  // The failed write left a SIGPIPE pending on this thread; it is taken off with a zero wait, or
  // restoring the mask would deliver it.
  if (result < 0 && e == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return result < 0 ? -1 : long(done);
}

bool read_fifo_message(const std::string& path, _WQS_MESSAGE_PACKET& message, int timeoutMs) {
  int64_t deadline = timeoutMs < 0 ? -1 : qvsrv::clk::MonoMs() + timeoutMs;
  // Opened non-blocking so that the wait for a writer is bounded; a reader
  // that has seen no writer yet gets no hang-up from poll.
  int fd = OpenFifo(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  // Header and body share one deadline, so a slow header leaves less time for the body.
  auto left = [&] { return deadline < 0 ? -1 : int(Remaining(deadline)); };
  uint8_t hdr[kMessageHeaderBytes];
  bool ok = false;
  if (ReadFull(fd, hdr, sizeof hdr, left()) == long(sizeof hdr) && message.DecodeHeader(hdr)) {
    // One extra zero byte keeps a text payload terminated.
    std::vector<uint8_t> body(size_t(message.payloadSize) + 1, 0);
    uint32_t size = message.payloadSize;
    long n = size ? ReadFull(fd, body.data(), size, left()) : 0;
    ok = n == long(size);
    message.SetPayload(std::move(body));
    // SetPayload counted the extra byte: for a stated size of 5 it set 6, so the size is put back.
    message.payloadSize = size;
  }
  int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

bool write_fifo_message(const std::string& path, const _WQS_MESSAGE_PACKET& message, bool nonBlocking,
                        int timeoutMs) {
  int fd = OpenFifoWriter(path, nonBlocking ? 0 : timeoutMs);
  if (fd < 0) return false;
  // Header and payload in one write: a small message reaches the reader
  // whole, never as a header whose payload is still to come.
  size_t size = std::min<size_t>(message.payloadSize, message.payload.size());
  std::vector<uint8_t> bytes(kMessageHeaderBytes + size);
  message.EncodeHeader(bytes.data());
  std::copy(message.payload.begin(), message.payload.begin() + long(size), bytes.begin() + kMessageHeaderBytes);
  bool ok = WriteFull(fd, bytes.data(), bytes.size()) == long(bytes.size()) && size == message.payloadSize;
  int e = errno;
  WipeBytes(bytes.data(), bytes.size());  // the payload may hold credentials
  ::close(fd);
  errno = e;
  return ok;
}

}  // namespace proxy
