/*
 * Turns printf-style calls into single lines and delivers each to one of three places: a test
 * sink, the emulated host's log socket or syslog. Most calls go through WriteV, which formats and
 * then emits; debug_message formats by itself first, because its category test reads the finished
 * text. The debug and trace gates are plain globals that start off, so init_debug_switch must run
 * before debug lines can appear. The mutex guards the sink alone, not the two gates.
 */
#include "wqslog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/hostroot.h"
#include "wqsfiles.h"

namespace {

constexpr size_t kLineSize = 512;
constexpr const char* kIdent = "wqsdv";
constexpr const char* kMasterSwitch = "/tmp/wqsdebug.text";

bool g_debug = false;
bool g_trace = false;

std::mutex g_sinkLock;
std::function<void(int, const char*)> g_sink;

// A row matches when the line contains key or, where key2 is not null, key2, at any position.
struct Category {
  const char* file;
  const char* key;
  const char* key2;
};

// Matching is case-sensitive, so "xrtNic" and "xrtnic" are separate rows with separate files.
constexpr Category kCategories[] = {
    {"/tmp/wqsAll.text", "", nullptr},         {"/tmp/wqsd.text", "wqsd", nullptr},
    {"/tmp/entity.text", "entity", nullptr},   {"/tmp/xrtnic.text", "xrtNic", nullptr},
    {"/tmp/xrtnic2.text", "xrtnic", nullptr},  {"/tmp/xrtide.text", "ide", nullptr},
    {"/tmp/xrtsas.text", "sas", nullptr},      {"/tmp/xrtfca.text", "fca", nullptr},
    {"/tmp/xrtseusb.text", "usb", nullptr},    {"/tmp/xrtsepci.text", "pci", nullptr},
    {"/tmp/pciedisk.text", "pcie", nullptr},   {"/tmp/iscsi.text", "iscsi", nullptr},
    {"/tmp/xrthost.text", "xrtHost", nullptr}, {"/tmp/xrthoswver.text", "xrtHoSwVer", nullptr},
    {"/tmp/zul.text", "bb", "zul"},            {"/tmp/smbios.text", "smbios", nullptr},
    {"/tmp/utils.text", "utils", nullptr},     {"/tmp/kep.text", "kepApi", nullptr},
};

// Under an emulated host the lines go to the root's "/dev/log" (when a
// receiver listens there), never to the machine's own syslog.
void SendEmulated(int level, const char* text) {
  std::string path = qvsrv::host::HostPath("/dev/log");
  struct sockaddr_un sa;
  // A path that would leave no room for the closing NUL drops the line; the zeroed address
  // supplies that NUL for shorter ones.
  if (path.size() >= sizeof sa.sun_path) return;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // A datagram socket keeps each line one frame. The send does not block and its result is
  // ignored, so an absent or full receiver loses the line instead of stalling the caller.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  time_t now = ::time(nullptr);  // the receiver's stamp: real time, not the test clock
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %T", &tm);
  // The number in brackets is facility plus level: LOG_DAEMON is 24, so a LOG_INFO (6) line starts
  // with "<30>".
  std::string frame = "<" + std::to_string(LOG_DAEMON | level) + ">" + stamp + " " + kIdent + "[" +
                      std::to_string(::getpid()) + "]: " + text;
  (void)::sendto(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa);
  ::close(fd);
}

void Emit(int level, const char* text) {
  {
    // The sink runs with this lock held, so it must not log through these functions itself: the
    // mutex is not recursive. The inner scope releases the lock before the socket or syslog is
    // used.
    std::lock_guard<std::mutex> g(g_sinkLock);
    if (g_sink) {
      g_sink(level, text);
      return;
    }
  }
  if (qvsrv::host::Emulated()) {
    SendEmulated(level, text);
    return;
  }
  openlog(kIdent, LOG_PID, LOG_DAEMON);
  syslog(level, "%s", text);
  closelog();
}

// Taking the array by reference keeps its size, so sizeof gives 512 rather than a pointer's size.
// Text beyond 511 characters is cut, and a null format gives an empty line.
void Format(char (&line)[kLineSize], const char* fmt, va_list args) {
  if (fmt == nullptr) {
    line[0] = '\0';
    return;
  }
  std::vsnprintf(line, sizeof line, fmt, args);
}

void WriteV(int level, const char* fmt, va_list args) {
  char line[kLineSize];
  Format(line, fmt, args);
  Emit(level, line);
}

}  // namespace

void syslog_message_v(int level, const char* fmt, va_list args) { WriteV(level, fmt, args); }

void syslog_message(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteV(level, fmt, ap);
  va_end(ap);
}

void info_message(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteV(LOG_INFO, fmt, ap);
  va_end(ap);
}

void forced_message(const char* fmt, ...) {
  // Eight bits, one for each level from LOG_EMERG (0) to LOG_DEBUG (7). The mask belongs to the
  // process, so other users of syslog in it are affected too.
  setlogmask(0xff);
  va_list ap;
  va_start(ap, fmt);
  WriteV(LOG_INFO, fmt, ap);
  va_end(ap);
}

void debug_message(const char* fmt, ...) {
  // Tested before anything is formatted, so with the switch off a call costs neither formatting
  // nor file checks.
  if (!g_debug) return;
  char line[kLineSize];
  va_list ap;
  va_start(ap, fmt);
  Format(line, fmt, ap);
  va_end(ap);
  if (debug_category_enabled(line)) Emit(LOG_INFO, line);
}

void trace_message(const char* fmt, ...) {
  if (!g_trace) return;
  va_list ap;
  va_start(ap, fmt);
  WriteV(LOG_INFO, fmt, ap);
  va_end(ap);
}

void init_debug_switch() { g_debug = wqs_root_flag_exists(kMasterSwitch); }

bool debug_switch_on() { return g_debug; }

bool debug_category_enabled(const char* line) {
  if (line == nullptr) return false;
  for (const Category& c : kCategories) {
    // A missing file skips only its own row; a later row can still pass the line.
    if (!wqs_root_flag_exists(c.file)) continue;
    if (std::strstr(line, c.key) != nullptr || (c.key2 && std::strstr(line, c.key2) != nullptr)) return true;
  }
  return false;
}

void set_trace_switch(bool on) { g_trace = on; }

bool trace_switch_on() { return g_trace; }

const char* timestamp_text() {
  // Shared by all callers: the next call overwrites the text, so copy it to keep it, and do not
  // call from two threads at once.
  static char text[128];
  int64_t sec = 0, usec = 0;
  qvsrv::clk::WallTimeval(&sec, &usec);
  time_t t = time_t(sec);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[96];
  std::strftime(stamp, sizeof stamp, "%F %T", &tm);
  std::snprintf(text, sizeof text, "%s:%d", stamp, int(usec));
  return text;
}

void dump_raw(const void* bytes, int length) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  if (b == nullptr || length < 0) length = 0;
  // For 35 bytes full is 32 and rest is 3: two lines of 16, then one line of three.
  int full = length - length % 16, rest = length % 16;
  trace_message("dump_raw(): size of buf is [%d], count1 [%d], count2 [%d]\n", length, full, rest);
  for (int i = 0; i < full; i += 16) {
    const unsigned char* r = b + i;
    trace_message("%02x %02x %02x %02x  %02x %02x %02x %02x  %02x %02x %02x %02x  %02x %02x %02x %02x\n", r[0], r[1],
                  r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
  }
  if (rest > 0) {
    char line[kLineSize];
    size_t n = 0;
    // At most 15 bytes remain at three characters each, 45 in all, so n stays far below the buffer
    // size.
    for (int i = 0; i < rest; ++i) n += size_t(std::snprintf(line + n, sizeof line - n, "%02x ", b[full + i]));
    trace_message("%s\n", line);
  }
}

void SetLogSinkForTesting(std::function<void(int, const char*)> sink) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  g_sink = std::move(sink);
}

void ResetDebugSwitchForTesting() { g_debug = false; }
