// Test bed: runs one of the suite's programs as a child process (inheriting
// the environment, so the host root and the clock scale reach it) and
// collects its output and exit status.
#pragma once
#include <string>
#include <vector>

namespace testbed {

struct ProgramRun {
  int status = -1;  // exit status, 128 + signal, or -1 when it could not start
  std::string out;
  std::string err;
};

// argv[0] is a path; input goes to standard input. Extra "NAME=VALUE"
// settings are added to the inherited environment.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                      const std::vector<std::string>& env = {});

// A program of the build tree (relative to the binary directory).
std::string BuildProgram(const std::string& relative);

}  // namespace testbed
