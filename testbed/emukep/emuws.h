// Test bed: the emulated controller's WebSocket endpoint "/wss/wqs" for the
// daemons of the newest generation: TLS on a loopback address, protocol
// "protocol-vnic", served by libwebsockets on a thread of its own. Each text
// message is one daemon channel packet {u16 size, u16 0xDEAD, u16 command,
// u16 0}; it is answered as the controller's channel devices answer it
// (EmuKep::AnswerDaemonPacket). Not product code.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testbed {

class EmuKep;

struct EmuWsConfig {
  std::string host = "127.0.0.1";  // listening address
  int port = 0;                    // 0: any free port
  bool fragmented = false;         // answers go out in two fragments
  bool closeAfterHandshake = false;
  bool silent = false;             // requests get no answer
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

  std::vector<EmuWsHandshake> Handshakes() const;
  int Messages() const;  // request messages received
  int Connections() const;  // open connections

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testbed
