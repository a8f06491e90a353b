// Test bed: runs one of the suite's programs as a child process (inheriting
// the environment, so the host root and the clock scale reach it) and
// collects its output and exit status.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace testbed {

struct ProgramRun {
  int status = -1;  // exit status, 128 + signal, or -1 when it could not start
  std::string out;
  std::string err;
};

// argv[0] is a path; input goes to standard input. Extra "NAME=VALUE"
// settings replace inherited variables of the same name.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                      const std::vector<std::string>& env = {});

// Starts the program in the background, its environment as for RunProgram
// and standard input /dev/null; standard output and error are appended to
// the file out, or are this process's own when out is empty; standard error
// goes to the file err instead when that is given. Its process id, or -1
// when it could not start.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   const std::string& out = "", const std::string& err = "");

// Stops a program started in the background: SIGTERM, then SIGKILL once
// graceMs of real time have passed. Its exit status (128 + signal when
// killed), or -1 for no process.
int StopProgram(pid_t pid, int graceMs = 2000);

// base with each "NAME=VALUE" of settings in place of base's variable of
// that name; the settings that name none are added.
std::vector<std::string> MergeSettings(std::vector<std::string> base, const std::vector<std::string>& settings);

// The whole text of a file (empty when it cannot be read).
std::string ReadText(const std::string& path);

// A program of the build tree (relative to the binary directory).
std::string BuildProgram(const std::string& relative);

}  // namespace testbed
