// Device access: open, read, write, poll, ioctl and close of device nodes
// (the controller's channel devices, /dev/ipmi0, the SMBIOS device, disks for
// SG_IO). The real form is the system call on the node.
//
// Under the emulated host a node (after the host root is applied) that is a
// UNIX socket is reached over SOCK_SEQPACKET: one packet per write and per
// read, as the driver's devices behave. The emulator's first packet answers
// the open (see DevOpenReply); ioctl travels as one request packet and one
// reply packet (see DevIoctlRequest). Other nodes (plain files standing in
// for a device) are opened as they are.
#pragma once
#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace qvsrv::dev {

// Framing between the device layer and an emulated device (host byte order).
constexpr uint32_t kOpenMagic = 0x4F564544;    // "DEVO"
constexpr uint32_t kIoctlMagic = 0x54434F49;   // "IOCT"
constexpr uint32_t kIoctlReply = 0x52434F49;   // "IOCR"
constexpr size_t kMaxFrame = 65536;

struct DevOpenReply {    // first packet from the emulator after connect
  uint32_t magic;        // kOpenMagic
  int32_t error;         // 0, or the errno the open fails with (EBUSY, EACCES, ...)
  uint32_t following;    // bytes of the packets sent right behind the reply (stale
                         // packets waiting at open); the open returns once they are queued
};

struct DevIoctlRequest { // followed by the argument bytes, then each extra buffer
  uint32_t magic;        // kIoctlMagic
  uint32_t request;      // ioctl request number (low 32 bits)
  uint32_t argLen;       // bytes of the argument block
  uint32_t extraCount;   // number of extra buffers
  uint32_t extraLen[4];  // sizes of the extra buffers
};

struct DevIoctlResponse {  // followed by the argument block, then each extra buffer
  uint32_t magic;          // kIoctlReply
  int32_t result;          // ioctl's return value (>= 0), or -errno
  uint32_t argLen;
  uint32_t extraCount;
  uint32_t extraLen[4];
};

// A mark from an emulated device: a 12-byte packet that stands for a state
// of the device rather than data. kMarkReadError: the Read that takes it
// fails with its errno. kMarkWriteError: the descriptor's next Write fails
// with its errno (the packet is not sent). kMarkReady: input is pending (an
// IPMI message waits), so that poll reports it; Read and Ioctl skip it.
constexpr uint32_t kMarkMagic = 0x4B52414D;  // "MARK"
constexpr uint32_t kMarkReadError = 1;
constexpr uint32_t kMarkWriteError = 2;
constexpr uint32_t kMarkReady = 3;

struct DevMark {
  uint32_t magic;  // kMarkMagic
  uint32_t kind;   // kMarkReadError, kMarkWriteError, kMarkReady
  int32_t error;   // errno for the error marks
};

// An ioctl answered ahead: the emulator may send the reply of a caller's next
// call of one request (the driver's read of a packet it holds) before the
// call is made, as a kernel driver answers from its own memory. Poll reports
// it as input; Read and other ioctls set it aside; the Ioctl of that request
// takes it without a round trip (result capped at the caller's block).
constexpr uint32_t kIoctlAhead = 0x41434F49;   // "IOCA"

struct DevIoctlAhead {  // followed by argLen bytes of the argument block
  uint32_t magic;       // kIoctlAhead
  uint32_t request;     // the ioctl request it answers
  int32_t result;       // the call's result (>= 0), or -errno
  uint32_t argLen;
};

// A buffer that an ioctl argument points to. The real form passes the
// argument block alone (its pointers reach these buffers); the emulated form
// carries the buffers beside it and copies the answers back.
struct IoBuf {
  void* data;
  size_t len;
};

// open(2) of a device node through the host root; -1 with errno on failure.
int Open(const char* path, int flags);
int Close(int fd);
// One packet (emulated) or one read(2)/write(2).
ssize_t Read(int fd, void* buf, size_t len);
ssize_t Write(int fd, const void* buf, size_t len);
// poll(2) with a time-out in virtual milliseconds (clock seam).
int Poll(struct pollfd* fds, nfds_t nfds, int timeoutMs);
// ioctl(2); the extras are the buffers the argument block points to.
int Ioctl(int fd, unsigned long request, void* arg, size_t argLen,
          std::initializer_list<IoBuf> extras = {});

// True when fd is an emulated (socket) device.
bool IsEmulated(int fd);

}  // namespace qvsrv::dev
