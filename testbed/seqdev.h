// Test bed: emulated device nodes. A SeqDevHub serves any number of device
// nodes, each a listening SOCK_SEQPACKET socket at a path under the host root,
// in one poll loop (run on the caller's thread or on its own). It speaks the
// device layer's framing: the open reply after connect and the ioctl request
// and reply packets; every other packet goes to the node's handler.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

class SeqDevHub;

struct SeqConn {
  int fd = -1;
  int node = -1;  // index of the node it was opened on
  void* user = nullptr;
};

class SeqDevNode {
 public:
  virtual ~SeqDevNode() = default;
  // errno with which an open fails (EBUSY, EACCES, ...), 0 to accept.
  virtual int OnOpen(SeqConn&) { return 0; }
  // Packets to queue right after a successful open (stale packets waiting).
  virtual void OnOpened(SeqDevHub&, SeqConn&) {}
  virtual void OnPacket(SeqDevHub&, SeqConn&, const std::vector<uint8_t>&) {}
  // Fills arg and extras in place; returns ioctl's result or -errno.
  virtual int32_t OnIoctl(SeqDevHub&, SeqConn&, uint32_t /*request*/, std::vector<uint8_t>& /*arg*/,
                          std::vector<std::vector<uint8_t>>& /*extras*/) {
    return -25;  // ENOTTY
  }
  virtual void OnClose(SeqDevHub&, SeqConn&) {}
};

class SeqDevHub {
 public:
  SeqDevHub();
  ~SeqDevHub();
  // Binds a node at path (a stale socket file is removed). Returns its index.
  int Add(const std::string& path, std::shared_ptr<SeqDevNode> node);
  // Removes the node's socket and drops its open connections (a device that disappears).
  void Remove(int index);
  // Sends one packet on a connection (false when the peer is gone). Safe
  // from any thread; a packet for a connection being opened follows its
  // open reply.
  bool Send(const SeqConn& c, const void* data, size_t len);
  // Closes one connection from the device side.
  void Drop(const SeqConn& c);
  // Runs one poll pass (wait in real milliseconds).
  void RunOnce(int waitMs);
  // Runs the loop on a thread of its own until Stop().
  void Start();
  void Stop();
  // Calls fn on the loop's thread (or now, when no thread runs).
  void Post(std::function<void()> fn);

 private:
  struct Listener {
    int fd = -1;
    std::string path;
    std::shared_ptr<SeqDevNode> node;
  };
  void Accept(int index);
  void Serve(size_t connIndex);
  void Wake();

  std::vector<Listener> listeners_;
  std::vector<SeqConn> conns_;
  std::mutex sendLock_;                    // guards the two below
  int opening_ = -1;                       // connection being opened
  std::vector<std::vector<uint8_t>> openQueue_;  // its packets, sent with the open reply
  std::mutex postLock_;
  std::vector<std::function<void()>> posted_;
  int wake_[2] = {-1, -1};
  int epoll_ = -1;
  std::vector<uint8_t> rx_;  // the loop's receive buffer
  std::thread thread_;
  std::atomic<bool> running_{false};
};

}  // namespace testbed
