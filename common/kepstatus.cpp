/*
 * Asks the controller for its status and its own network addresses, decides whether the host is
 * supported, and tunnels IPMI requests through a controller channel. The status and address
 * queries share one helper that opens a channel, does a single exchange and closes it, so they
 * keep no handle between calls. The support check reads the status file first, turns to the
 * controller only when that file gives nothing, and then writes the file for later calls. The
 * check by PCI ids uses neither and parses a command listing. The tunnel works on a handle that
 * its caller opened and builds the packet header itself.
 */
#include "kepstatus.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kepchannel.h"
#include "platform/lebytes.h"
#include "platform/cmdrun.h"
#include "wqsfiles.h"
#include "wqslog.h"

namespace {

constexpr uint16_t kCmdStatus = 2;
constexpr uint16_t kCmdIPv4 = 0x32;
constexpr uint16_t kCmdIPv6 = 0x120;
constexpr int kStatusReply = 100;
constexpr int kIPv4Reply = 276;
constexpr int kIPv6Reply = 512;
// Entries are 20 bytes each from offset 20, so the last one ends at 20 + 12 * 20 = 260, inside the
// 512-byte reply buffer.
constexpr int kIPv6Entries = 12;
constexpr int kTunnelBuffer = 512;
// What remains of the 512-byte buffer after the 8-byte packet header, the netFn byte and the
// command byte: 512 - 10 = 502.
constexpr int kTunnelData = 502;

using qvsrv::Le16;
using qvsrv::Le32;

// One exchange on a fresh channel: -2 when no channel opened, -1 failed, else
// the reply bytes.
int Exchange(uint16_t command, uint8_t* reply, int replyLength) {
  int h = openMP(nullptr);
  if (h < 0) return -2;
  // These queries carry no data: the request is a bare header, which getResponse fills because the
  // command is not 0xFF.
  uint8_t request[kWqsPacketHeader] = {};
  int32_t got = 0;
  int rc = getResponse(h, command, request, sizeof request, reply, uint32_t(replyLength), &got);
  closeMP(h);
  // A bare header also counts as a reply, so a caller must compare the count with the highest
  // offset it reads.
  return rc == 0 ? got : -1;
}

// *present separates "no readable file" from "file without a generation": the second gives 0 with
// *present true, and check_system_supported then answers without asking the controller.
int CachedGeneration(bool* present) {
  std::string content;
  *present = false;
  debug_message("utils: Looking for file [%s]...\n", kKepStatusFile);
  if (!wqs_root_flag_exists(kKepStatusFile)) return 0;
  debug_message("utils: Found file\n");
  if (!wqs_read_trusted(kKepStatusFile, &content, 127)) {
    debug_message("utils: Failed to open file [%s]. Will pull info directly from kep...\n", kKepStatusFile);
    return 0;
  }
  *present = true;
  // The written form "Kep6\r\n" becomes "Kep6\r" here, and %d stops at the carriage return, giving
  // 6. Without a newline the whole text is kept.
  content = content.substr(0, content.find('\n'));
  int generation = 0;
  if (std::sscanf(content.c_str(), "Kep%d", &generation) != 1) generation = 0;
  debug_message("utils: Read from file Kep status [%d]\n", generation);
  return generation;
}

}  // namespace

int check_system_supported() {
  if (is_vnic_controller()) return 1;
  debug_message("utils: check if system is supported...\n");
  bool present = false;
  int cached = CachedGeneration(&present);
  if (present) {
    if (cached == 6) {
      debug_message("utils: Detected Kep6. System IS supported...\n");
      return 1;
    }
    // A readable file with another generation settles the answer; the controller is not asked
    // while that file is there.
    return 0;
  }
  debug_message("utils: File not Found.  Pulling info from Kep...\n");
  int supported = 0;
  uint8_t reply[kStatusReply] = {};
  int n = Exchange(kCmdStatus, reply, sizeof reply);
  if (n == -2) {
    info_message("get kepStatus Failed: openMP() failed.\n");
  } else if (n < 72) {
    // No reply, or one too short to hold the generation: nothing is cached.
    info_message(" getResponse() for kepStatus Failed!\n");
  } else {
    // Read as a signed byte, so 0x80 and above turn negative and are neither cached nor supported.
    int generation = int8_t(reply[71]);
    debug_message("utils: get kepStatus Success.  kepStatus.application is [%d]\n", generation);
    // Unsupported generations are cached too: a 5 is stored as "Kep5" and makes the next call
    // return 0 from the file.
    if (generation > 0) {
      debug_message("Generating file [%s]...\n", kKepStatusFile);
      wqs_replace_file(kKepStatusFile, "Kep" + std::to_string(generation) + "\r\n");
    }
    if (generation == 6) {
      uint16_t fw = Le16(reply + 16);
      uint32_t date = Le32(reply + 18);
      debug_message("utils: Detected Kep6. System IS supported...\n");
      // The version word holds major and minor in its two bytes: 0x0137 prints 1.55. The date
      // packs years since 1990 in the top 6 bits, then 4 bits of month and 5 of day: 30, 3 and 15
      // print 2020/3/15.
      info_message("Kep%d: %d.%d (%d/%d/%d)\n", generation, fw >> 8, fw & 0xFF, int(date >> 26) + 1990,
                   int(date >> 22 & 0xF), int(date >> 17 & 0x1F));
      supported = 1;
    } else {
      debug_message("utils: System is NOT supported...\n");
    }
  }
  debug_message("utils: returning system supported flag = [%d].\n", supported);
  return supported;
}

int get_Kep_IPv4(char* text) {
  info_message("qv-wqs: get_Kep_IPv4() function start. \n");
  uint8_t reply[kIPv4Reply] = {};
  int n = Exchange(kCmdIPv4, reply, sizeof reply);
  if (n == -2) {
    debug_message("utils: get_Kep_IPv4: openMP() failed\n");
    return 1;
  }
  // The address occupies bytes 32 to 35, so 36 bytes must have arrived.
  if (n < 36) return -1;
  char addr[16];
  // The address comes with its last part first, hence the descending indexes.
  std::snprintf(addr, sizeof addr, "%d.%d.%d.%d", reply[35], reply[34], reply[33], reply[32]);
  debug_message("utils: get_Kep_IPv4(): Kep IPv4 address is [%s]\n", addr);
  if (text) std::memcpy(text, addr, std::strlen(addr) + 1);
  return 0;
}

int get_Kep_IPv6(char* text, int* ipv6Enabled, int* ipv4Enabled) {
  info_message("qv-wqs: get_Kep_IPv6() function start. \n");
  uint8_t reply[kIPv6Reply] = {};
  int n = Exchange(kCmdIPv6, reply, sizeof reply);
  if (n == -2) {
    debug_message("utils: get_Kep_IPv6: openMP() failed\n");
    return 1;
  }
  // Demands the whole entry table up front, so the loop below needs no length check of its own.
  if (n < 20 + kIPv6Entries * 20) return -1;
  if (Le32(reply + 8) != 0) return -1;
  // Bit 0 is the IPv6 switch and bit 1 the IPv4 switch: options 3 means both are on, 2 means IPv4
  // only.
  uint32_t options = Le32(reply + 12);
  int v6 = options & 1, v4 = (options >> 1) & 1;
  debug_message("utils: get_Kep_IPv6(): ipv6Options is [0x%x], ipv6enabled is [%d], ipv4enabled is [%d]\n", options,
                v6, v4);
  if (ipv6Enabled) *ipv6Enabled = v6;
  if (ipv4Enabled) *ipv4Enabled = v4;
  char addr[INET6_ADDRSTRLEN] = "";
  if (v6) {
    for (int i = 0; i < kIPv6Entries; ++i) {
      const uint8_t* e = reply + 20 + i * 20;
      debug_message("utils: get_Kep_IPv6(): ipv6addr[%d] state is [%d]\n", i, e[18]);
      // State 0 marks a usable entry; the first such entry wins and later ones are not looked at.
      if (e[18] != 0) continue;
      if (inet_ntop(AF_INET6, e, addr, sizeof addr) == nullptr) addr[0] = '\0';
      debug_message("utils: get_Kep_IPv6(): ipv6addr[%d] address is [%s]\n", i, addr);
      break;
    }
  }
  if (text) std::memcpy(text, addr, std::strlen(addr) + 1);
  return 0;
}

int system_is_supported(int generation) {
  qvsrv::cmd::Result r;
  if (qvsrv::cmd::Run({"/sbin/localcli", "hardware", "pci", "list"}, r) != 0) {
    info_message("system_is_supported(): Error popen\n");
    return 0;
  }
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(0, 1023));
  // The index test lets the caller ask for i + 3 near the end of the list. The label search alone
  // would accept "SubVendor ID:" for "Vendor ID:"; the pattern rules that out, as its label must
  // follow the leading blanks directly.
  auto value = [&](size_t i, const char* label, const char* pattern, unsigned* v) {
    return i < lines.size() && lines[i].find(label) != std::string::npos &&
           std::sscanf(lines[i].c_str(), pattern, v) == 1;
  };
  // Vendor, device, subsystem vendor (compared only for generation 5) and
  // subsystem device on consecutive lines; a broken chain resumes the search
  // at the following line.
  for (size_t i = 0; i < lines.size(); ++i) {
    unsigned vendor = 0, device = 0, subVendor = 0, subDevice = 0;
    if (!value(i, "Vendor ID:", "   Vendor ID: 0x%x", &vendor) || vendor != 0x103c) continue;
    if (!value(i + 1, "Device ID:", "   Device ID: 0x%x", &device) || device != 0x3307) continue;
    if (!value(i + 2, "SubVendor ID:", "   SubVendor ID: 0x%x", &subVendor)) continue;
    if (generation == 5 && subVendor != 0x1590) continue;
    if (!value(i + 3, "SubDevice ID:", "   SubDevice ID: 0x%x", &subDevice)) continue;
    if (subDevice == 0xe4 || subDevice == 0x27f) return 1;
  }
  return 0;
}

int OsKcsExecCmd_CHIF(int handle, KcsCmdBlock* block) {
  static uint16_t msgId = 0;
  if (block == nullptr || block->requestLen > uint32_t(kTunnelData) ||
      (block->requestLen > 0 && block->request == nullptr))
    return 1;
  // Message numbers run from 1 to 64 and start over: 64 % 64 + 1 = 1. Zero is not used.
  msgId = uint16_t(msgId % 64 + 1);
  uint8_t buf[kTunnelBuffer] = {};
  uint16_t size = uint16_t(block->requestLen + 10);
  buf[0] = uint8_t(size), buf[1] = uint8_t(size >> 8);
  buf[2] = uint8_t(msgId), buf[3] = uint8_t(msgId >> 8);
  buf[4] = 0x00, buf[5] = 0x00, buf[6] = 0x01, buf[7] = 0x00;
  // The netFn sits in the upper six bits: 0x36 is sent as 0xD8, and its answer must carry 0x37,
  // that is 0xDC.
  buf[8] = uint8_t(block->netFn << 2);
  buf[9] = block->cmd;
  if (block->requestLen) std::memcpy(buf + 10, block->request, block->requestLen);
  int32_t got = 0;
  int rc = -1;
  for (int attempt = 0; attempt < 2 && rc != 0; ++attempt) {
    rc = getResponse(handle, 0xFF, buf, size, buf, sizeof buf, &got);
    debug_message("utils: OsKcsExecCmd_CHIF(): bRetVal from getResponse is [%d]\n", rc);
  }
  if (rc != 0) return rc;
  // A usable answer has at least 11 bytes (header, netFn, command, completion code) and must match
  // this request's message number, netFn + 1 and command.
  if (got < 11 || Le16(buf + 2) != msgId || buf[8] != uint8_t((block->netFn + 1) << 2) || buf[9] != block->cmd) {
    debug_message("utils: OsKcsExecCmd_CHIF(): KCS CHIF: Expected Cmd (0x%x), Msg ID (0x%x)\n", block->cmd, msgId);
    debug_message("utils: OsKcsExecCmd_CHIF(): KCS CHIF: Received Cmd (0x%x), Msg ID (0x%x)\n", buf[9], Le16(buf + 2));
    return 1;
  }
  // A non-zero completion code still returns 0, so callers have to look at the code themselves.
  if (block->completionCode) *block->completionCode = buf[10];
  uint32_t len = uint32_t(got - 11);
  // *outLen is the length that arrived and can exceed replyLen; only the copy below is cut to the
  // caller's buffer.
  if (block->outLen) *block->outLen = len;
  if (len && block->reply) std::memcpy(block->reply, buf + 11, std::min(len, block->replyLen));
  return 0;
}
