// Command runner: every ESXi or shell command of the system runs through here.
// Run() takes an argument vector and uses no shell; RunShell() is for the few
// command lines that need one (pipes). Both capture standard output (and,
// optionally, standard error), give the exit status and honour a time limit.
//
// Under the emulated host, commands resolve only to programs inside the host
// root ("/sbin/localcli" becomes ROOT/sbin/localcli; a bare name is searched in
// ROOT/bin, ROOT/sbin, ROOT/usr/bin and ROOT/usr/sbin) and never fall back to
// the real machine's programs, so "reboot" and "poweroff" reach the emulated
// host's recorder.
#pragma once
#include <string>
#include <vector>

namespace qvsrv::cmd {

struct Result {
  int status = -1;        // exit status, or 128 + signal; -1 when it did not run
  bool timedOut = false;  // killed at the time limit
  std::string out;        // standard output
  std::string err;        // standard error (when captured)
};

struct Options {
  int timeoutMs = 60000;       // virtual milliseconds (clock seam); <= 0: no limit
  bool captureStderr = false;  // else standard error goes to /dev/null
  size_t maxOutput = 16 << 20; // bytes kept of each stream; the rest is drained
  std::string input;           // written to standard input (empty: /dev/null)
};

// Runs argv[0] with the arguments argv[1..]. Returns 0 when the program ran
// (whatever its exit status), -1 when it could not be started (errno set).
int Run(const std::vector<std::string>& argv, Result& result, const Options& options = {});

// Runs a command line with /bin/sh -c. Under the emulated host the absolute
// paths in the line are moved under the host root and PATH holds only the
// root's directories.
int RunShell(const std::string& line, Result& result, const Options& options = {});

// Where argv[0] would be taken from ("" when not found). Exposed for tests.
std::string Resolve(const std::string& program);

// The command line with its absolute paths moved under the host root.
std::string RootLine(const std::string& line);

}  // namespace qvsrv::cmd
