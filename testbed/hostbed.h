// Test bed: a temporary emulated host root for one test process.
#pragma once
#include <string>
#include <vector>

namespace testbed {

class HostRoot {
 public:
  // Creates a fresh root under $TMPDIR (or /tmp), lays it out with
  // emuhost/mkroot.sh and points the host-root seam (and the environment,
  // for child processes) at it. The destructor removes it.
  HostRoot();
  ~HostRoot();
  HostRoot(const HostRoot&) = delete;
  HostRoot& operator=(const HostRoot&) = delete;

  const std::string& Path() const { return root_; }
  // ROOT + an absolute fixed path.
  std::string operator()(const std::string& fixed) const { return root_ + fixed; }

  // Fixture for an emulated command: its output (and exit status) for the argument list.
  void SetCommandOutput(const std::string& name, const std::string& args, const std::string& out, int rc = 0) const;
  // The calls the emulated commands recorded, "NAME ARGS" each.
  std::vector<std::string> Commands() const;

  // Writes a file below the root (directories created).
  void WriteFile(const std::string& fixed, const std::string& content, int mode = 0644) const;
  std::string ReadFile(const std::string& fixed) const;

 private:
  std::string root_;
};

// Source and binary directories of the build (for locating test-bed programs).
std::string SourceDir();
std::string BinaryDir();

}  // namespace testbed
