/*
 * Runs a swtpm TPM 2.0 emulator as a child process, with its sockets under the given root, and
 * prepares keys in it with the tpm2 command-line tools. The constructor returns once both sockets
 * accept connections, so the key methods can be called right after it. Stop ends the child and
 * removes the sockets, but leaves the state directory with its logs and key contexts.
 */
#include "swtpm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testbed {

SwTpm::SwTpm(const std::string& root)
    : root_(root), state_(root + "/.swtpm"), node_(root + "/dev/tpmrm0") {
  ::mkdir((root + "/dev").c_str(), 0755);
  // An existing directory is accepted, so a new emulator on the same root picks up the state left
  // there.
  if (::mkdir(state_.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("swtpm: cannot make " + state_);
  // The two flags let clients send TPM commands at once, without an initialisation over the
  // control socket or a TPM2_Startup of their own.
  std::vector<std::string> args = {"swtpm", "socket", "--tpm2",
                                   "--tpmstate", "dir=" + state_,
                                   "--server", "type=unixio,path=" + node_,
                                   "--ctrl", "type=unixio,path=" + node_ + ".ctrl",
                                   "--flags", "not-need-init,startup-clear"};
  std::string log = state_ + "/swtpm.log";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("swtpm: fork failed");
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("swtpm", argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ready when both sockets accept a connection (a socket file exists from
  // its bind, before its listen).
  auto accepts = [](const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  while (!accepts(node_ + ".ctrl") || !accepts(node_)) {
    int status = 0;
    // Without this check an emulator that fails at once would cost the full ten seconds. The call
    // also reaps it, hence the reset of pid_.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("swtpm exited at start; see " + log);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws gets no destructor call, so the child has to be stopped here.
      Stop();
      throw std::runtime_error("swtpm did not start; see " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

SwTpm::~SwTpm() { Stop(); }

// Can be called again: with pid_ at -1 only the unlinks are repeated. The wait after SIGTERM has
// no time limit.
void SwTpm::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ::unlink(node_.c_str());
  ::unlink((node_ + ".ctrl").c_str());
}

// args becomes part of a shell line as it stands, so callers quote their own paths and any '|', as
// the methods below do. The variables in front apply to the first command in it. The tools' output
// is appended to tools.log.
void SwTpm::RunTool(const std::string& args) const {
  std::string cmd = "TPM2TOOLS_TCTI='" + Tcti() + "' TSS2_LOG=all+NONE " + args + " >>'" + state_ +
                    "/tools.log' 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("TPM tool failed: " + args);
}

// The key is created in the owner hierarchy as a transient object, evictcontrol stores a
// persistent copy at handle, and the flush then frees the transient one. The flush covers all
// transient objects, so a key from LoadTransientKey has to be loaded after this call.
void SwTpm::MakePersistentSigningKey(uint32_t handle) const {
  std::string ctx = state_ + "/sign.ctx";
  RunTool("tpm2_createprimary -C o -G rsa2048:rsassa-sha256:null -a "
          "'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|sign' -c '" + ctx + "'");
  char h[16];
  // Eight digits with leading zeros: 0x81000001 becomes "0x81000001", 11 bytes with the
  // terminator.
  std::snprintf(h, sizeof h, "0x%08X", handle);
  RunTool("tpm2_evictcontrol -C o -c '" + ctx + "' " + h);
  RunTool("tpm2_flushcontext -t");
}

void SwTpm::LoadTransientKey() const {
  // Created in the null hierarchy and, unlike the signing key, neither made persistent nor flushed
  // here.
  RunTool("tpm2_createprimary -C n -G ecc256 -c '" + state_ + "/transient.ctx'");
}

}  // namespace testbed
