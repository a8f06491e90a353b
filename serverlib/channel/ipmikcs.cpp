/*
 * Sends IPMI commands to the management controller through the Linux IPMI device and reads the
 * answers. Init only probes that the device opens, and Execute refuses to run until that has
 * worked. Each Execute opens its own descriptor, sends one request, waits, takes one answer and
 * splits it into completion code and data. GetDeviceID runs on any Transport and adds its own
 * checks of the code and length.
 */
#include "channel/ipmikcs.h"

#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/debuglog.h"
#include "platform/clock.h"
#include "platform/devio.h"

namespace IPMI {
namespace {

constexpr const char* kDevice = "/dev/ipmi0";
constexpr long kMsgId = 42;
constexpr int kWaitMs = 10000;
constexpr size_t kRecvBufferSize = 512;
constexpr uint8_t kGetDeviceIdNetFn = 0x06;
constexpr uint8_t kGetDeviceIdCmd = 0x01;
constexpr unsigned kDeviceIdLength = 15;
// Data bytes 12 to 15 (auxiliary firmware revision) are optional.
constexpr uint32_t kDeviceIdRequired = 11;

// Waits for input or an error for up to kWaitMs; false on a poll failure.
bool WaitForAnswer(int fd) {
  // The deadline is fixed once, so signals do not extend the wait: after an interruption at 4 s,
  // the next poll gets the remaining 6 s. An expired wait also returns true, and the receive call
  // then decides.
  int64_t deadline = qvsrv::clk::MonoMs() + kWaitMs;
  for (;;) {
    struct pollfd p = {fd, POLLIN | POLLERR, 0};
    int64_t left = deadline - qvsrv::clk::MonoMs();
    int rc = qvsrv::dev::Poll(&p, 1, left > 0 ? int(left) : 0);
    if (rc >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

OverKCS::~OverKCS() { Term(); }

void OverKCS::Init() {
  int fd = qvsrv::dev::Open(kDevice, O_RDWR);
  if (fd >= 0) {
    qvsrv::dev::Close(fd);
    available = true;
  }
  QV_DBG_INFO("OverKCS::Init() end\n");
}

void OverKCS::Term() { available = false; }

bool OverKCS::IsAvailable() { return available; }

bool OverKCS::Execute(uint8_t netFn, uint8_t cmd, const uint8_t* request, uint16_t requestLength, uint8_t* response,
                      unsigned responseCapacity, uint32_t* responseLength, uint8_t* completionCode) {
  if (responseLength) *responseLength = 0;
  // Preset to a failure value, so an early return cannot be read as completion code 0.
  if (completionCode) *completionCode = 0xFF;
  if (!available) return false;
  // Pointer and length must be given together or both left out; the same holds for the response.
  if ((request != nullptr) != (requestLength != 0)) return false;
  if ((response != nullptr) != (responseCapacity != 0)) return false;

  int fd = qvsrv::dev::Open(kDevice, O_RDWR);
  if (fd < 0) return false;

  struct ipmi_system_interface_addr addr {};
  addr.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
  addr.channel = IPMI_BMC_CHANNEL;
  addr.lun = 0;
  struct ipmi_req req {};
  req.addr = reinterpret_cast<unsigned char*>(&addr);
  req.addr_len = sizeof addr;
  req.msgid = kMsgId;
  req.msg.netfn = netFn;
  req.msg.cmd = cmd;
  req.msg.data_len = requestLength;
  req.msg.data = const_cast<uint8_t*>(request);
  int rc;
  if (requestLength)
    rc = qvsrv::dev::Ioctl(fd, IPMICTL_SEND_COMMAND, &req, sizeof req,
                           {{&addr, sizeof addr}, {const_cast<uint8_t*>(request), requestLength}});
  else
    rc = qvsrv::dev::Ioctl(fd, IPMICTL_SEND_COMMAND, &req, sizeof req, {{&addr, sizeof addr}});
  if (rc < 0 || !WaitForAnswer(fd)) {
    qvsrv::dev::Close(fd);
    return false;
  }

  uint8_t data[kRecvBufferSize] = {};
  struct ipmi_addr from {};
  struct ipmi_recv recv {};
  recv.addr = reinterpret_cast<unsigned char*>(&from);
  recv.addr_len = sizeof from;
  recv.msg.data = data;
  recv.msg.data_len = sizeof data;
  rc = qvsrv::dev::Ioctl(fd, IPMICTL_RECEIVE_MSG_TRUNC, &recv, sizeof recv, {{&from, sizeof from}, {data, sizeof data}});
  // Saved before Close, which may change errno.
  int error = errno;
  qvsrv::dev::Close(fd);
  // The truncating receive reports a cut answer with EMSGSIZE; the message is kept.
  if (rc < 0 && error != EMSGSIZE) return false;
  // The first data byte is the completion code, so an answer without data is no answer.
  if (recv.recv_type != IPMI_RESPONSE_RECV_TYPE || recv.msgid != kMsgId || recv.msg.data_len < 1) return false;
  unsigned length = std::min<unsigned>(recv.msg.data_len, sizeof data);
  uint8_t code = data[0];
  if (completionCode) *completionCode = code;
  // Reports the data received, not the data copied: with 20 bytes and a capacity of 15 the caller
  // sees 20 and gets 15.
  if (responseLength) *responseLength = length - 1;
  if (response) std::memcpy(response, data + 1, std::min<unsigned>(length - 1, responseCapacity));
  // A caller that takes the completion code gets true for any answer and must check the code; one
  // that passes null gets true only for code 0.
  return completionCode ? true : code == 0;
}

bool GetDeviceID(Transport* transport, uint8_t* response, uint32_t* responseLength, uint8_t* completionCode) {
  if (!transport || !transport->IsAvailable()) return false;
  uint32_t localLength = 0;
  uint8_t localCode = 0xFF;
  // Missing outputs are replaced by locals, so the final check has values to test. A caller's
  // response buffer must hold 15 bytes.
  if (!responseLength) responseLength = &localLength;
  if (!completionCode) completionCode = &localCode;
  uint8_t local[kDeviceIdLength];
  if (!response) response = local;
  if (!transport->Execute(kGetDeviceIdNetFn, kGetDeviceIdCmd, nullptr, 0, response, kDeviceIdLength, responseLength,
                          completionCode))
    return false;
  return *completionCode == 0 && *responseLength >= kDeviceIdRequired;
}

}  // namespace IPMI
