/*
 * Launches child programs for the tests and turns the way they end into one number. RunProgram
 * forks, feeds and drains three pipes in a poll loop and reaps the child before it returns.
 * StartProgram hands back a running process, which the caller later passes to StopProgram to be
 * ended and reaped. Both launches build the environment the same way, laying the caller's settings
 * over environ with MergeSettings.
 */
#include "progrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "hostbed.h"

namespace testbed {

namespace {

// The inherited variables, each setting in place of the one it names; the other settings after them.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> inherited;
  for (char** e = environ; *e; ++e) inherited.emplace_back(*e);
  return MergeSettings(std::move(inherited), env);
}

// An argument or environment vector for exec.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  // The pointers borrow the strings' own buffers, so the source vector has to stay alive and
  // unchanged until the exec or spawn has used them.
  std::vector<char*> p;
  for (const auto& s : strings) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

// An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
int ExitStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

std::vector<std::string> MergeSettings(std::vector<std::string> base, const std::vector<std::string>& settings) {
  for (const auto& s : settings) {
    // The name keeps its '=', so "HOME=/x" replaces "HOME=/root" but leaves "HOMEDIR=/y" alone.
    std::string name = s.substr(0, s.find('=') + 1);
    bool replaced = false;
    for (auto& b : base)
      if (b.compare(0, name.size(), name) == 0) b = s, replaced = true;
    if (!replaced) base.push_back(s);
  }
  return base;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::vector<std::string>& env) {
  ProgramRun run;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return run;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  // Everything the child needs is built before the fork: the parent may run
  // threads (emulators), so the child only duplicates descriptors and execs.
  std::vector<std::string> envs = ChildEnvironment(env);
  std::vector<char*> args = Pointers(argv), envp = Pointers(envs);
  pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(args[0], args.data(), envp.data());
    // Reached when execve fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise run or be written twice.
    _exit(127);
  }
  // While the parent held a write end itself, reading the output pipes would never report end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child that exits without reading its input then makes write fail with EPIPE instead of
  // killing this process. The setting is process-wide and stays after the return.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) close(in[1]), in[1] = -1;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  // The loop ends when both output pipes reach end of file, not when the child exits: a grandchild
  // that inherited them keeps it going.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer has gone may report POLLHUP without POLLIN; the read then returns 0
      // and retires the entry, as poll skips negative descriptors.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if (n < 0 || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) close(fds[2].fd);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  run.status = ExitStatus(st);
  return run;
}

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& out, const std::string& err) {
  std::vector<std::string> envs = ChildEnvironment(env);
  std::vector<char*> args = Pointers(argv), envp = Pointers(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // File actions run in order, so this open replaces the copy of standard output made above.
  if (!err.empty()) posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int StopProgram(pid_t pid, int graceMs) {
  // kill with 0 or -1 would signal the whole process group or every process it may reach.
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int st = 0;
  for (int waited = 0; waited < graceMs; waited += 10) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return ExitStatus(st);
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return ExitStatus(st);
}

std::string BuildProgram(const std::string& relative) { return BinaryDir() + "/" + relative; }

}  // namespace testbed
