/*
 * Keeps a throwaway directory tree that stands in for a host's file system, reaching everything in
 * it by prefixing root_ to an absolute path. Construction makes the directory, has a shell script
 * lay it out, then publishes it through an in-process setter and an environment variable, which
 * destruction clears again before deleting the tree. Both settings are process-wide, so two live
 * HostRoot objects would overwrite each other's. Command fixtures and the call log sit under
 * .emuhost.
 */
#include "hostbed.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/hostroot.h"
#include "progrun.h"

namespace fs = std::filesystem;

namespace testbed {

std::string SourceDir() { return WQSDV_TESTBED_SOURCE_DIR; }
std::string BinaryDir() { return WQSDV_TESTBED_BINARY_DIR; }

HostRoot::HostRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/wqsdv-root-XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = buf.data();
  std::string cmd = "'" + SourceDir() + "/testbed/emuhost/mkroot.sh' '" + root_ + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mkroot.sh failed");
  ::setenv("WQSDV_HOST_ROOT", root_.c_str(), 1);
  qvsrv::host::SetRootForTesting(root_);
}

HostRoot::~HostRoot() {
  qvsrv::host::SetRootForTesting("");
  ::unsetenv("WQSDV_HOST_ROOT");
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (root_.size() > 5) fs::remove_all(root_, ec);
}

std::string CommandFixtureKey(const std::string& args) {
  std::string key = args;
  // Keeps the key a single file name: "-m /a b" becomes "-m__a_b".
  for (char& c : key)
    if (c == ' ' || c == '/') c = '_';
  return key.empty() ? "_" : key;
}

std::string HostRoot::FixtureBase(const std::string& name, const std::string& args) const {
  std::string dir = root_ + "/.emuhost/fixtures/" + name;
  fs::create_directories(dir);
  return dir + "/" + CommandFixtureKey(args);
}

void HostRoot::SetCommandOutput(const std::string& name, const std::string& args, const std::string& out,
                                int rc) const {
  std::string base = FixtureBase(name, args);
  std::ofstream(base + ".out", std::ios::binary) << out;
  std::ofstream(base + ".rc") << rc << "\n";
}

void HostRoot::SetCommandHang(const std::string& name, const std::string& args, bool hang) const {
  std::string marker = FixtureBase(name, args) + ".hang";
  // Only the marker's existence counts; removing an absent one is no error.
  if (hang) std::ofstream{marker};
  else fs::remove(marker);
}

std::vector<std::string> HostRoot::Commands() const {
  std::vector<std::string> lines;
  std::ifstream in(root_ + "/.emuhost/commands.log");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void HostRoot::WriteFile(const std::string& fixed, const std::string& content, int mode) const {
  // Plain string joining matters: path's own "/" operator would drop root_ before an absolute
  // path.
  fs::path p = root_ + fixed;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode_t(mode));
}

std::string HostRoot::ReadFile(const std::string& fixed) const { return ReadText(root_ + fixed); }

std::string EnterPrivateNetwork() {
  // Sockets stay in the namespace they were created in, so call this before opening any.
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  struct ifreq ifr = {};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  // The current flags are read first so that IFF_UP is added to them.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  ::close(fd);
  return up ? "" : "loopback not up";
}

}  // namespace testbed
