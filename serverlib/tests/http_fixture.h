// Peers of the HTTP client tests: a scripted TCP server that answers canned
// bytes, and the openssl s_server program on a loopback port.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace httpfix {

inline int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// A port on which nothing listens (bound, then closed).
inline uint16_t ClosedPort() {
  uint16_t port = 0;
  int fd = ListenLoopback(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Plain TCP server on 127.0.0.1: for each request it reads the head (and a
// Content-Length body), records it and writes the next canned answer; after
// an answer marked close (or the last one) it closes the connection.
class ScriptedServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = true;
    bool silent = false;  // read the request, answer nothing, keep the connection
    bool early = false;   // answer after the head, without reading the body
  };

  explicit ScriptedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listen_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  uint16_t Port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }
  int Connections() const { return connections_; }

 private:
  bool WaitIn(int fd) {
    pollfd p = {fd, POLLIN, 0};
    while (!stop_) {
      int n = ::poll(&p, 1, 20);
      if (n > 0) return true;
    }
    return false;
  }
  void Run() {
    size_t next = 0;
    while (!stop_ && next < answers_.size()) {
      if (!WaitIn(listen_)) return;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::string buf;
      while (next < answers_.size()) {
        size_t head;
        while ((head = buf.find("\r\n\r\n")) == std::string::npos) {
          if (!ReadMore(c, buf)) break;
        }
        if (head == std::string::npos) break;
        size_t need = head + 4;
        size_t cl = buf.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) need += std::stoul(buf.substr(cl + 16));
        const Answer& a = answers_[next];
        while (!a.early && buf.size() < need && ReadMore(c, buf)) {
        }
        if (a.early) need = head + 4;
        {
          std::lock_guard<std::mutex> l(m_);
          requests_.push_back(buf.substr(0, need));
        }
        buf.erase(0, need);
        ++next;
        if (a.silent) {
          while (!stop_ && ReadMore(c, buf)) {
          }
          break;
        }
        (void)!::send(c, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
        if (a.close) break;
      }
      ::close(c);
    }
  }
  bool ReadMore(int c, std::string& buf) {
    if (!WaitIn(c)) return false;
    char tmp[4096];
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    return true;
  }

  std::vector<Answer> answers_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::vector<std::string> requests_;
};

// openssl s_server -www on 127.0.0.1 with the given certificate and key; the
// port is read from its "ACCEPT" line.
class SServer {
 public:
  SServer(const std::string& cert, const std::string& key) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                     "-key",    key,        "-www"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char c;
    pollfd p = {out[0], POLLIN, 0};
    // The first line may be a note about DH parameters; the port is on the ACCEPT line.
    while (pid_ > 0 && text.find("ACCEPT") == std::string::npos && ::poll(&p, 1, 10000) > 0 &&
           ::read(out[0], &c, 1) == 1)
      text += c;
    while (pid_ > 0 && !text.empty() && text.back() != '\n' && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1) text += c;
    text = text.substr(text.find("ACCEPT") == std::string::npos ? 0 : text.find("ACCEPT"));
    out_ = out[0];
    size_t colon = text.rfind(':');
    if (text.rfind("ACCEPT", 0) == 0 && colon != std::string::npos) port_ = uint16_t(std::stoi(text.substr(colon + 1)));
  }
  ~SServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
};

}  // namespace httpfix
