// Test helpers: a controller channel over a SOCK_SEQPACKET pair (one packet
// per read and write, like the driver's devices) and a log capture.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace proxytest {

// Puts a channel in place whose handles are the near ends of socket pairs;
// the far end plays the controller. Restores the previous channel when destroyed.
class PairChannel {
 public:
  PairChannel();
  ~PairChannel();
  int near() const { return near_; }  // the proxy's handle
  int far() const { return far_; }    // the controller's end
  // Packets the controller end has received, each whole (waits up to ms).
  std::vector<uint8_t> Receive(int ms = 2000);
  void Send(const std::vector<uint8_t>& packet);
  int closes() const;
  int opens() const;
  // Makes the next opens fail.
  void FailOpens(bool fail);

 private:
  int near_ = -1, far_ = -1;
};

// Connects to a UNIX stream socket, retrying while it is not there yet (real time).
int ConnectUnix(const std::string& path, int waitMs = 5000);

// What a peer that is not root got from a UNIX stream socket.
enum class NobodyPeer { kClosedUnanswered, kAnswered, kKeptOpen, kNoConnect, kNoSetuid };
// Connects to the socket at path as user nobody (a forked child that drops
// root before connecting; the socket and the directories above it are
// opened to others for it), writes the bytes and waits up to ms for an
// answer or the close.
NobodyPeer ConnectAsNobody(const std::string& path, const std::vector<uint8_t>& bytes, int ms = 5000);

struct LogLines {
  LogLines();
  ~LogLines();
  int Count(const std::string& text, int level = -1);
  std::vector<std::pair<int, std::string>> All();
  std::mutex m;
  std::vector<std::pair<int, std::string>> lines;
};

// Packet builders of the controller side, written from the packet layout.
std::vector<uint8_t> Packet(uint16_t size, uint16_t seq, uint16_t cmd, uint32_t word8, uint32_t word12,
                            const std::vector<uint8_t>& tail = {});
std::vector<uint8_t> AgentxPdu(uint8_t type, uint32_t session, uint32_t transaction, uint32_t packet,
                               const std::vector<uint8_t>& payload = {});

}  // namespace proxytest
