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
  // After its output the command runs on until it is killed (hang), or ends again.
  void SetCommandHang(const std::string& name, const std::string& args, bool hang) const;
  // The calls the emulated commands recorded, "NAME ARGS" each.
  std::vector<std::string> Commands() const;

  // Writes a file below the root (directories created).
  void WriteFile(const std::string& fixed, const std::string& content, int mode = 0644) const;
  std::string ReadFile(const std::string& fixed) const;

 private:
  // ROOT/.emuhost/fixtures/NAME/KEY, the fixture's path less its suffix (its folder made).
  std::string FixtureBase(const std::string& name, const std::string& args) const;

  std::string root_;
};

// The key of an emulated command's fixtures (emuhost/emucmd.sh): the argument
// list joined by blanks, blanks and slashes turned into "_", "_" alone for no
// arguments.
std::string CommandFixtureKey(const std::string& args);

// Moves the calling thread (and what it starts later) into a network
// namespace of its own with its loopback up, so that fixed ports can be bound
// without touching the machine's network. Returns "" or why it failed.
std::string EnterPrivateNetwork();

// Source and binary directories of the build (for locating test-bed programs).
std::string SourceDir();
std::string BinaryDir();

}  // namespace testbed
