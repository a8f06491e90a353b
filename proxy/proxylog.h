// Logging of the proxy daemons: syslog lines (ident "wqsdv", facility daemon)
// and the trace lines that the process's trace switch lets through.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace proxy {

// The trace switch ("/tmp/rvld.text" at start, see init_proxy_debug_switches).
extern bool proxy_trace_switch;

// printf-style line to syslog at the level (LOG_ERR, LOG_INFO, LOG_ALERT ...).
void syslog_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same at LOG_INFO with the log mask opened (never masked).
void forced_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// LOG_INFO line only while proxy_trace_switch is on.
void trace_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Hex dump through trace_message: a header line, then 16 bytes a line.
void dump_raw(const void* buffer, size_t length);

// Tests: every line (level, text) goes to the sink instead of syslog; empty to stop.
void SetLogSinkForTesting(std::function<void(int, const std::string&)> sink);

}  // namespace proxy
