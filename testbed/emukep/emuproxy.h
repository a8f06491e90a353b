// Test bed: the emulated controller's SNMP proxy service (service 13).
// Written from the service's packet layout; shares no code with proxy/.
//
// Packets (little-endian): u16 size, u16 sequence, u16 command, u16 service
// (13), then u32 at 8 and u32 at 12.
// Forward side:
//   0x0093 Hello (op u16 at 8 = 1) or Bye (op 2): 12-byte answer 0x8093 with
//       the request's sequence and 0 at 8 (helloError when set). A Bye also
//       ends the device's AgentX bridge.
//   0x0094 / 0x8094 AgentX data: the AgentX bytes (length u32 at 12, from 16)
//       go to the device's connection to the AgentX master (opened on the
//       first data; one per device). What the master sends back is framed by
//       the AgentX header (20 bytes, payload length at 16) and sent to the
//       device as 0x0094 (0x8094 for a Response-PDU), size 16 + the PDU
//       rounded up to 16, with the service's own sequence numbers. The
//       master's socket is read on the serving thread of the device's road
//       when that road serves other input (EmuKep::ServeInput: the WebSocket
//       endpoint), else by a reader thread of the bridge's own.
// Reverse side:
//   0x0193 Hello (op 1): reverseHelloAnswers answers 0x8193 of 20 bytes
//       (u32 0 at 8, u16 idx at 12, u16 more = answers left at 14), the
//       request's sequence on the last one (the others carry 0x7777);
//       Connect (op 3): a 16-byte answer with the request's sequence;
//       Bye (op 2): a 16-byte answer.
// From the controller, on demand: Notify-PDUs in 0x0094 packets, log text
// (0x0095, length u16 at 8, text at 16) and shutdown orders (0x0195: action
// u32 at 8, delay u32 at 12, reason at 16); the acknowledgements the device
// sends back (0x8095, 0x8195) are recorded.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testbed {

class EmuKep;

struct EmuProxyConfig {
  std::string agentxMaster;     // UNIX socket of the AgentX master; empty: data is only recorded
  bool silentHello = false;     // Hellos (both forms) get no answer
  uint32_t helloError = 0;      // error word of Hello answers
  int reverseHelloAnswers = 1;  // answers to one reverse Hello
  bool silentConnect = false;
};

struct EmuProxyAck {
  uint16_t command = 0, sequence = 0;
};

class EmuProxy {
 public:
  EmuProxy(EmuKep& kep, EmuProxyConfig config = {});
  ~EmuProxy();
  EmuProxy(const EmuProxy&) = delete;
  EmuProxy& operator=(const EmuProxy&) = delete;

  void Update(const std::function<void(EmuProxyConfig&)>& change);

  // The device that said the latest Hello of each form (-1: none yet).
  int ForwardDevice() const;
  int ReverseDevice() const;
  int Hellos() const;    // forward and reverse Hellos received
  int Connects() const;
  int Byes() const;
  // AgentX PDUs the proxies sent, in order, and the acknowledgements (the
  // latest kEmuRecordLimit of each).
  std::vector<std::vector<uint8_t>> AgentxFromHost() const;
  std::vector<EmuProxyAck> Acks() const;

  // Controller-side packets; false when the device has no open connection.
  bool SendNotify(int device, const std::vector<uint8_t>& pdu);
  bool SendLog(int device, const std::string& text);
  bool SendShutdown(int device, uint16_t sequence, uint32_t action, uint32_t delay, const std::string& reason);
  bool SendRaw(int device, const std::vector<uint8_t>& packet);

  // Waits (real time) until the condition holds; false after ms.
  bool WaitFor(const std::function<bool(const EmuProxy&)>& cond, int ms = 5000) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A Notify-PDU in the AgentX form (little-endian) with sysUpTime.0,
// snmpTrapOID.0 and OCTET STRING bindings (name, text).
std::vector<uint8_t> EmuNotifyPdu(uint32_t uptime, const std::string& trapOid,
                                  const std::vector<std::pair<std::string, std::string>>& strings);

// The sysUpTime.0 and snmpTrapOID.0 that open an AgentX Notify-PDU (either
// byte order, with or without a context); false for any other PDU.
bool EmuNotifyHead(const std::vector<uint8_t>& pdu, uint32_t& uptime, std::string& trapOid);

}  // namespace testbed
