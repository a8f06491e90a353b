// syslogsink SOCKET: receives syslog datagrams at SOCKET (the emulated host's
// "/dev/log") and prints one line each on standard output until killed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: syslogsink SOCKET\n");
    return 2;
  }
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof sa.sun_path) {
    std::fprintf(stderr, "syslogsink: path too long\n");
    return 2;
  }
  std::strcpy(sa.sun_path, argv[1]);
  ::unlink(argv[1]);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("syslogsink");
    return 1;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) continue;
    while (n > 0 && buf[n - 1] == '\n') --n;
    buf[n] = '\0';
    std::printf("%s\n", buf);
    std::fflush(stdout);
  }
}
