// Real SNMP peers and loopback sockets for the session tests.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "progrun.h"
#include "snmpmaster.h"

namespace sessiontest {

// A temporary directory removed at the end; a test that cannot have one
// stops there rather than let a peer keep its state elsewhere.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/snmpsession-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// A UDP socket bound to 127.0.0.1 on a port the system picks (or the given one).
struct LoopSocket {
  int fd = -1;
  uint16_t port = 0;
  explicit LoopSocket(uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(want);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~LoopSocket() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
  // One datagram within the real time limit; empty on time-out.
  std::vector<unsigned char> receive(int ms, sockaddr_in* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    unsigned char buf[4096];
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return {};
    if (from) *from = sa;
    return std::vector<unsigned char>(buf, buf + n);
  }
  void send_to(const std::vector<unsigned char>& bytes, const sockaddr_in& to) const {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// A free UDP port on 127.0.0.1 (taken and released at once).
inline uint16_t FreeUdpPort() { return testbed::FreeLoopbackUdpPort(); }

// A child process started without a shell, its output appended to a file;
// stopped (SIGTERM, then SIGKILL) at the end.
struct Process {
  pid_t pid = -1;
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out)
      : pid(testbed::StartProgram(argv, env, out)) {}
  ~Process() { stop(); }
  void stop() {
    testbed::StopProgram(pid);
    pid = -1;
  }
};

// Environment that keeps net-snmp's programs away from the machine's own
// configuration and persistent state.
inline std::vector<std::string> SnmpEnv(const TempDir& dir) {
  return {"SNMP_PERSISTENT_DIR=" + dir.file("persist"), "SNMPCONFPATH=" + dir.path, "MIBS=", "MIBDIRS=" + dir.path};
}

// Waits (real time) until the file holds the text.
inline bool WaitForText(const TempDir& dir, const std::string& name, const std::string& text, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (dir.read(name).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs a program to its end; its exit status (-1 when it could not start).
inline int RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& out) {
  Process p(argv, env, out);
  if (p.pid <= 0) return -1;
  int status = 0;
  waitpid(p.pid, &status, 0);
  p.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace sessiontest
