/*
 * Carries request and reply packets between the daemon and the controller, over a character device
 * of the kernel driver or over the vNIC socket. One process-wide flag picks the transport inside
 * each call, so set_vnic_controller must come before openMP and the flag must not change while a
 * handle is open. The usual path is openMP, any number of getResponse calls, each a write followed
 * by a read, and then closeMP.
 */
#include "kepchannel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/lebytes.h"
#include "platform/clock.h"
#include "platform/devio.h"
#include "platform/hostroot.h"
#include "redfish/vnic.h"
#include "wqslog.h"

#ifndef WQSDV_VNIC_HOST_ADDRESS
#define WQSDV_VNIC_HOST_ADDRESS "169.254.0.2"
#endif

namespace {

constexpr const char* kDevicePrefix = "/vmfs/devices/char/vmkdriver/qvkep-d0ccb";
constexpr int kSweeps = 5;
constexpr int kWriteTries = 10;
constexpr int kReadTries = 10;

// Plain and unlocked. A handle opened under one value would go to the other transport's functions
// if this changed.
bool g_vnic = false;

std::string Setting(const char* env, const char* fallback) {
#ifdef WQSDV_EMULATED_HOST
  // An empty variable counts as unset.
  if (const char* v = std::getenv(env); v && *v) return v;
#else
  (void)env;
#endif
  return fallback;
}

int FirstChannel(const char* callerName) {
  if (callerName == nullptr) return 4;
  // openMP counts down from this number to 0, so a null name tries 5 channels, a name containing
  // "zuld" 10 and others 16.
  return std::strstr(callerName, "zuld") ? 9 : 15;
}

// One driver read into a zeroed 4096-byte buffer; length bytes (at most the
// buffer) copied out.
int DeviceRead(int handle, void* buffer, int length, int tries) {
  std::vector<uint8_t> tmp(kWqsMaxPacket, 0);
  int rc = 0;
  for (int left = tries; left > 0; --left) {
    if (tries > 1) debug_message("readMPr() read from kep retry [%d]...\n", left);
    rc = qvsrv::dev::Ioctl(handle, kKepReadIoctl, tmp.data(), tmp.size());
    // With several tries a read of 0 bytes counts as nothing yet and is repeated; a single try
    // returns whatever the driver gave.
    if (rc > 0 || tries == 1) break;
    // Saved at once, since the logging call may change errno.
    int e = errno;
    if (tries > 1) debug_message("readMPr() bytes from read [%d] errno [0x%x] [%s]. Retrying...\n", rc, e, std::strerror(e));
    // No pause after the last try: ten tries wait at most 9 times, 90 ms.
    if (left > 1) qvsrv::clk::SleepMs(10);
  }
  // The copy is made after a failed read too, so the return value, not the buffer, tells whether
  // data came.
  if (buffer && length > 0) std::memcpy(buffer, tmp.data(), size_t(std::min(length, kWqsMaxPacket)));
  return rc;
}

using qvsrv::Le16;
using qvsrv::PutLe16;

}  // namespace

bool kep_driver_present() {
  struct stat st;
  return ::stat(qvsrv::host::HostPath("/vmfs/devices/qvkep-d0ccb0").c_str(), &st) == 0;
}

void set_vnic_controller(bool onVnic) { g_vnic = onVnic; }
bool is_vnic_controller() { return g_vnic; }

// The library's default service address is the one setting of that address.
std::string vnic_service_address() { return Setting("WQSDV_VNIC_SERVICE_ADDRESS", DefaultServiceAddress.c_str()); }
int vnic_service_port() {
  std::string p = Setting("WQSDV_VNIC_SERVICE_PORT", "443");
  int v = std::atoi(p.c_str());
  // Text without leading digits, 0 and numbers such as 70000 all fall back to 443.
  return v > 0 && v < 65536 ? v : 443;
}
std::string vnic_host_address() { return Setting("WQSDV_VNIC_HOST_ADDRESS", WQSDV_VNIC_HOST_ADDRESS); }

int openMP(const char* callerName) {
  if (g_vnic) return lws_create_socket();
  int first = FirstChannel(callerName);
  // Channels that don't open are passed over. A full failure takes five sweeps with 100 ms after
  // each, so the caller waits at least half a second for -1.
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    for (int n = first; n >= 0; --n) {
      std::string path = kDevicePrefix + std::to_string(n);
      int fd = qvsrv::dev::Open(path.c_str(), O_RDWR | O_EXCL);
      if (fd < 0) continue;
      if (callerName) trace_message("[%s]: BMC device is %s\n", callerName, path.c_str());
      qvsrv::clk::SleepMs(10);
      return fd;
    }
    qvsrv::clk::SleepMs(100);
  }
  trace_message("kep_chrdev: Failed: no available ZEV Kep channels\n");
  return -1;
}

void closeMP(int handle) {
  // Accepts the -1 of a failed openMP.
  if (handle < 0) return;
  if (g_vnic)
    close_vNIC_websocket(handle);
  else
    qvsrv::dev::Close(handle);
}

int writeMP(int handle, const void* packet, int length) {
  if (g_vnic) return writeMP_vNIC(handle, packet, length);
  if (handle < 0 || (packet == nullptr && length > 0) || length < 0) {
    // getResponse reads errno after a failed write; EINVAL makes it give up at once, as only EBUSY
    // is retried.
    errno = EINVAL;
    return -1;
  }
  return int(qvsrv::dev::Write(handle, packet, size_t(length)));
}

int readMP(int handle, void* buffer, int length) {
  if (g_vnic) return readMP_vNIC(handle, buffer, length);
  return DeviceRead(handle, buffer, length, 1);
}

int readMPr(int handle, void* buffer, int length) {
  if (g_vnic) return readMPr_vNIC(handle, buffer, length);
  return DeviceRead(handle, buffer, length, kReadTries);
}

int getResponse(int handle, uint16_t command, void* request, uint32_t requestLength, void* reply,
                uint32_t replyLength, int32_t* replyBytes) {
  // Set first, so that each failing return reports 0 bytes.
  if (replyBytes) *replyBytes = 0;
  if (request == nullptr || requestLength < uint32_t(kWqsPacketHeader) || requestLength > uint32_t(kWqsMaxPacket) ||
      reply == nullptr || replyLength < uint32_t(kWqsPacketHeader)) {
    info_message("getResponse(): invalid request or reply buffer, cmd [0x%x]\n", command);
    return -1;
  }
  uint8_t* req = static_cast<uint8_t*>(request);
  // Writes the 8-byte header little-endian over the start of the caller's buffer: a length of 24
  // with command 0x1F gives 18 00, the marker, 1F 00, 00 00. For 0xFF the caller's own bytes are
  // sent as they are, and the reply's marker isn't checked either.
  if (command != 0xFF) {
    PutLe16(req, uint16_t(requestLength));
    PutLe16(req + 2, kWqsPacketMarker);
    PutLe16(req + 4, command);
    PutLe16(req + 6, 0);
  }
  for (int left = kWriteTries; left > 0; --left) {
    debug_message("utils: getResponse() write to kep retry [%d]...\n", left);
    if (writeMP(handle, request, int(requestLength)) >= 0) break;
    int e = errno;
    if (e != EBUSY) {
      info_message("kep write failed, cmd [0x%x] errno [0x%x] [%s]\n", command, e, std::strerror(e));
      return -1;
    }
    info_message("kep write failed, cmd [0x%x] errno [0x%x] [%s]. Retrying...\n", command, e, std::strerror(e));
    qvsrv::clk::SleepMs(10);
  }
  qvsrv::clk::SleepMs(10);
  debug_message("utils: getResponse() read from kep...\n");
  int n = readMPr(handle, reply, int(std::min<uint32_t>(replyLength, uint32_t(kWqsMaxPacket) + 1024)));
  // A read that brought nothing, or less than a packet header, is no reply.
  if (n < kWqsPacketHeader) {
    info_message("kep ioctl Read failed, cmd [0x%x]\n", command);
    return -1;
  }
  const uint8_t* rep = static_cast<const uint8_t*>(reply);
  if (command != 0xFF && Le16(rep + 2) != kWqsPacketMarker) {
    info_message("kep ioctl Read failed, cmd [0x%x]\n", command);
    return -1;
  }
  // n is the driver's count for its own buffer and can exceed what was copied: 4096 bytes read
  // with a 64-byte reply buffer are reported as 64.
  if (replyBytes) *replyBytes = int32_t(std::min<uint32_t>(uint32_t(n), replyLength));
  return 0;
}
