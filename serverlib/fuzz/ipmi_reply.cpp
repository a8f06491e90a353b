// IPMI replies from the device: the receive ioctl's result, message fields
// and data as "/dev/ipmi0" gives them. Input: u8 send result (bit 0: fail),
// u8 receive result (0 success, 1 EMSGSIZE, else EAGAIN), u8 flags (bit 0:
// the right message id), u32 recv_type, u16 data_len, then the data bytes.
#include <linux/ipmi.h>
#include <sanitizer/lsan_interface.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/devio.h"
#include "platform/hostroot.h"
#include "channel/ipmikcs.h"

namespace {

// Guards g_input, which the fuzzing thread replaces for each input while the device's threads read
// it.
std::mutex g_lock;
std::vector<uint8_t> g_input;
std::string g_root;

void RemoveRoot() {
  ::unlink((g_root + "/dev/ipmi0").c_str());
  ::rmdir((g_root + "/dev").c_str());
  ::rmdir(g_root.c_str());
}

// Reads a little-endian number of up to four bytes: 34 12 (hex) with width 2 gives 0x1234. Bytes
// past the end count as zero, so a short input still gives every field a value.
uint32_t Get(const std::vector<uint8_t>& in, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width && at + i < in.size(); ++i) v |= uint32_t(in[at + i]) << (8 * i);
  return v;
}

// Sends one frame: the response header, the ioctl argument, then the extra buffers in order. The
// header is filled completely before it is copied into the frame, since the receiver needs the
// lengths to split what follows.
void Reply(int conn, int32_t result, const void* arg, size_t argLen, const std::vector<std::vector<uint8_t>>& extras) {
  qvsrv::dev::DevIoctlResponse r{};
  r.magic = qvsrv::dev::kIoctlReply;
  r.result = result;
  r.argLen = uint32_t(argLen);
  r.extraCount = uint32_t(extras.size());
  std::vector<uint8_t> frame(sizeof r);
  for (size_t i = 0; i < extras.size(); ++i) r.extraLen[i] = uint32_t(extras[i].size());
  std::memcpy(frame.data(), &r, sizeof r);
  frame.insert(frame.end(), static_cast<const uint8_t*>(arg), static_cast<const uint8_t*>(arg) + argLen);
  for (const auto& e : extras) frame.insert(frame.end(), e.begin(), e.end());
  ::send(conn, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// The stand-in device's threads outlive single inputs; what they hold is
// not the code under test, so the leak check leaves it out.
void Serve(int conn) {
  __lsan_disable();
  // The open reply goes out before any request is read.
  qvsrv::dev::DevOpenReply open{};
  open.magic = qvsrv::dev::kOpenMagic;
  ::send(conn, &open, sizeof open, MSG_NOSIGNAL);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
    // Ends the connection on a close (0), an error (-1) or anything shorter than a request header.
    if (n < ssize_t(sizeof(qvsrv::dev::DevIoctlRequest))) break;
    qvsrv::dev::DevIoctlRequest h;
    std::memcpy(&h, buf.data(), sizeof h);
    std::vector<uint8_t> in;
    {
      // A copy is taken per request, so the lock is not held while answering.
      std::lock_guard<std::mutex> g(g_lock);
      in = g_input;
    }
    if (h.request == uint32_t(IPMICTL_SEND_COMMAND)) {
      // Bit 0 of the first byte makes the send fail. The argument goes back unchanged either way,
      // but the ready mark follows only a send that succeeded.
      int32_t result = (Get(in, 0, 1) & 1) ? -EIO : 0;
      Reply(conn, result, buf.data() + sizeof h, h.argLen, {});
      qvsrv::dev::DevMark ready{qvsrv::dev::kMarkMagic, qvsrv::dev::kMarkReady, 0};
      if (result == 0) ::send(conn, &ready, sizeof ready, MSG_NOSIGNAL);
      continue;
    }
    struct ipmi_recv recv {};
    // Starts from the caller's own structure, so fields that are not overwritten below go back as
    // they came.
    std::memcpy(&recv, buf.data() + sizeof h, std::min<size_t>(sizeof recv, h.argLen));
    uint32_t which = Get(in, 1, 1);
    int32_t result = which == 0 ? 0 : which == 1 ? -EMSGSIZE : -EAGAIN;
    recv.recv_type = int(Get(in, 3, 4));
    // Without the flag the id comes from the same four bytes as recv_type.
    recv.msgid = (Get(in, 2, 1) & 1) ? 42 : long(Get(in, 3, 4));
    // Taken from the input without regard to the data really sent: the field can say 500 while
    // three bytes follow.
    recv.msg.data_len = uint16_t(Get(in, 7, 2));
    // The fields before the data take 1+1+1+4+2 = 9 bytes; an input no longer than that sends no
    // data.
    std::vector<uint8_t> data(in.size() > 9 ? in.begin() + 9 : in.end(), in.end());
    // A zeroed address of the length the request announced for its first extra buffer.
    std::vector<uint8_t> addr(h.extraLen[0], 0);
    Reply(conn, result, &recv, sizeof recv, {addr, data});
  }
  ::close(conn);
}

struct Device {
  Device() {
    char dir[] = "/tmp/wqsdv-fuzz-ipmi-XXXXXX";
    g_root = ::mkdtemp(dir) ? dir : "/tmp";
    qvsrv::host::SetRootForTesting(g_root);
    std::atexit(RemoveRoot);
    // At this scale a wait of 5000 virtual ms lasts 1 real ms, the least RealMs gives.
    qvsrv::clk::SetScaleForTesting(1e6);
    ::mkdir((g_root + "/dev").c_str(), 0755);
    std::string path = g_root + "/dev/ipmi0";
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) std::abort();
    // One thread accepts for the life of the process and hands each connection to a thread of its
    // own, as Serve blocks in recv between requests.
    std::thread([fd] {
      __lsan_disable();
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) std::thread(Serve, c).detach();
      }
    }).detach();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both statics are built once, in this order: the root and the listening socket must exist
  // before Init runs. The channel object is then reused by later inputs.
  static Device device;
  static IPMI::OverKCS* kcs = [] {
    auto* k = new IPMI::OverKCS;
    k->Init();
    return k;
  }();
  {
    std::lock_guard<std::mutex> g(g_lock);
    // The input must be in place before the first command, because Serve reads it when a request
    // arrives.
    g_input.assign(data, data + std::min<size_t>(size, 1024));
  }
  // The length reported is the answer's full length (it may exceed the
  // buffer); only the buffer's capacity is copied.
  uint8_t response[15];
  uint32_t length = 0;
  uint8_t code = 0;
  IPMI::GetDeviceID(kcs, response, &length, &code);
  uint8_t big[300];
  const uint8_t request[] = {4, 0x10, 0, 'N', 'V', 0};
  // The same input answers a second command, now with a buffer far larger than the 15 bytes above.
  kcs->Execute(0x36, 0x02, request, sizeof request, big, sizeof big, &length, &code);
  return 0;
}
