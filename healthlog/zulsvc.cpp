/*
 * Formats log lines and passes them to the one installed services object. SetZulServices has to
 * come first, or Zul() throws; the object is not owned here and must outlive its use.
 */
#include "zulsvc.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace {
ZulServices* g_services = nullptr;

std::string Format(const char* fmt, va_list ap) {
  // Longer lines are cut to 511 characters.
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}
}  // namespace

ZulServices& Zul() {
  if (!g_services) throw std::logic_error("health-log services not installed");
  return *g_services;
}

void SetZulServices(ZulServices* services) { g_services = services; }

void ZulMsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Format(fmt, ap);
  va_end(ap);
  Zul().Message(s);
}

void ZulSyslog(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Format(fmt, ap);
  va_end(ap);
  Zul().Syslog(level, s);
}
