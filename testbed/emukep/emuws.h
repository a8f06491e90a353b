// Test bed: the emulated controller's WebSocket endpoint "/wss/wqs" for the
// daemons of the newest generation: TLS on a loopback address, protocol
// "protocol-vnic", served by libwebsockets on a thread of its own. Each text
// message is one channel packet: daemon packets {u16 size, u16 0xDEAD, u16
// command, u16 0} are answered as the controller's channel devices answer
// them (EmuKep::AnswerDaemonPacket). Each connection stands for a device
// number of its own (kEmuWsDeviceBase + n) for the services that keep state
// per device and speak first (EmuKep::Push reaches it); packets of the SNMP
// proxy service (13) need a session: the handshake's X-Auth-Token must pass
// sessionCheck, or the connection is closed. Input a device's services
// have it serve (EmuKep::ServeInput) is read on the same thread, and what
// it brings is written there at once. Not product code.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testbed {

class EmuKep;
class EmuRedfish;

constexpr int kEmuWsDeviceBase = 1000;

struct EmuWsConfig {
  std::string host = "127.0.0.1";  // listening address
  int port = 0;                    // 0: any free port
  bool fragmented = false;         // answers go out in two fragments
  bool holdSecondFragment = false; // with fragmented: each second fragment waits for ReleaseHeld()
  bool closeAfterHandshake = false;
  bool silent = false;             // requests get no answer
  // Whether a token names a live session (unset: service-13 packets refused).
  std::function<bool(const std::string& token)> sessionCheck;
};

struct EmuWsHandshake {
  std::string path, protocol, origin, token;  // token: the X-Auth-Token header, "" when absent
  bool hasToken = false;
};

class EmuWs {
 public:
  EmuWs(EmuKep& kep, EmuWsConfig config = {});
  ~EmuWs();
  EmuWs(const EmuWs&) = delete;
  EmuWs& operator=(const EmuWs&) = delete;

  // Listens with the certificate and key (PEM); returns the port. Throws
  // std::runtime_error when it cannot listen.
  int Start(const std::string& certFile, const std::string& keyFile);
  void Stop();
  int Port() const;
  void Update(const std::function<void(EmuWsConfig&)>& change);
  // Drops every open connection at once, without a close frame (the
  // connection cut); later connections are served as before.
  void Cut();
  // Sends the second fragments held back (holdSecondFragment).
  void ReleaseHeld();

  std::vector<EmuWsHandshake> Handshakes() const;
  int Messages() const;  // request messages received
  int Connections() const;  // open connections
  int Refused() const;      // connections closed for service-13 packets without a session

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A session check against the Redfish service's open sessions.
std::function<bool(const std::string& token)> EmuWsSessionsOf(EmuRedfish& service);

}  // namespace testbed
