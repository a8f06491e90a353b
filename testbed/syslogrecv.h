// The emulated host's syslog socket ("/dev/log" under the root): every
// datagram is kept as one line, and a test waits for a line to arrive.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

// One thread runs Run and appends to lines_ while test threads read it through Text and WaitFor,
// so every access to lines_ holds m_. Copying is deleted because the object owns the descriptors
// and the thread.
class SyslogReceiver {
 public:
  explicit SyslogReceiver(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    // If setup fails here, no thread starts: Text stays empty and WaitFor runs out its time and
    // returns false. The destructor copes, as it tests joinable and skips descriptors still at -1.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~SyslogReceiver() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "", 1);
      // Join comes before the closes because Run still polls these descriptors until it sees the
      // stop byte.
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  SyslogReceiver(const SyslogReceiver&) = delete;
  SyslogReceiver& operator=(const SyslogReceiver&) = delete;

  std::string Text() {
    std::lock_guard<std::mutex> g(m_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }
  // True once a line holding text has arrived, within seconds (real time).
  bool WaitFor(const std::string& text, int seconds) {
    std::unique_lock<std::mutex> g(m_);
    // The predicate is tested before the first sleep, so a line that came earlier also counts.
    return arrived_.wait_for(g, std::chrono::seconds(seconds), [&] {
      for (const std::string& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  void Run() {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      // MSG_DONTWAIT keeps the thread from blocking here, where the stop pipe could not wake it. A
      // datagram over 4096 bytes is cut to that length.
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      while (n > 0 && buf[n - 1] == '\n') --n;
      std::lock_guard<std::mutex> g(m_);
      lines_.emplace_back(buf, size_t(n));
      arrived_.notify_all();
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

}  // namespace testbed
