/*
 * Tests, creates, removes, reads and replaces small files whose fixed paths are first mapped
 * through HostPath. Checks look at the file itself, by lstat or by fstat on the open descriptor,
 * and replacement goes through a temporary name. Failures come back as false, except for removal.
 */
#include "wqsfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/hostroot.h"
#include "base/qvfile.h"

namespace {

bool Trusted(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == 0; }

}  // namespace

bool wqs_root_flag_exists(const char* fixedPath) {
  struct stat st;
  return fixedPath && ::lstat(qvsrv::host::HostPath(fixedPath).c_str(), &st) == 0 && Trusted(st);
}

bool wqs_touch_flag(const char* fixedPath) {
  if (!fixedPath) return false;
  // O_NONBLOCK keeps a FIFO at the path from hanging the open.
  int fd = ::open(qvsrv::host::HostPath(fixedPath).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void wqs_remove_flag(const char* fixedPath) {
  if (fixedPath) ::unlink(qvsrv::host::HostPath(fixedPath).c_str());
}

bool wqs_read_trusted(const char* fixedPath, std::string* content, size_t max) {
  if (!fixedPath || !content) return false;
  int fd = ::open(qvsrv::host::HostPath(fixedPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // Checked on the open descriptor, so the file examined is the one read even if the path changes
  // meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && Trusted(st);
  content->clear();
  while (ok && content->size() < max) {
    char buf[512];
    // Longer files are cut at max and still succeed: with max 600 the reads ask for 512, then at
    // most 88 bytes.
    size_t want = std::min(sizeof buf, max - content->size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content->append(buf, size_t(n));
  }
  ::close(fd);
  return ok;
}

bool wqs_replace_file(const char* fixedPath, const std::string& content) {
  if (!fixedPath) return false;
  std::string path = qvsrv::host::HostPath(fixedPath);
  std::string tmp = path + ".new" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // fchmod sets 0644 whatever the umask; fsync puts the data on disk before the rename exposes it.
  bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}
