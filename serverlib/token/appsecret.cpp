/*
 * Reads the application secret from its setting file under the host root, and hands it out only
 * after the file's type, owner, mode and content have passed; on failure the caller's string is
 * left empty.
 */
#include "token/appsecret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/debuglog.h"
#include "platform/hostroot.h"
#include "base/qvbuffer.h"
#include "base/qvsrvrc.h"

namespace VNIC {

namespace {
constexpr size_t kMaxSecret = 256;
}

int GetApplicationSecret(String& secret) {
  secret.Clear();
  std::string path = qvsrv::host::HostPath(ApplicationSecretFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    QV_DBG_ERROR("GetApplicationSecret: no setting file %s (errno %d)\n", ApplicationSecretFile, errno);
    return QVSRV_RC_NotFound;
  }
  struct stat st {};
  // The checks use the open descriptor and not the path, so they apply to the very file that is
  // read below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    ::close(fd);
    QV_DBG_ERROR("GetApplicationSecret: %s is not a root-only regular file\n", ApplicationSecretFile);
    return QVSRV_RC_AccessDenied;
  }
  // Room for 256 characters, a line end of two bytes and one byte more. A longer file fills all
  // 259 bytes, and even with the line end removed 257 remain, which is over the limit.
  char buf[kMaxSecret + 3];
  size_t got = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
    if (got == sizeof buf) break;
  }
  ::close(fd);
  size_t len = got;
  if (len > 0 && buf[len - 1] == '\n') --len;
  if (len > 0 && buf[len - 1] == '\r') --len;
  bool ok = len > 0 && len <= kMaxSecret;
  for (size_t i = 0; ok && i < len; ++i) ok = buf[i] >= 0x20 && buf[i] < 0x7F;
  if (ok) secret.Assign(buf, len);
  // Wiped on both outcomes, so that no copy of the secret stays on the stack.
  SecureZeroMemory(buf, sizeof buf);
  if (!ok) {
    QV_DBG_ERROR("GetApplicationSecret: %s does not hold one line of printable text\n", ApplicationSecretFile);
    return QVSRV_RC_InvalidDataFormat;
  }
  return QVSRV_RC_Success;
}

}  // namespace VNIC
