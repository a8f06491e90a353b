// The daemon utilities' logger: every line goes to syslog with identity
// "wqsdv", LOG_PID and facility daemon, formatted into 512 bytes and passed as
// data (a "%" inside a logged value is written unchanged). Debug lines are
// gated by switch files under "/tmp": the master switch, read once, and the
// category files, tested on every line. Both count only when they are plain
// files owned by root (links are not followed).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <functional>

#define WQS_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Always written, at the given syslog level.
void syslog_message(int level, const char* fmt, ...) WQS_PRINTF(2, 3);
void syslog_message_v(int level, const char* fmt, va_list args);
// Always written, at LOG_INFO.
void info_message(const char* fmt, ...) WQS_PRINTF(1, 2);
// LOG_INFO after opening the priority mask to every level (it stays open).
void forced_message(const char* fmt, ...) WQS_PRINTF(1, 2);
// LOG_INFO when the master switch is on and a category passes the line.
void debug_message(const char* fmt, ...) WQS_PRINTF(1, 2);
// LOG_INFO while the trace switch is on.
void trace_message(const char* fmt, ...) WQS_PRINTF(1, 2);

// Sets the master switch once: "/tmp/wqsdebug.text" exists and is owned by root.
void init_debug_switch();
bool debug_switch_on();
// The category table on a formatted line (first row whose file exists and
// whose key text the line contains).
bool debug_category_enabled(const char* line);
// The process's trace switch (the proxy daemons set it at start).
void set_trace_switch(bool on);
bool trace_switch_on();

// Local time "%F %T" and ":" microseconds, in a static buffer.
const char* timestamp_text();
// Hex dump through trace_message: a header line, 16 bytes a line in groups of
// four, the remainder on one line.
void dump_raw(const void* bytes, int length);

// Tests: receive every line (level, text) instead of syslog; an empty
// function restores syslog. Resets the master switch when asked.
void SetLogSinkForTesting(std::function<void(int, const char*)> sink);
void ResetDebugSwitchForTesting();
