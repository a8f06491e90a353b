// A controller channel device for the fuzz targets: one SOCK_SEQPACKET node
// under a private host root that answers each request with the next scripted
// record. Records: {u8 flags, u16 length (13 bits), bytes}; flag bit 0 copies
// the request's Sequence into the answer.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/devio.h"
#include "platform/hostroot.h"

namespace fuzzdev {

inline std::mutex g_lock;
inline std::deque<std::vector<uint8_t>> g_answers;
inline std::deque<bool> g_stamp;
inline std::string g_root;

inline void RemoveRoot() {
  std::string path = g_root + "/vmfs/devices/char/vmkdriver";
  ::unlink((path + "/qvkep-d0ccb0").c_str());
  for (int i = 0; i < 4; ++i) {
    ::rmdir(path.c_str());
    path.resize(path.rfind('/'));
  }
  ::rmdir(g_root.c_str());
}

inline void Serve(int conn) {
  qvsrv::dev::DevOpenReply reply{};
  reply.magic = qvsrv::dev::kOpenMagic;
  ::send(conn, &reply, sizeof reply, MSG_NOSIGNAL);
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::vector<uint8_t> answer;
    bool stamp = false;
    {
      std::lock_guard<std::mutex> g(g_lock);
      if (g_answers.empty()) continue;
      answer = std::move(g_answers.front());
      stamp = g_stamp.front();
      g_answers.pop_front();
      g_stamp.pop_front();
    }
    if (stamp && answer.size() >= 4 && n >= 4) std::memcpy(answer.data() + 2, buf + 2, 2);
    if (!answer.empty()) ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  ::close(conn);
}

struct Device {
  std::string root;
  Device() {
    char dir[] = "/tmp/wqsdv-fuzz-chif-XXXXXX";
    root = ::mkdtemp(dir) ? dir : "/tmp";
    qvsrv::host::SetRootForTesting(root);
    g_root = root;
    std::atexit(RemoveRoot);
    qvsrv::clk::SetScaleForTesting(1e6);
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
    std::thread([fd] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::thread(Serve, c).detach();
      }
    }).detach();
  }
  // Replaces the script by the input's records (at most `most`).
  void Load(const uint8_t* data, size_t size, size_t most = 16) {
    std::lock_guard<std::mutex> g(g_lock);
    g_answers.clear();
    g_stamp.clear();
    size_t i = 0;
    while (i + 3 <= size && g_answers.size() < most) {
      bool stamp = data[i] & 1;
      size_t len = size_t(data[i + 1] | (data[i + 2] & 0x1F) << 8);
      i += 3;
      len = std::min(len, size - i);
      g_answers.emplace_back(data + i, data + i + len);
      g_stamp.push_back(stamp);
      i += len;
    }
  }
};

}  // namespace fuzzdev
