// The library debug log: a process-wide trace file, off until a program calls
// DebugLogEnable. Environment settings <prefix>DEBUGLOG and <prefix>DEBUGLEVEL
// (default prefix "ZEV") redirect, silence or filter it once enabled.
//
// A level word carries the message level in bits 0-3 and a category in bits
// 8-13. The library uses category 0 with levels 2 (errors), 4 (warnings and
// retries), 8 (function entry/exit and progress) and 10 (protocol details).
//
// All functions are plain functions at global scope. The log file
// ("/tmp/server.debug.log" by default) is opened through the host-root seam.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum DebugLevel : unsigned {
  DBG_ERROR = 2,
  DBG_WARNING = 4,
  DBG_TRACE = 6,
  DBG_INFO = 8,    // function entry and exit, progress
  DBG_DETAIL = 10, // protocol and session details
};

// Resets the log, sets it enabled, replaces the prefix, file path and title by
// the arguments that are not null (held by pointer: they must outlive the log)
// and reads the environment.
void DebugLogEnable(const char* prefix, const char* filePath, const char* title);
// Closes the stream (after a final "\n"), restores the defaults, clears enabled
// and marks the settings pending; does nothing while the settings are pending.
void DebugLogReset();
// Reads the environment once while the settings are pending.
void DebugLogLoadSettings();
void DebugLogInit();

// True when enabled and the word's level is at most its category's level.
bool DebugPrintEnabled(unsigned levelWord);
// Write one line when enabled (no level test). The line end comes from fmt.
void DebugPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void DebugPrintV(const char* fmt, va_list args);
void DebugLogWriteV(const char* fmt, va_list args);
// categoryWord -1: every category gets level & 0xF, result 0; otherwise the
// category in bits 8-13 gets level & 0xF and the result is its previous level.
unsigned DebugSetLevel(int categoryWord, unsigned level);
// Hex dump lines ("%04X: " offsets from 0, hex and character cells) when enabled.
void DebugHexDump(const uint8_t* bytes, int len);
// One hex dump line of up to 16 bytes into out (kHexDumpLineSize bytes): the
// offset (offsetFormat, at most 31 characters printed), 16 hex cells, two
// blanks and 16 character cells. Returns the line's length.
constexpr size_t kHexDumpLineSize = 128;
size_t FormatHexDumpLine(char (&out)[kHexDumpLineSize], const uint8_t* slice, int n, uint64_t offset,
                         const char* offsetFormat);

// Convenience forms used throughout the library: format only when the level
// is enabled.
void DebugLog(unsigned levelWord, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DebugLogV(unsigned levelWord, const char* fmt, va_list args);

// "Name() start\n" / "Name() end\n" at level 8.
#define QV_DBG_START(name) \
  do { if (DebugPrintEnabled(DBG_INFO)) DebugPrint("%s() start\n", name); } while (0)
#define QV_DBG_END(name) \
  do { if (DebugPrintEnabled(DBG_INFO)) DebugPrint("%s() end\n", name); } while (0)
#define QV_DBG(level, ...) \
  do { if (DebugPrintEnabled(level)) DebugPrint(__VA_ARGS__); } while (0)
#define QV_DBG_ERROR(...) QV_DBG(DBG_ERROR, __VA_ARGS__)
#define QV_DBG_WARN(...) QV_DBG(DBG_WARNING, __VA_ARGS__)
#define QV_DBG_INFO(...) QV_DBG(DBG_INFO, __VA_ARGS__)
#define QV_DBG_DETAIL(...) QV_DBG(DBG_DETAIL, __VA_ARGS__)

// Scope guard that logs "Name() start\n" on construction and "Name() end\n"
// on destruction (every return path). The name must outlive the guard.
class DebugScope {
 public:
  explicit DebugScope(const char* name) : name_(name) { QV_DBG_START(name_); }
  ~DebugScope() { QV_DBG_END(name_); }
  DebugScope(const DebugScope&) = delete;
  DebugScope& operator=(const DebugScope&) = delete;

 private:
  const char* name_;
};
