/*
 * Turns printf-style calls into single syslog lines, or hands them to a test sink. The variadic
 * functions pass their arguments to one formatter, which picks the destination; trace lines and
 * hex dumps stop at the trace switch before any formatting is done.
 */
#include "proxylog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace proxy {

bool proxy_trace_switch = false;

namespace {

std::function<void(int, const std::string&)>& Sink() {
  static std::function<void(int, const std::string&)> sink;
  return sink;
}

// Text beyond 511 characters is cut off. While a sink is set, syslog is not touched.
void Emit(int level, bool forced, const char* format, va_list ap) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, ap);
  if (Sink()) {
    Sink()(level, line);
    return;
  }
  openlog("wqsdv", LOG_PID, LOG_DAEMON);
  if (forced) {
    // setlogmask returns the old mask, which is put back so that later lines are filtered as
    // before.
    int mask = setlogmask(LOG_UPTO(LOG_DEBUG));
    syslog(level, "%s", line);
    setlogmask(mask);
  } else {
    syslog(level, "%s", line);
  }
}

}  // namespace

void syslog_message(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Emit(level, false, format, ap);
  va_end(ap);
}

void forced_message(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Emit(LOG_INFO, true, format, ap);
  va_end(ap);
}

void trace_message(const char* format, ...) {
  if (!proxy_trace_switch) return;
  va_list ap;
  va_start(ap, format);
  Emit(LOG_INFO, false, format, ap);
  va_end(ap);
}

void dump_raw(const void* buffer, size_t length) {
  if (!proxy_trace_switch) return;
  const auto* p = static_cast<const unsigned char*>(buffer);
  int full = int(length / 16), rest = int(length % 16);
  trace_message("dump_raw(): size of buf is [%d], count1 [%d], count2 [%d]\n", int(length), full, rest);
  for (size_t off = 0; off < length; off += 16) {
    char text[80];
    size_t n = 0, end = off + 16 < length ? off + 16 : length;
    for (size_t i = off; i < end; ++i) {
      n += size_t(std::snprintf(text + n, sizeof text - n, "%02x", p[i]));
      // A space follows every fourth byte except the line's last, so a full line is 32 digits and
      // 3 spaces.
      if ((i - off) % 4 == 3 && i + 1 < end) text[n++] = ' ';
    }
    text[n] = 0;
    trace_message("%s\n", text);
  }
}

void SetLogSinkForTesting(std::function<void(int, const std::string&)> sink) { Sink() = std::move(sink); }

}  // namespace proxy
