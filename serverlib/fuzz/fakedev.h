// A controller channel device for the fuzz targets: one SOCK_SEQPACKET node
// under a private host root that answers each request with the next scripted
// record. Records: {u8 flags, u16 length (13 bits), bytes}; flag bit 0 copies
// the request's Sequence into the answer.
//
// The clock is manual, so that no wait or time-out costs real time, and the
// requests are answered in the fuzzing thread: each poll of the clock first
// answers what was written, so the answer is there when the poll looks, and
// moves the clock on (see PumpAndTick), so that a loop that polls until its
// time-out ends soon even when every poll finds input that carries nothing
// for it (answers sent ahead and set aside). A thread of its own only
// answers opens, which the device layer waits for; it is not instrumented,
// so that its running adds no coverage to whichever input is under way.
//
// The device never waits: it takes requests and sends answers without
// blocking (an answer the channel has no room for is lost), and each input
// meets the same device: Load closes every connection that earlier inputs
// left, with whatever they left unread.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/devio.h"
#include "platform/hostroot.h"

namespace fuzzdev {

// The script: a copy of the input and its records. Its storage is kept from
// input to input, so that an input allocates no more than it frees (else the
// fuzzer looks for a leak after it). All of it belongs to the fuzzing thread.
struct Answer {
  size_t offset, length;
  bool stamp;  // the request's Sequence is copied in
};

inline std::vector<int> g_conns;  // the device's ends of open connections
inline int g_accepted[2] = {-1, -1};  // a pipe: connections the opener took
inline std::vector<uint8_t> g_script;
inline std::vector<Answer> g_answers;
inline size_t g_next = 0;  // the next answer of g_answers
inline std::string g_root;
// With WQSDV_FUZZ_TRACE set, Finish tells on stderr what the input asked of
// the device: a replay in another order must tell the same for each input.
inline const bool g_tracing = std::getenv("WQSDV_FUZZ_TRACE") != nullptr;
inline uint64_t g_asked = 0, g_trace = 0;  // requests, FNV-1a of their lengths and commands
inline int64_t g_started = 0;              // the clock when the input was loaded

inline void RemoveRoot() {
  std::string path = g_root + "/vmfs/devices/char/vmkdriver";
  ::unlink((path + "/qvkep-d0ccb0").c_str());
  for (int i = 0; i < 4; ++i) {
    ::rmdir(path.c_str());
    path.resize(path.rfind('/'));
  }
  ::rmdir(g_root.c_str());
}

// Connections the opener took since the last call join g_conns.
inline void TakeAccepted() {
  int c;
  while (::read(g_accepted[0], &c, sizeof c) == ssize_t(sizeof c)) g_conns.push_back(c);
}

// Answers every request waiting on every connection, in order; a closed
// connection is let go. A request past the script gets no answer.
inline void Pump() {
  thread_local std::vector<uint8_t> buf(qvsrv::dev::kMaxFrame);
  TakeAccepted();
  for (size_t i = 0; i < g_conns.size();) {
    int conn = g_conns[i];
    ssize_t n;
    while ((n = ::recv(conn, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
      if (g_tracing) {
        ++g_asked;
        uint8_t key[6] = {uint8_t(n), uint8_t(n >> 8)};
        if (n >= 8) std::memcpy(key + 2, buf.data() + 4, 4);
        for (uint8_t b : key) g_trace = (g_trace ^ b) * 0x100000001B3ull;
      }
      if (g_next == g_answers.size()) continue;
      const Answer& a = g_answers[g_next++];
      uint8_t* bytes = g_script.data() + a.offset;
      if (a.stamp && a.length >= 4 && n >= 4) std::memcpy(bytes + 2, buf.data() + 2, 2);
      if (a.length) ::send(conn, bytes, a.length, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ::close(conn);
      g_conns.erase(g_conns.begin() + long(i));
      continue;
    }
    ++i;
  }
}

// The clock's poll hook: the device answers, then the poll costs time. While
// the channel has something of the device's left to read, 1 ms; else the
// poll can find only what the channel set aside, which no round of its loop
// will change: 1 s, so that a loop polling until a time-out (up to 180 s)
// ends in a few rounds.
inline void PumpAndTick() {
  Pump();
  bool unread = false;
  for (int conn : g_conns) {
    int queued = 0;
    if (::ioctl(conn, SIOCOUTQ, &queued) == 0 && queued > 0) unread = true;
  }
  qvsrv::clk::AdvanceForTesting(unread ? 1 : 1000);
}

// Takes each connection and answers its open; the connection reaches Pump
// before the open returns, so before the channel can write to it.
__attribute__((no_sanitize("coverage"))) inline void* Opener(void* arg) {
  int fd = int(reinterpret_cast<intptr_t>(arg));
  qvsrv::dev::DevOpenReply reply{};
  reply.magic = qvsrv::dev::kOpenMagic;
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (::write(g_accepted[1], &c, sizeof c) != ssize_t(sizeof c)) std::abort();
    ::send(c, &reply, sizeof reply, MSG_NOSIGNAL);
  }
  return nullptr;
}

struct Device {
  std::string root;
  Device() {
    char dir[] = "/tmp/wqsdv-fuzz-chif-XXXXXX";
    root = ::mkdtemp(dir) ? dir : "/tmp";
    qvsrv::host::SetRootForTesting(root);
    g_root = root;
    std::atexit(RemoveRoot);
    qvsrv::clk::SetManualForTesting(true);
    qvsrv::clk::SetPollHookForTesting(PumpAndTick);
    // The library's default trust store is the root's, which has none: a
    // certificate check fails as it does against the machine's, without
    // reading the machine's whole bundle for every input.
    ::setenv("SSL_CERT_FILE", (root + "/etc/ssl/cert.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (root + "/etc/ssl/certs").c_str(), 1);
    std::string path = root;
    for (const char* part : {"/vmfs", "/devices", "/char", "/vmkdriver"}) {
      path += part;
      ::mkdir(path.c_str(), 0755);
    }
    path += "/qvkep-d0ccb0";
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) std::abort();
    g_conns.reserve(8);
    pthread_t opener;
    if (::pipe2(g_accepted, O_CLOEXEC | O_NONBLOCK) != 0 ||
        ::pthread_create(&opener, nullptr, Opener, reinterpret_cast<void*>(intptr_t(fd))) != 0)
      std::abort();
    ::pthread_detach(opener);
  }
  // A fresh device with the input's records as its script (at most `most`):
  // the connections of earlier inputs are closed, unread requests and
  // answers with them.
  void Load(const uint8_t* data, size_t size, size_t most = 16) {
    TakeAccepted();
    for (int conn : g_conns) ::close(conn);
    g_conns.clear();
    g_script.assign(data, data + size);
    g_answers.reserve(most);
    g_answers.clear();
    g_next = 0;
    g_asked = 0;
    g_trace = 0xCBF29CE484222325ull;
    g_started = qvsrv::clk::MonoMs();
    size_t i = 0;
    while (i + 3 <= size && g_answers.size() < most) {
      bool stamp = data[i] & 1;
      size_t len = size_t(data[i + 1] | (data[i + 2] & 0x1F) << 8);
      i += 3;
      len = std::min(len, size - i);
      g_answers.push_back({i, len, stamp});
      i += len;
    }
  }
  // The end of an input.
  void Finish() {
    if (!g_tracing) return;
    std::fprintf(stderr, "fuzzdev: asked %llu answered %zu trace %016llx clock %lld ms\n",
                 (unsigned long long)g_asked, g_next, (unsigned long long)g_trace,
                 (long long)(qvsrv::clk::MonoMs() - g_started));
  }
};

}  // namespace fuzzdev
