// Shared set-up of the token tests: the emulated host root with its empty
// token file, a software TPM on the host's TPM node, a fixed system UUID and
// the library debug log captured in the root, where the TPMLOG lines go.
#pragma once
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/debuglog.h"
#include "hostbed.h"
#include "swtpm.h"
#include "token/tpmutility.h"

namespace tokenfix {

constexpr char kSuiteId[] = "56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9";
constexpr char kTokenFile[] = "/opt/wqsdv/vital/AppToken.dat";

inline GUID TestUuid() {
  return GUID{0x30313233, 0x4142, 0x4344, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};
}
inline GUID ZeroUuid() { return GUID{}; }
constexpr char kTestUuidText[] = "30313233-4142-4344-1020-304050607080";

// Another host application id that shares the suite's token file.
inline String SiblingId(int n) { return String::FromFormat("%08d-0000-4000-8000-00000000bde9", n); }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TokenEnv {
 public:
  explicit TokenEnv(bool withTpm = true) {
    log_ = root_.Path() + "/debug.log";
    DebugLogEnable(nullptr, log_.c_str(), nullptr);
    Kep::VNIC::SetSystemUuidSource(TestUuid);
    if (withTpm) tpm_ = std::make_unique<testbed::SwTpm>(root_.Path());
  }
  ~TokenEnv() {
    Kep::VNIC::SetSystemUuidSource(nullptr);
    DebugLogReset();
  }

  const testbed::HostRoot& Root() const { return root_; }
  testbed::SwTpm* Tpm() { return tpm_.get(); }
  std::string TokenFile() const { return root_(kTokenFile); }
  std::string FileBytes() const { return ReadAll(TokenFile()); }
  // The debug log so far (it is flushed line by line).
  std::string Log() const { return ReadAll(log_); }
  // Forgets what the log held so far.
  void ClearLog() { mark_ = Log().size(); }
  std::string NewLog() const {
    std::string all = Log();
    return mark_ < all.size() ? all.substr(mark_) : std::string();
  }
  bool Logged(const std::string& text) const { return NewLog().find(text) != std::string::npos; }

 private:
  testbed::HostRoot root_;
  std::string log_;
  size_t mark_ = 0;
  std::unique_ptr<testbed::SwTpm> tpm_;
};

}  // namespace tokenfix
