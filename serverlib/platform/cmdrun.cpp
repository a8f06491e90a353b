/*
 * Runs a program or a shell line, feeds it input, and collects its output and exit status under an
 * optional time limit. Run finds the file through Resolve and RunShell rewrites the line through
 * RootLine; both then hand over to Spawn. Spawn forks, learns over a pipe whether the exec worked,
 * moves data until the output streams close, and finally reaps the child. Under the emulated host,
 * names, absolute paths and PATH are all turned to the host root.
 */
#include "platform/cmdrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/hostroot.h"

extern char** environ;

namespace qvsrv::cmd {
namespace {

const char* const kSearchDirs[] = {"/bin", "/sbin", "/usr/bin", "/usr/sbin"};

// Directories can carry the execute bit too, hence the test for a regular file.
bool IsExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string RootSearchPath() {
  std::string path;
  for (const char* d : kSearchDirs) {
    if (!path.empty()) path += ':';
    path += host::HostPath(d);
  }
  return path;
}

// Environment for the child: under the emulated host PATH names only the root.
std::vector<std::string> ChildEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // The inherited PATH is dropped here so that the one added below is the only one.
    if (host::Emulated() && std::strncmp(*e, "PATH=", 5) == 0) continue;
    env.emplace_back(*e);
  }
  if (host::Emulated()) env.push_back("PATH=" + RootSearchPath());
  return env;
}

void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Returns 0 once the program has started, even if it then fails or runs out of time; those show in
// result. It returns -1 with errno set when the program could not be started.
int Spawn(const std::string& file, const std::vector<std::string>& argv, Result& result,
          const Options& options) {
  result = Result();
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe, inPipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]), p[i] = -1;
  };
  if (::pipe(outPipe) != 0 || (options.captureStderr && ::pipe(errPipe) != 0) ||
      (!options.input.empty() && ::pipe(inPipe) != 0)) {
    // Closing descriptors may change errno, so it is saved first.
    int e = errno;
    closeAll();
    errno = e;
    return -1;
  }
  // The child keeps only the copies dup2 makes as 0, 1 and 2, because those don't inherit the
  // close-on-exec flag.
  for (int* p : {outPipe, errPipe, inPipe})
    for (int i = 0; i < 2; ++i)
      if (p[i] >= 0) SetCloexec(p[i]);

  // Built before the fork, so the child need not allocate memory. The pointer arrays borrow from
  // argv and envStore, which must stay unchanged until the exec.
  std::vector<std::string> envStore = ChildEnv();
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envStore) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // Tells a failed exec from a program that ran: a successful exec closes the write end and the
  // parent reads 0 bytes, while a failed one sends its errno.
  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    errno = e;
    return -1;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    ::close(execPipe[0]);
    ::close(execPipe[1]);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(inPipe[0] >= 0 ? inPipe[0] : devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1] >= 0 ? errPipe[1] : devnull, 2);
    ::execve(file.c_str(), cargv.data(), cenv.data());
    int e = errno;
    ssize_t w = ::write(execPipe[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(execPipe[1]);
  int execErr = 0;
  ssize_t n;
  do n = ::read(execPipe[0], &execErr, sizeof execErr);
  while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  // The parent has to drop its copies of the child's ends: while it held a write end open, the
  // output pipes would never report their end.
  if (outPipe[1] >= 0) ::close(outPipe[1]), outPipe[1] = -1;
  if (errPipe[1] >= 0) ::close(errPipe[1]), errPipe[1] = -1;
  if (inPipe[0] >= 0) ::close(inPipe[0]), inPipe[0] = -1;
  if (n == sizeof execErr) {
    int st;
    ::waitpid(pid, &st, 0);
    closeAll();
    errno = execErr;
    return -1;
  }

  size_t inOff = 0;
  // A blocking write of a large input could stall while the child itself waits for its output to
  // be read.
  if (inPipe[1] >= 0) ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  // A time-out of zero or less means no limit, kept as -1.
  int64_t deadline = options.timeoutMs > 0 ? clk::MonoMs() + options.timeoutMs : -1;
  char buf[8192];
  // Ends when the output streams are closed, even if some input is still unsent.
  while (outPipe[0] >= 0 || errPipe[0] >= 0) {
    struct pollfd fds[3];
    int nf = 0, iOut = -1, iErr = -1, iIn = -1;
    if (outPipe[0] >= 0) iOut = nf, fds[nf++] = {outPipe[0], POLLIN, 0};
    if (errPipe[0] >= 0) iErr = nf, fds[nf++] = {errPipe[0], POLLIN, 0};
    if (inPipe[1] >= 0) iIn = nf, fds[nf++] = {inPipe[1], POLLOUT, 0};
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - clk::MonoMs();
      if (left <= 0) {
        result.timedOut = true;
        break;
      }
      wait = int(left);
    }
    int rc = clk::Poll(fds, nfds_t(nf), wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) continue;
    // A hang-up counts as readable, so that data left in the pipe is still read and the final read
    // of 0 closes the descriptor.
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        // Output past the limit is read but thrown away, so the child doesn't block on a full
        // pipe. With a limit of 10000 and 8192 bytes held, another 8192 adds only 1808.
        size_t keep = into.size() < options.maxOutput ? std::min(size_t(r), options.maxOutput - into.size()) : 0;
        into.append(buf, keep);
      } else if (r == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(iOut, outPipe[0], result.out);
    drain(iErr, errPipe[0], result.err);
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inPipe[1], options.input.data() + inOff, options.input.size() - inOff);
      if (w > 0) inOff += size_t(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) inOff = options.input.size();
      // Closing the pipe is what tells the program that its input has ended.
      if (inOff >= options.input.size()) ::close(inPipe[1]), inPipe[1] = -1;
    }
  }
  int st = 0;
  bool reaped = false;
  // A program may close its streams and run on: the time limit still holds.
  // Its exit is waited for on a process descriptor where the kernel has one.
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  // Runs only under a time limit; without one the blocking waitpid below does the waiting.
  for (int64_t pause = 1; !result.timedOut && deadline >= 0;) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    int64_t left = deadline - clk::MonoMs();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    if (pidfd >= 0) {
      // A process descriptor becomes readable when the process exits. The cap keeps the wait
      // within an int.
      struct pollfd p = {pidfd, POLLIN, 0};
      clk::Poll(&p, 1, int(std::min<int64_t>(left, 1 << 30)));
    } else {
      // Without a descriptor the exit is polled for, with pauses of 1, 2, 4 and so on up to 50 ms.
      clk::SleepMs(std::min(pause, left));
      pause = std::min<int64_t>(pause * 2, 50);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // The negative id signals the whole process group, which the child leads since setpgid, so
  // programs started by a shell line end with it.
  if (result.timedOut) ::kill(-pid, SIGKILL);
  while (!reaped && ::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  closeAll();
  // An exit code is passed on as it is; a death by signal becomes 128 plus its number, so SIGKILL
  // gives 137.
  if (WIFEXITED(st))
    result.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    result.status = 128 + WTERMSIG(st);
  return 0;
}

}  // namespace

std::string Resolve(const std::string& program) {
  if (program.empty()) return std::string();
  if (program.find('/') != std::string::npos) {
    if (program[0] == '/') return host::HostPath(program);
    // A relative path with a slash can't be mapped to the root, so the emulated host refuses it
    // with an empty result.
    return host::Emulated() ? std::string() : program;
  }
  if (host::Emulated()) {
    for (const char* d : kSearchDirs) {
      std::string p = host::HostPath(d) + "/" + program;
      if (IsExecutable(p)) return p;
    }
    return std::string();
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/bin:/usr/bin:/sbin:/usr/sbin";
  size_t start = 0;
  // The comparison includes the size so that an empty last entry counts: "/bin:" tries /bin and
  // then the current directory, which an empty entry stands for.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string d = dirs.substr(start, end - start);
    if (d.empty()) d = ".";
    std::string p = d + "/" + program;
    if (IsExecutable(p)) return p;
    start = end + 1;
  }
  return std::string();
}

std::string RootLine(const std::string& line) {
  if (!host::Emulated()) return line;
  std::string out;
  out.reserve(line.size() + 64);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '/') {
      // Only a slash that begins a word is given the root. With root /r, "cat /etc/x >/tmp/y a/b"
      // becomes "cat /r/etc/x >/r/tmp/y a/b".
      char prev = i == 0 ? ' ' : line[i - 1];
      if (std::strchr(" \t\n=<>|;&('\"`", prev) != nullptr) out += host::Root();
    }
    out += c;
  }
  return out;
}

int Run(const std::vector<std::string>& argv, Result& result, const Options& options) {
  result = Result();
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Only the file to execute is resolved; the program still sees argv[0] as the caller wrote it.
  std::string file = Resolve(argv[0]);
  if (file.empty()) {
    errno = ENOENT;
    return -1;
  }
  return Spawn(file, argv, result, options);
}

int RunShell(const std::string& line, Result& result, const Options& options) {
  // The shell itself is the real /bin/sh even under the emulated host; only the line and PATH
  // point into the root.
  return Spawn("/bin/sh", {"sh", "-c", RootLine(line)}, result, options);
}

}  // namespace qvsrv::cmd
