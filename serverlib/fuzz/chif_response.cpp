// Controller answers on the host channel: the exchange's checks and the
// controller commands' reading of status, flash and information answers.
// Input: records {u8 flags, u16 length, bytes}; each request is answered
// with the next record (flag bit 0: the request's Sequence is stamped in).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chif.h"
#include "chifchannel.h"
#include "chifsecurity.h"
#include "clock.h"
#include "devio.h"
#include "hostroot.h"
#include "smif.h"

namespace {

std::mutex g_lock;
std::deque<std::vector<uint8_t>> g_answers;
std::deque<bool> g_stamp;
std::string g_root;

void RemoveRoot() {
  std::string path = g_root + "/vmfs/devices/char/vmkdriver";
  ::unlink((path + "/qvkep-d0ccb0").c_str());
  for (int i = 0; i < 4; ++i) {
    ::rmdir(path.c_str());
    path.resize(path.rfind('/'));
  }
  ::rmdir(g_root.c_str());
}

void Serve(int conn) {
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Device device;
  static CHIF::Channel* channel = [] {
    ChifInitialize("fuzz");
    ChifDisableSecurity();
    auto* c = new CHIF::Channel(0);
    ChifSetRecvTimeout(c->hChannel, 1);
    ChifSetAutoReset(c->hChannel, 1);
    return c;
  }();
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_answers.clear();
    g_stamp.clear();
    size_t i = 0;
    while (i + 3 <= size && g_answers.size() < 16) {
      bool stamp = data[i] & 1;
      size_t len = size_t(data[i + 1] | (data[i + 2] & 0x1F) << 8);
      i += 3;
      len = std::min(len, size - i);
      g_answers.emplace_back(data + i, data + i + len);
      g_stamp.push_back(stamp);
      i += len;
    }
  }
  ChifResetSpecial(channel->hChannel, 1);  // a fresh connection: nothing left over
  SMIF::CMD::GetStatus status;
  status.ResetAndRetry = 0;
  if (status.Execute(channel, 0)) {
    String v = Kep::GetFirmwareVersionString(channel);
    (void)v;
  }
  SMIF::CMD::LegacyFlash flash;
  flash.ResetAndRetry = 0;
  if (flash.Execute(channel, 0)) {
    volatile size_t n = std::strlen(reinterpret_cast<const char*>(flash.Data() + 66));
    (void)n;
  }
  SMIF::CMD::GetWendleInfo info;
  info.ResetAndRetry = 0;
  info.Execute(channel, 0);
  CHIFHDR ping[2] = {};
  ping[0].PktLen = 16;
  ping[0].Command = 0x0FFF;
  ChifRecvSpecifyTimeout(channel->hChannel, ping, sizeof ping, 1);
  return 0;
}
