// Test bed: the emulated controller. Serves the controller driver's channel
// devices, the driver node and the IPMI device under a host root, answers the
// controller's commands from their packet formats and runs a fault script.
// Not product code; it shares no protocol code with the server library.
//
// ---------------------------------------------------------------------------
// What a client can rely on (read this before writing tests against it)
// ---------------------------------------------------------------------------
// Nodes (under ROOT):
//   "/vmfs/devices/char/vmkdriver/qvkep-d0ccb" + N, N = 0 .. channels-1
//       SOCK_SEQPACKET, reached through qvsrv::dev. One packet per write and per
//       read; a short read truncates. A read blocks as a socket read does
//       (unless opened O_NONBLOCK); poll reports input only when a packet or
//       a mark waits. A second open of a device that is held fails with
//       EBUSY (also devices listed in heldDevices); deniedDevices fail with
//       EACCES; opens refused after a controller reset fail with ENXIO. A
//       removed device has no node (stat fails) and its open connection
//       reads and writes ENODEV.
//   "/vmfs/devices/qvkep-d0ccb0"  the driver node (accepts opens, no traffic).
//   "/dev/ipmi0"                   the IPMI device (ioctl only), when ipmi is on.
//
// Channel packets (little-endian, CHIFHDR = u16 PktLen, u16 Sequence,
// u16 Command, u16 Service). Every answer echoes Sequence and carries
// Command | 0x8000 and the request's Service. PktLen is read through its low
// 14 bits; a request shorter than 8 bytes or shorter than its PktLen is
// dropped unanswered (counted in Counters().badRequests).
//   ping      0x0FFF: 16-byte answer, eight zero bytes after the header.
//   GetStatus 0x0002: 100-byte answer:
//       8  u32 return code (0)
//       16 u8  firmware minor       17 u8 firmware major
//       18 u16 0 (low half of the date word)
//       20 u16 date: day << 1 | month << 6 | (year - 1990) << 10; 0 when no date
//       68 u8  controller type = generation + 2 (so that 1..3 read as 3..5
//              and 4..7 read as 6..9; see the status rule of the security side)
//       71 u8  generation           72 u8 security state (default 3:
//              channel security not required)
//       all other bytes 0.
//   LegacyFlash 0x0050: request of at least 12 bytes, u32 operation at 8.
//       Operation 4: 189-byte answer, return code 0 at 8, the pass string
//       NUL-terminated at 66 (cut to 122 characters). Other operations:
//       189-byte answer with return code 1 and an empty text.
//       A request shorter than 12 bytes: error packet kErrBadRequest.
//   GetWendleInfo 0x0124: 24-byte answer, return code 0 at 8, rest 0.
//   IPv4Settings 0x0032: 276-byte answer, the IPv4 address at 32 as a
//       little-endian u32 (byte 35 the first part of the dotted text).
//   IPv6Settings 0x0120: 512-byte answer, u32 status at 8, u32 options at 12
//       (bit 0 IPv6 on, bit 1 IPv4 on), 12 entries of 20 bytes from 20:
//       16 address bytes, 2 zero bytes, state byte, zero byte.
// The daemon's packets {u16 size, u16 0xDEAD, u16 command, u16 0}, and any
// packet whose PktLen is 0, are answered in the same way, but the answer waits for the client's ioctl 0x100 (the
// argument block is the read buffer; the result is the bytes copied, 0 when
// nothing waits; a ReadError fault makes it fail with its errno) instead of
// being sent as a packet.
//   Any other command (or a service without a handler): a 12-byte error
//   packet (Command 0xFFFF) with code kErrUnknownCommand at offset 8.
//
// Faults (EmuKepFault) apply to the next matching requests, in the order they
// were added; a fault with count -1 applies for ever. Stale copies carry
// Sequence - k (oldest first); stale packets at open are 16-byte ping
// answers with sequence numbers counting up from 0x7A00, all queued before
// the client's open returns (see DevOpenReply::following). ReadError answers
// with a read mark (see DevMark in serverlib/platform/devio.h): the client's
// Read of the answer fails with its errno. Write faults are delivered as
// write marks to the matching open connections at once (or, with none open,
// to the next one opened, ahead of stale packets): the mark waits in the
// connection's input and the client's next Write fails with its errno, also
// when a drain read passed over it (count -1 delivers 64 marks).
//
// IPMI (/dev/ipmi0), through qvsrv::dev::Ioctl. The argument block is the
// struct of <linux/ipmi.h> as the client holds it (its pointers are carried
// unchanged and never followed); the buffers it points to travel as extras:
//   IPMICTL_SEND_COMMAND      arg = struct ipmi_req,
//                             extras = { address (addr_len bytes),
//                                        message data (msg.data_len bytes) }
//                             (the data extra may be left out when data_len is 0)
//   IPMICTL_RECEIVE_MSG_TRUNC arg = struct ipmi_recv,
//                             extras = { address buffer (addr_len bytes),
//                                        data buffer (msg.data_len bytes) }
//                             (a single extra is taken as the data buffer)
// The send takes only the system interface address (type 0x0C, channel 0x0F);
// anything else is -EINVAL, data above 272 bytes -EMSGSIZE. After a send the
// answer is queued and a ready mark makes poll() report input; the receive
// fills recv_type (1), msgid (the request's), msg.netfn (request | 1),
// msg.cmd, msg.data_len and the buffers; it returns -EAGAIN when nothing is
// queued and, like the kernel, cuts a longer answer and returns -EMSGSIZE.
// Data byte 0 of every answer is the completion code.
//   Get Device ID (netFn 0x06, cmd 0x01): completion 0 and the deviceId bytes
//       (15 by default).
//   NVRAM (netFn 0x36, cmd 0x02), request data:
//       get: u8 4, u16 value buffer size, name, u8 0
//       set: u8 5, u16 value length, name, u8 0, value
//     answer data: u8 completion 0, u8 operation (echoed), u8 status
//       (0 found/stored, 0x88 variable not found), u16 value length, value
//       (get: the whole stored value, whatever the buffer size; set: no value).
//       So the reply bytes after the completion code read: 0 operation
//       ("not used"), 1 status, 2-3 value length, 4.. value. A missing
//       variable is completion 0 with status 0x88.
//     A malformed request (too short, no NUL after the name, a name that is
//     empty or not [A-Za-z0-9_] up to 32 characters, a set whose value length
//     does not match) gets completion 0xC7; another operation 0xCC.
//   Any other netFn/cmd: completion 0xC1.
// The variables live in ROOT/.emuhost/kep-nvram (lines NAME=hex), rewritten on
// every set, so they survive a restart of the emulator.
//
// Security side (later): SetLayer() installs an EmuKepLayer that sees every
// packet before dispatch and every answer before it is faulted and sent, per
// connection (EmuKepConn::state holds the layer's own data).
// ---------------------------------------------------------------------------
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testbed {

class SeqDevHub;

// The records kept for inspection (requests, IPMI requests, the proxy
// service's AgentX PDUs and acknowledgements, the Redfish service's and the
// health log's requests) hold the latest this many
// entries each, so that a long run under load stays in bounded memory.
constexpr size_t kEmuRecordLimit = 4096;

// Appends an entry to such a record, dropping the oldest beyond the limit.
template <class T>
void RecordLatest(std::deque<T>& log, T entry) {
  log.push_back(std::move(entry));
  if (log.size() > kEmuRecordLimit) log.pop_front();
}

constexpr uint32_t kErrUnknownCommand = 0xFFFF0001;  // error packet code: command not known
constexpr uint32_t kErrBadRequest = 0xFFFF0002;      // error packet code: request too short
constexpr uint32_t kErrAccessDenied = 0xFFFF0004;    // the channel's access-denied code

enum class KepFault {
  // On the answer to a matching request:
  Stale,        // value stale copies (older Sequence) are sent before the answer
  Truncate,     // only the first value bytes are sent, PktLen unchanged (< 8: a runt)
  ShortLength,  // the answer is cut to value bytes and PktLen says value
  Oversize,     // the answer is padded with zeros to value bytes and PktLen says value
  LengthField,  // PktLen is rewritten to value, the bytes are unchanged
  Error,        // an error packet: Command 0xFFFF, code at 8; value = its length (0: 12)
  ReturnCode,   // the answer's u32 at offset 8 becomes code
  Silence,      // no answer
  ReadError,    // the client's read of the answer fails with errno value (0: EIO)
  Vanish,       // the device disappears (node removed, connection dropped); no answer
  Reset,        // controller reset: every connection dropped; value opens refused after it
  // On the client's next writes on the device (count writes):
  WriteError,   // errno value (EBUSY: busy writes; 0: EIO)
  // On the next open of the device:
  StaleAtOpen,  // value stale 16-byte packets wait in the new connection
};

struct EmuKepFault {
  KepFault kind = KepFault::Silence;
  int count = 1;       // requests (writes, opens) it applies to; -1 for ever
  int value = 0;
  uint32_t code = 0;
  int device = -1;     // channel device number, -1 any
  int command = -1;    // request Command (low 15 bits compared), -1 any
};

enum class IpmiFault {
  Silence,     // nothing is queued (the receive finds nothing)
  Completion,  // completion code value, no further data
  MsgId,       // the answer carries msgid value
  RecvType,    // the answer carries recv_type value
  DataLength,  // the answer's data after the completion code is cut or zero-padded to value bytes
  SendError,   // the send ioctl fails with errno value
  RecvError,   // the receive ioctl fails with errno value
  OpenError,   // opening /dev/ipmi0 fails with errno value
};

struct EmuIpmiFault {
  IpmiFault kind = IpmiFault::Silence;
  int count = 1;
  int value = 0;
  int netFn = -1;  // -1 any
  int cmd = -1;
};

struct EmuKepAccount {  // for the security side
  std::string user;
  std::string password;
  uint32_t privileges = 0;
};

struct EmuKepConfig {
  int generation = 5;                       // 1..7
  int fwMajor = 2, fwMinor = 78;
  int fwYear = 2023, fwMonth = 4, fwDay = 15;  // fwYear 0: no date (date word 0)
  int securityState = 3;
  int channels = 16;                        // channel devices served, 0..64
  std::set<int> heldDevices;                // held by another process: EBUSY
  std::set<int> deniedDevices;              // EACCES
  bool driverNode = true;
  bool ipmi = true;
  std::vector<uint8_t> deviceId = {0x20, 0x01, 0x02, 0x78, 0x02, 0xBF, 0x51, 0x4F, 0x00,
                                   0x00, 0x20, 0x00, 0x00, 0x00, 0x00};
  std::string passString = "EMUKEP-PASS-0001";
  // The controller's own network settings (commands 0x32 and 0x120).
  std::string ipv4Address = "192.168.20.40";
  bool ipv4Enabled = true, ipv6Enabled = true;
  uint32_t ipv6Status = 0;                  // non-zero: the IPv6 answer is not valid
  struct Ipv6Entry {
    std::string address;
    int state = 0;                          // 0: the address in use
  };
  std::vector<Ipv6Entry> ipv6Addresses = {{"fe80::20", 1}, {"2001:db8:20::40", 0}};
  std::vector<EmuKepAccount> accounts;
  std::string nvramFile;                    // empty: ROOT/.emuhost/kep-nvram
  // The program's security side (see emusec.h): -1 on from generation 5,
  // 0 off, 1 on; without a certificate and key the program makes a
  // self-signed pair under ROOT/.emuhost.
  int security = -1;
  std::string certFile, keyFile, clientCaFile;
  // The program's Redfish service (emuredfish.h, emublob.h): HTTPS on
  // 127.0.0.1 (port 0: any free port, written to ROOT/.emuhost/redfish-port)
  // and the BLOB store tunnel.
  bool redfish = true;
  int redfishPort = 0;
  // The program's SNMP proxy service (emuproxy.h): the AgentX master it
  // bridges to (empty: none) and the answers to one reverse Hello.
  std::string proxyMaster;
  int proxyReverseHellos = 1;
  // The program's WebSocket endpoint "/wss/wqs" (emuws.h): TLS on 127.0.0.1
  // with the test CA's certificate (port 0: any free port, written to
  // ROOT/.emuhost/wss-port).
  bool websocket = false;
  int websocketPort = 0;
  // The program's reset on demand (SIGUSR2): opens refused after it.
  int resetRefusals = 0;
  // A fault script armed at construction.
  std::vector<EmuKepFault> faults;
  std::vector<EmuIpmiFault> ipmiFaults;
  bool silent = false;
};

// Config file: "key = value" lines, '#' starts a comment. Keys: generation,
// firmware (M.mm), firmware_date (MM/DD/YYYY or none), security_state,
// channels, held (list of numbers), denied, driver_node (on/off), ipmi
// (on/off), device_id (hex bytes), pass_string, account (user password
// [privileges]), nvram_file, silent (on/off), security (on/off), cert_file,
// key_file, client_ca_file, websocket (on/off), websocket_port, ipv4_address (dotted text), ipv4_enabled and
// ipv6_enabled (on/off), ipv6_status (number), ipv6_address (ADDRESS [STATE];
// the first one replaces the default list), proxy_master (path),
// proxy_reverse_hellos (1 to 100), reset_refusals (0 to 1000), and any number of
//   fault = KIND [count=N] [value=N] [code=N] [device=N] [command=N]
//   ipmi_fault = KIND [count=N] [value=N] [netfn=N] [cmd=N]
// with KIND the enumerator's name in lower case with '_' between words
// (stale, short_length, write_error, stale_at_open, recv_type, ...) and
// numbers in C notation (0x.. allowed). False with a message naming the line
// on error.
bool ParseEmuKepConfig(const std::string& text, EmuKepConfig* out, std::string* error);
bool LoadEmuKepConfig(const std::string& path, EmuKepConfig* out, std::string* error);

struct EmuKepRequest {  // one request packet as received
  int device = -1;
  uint16_t pktLen = 0, sequence = 0, command = 0, service = 0;
  std::vector<uint8_t> packet;
};

struct EmuIpmiRequest {
  uint8_t netFn = 0, cmd = 0;
  long msgid = 0;
  std::vector<uint8_t> data;
  uint8_t completion = 0;  // completion code answered (0xFF when none was queued)
};

struct EmuKepCounters {
  int opens = 0;           // channel device opens accepted
  int refusedOpens = 0;    // EBUSY, EACCES and reset refusals
  int closes = 0;
  int requests = 0;        // request packets received (all devices)
  int answers = 0;         // packets sent in answer (faulted ones included)
  int badRequests = 0;     // dropped as malformed
  int writeMarks = 0;      // write faults delivered
  int resets = 0;
  int ipmiOpens = 0;
  int ipmiRequests = 0;
  std::map<int, int> opensByDevice;
};

struct EmuKepConn {
  int device = -1;
  int fd = -1;
  std::shared_ptr<void> state;  // the layer's own data for this connection
};

// A layer around the dispatch of one connection (the security side).
class EmuKepLayer {
 public:
  enum Verdict { Pass, Answered, Drop };
  virtual ~EmuKepLayer() = default;
  virtual void OnOpen(EmuKepConn&) {}
  virtual void OnClose(EmuKepConn&) {}
  // A packet as received. Pass: dispatch packet (it may have been rewritten);
  // Answered: send answer as it is; Drop: send nothing.
  virtual Verdict Inbound(EmuKepConn&, std::vector<uint8_t>& /*packet*/, std::vector<uint8_t>& /*answer*/) {
    return Pass;
  }
  // An answer of the dispatcher, before faults apply and it is sent.
  virtual void Outbound(EmuKepConn&, const EmuKepRequest&, std::vector<uint8_t>& /*answer*/) {}
};

// A command handler: fills answer (a whole packet, header included) and
// returns true, or returns false to send nothing.
using EmuKepHandler = std::function<bool(const EmuKepRequest&, std::vector<uint8_t>& answer)>;

class EmuKep {
 public:
  // root: the host root the nodes are created under (directories made as needed).
  explicit EmuKep(const std::string& root, EmuKepConfig config = {});
  ~EmuKep();
  EmuKep(const EmuKep&) = delete;
  EmuKep& operator=(const EmuKep&) = delete;

  // Binds the nodes and serves them on a thread of its own.
  void Start();
  // Stops serving and removes the nodes.
  void Stop();

  EmuKepConfig Config() const;
  // Changes the configuration while running (status fields, open refusals, IPMI answers).
  void Update(const std::function<void(EmuKepConfig&)>& change);

  std::string DevicePath(int n) const;  // ROOT + device path of channel n

  // Fault script. All calls take effect before they return.
  void AddFault(const EmuKepFault& fault);
  void AddIpmiFault(const EmuIpmiFault& fault);
  void ClearFaults();
  void SetSilent(bool silent);           // no answer to anything while set
  void RemoveDevice(int n);              // the device disappears
  void RestoreDevice(int n);
  void ResetController(int refusedOpens = 0);  // drop every connection now

  // Inspection (the latest kEmuRecordLimit requests; the count is of all
  // since the last ClearRequests).
  std::vector<EmuKepRequest> Requests() const;
  void ClearRequests();
  int CountCommand(uint16_t command) const;  // requests with this Command (low 15 bits)
  std::vector<EmuIpmiRequest> IpmiRequests() const;
  EmuKepCounters Counters() const;
  int OpenConnections() const;

  // NVRAM variables (the store file is kept in step).
  std::map<std::string, std::vector<uint8_t>> Nvram() const;
  void SetNvram(const std::string& name, const std::vector<uint8_t>& value);
  void EraseNvram(const std::string& name);

  // Answers one daemon channel packet as the channel devices do (no faults;
  // recorded with the given device, -1 by default): the WebSocket endpoint's
  // dispatch.
  bool AnswerDaemonPacket(const std::vector<uint8_t>& packet, std::vector<uint8_t>* answer, int device = -1);

  // Extension points for later services and the security side.
  void SetHandler(uint16_t service, uint16_t command, EmuKepHandler handler);
  void SetLayer(std::shared_ptr<EmuKepLayer> layer);
  // Services that speak first: sends a packet on the open connection of
  // channel device n as it is (no layer, no fault); false when none is open.
  // Service-13 packets (answers too) wait for the read ioctl, as the daemon's
  // answers do, each announced by a ready mark.
  bool Push(int device, const std::vector<uint8_t>& packet);
  // Called on the serving thread when a channel device's connection closes.
  void SetCloseHook(std::function<void(int device)> hook);
  // A road of another kind (the WebSocket endpoint) stands for device n:
  // Push hands its packets to sink (called without the emulator's lock);
  // an empty sink removes it. Closed(n) runs the close hook for it.
  void SetPushSink(int device, std::function<bool(const std::vector<uint8_t>&)> sink);
  void Closed(int device);
  // Such a road may serve other input on its own thread, so that what comes
  // in there reaches the device without a hop between threads:
  // ServeInput(n, fd, onReadable) has the road call onReadable on its
  // serving thread whenever fd has input, until onReadable returns false.
  // It returns the function that ends this (on return, no call runs nor
  // will run), or an empty one when the road does not take fd (the caller
  // reads it itself). The server gets fd and onReadable; an empty server
  // removes it.
  using InputServer = std::function<std::function<void()>(int fd, std::function<bool()> onReadable)>;
  void SetInputServer(int device, InputServer server);
  std::function<void()> ServeInput(int device, int fd, std::function<bool()> onReadable);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testbed
