// Fuzz target: channel packets and IPMI requests sent to the emulated
// controller. Input: records of u8 kind (even: channel packet, odd: IPMI
// request whose first two bytes are netFn and cmd), u16 length, bytes.
#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "emukep.h"
#include "hostbed.h"
#include "platform/devio.h"

namespace dev = qvsrv::dev;

namespace {

struct Bed {
  testbed::HostRoot root;
  testbed::EmuKep kep{root.Path()};
  int fd = -1;
  Bed() {
    kep.Start();
    fd = dev::Open("/vmfs/devices/char/vmkdriver/qvkep-d0ccb0", O_RDWR);
  }
};

Bed& TheBed() {
  static Bed bed;  // removed at exit with its host root
  return bed;
}

// The socket itself: the device layer's poll keeps reporting answers set
// aside for a read ioctl, which this harness never takes.
bool Wait(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Sends a ping and reads until its answer, so that every earlier answer is
// taken, and then whatever else waits. The ping's sequence number changes
// with each call: an input may send a ping of its own, whose answer must not
// end the wait early, or answers would pile up from input to input until the
// emulator blocks sending on this channel.
void Sync(int fd) {
  static uint16_t sequence = 0;
  ++sequence;
  const uint8_t lo = uint8_t(sequence), hi = uint8_t(sequence >> 8);
  uint8_t ping[16] = {16, 0, lo, hi, 0xFF, 0x0F};
  if (dev::Write(fd, ping, sizeof ping) != 16) return;
  std::vector<uint8_t> b(4096);
  bool answered = false;
  while (Wait(fd, answered ? 0 : 1000)) {
    ssize_t n = dev::Read(fd, b.data(), b.size());
    if (n < 0 && errno == EAGAIN) continue;  // only answers set aside were waiting
    if (n < 0) return;
    answered |= n >= 6 && b[2] == lo && b[3] == hi && b[4] == 0xFF && b[5] == 0x8F;
  }
}

void Ipmi(const uint8_t* p, size_t n) {
  if (n < 2) return;
  int fd = dev::Open("/dev/ipmi0", O_RDWR);
  if (fd < 0) return;
  struct ipmi_system_interface_addr sa = {IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
  std::vector<uint8_t> body(p + 2, p + n);
  struct ipmi_req req {};
  req.addr = reinterpret_cast<unsigned char*>(&sa);
  req.addr_len = sizeof sa;
  req.msgid = 42;
  req.msg.netfn = p[0];
  req.msg.cmd = p[1];
  req.msg.data_len = uint16_t(body.size());
  req.msg.data = body.data();
  if (dev::Ioctl(fd, IPMICTL_SEND_COMMAND, &req, sizeof req, {{&sa, sizeof sa}, {body.data(), body.size()}}) == 0) {
    std::vector<uint8_t> data(512);
    struct ipmi_recv rv {};
    rv.addr = reinterpret_cast<unsigned char*>(&sa);
    rv.addr_len = sizeof sa;
    rv.msg.data = data.data();
    rv.msg.data_len = uint16_t(data.size());
    dev::Ioctl(fd, IPMICTL_RECEIVE_MSG_TRUNC, &rv, sizeof rv, {{&sa, sizeof sa}, {data.data(), data.size()}});
  }
  dev::Close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bed& bed = TheBed();
  if (bed.fd < 0) return 0;
  size_t off = 0;
  bool sent = false;
  while (off + 3 <= size) {
    uint8_t kind = data[off];
    size_t len = size_t(data[off + 1] | data[off + 2] << 8) % 4097;
    off += 3;
    if (len > size - off) len = size - off;
    if (kind & 1) {
      // Earlier channel answers are taken first: the emulator must not be
      // left blocked sending to a channel nobody reads while IPMI waits.
      if (sent) Sync(bed.fd), sent = false;
      Ipmi(data + off, len);
    } else if (len > 0) {
      sent |= dev::Write(bed.fd, data + off, len) == ssize_t(len);
    }
    off += len;
  }
  if (sent) Sync(bed.fd);
  return 0;
}
