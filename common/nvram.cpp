/*
 * Reads and writes named controller variables through OEM IPMI requests, and sets, tests and
 * removes the reverse proxy's flag files. The typed interval and mode calls go through OsGetEV and
 * OsSetEV, which lay out the request bytes and hand them to RunNvram, where the IPMI call is made.
 * Two results are kept apart on the way back: the return value says whether the request ran, the
 * status byte what became of the variable. The typed readers repeat a request that did not run,
 * and create a variable reported as missing with the value 0.
 */
#include "nvram.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kepchannel.h"
#include "platform/lebytes.h"
#include "platform/clock.h"
#include "wqsfiles.h"
#include "wqsglue.h"
#include "wqslog.h"

namespace {

constexpr uint8_t kNvramNetFn = 0x36;
constexpr uint8_t kNvramCmd = 0x02;
constexpr uint8_t kOpGet = 4;
constexpr uint8_t kOpSet = 5;
// Attempts in total, the first one included.
constexpr int kGetTries = 3;

// Any other number gives null, on which getIntervalEV returns 0 and setIntervalEV 1 before a
// channel is opened.
const char* IntervalName(int which) {
  switch (which) {
    case 8: return "JTHVM8";
    case 9: return "JTHVM9";
    case 10: return "JTHVMA";
    default: return nullptr;
  }
}

// Runs one request; the reply's status byte and value length read from it.
// False when the request did not run or the reply is too short for a status.
bool RunNvram(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply, uint32_t* replyBytes) {
  // The length reported here may exceed the reply buffer, so the count passed on is cut to the
  // buffer size; callers use it to decide which reply bytes they may read.
  uint32_t outLen = 0;
  // Starts as a failure code, so a call that leaves it unset is not taken for success.
  uint8_t code = 0xFF;
  KcsCmdBlock b{kNvramNetFn, kNvramCmd, request.data(), uint32_t(request.size()), reply.data(), uint32_t(reply.size()),
                &outLen, &code};
  int ran = OsKcsExecCmd(&b);
  int bRet = 1;
  if (ran == 0 && code == 0) {
    debug_message("utils: OsExecuteOEMNVRAMAccessCommand:  OsKcsExecCmd returned 0. ucCompletionCode[%d] = CCODE_OK!\n",
                  code);
    bRet = 0;
  }
  debug_message("utils: OsExecuteOEMNVRAMAccessCommand:  returns bRet [%d]\n", bRet);
  *replyBytes = std::min<uint32_t>(outLen, uint32_t(reply.size()));
  return bRet == 0;
}

// Layout: operation, 16-bit size with the low byte first, name, terminating zero. Reading the
// one-byte "JTHVM6" gives 04 01 00, the six letters and 00, 10 bytes in all. The size is the
// caller's room on a get and the value's length on a set.
std::vector<uint8_t> NameRequest(uint8_t op, uint16_t size, const char* name) {
  size_t n = std::strlen(name);
  // The zero fill supplies the name's terminator, since only the letters are copied below.
  std::vector<uint8_t> r(3 + n + 1, 0);
  r[0] = op;
  r[1] = uint8_t(size);
  r[2] = uint8_t(size >> 8);
  std::memcpy(r.data() + 3, name, n);
  return r;
}

// One channel around a typed call on controllers before the newest; the
// newest needs none (the variables travel over KCS).
struct ChannelAround {
  // Stays -1 on the newest controller; the typed calls still pass it on, because OsGetEV and
  // OsSetEV ignore it.
  int handle = -1;
  bool Open() {
    if (is_vnic_controller()) return true;
    handle = openMP(nullptr);
    return handle >= 0;
  }
  // Closing here covers the early returns of the typed calls.
  ~ChannelAround() { closeMP(handle); }
};

}  // namespace

int OsExecuteOEMNVRAMAccessCommand(int handle, const uint8_t* request, uint16_t requestLength, uint8_t* reply,
                                   uint16_t replyLength) {
  (void)handle;
  if (request == nullptr || reply == nullptr) return 1;
  std::vector<uint8_t> req(request, request + requestLength), rep(replyLength);
  uint32_t got = 0;
  if (!RunNvram(req, rep, &got)) return 1;
  // The full replyLength is copied, with zeros after the bytes that arrived. On failure the
  // caller's buffer is left as it was.
  std::memcpy(reply, rep.data(), rep.size());
  return 0;
}

int OsGetEV(int handle, const char* name, void* value, uint16_t size, uint8_t* status, uint64_t* valueLength) {
  (void)handle;
  if (valueLength) *valueLength = 0;
  if (name == nullptr || std::strlen(name) > 255) return 1;
  // The value starts at byte 4, after the status in byte 1 and the length in bytes 2 and 3.
  std::vector<uint8_t> reply(size_t(size) + 5, 0);
  uint32_t got = 0;
  if (!RunNvram(NameRequest(kOpGet, size, name), reply, &got) || got < 2) return 1;
  if (status) *status = reply[1];
  debug_message("utils: OsGetEV(): After OsExecuteOEMNVRAMAccessCommand:  pucStatus is [0x%x]\n", reply[1]);
  // The request ran, so this is 0 even though no value came: the caller must test *status, for
  // example for kEvNotFound.
  if (reply[1] != 0) return 0;
  uint16_t len = got >= 4 ? uint16_t(reply[2] | reply[3] << 8) : 0;
  // A value too large for the buffer is not cut to fit: nothing is copied and *valueLength stays 0
  // while the call returns 0, so callers check the length as well.
  if (len > size) {
    debug_message("utils: OsGetEV():  WARNING: %s %d bytes, buffer is %d bytes\n", name, len, size);
    return 0;
  }
  // Only the value bytes that arrived count.
  if (got < 4u + len) {
    debug_message("utils: OsGetEV():  WARNING: %s %d bytes, buffer is %d bytes\n", name, len, int(got > 4 ? got - 4 : 0));
    return 0;
  }
  if (value && len) std::memcpy(value, reply.data() + 4, len);
  if (valueLength) *valueLength = len;
  return 0;
}

int OsSetEV(int handle, const char* name, const void* value, uint16_t length, uint8_t* status) {
  (void)handle;
  if (name == nullptr || std::strlen(name) > 255 || (value == nullptr && length > 0)) return 1;
  std::vector<uint8_t> request = NameRequest(kOpSet, length, name);
  const uint8_t* v = static_cast<const uint8_t*>(value);
  // The value follows the name's terminating zero; a 4-byte interval makes 3 + 6 + 1 + 4 = 14
  // bytes.
  request.insert(request.end(), v, v + length);
  std::vector<uint8_t> reply(size_t(length) + 5, 0);
  uint32_t got = 0;
  if (!RunNvram(request, reply, &got) || got < 2) return 1;
  if (status) *status = reply[1];
  return 0;
}

uint32_t getIntervalEV(int which) {
  const char* name = IntervalName(which);
  if (!name) return 0;
  ChannelAround channel;
  if (is_vnic_controller()) {
    debug_message("utils: getIntervalEV(): openMP returns kep_fd [%d].\n", -1);
  } else {
    bool opened = channel.Open();
    debug_message("utils: getIntervalEV(): openMP returns kep_fd [%d].\n", channel.handle);
    if (!opened) {
      debug_message("utils: getIntervalEV(): return interval [%ld]\n", 0L);
      return 0;
    }
  }
  uint32_t interval = 0;
  uint8_t value[4] = {};
  uint8_t status = 0xFF;
  uint64_t len = 0;
  bool ran = false;
  // Only a request that did not run is repeated. A reply with an error status ends the loop, since
  // asking again would not change what the controller reported.
  for (int left = kGetTries; left > 0 && !ran; --left) {
    ran = OsGetEV(channel.handle, name, value, sizeof value, &status, &len) == 0;
    if (!ran) {
      debug_message("utils: getIntervalEV(): retries [%d]\n", left - 1);
      qvsrv::clk::Sleep(1);
    }
  }
  if (ran && status == 0) {
    // A value of another length counts as 0, the same as switched off.
    if (len == sizeof value) interval = qvsrv::Le32(value);
    debug_message("utils: getIntervalEV(): GetEV Success! EV value is [0x%x]\n", interval);
  } else if (ran && status == kEvNotFound) {
    debug_message("utils: getIntervalEV(): GetEV Success! EV Not Found. Creating EV, disabled.\n");
    // A failure to create the variable is reported but does not change the result, which is 0
    // either way.
    if (setIntervalEV(which, 0) != 0) {
      std::printf("Create and Set Interval EV Failed!");
      std::fflush(stdout);
      debug_message("utils: getIntervalEV(): Create and Set Interval EV Failed!.\n");
    }
  } else if (ran) {
    debug_message("utils: getIntervalEV(): Get Periodic Trap Interval Failed! return status [0x%x]\n", status);
    std::printf(" Get Periodic Trap Interval Failed! return status [0x%x]\n", status);
    std::fflush(stdout);
  }
  debug_message("utils: getIntervalEV(): return interval [%ld]\n", long(interval));
  return interval;
}

int setIntervalEV(int which, uint32_t seconds) {
  const char* name = IntervalName(which);
  if (!name) return 1;
  ChannelAround channel;
  if (!channel.Open()) return 1;
  // Low byte first, as getIntervalEV decodes it: 300 seconds is 0x12C and is stored as 2C 01 00
  // 00.
  uint8_t value[4] = {uint8_t(seconds), uint8_t(seconds >> 8), uint8_t(seconds >> 16), uint8_t(seconds >> 24)};
  uint8_t status = 0xFF;
  int rc = OsSetEV(channel.handle, name, value, sizeof value, &status);
  if (rc != 0) return rc;
  if (status == 0) {
    debug_message("utils: setIntervalEV(): Set PeriodicTrapInterval EV Success!\n");
    return 0;
  }
  debug_message("utils: setIntervalEV(): Set Periodic Trap Interval Failed with error [0x%x]!\n", status);
  std::printf("Set Periodic Trap Interval Failed with error [0x%x]!\n", status);
  std::fflush(stdout);
  return 1;
}

// Returns 0 both for "off" and for a failed read, so a caller cannot tell the two apart.
uint8_t getRevModeConfig() {
  ChannelAround channel;
  if (!channel.Open()) return 0;
  uint8_t value = 0, status = 0xFF;
  uint64_t len = 0;
  bool ran = false;
  for (int left = kGetTries; left > 0 && !ran; --left) {
    ran = OsGetEV(channel.handle, "JTHVM6", &value, 1, &status, &len) == 0;
    if (!ran) {
      debug_message("utils: getRevModeConfig(): retries [%d]\n", left - 1);
      qvsrv::clk::Sleep(1);
    }
  }
  if (!ran) return 0;
  if (status == kEvNotFound) {
    debug_message("utils: getRevModeConfig(): GetEV Success! EV Not Found. Creating EV, disabled.\n");
    // The channel is given back before setRevModeConfig opens its own, and the handle is reset so
    // that the destructor does not close the same number again, which might by then belong to
    // another user.
    closeMP(channel.handle);
    channel.handle = -1;
    setRevModeConfig(0);
    return 0;
  }
  if (status != 0) {
    debug_message("utils: getRevModeConfig(): Get RVL EV Failed! return status [0x%x]\n", status);
    return 0;
  }
  if (len != 1) value = 0;
  debug_message("utils: getRevModeConfig(): GetEV Success! EV value is [0x%x]\n", value);
  return value;
}

int setRevModeConfig(uint8_t mode) {
  ChannelAround channel;
  if (!channel.Open()) return 1;
  uint8_t status = 0xFF;
  int rc = OsSetEV(channel.handle, "JTHVM6", &mode, 1, &status);
  if (rc != 0) return rc;
  if (status == 0) {
    debug_message("utils: setRevModeConfig(): SetEV Success!\n");
    return 0;
  }
  debug_message("utils: setRevModeConfig(): setEV Failed with error [0x%x]!\n", status);
  return 1;
}

// The file's presence is the whole state; its content is not read.
bool is_rvlrev_running() { return wqs_root_flag_exists(kRvlRevRunningFile); }
void set_rvlrev_running() {
  if (!is_rvlrev_running()) wqs_touch_flag(kRvlRevRunningFile);
}
void clear_rvlrev_running() { wqs_remove_flag(kRvlRevRunningFile); }
// Raises two independent requests. Each has its own file, test and clear call, so clearing one
// leaves the other pending.
void request_rvlrev_stop() {
  wqs_touch_flag(kRvlRevWqsStopFile);
  wqs_touch_flag(kRvlRevBmcStopFile);
}
bool is_rvlrev_wqs_stop_requested() { return wqs_root_flag_exists(kRvlRevWqsStopFile); }
bool is_rvlrev_bmc_stop_requested() { return wqs_root_flag_exists(kRvlRevBmcStopFile); }
void clear_rvlrev_wqs_stop() { wqs_remove_flag(kRvlRevWqsStopFile); }
void clear_rvlrev_bmc_stop() { wqs_remove_flag(kRvlRevBmcStopFile); }
