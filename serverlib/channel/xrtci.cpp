/*
 * Finds the controller driver's channel devices, opens a free one for exclusive use and moves one
 * packet per write or read. XrtCiInitialize must come first, because it counts the devices that
 * XrtCiCreate chooses from; the last XrtCiTerminate clears that count and the poll() finding.
 * XrtCiCreate returns a heap handle that the caller gives back through XrtCiClose, and the calls
 * that take a handle check its signature before using it. Driver errno values are turned into
 * XrtCi status codes.
 */
#include "channel/xrtci.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/debuglog.h"
#include "platform/clock.h"
#include "platform/devio.h"
#include "platform/hostroot.h"

namespace {

constexpr uint32_t kSignature = 0x2170654B;  // "Kep!"
constexpr const char* kDeviceFormat = "/vmfs/devices/char/vmkdriver/qvkep-d0ccb%d";
// Without poll() each read attempt stands for one of the driver's 2 s waits.
constexpr int kReadAttemptMs = 2000;

// Counts starts, including one that found no devices, so that start needs its XrtCiTerminate too.
// Devices are counted again only after this has gone back to 0.
std::atomic<int> g_initCount{0};
int g_deviceCount = 0;
bool g_pollChecked = false;
bool g_usePoll = false;

bool FormatDevicePath(char* out, size_t size, int n) {
  int len = std::snprintf(out, size, kDeviceFormat, n);
  // A path cut short by snprintf is refused, since it could name a different device.
  return len > 0 && size_t(len) < size;
}

bool ValidHandle(XRTCI_HANDLE h) { return h != nullptr && h->signature == kSignature; }

int CountDevices() {
  int count = 0;
  for (int n = 0; n < kXrtCiMaxDevices; ++n) {
    char path[64];
    if (!FormatDevicePath(path, sizeof path, n)) break;
    struct stat st;
    // Counting stops at the first missing number, so devices 0, 1 and 3 count as 2. This keeps
    // channels 0 to count - 1 contiguous for XrtCiCreate.
    if (::stat(qvsrv::host::HostPath(path).c_str(), &st) != 0) break;
    ++count;
  }
  return count;
}

}  // namespace

unsigned XrtCiInitialize(const char* context) {
  QV_DBG_DETAIL("XrtCiInitialize: context %s\n", context ? context : "(null)");
  if (g_initCount.fetch_add(1) == 0) {
    g_deviceCount = CountDevices();
    if (g_deviceCount == 0) {
      QV_DBG_ERROR("XrtCiInitialize: No qvkep devices found\n");
      return XrtCiErrNoDevices;
    }
    QV_DBG_INFO("XrtCiInitialize: qvkep supports %d channels\n", g_deviceCount);
    int64_t sec = 0, usec = 0;
    qvsrv::clk::WallTimeval(&sec, &usec);
    // Seeds the choice of the first channel in XrtCiCreate, so that processes tend to start at
    // different devices.
    std::srand(unsigned(usec));
    return XrtCiSuccess;
  }
  return g_deviceCount > 0 ? XrtCiSuccess : XrtCiErrNoDevices;
}

void XrtCiTerminate() {
  int before = g_initCount.fetch_sub(1);
  if (before <= 0) {
    // Takes back the decrement, so that a surplus call does not make the next XrtCiInitialize miss
    // its first-start branch.
    g_initCount.fetch_add(1);
    QV_DBG_ERROR("XrtCiTerminate: Negative init count!\n");
    return;
  }
  if (before == 1) {
    g_deviceCount = 0;
    g_pollChecked = false;
    g_usePoll = false;
  }
}

int XrtCiDeviceCount() { return g_deviceCount; }

// On success *out owns the open descriptor and the memory; on failure *out is null and nothing
// stays allocated.
unsigned XrtCiCreate(const char* context, XRTCI_HANDLE* out, uint64_t sendPackets, uint64_t sendSize,
                     uint64_t recvPackets, uint64_t recvSize, uint32_t priority) {
  (void)context;
  QV_DBG_DETAIL("XrtCiCreate: Send = %d/%d, Recv = %d/%d, Priority = %d\n", int(sendPackets), int(sendSize),
                int(recvPackets), int(recvSize), int(priority));
  if (out == nullptr) return XrtCiErrBadParameter;
  *out = nullptr;
  int count = g_deviceCount;
  if (count <= 0) return XrtCiErrNoDevices;
  auto* h = static_cast<XRTCI_HANDLE>(std::calloc(1, sizeof(XRTCI_CHANNEL)));
  if (h == nullptr) return XrtCiErrOutOfMemory;
  h->sendPackets = sendPackets;
  h->sendSize = sendSize;
  h->recvPackets = recvPackets;
  h->recvSize = recvSize;
  h->priority = priority;
  h->fd = -1;

  // Scales rand() to 0 .. count - 1: with count 24, a value of 1073741824 gives 0.5 * 24 = 12.
  int channel = int(double(std::rand()) / 2147483648.0 * count);
  if (channel < 0 || channel >= count) channel = 0;
  int fd = -1;
  // Tries each channel once, wrapping at the end: with count 4 and a start at 2, the order is 2,
  // 3, 0, 1.
  for (int tries = 0; tries < count; ++tries) {
    char path[64];
    if (FormatDevicePath(path, sizeof path, channel)) {
      fd = qvsrv::dev::Open(path, O_RDWR | O_EXCL | O_CLOEXEC);
      if (fd >= 0) break;
      int e = errno;
      // Missing permission ends the search at once, while other errors move on to the next
      // channel.
      if (e == EACCES) {
        QV_DBG_ERROR("XrtCiCreate: Access denied to %s, errno %d\n", path, e);
        std::free(h);
        return XrtCiErrAccessDenied;
      }
      // EBUSY just means that the channel is taken, so it is passed over without a warning.
      if (e != EBUSY) QV_DBG_WARN("XrtCiCreate: Error %d while trying to open %s\n", e, path);
    }
    channel = (channel + 1) % count;
  }
  if (fd < 0) {
    QV_DBG_ERROR("XrtCiCreate: No channel available\n");
    std::free(h);
    return XrtCiErrNoChannel;
  }
  // Probed once per start, on a device just opened. A zero-timeout poll that returns 0 shows that
  // the driver can report "nothing ready"; any other result leaves g_usePoll false, and XrtCiRecv
  // then works in attempts.
  if (!g_pollChecked) {
    g_pollChecked = true;
    struct pollfd p = {fd, POLLIN, 0};
    if (qvsrv::dev::Poll(&p, 1, 0) == 0) {
      g_usePoll = true;
      QV_DBG_INFO("XrtCiCreate: Will use poll() system call\n");
    }
  }
  qvsrv::clk::SleepMs(1);
  h->fd = fd;
  h->channelNumber = uint32_t(channel);
  // Set last, so ValidHandle accepts only a fully built handle.
  h->signature = kSignature;
  *out = h;
  return XrtCiSuccess;
}

unsigned XrtCiOpen(const char* context, XRTCI_HANDLE* out) {
  (void)context;
  if (out) *out = nullptr;
  QV_DBG_ERROR("XrtCiOpen: Not implemented\n");
  return XrtCiErrNotImplemented;
}

unsigned XrtCiClose(XRTCI_HANDLE handle) {
  if (!ValidHandle(handle)) return XrtCiErrBadParameter;
  // Any open descriptor is closed, 0 to 2 included: a daemon started with
  // its standard streams closed gets the device on one of them.
  if (handle->fd >= 0) {
    qvsrv::dev::Close(handle->fd);
    qvsrv::clk::SleepMs(1);
  }
  handle->signature = 0;
  std::free(handle);
  return XrtCiSuccess;
}

// Returns the bytes written, or 0 with the reason in *error. A packet must be 8 to 4096 bytes
// long.
int XrtCiSend(XRTCI_HANDLE handle, const void* packet, int length, unsigned* error) {
  unsigned dummy;
  if (error == nullptr) error = &dummy;
  if (!ValidHandle(handle) || packet == nullptr || length < kXrtCiMinPacket || length > kXrtCiMaxPacket) {
    *error = XrtCiErrBadParameter;
    return 0;
  }
  ssize_t n = qvsrv::dev::Write(handle->fd, packet, size_t(length));
  if (n < 0) {
    int e = errno;
    *error = (e == EBUSY) ? XrtCiErrBusy : XrtCiErrIo;
    if (e != EBUSY) QV_DBG_ERROR("XrtCiSend: write failed, errno %d\n", e);
    return 0;
  }
  *error = XrtCiSuccess;
  return int(n);
}

// Returns the bytes read, or 0 with the reason in *error. A null or negative timeout counts as 0,
// which still makes one attempt.
int XrtCiRecv(XRTCI_HANDLE handle, void* buffer, int size, unsigned* error, const int* timeoutMs) {
  unsigned dummy;
  if (error == nullptr) error = &dummy;
  if (!ValidHandle(handle) || buffer == nullptr || size < 0) {
    *error = XrtCiErrBadParameter;
    return 0;
  }
  int timeout = timeoutMs ? *timeoutMs : 0;
  if (timeout < 0) timeout = 0;
  int attempts = 1;
  if (g_usePoll) {
    struct pollfd p = {handle->fd, POLLIN, 0};
    // Only 0 is a timeout here. A poll error goes on to the read, whose errno then decides the
    // status.
    if (qvsrv::dev::Poll(&p, 1, timeout) == 0) {
      *error = XrtCiErrTimeout;
      return 0;
    }
  } else {
    // A timeout of 5000 gives 5000 / 2000 + 1 = 3 attempts; anything below 2000 gives one, which
    // waits just that long.
    attempts = timeout / kReadAttemptMs + 1;
  }
  unsigned status = XrtCiErrTimeout;
  for (int i = 0; i < attempts; ++i) {
    if (!g_usePoll) {
      // The driver's read waits up to its own 2 s for a packet.
      struct pollfd p = {handle->fd, POLLIN, 0};
      int wait = timeout < kReadAttemptMs ? timeout : kReadAttemptMs;
      if (qvsrv::dev::Poll(&p, 1, wait) == 0) {
        status = XrtCiErrTimeout;
        continue;
      }
    }
    ssize_t n = qvsrv::dev::Read(handle->fd, buffer, size_t(size));
    // A read of 0 bytes is a success that also returns 0, so callers must look at *error to tell
    // it from a failure.
    if (n >= 0) {
      *error = XrtCiSuccess;
      return int(n);
    }
    // No packet yet: the next attempt follows if one is left, otherwise the call ends as a
    // timeout.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      status = XrtCiErrTimeout;
      continue;
    }
    QV_DBG_ERROR("XrtCiRecv: read failed, errno %d\n", errno);
    status = XrtCiErrIo;
    break;
  }
  *error = status;
  return 0;
}

int XrtCiGetChannelNumber(XRTCI_HANDLE handle, unsigned* error) {
  if (!ValidHandle(handle)) {
    if (error) *error = XrtCiErrBadParameter;
    // 0 is a real channel number, so failure is -1.
    return -1;
  }
  if (error) *error = XrtCiSuccess;
  return int(handle->channelNumber);
}
