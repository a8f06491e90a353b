// The library debug log.
#include "base/debuglog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/hostroot.h"

namespace {

const char kDefaultPrefix[] = "ZEV";
const char kDefaultPath[] = "/tmp/server.debug.log";
const char kDefaultTitle[] = "Debug Log";
const char kRule[] =
    "-------------------------------------------------------------------------------\n";

constexpr size_t kNameBufferSize = 64;
constexpr size_t kFileNameSize = 4096;
constexpr size_t kLineSize = 1024;
constexpr int kCategories = 64;

struct DebugLogState {
  // Stays true until DebugLogLoadSettings has read the environment. Meanwhile the texts below hold
  // their defaults, since DebugLogEnable loads right after changing them, so DebugLogReset can
  // return early.
  bool pending = true;
  bool enabled = false;
  // Copies of the caller's texts: they need not outlive DebugLogEnable.
  std::string prefix = kDefaultPrefix;
  std::string path = kDefaultPath;
  std::string title = kDefaultTitle;
  // The path DebugLogWriteV opens. Empty means no file: the path was silenced, too long or failed
  // to open. It then stays empty until the settings are loaded again.
  char effective[kFileNameSize] = {0};
  unsigned char levels[kCategories] = {0};
  FILE* stream = nullptr;
};

// Never destroyed, so lines logged from other static destructors stay safe.
DebugLogState& State() {
  static DebugLogState* state = new DebugLogState;
  return *state;
}

// prefix + suffix into a 64-byte buffer; false when it does not fit.
bool VariableName(char (&buffer)[kNameBufferSize], const char* prefix, const char* suffix) {
  // snprintf returns the length it wanted, so a cut name shows as n >= 64. A prefix may have 55
  // characters before "DEBUGLOG" but only 53 before "DEBUGLEVEL".
  int n = snprintf(buffer, sizeof buffer, "%s%s", prefix, suffix);
  return n > 0 && static_cast<size_t>(n) < sizeof buffer;
}

// A leading digit means a decimal number cut to four bits, so "20" gives 4. A letter must be the
// whole value: "w" gives 4, "warn" gives 15, which lets every level pass.
unsigned LevelFromText(const char* value) {
  if (value == nullptr) return 15;
  if (isdigit(static_cast<unsigned char>(value[0]))) {
    return static_cast<unsigned>(strtoul(value, nullptr, 10)) & 0xF;
  }
  static const struct {
    const char* letter;
    unsigned level;
  } kLetters[] = {{"E", 2}, {"W", 4}, {"T", 6}, {"I", 8}, {"S", 10}};
  for (const auto& l : kLetters)
    if (strcasecmp(value, l.letter) == 0) return l.level;
  return 15;
}

bool IsSilencingValue(const char* value) {
  return strcasecmp(value, "none") == 0 || strcasecmp(value, "nul") == 0 || strcasecmp(value, "null") == 0 ||
         strcasecmp(value, "/dev/null") == 0;
}

// Opens the log for appending without following a link, mode 0600 (an
// existing file is narrowed to it), and only when it is a regular file of
// this user with a single name.
FILE* OpenLogFile(const char* name) {
  std::string path = strcmp(name, kDefaultPath) == 0 ? qvsrv::host::HostPath(name) : std::string(name);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; it fails at once instead.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  // These checks use the descriptor, not the name, so they describe the very file that will be
  // written even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    return nullptr;
  }
  // An existing file open to others is narrowed before anything is added.
  if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
    close(fd);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // On success the stream owns fd and fclose closes it; on failure it must be closed here.
  FILE* f = fdopen(fd, "a");
  if (f == nullptr) close(fd);
  return f;
}

void WriteBanner(DebugLogState& s) {
  time_t now = qvsrv::clk::Wall();
  char when[64];
  if (ctime_r(&now, when) == nullptr) snprintf(when, sizeof when, "\n");
  fprintf(s.stream, "%s\n\t\t", kRule);
  fprintf(s.stream, "%s - Libqvsrv Version 3.6.0", s.title.c_str());
  fprintf(s.stream, "\n\n\t\t%s\n%s\n", when, kRule);
}

}  // namespace

void DebugLogReset() {
  DebugLogState& s = State();
  if (s.pending) return;
  if (s.stream != nullptr) {
    fputs("\n", s.stream);
    fclose(s.stream);
    s.stream = nullptr;
  }
  s.prefix = kDefaultPrefix;
  s.path = kDefaultPath;
  s.title = kDefaultTitle;
  s.enabled = false;
  s.pending = true;
}

void DebugLogEnable(const char* prefix, const char* filePath, const char* title) {
  // Resetting first closes an open stream and makes the settings pending again; otherwise
  // DebugLogLoadSettings could return at once and the new path would not take effect.
  DebugLogReset();
  DebugLogState& s = State();
  s.enabled = true;
  if (prefix != nullptr) s.prefix = prefix;
  if (filePath != nullptr) s.path = filePath;
  if (title != nullptr) s.title = title;
  DebugLogLoadSettings();
}

void DebugLogLoadSettings() {
  DebugLogState& s = State();
  if (!s.pending) return;
  // Loading does not turn the log on: enabled is set by DebugLogEnable, and the variables can only
  // clear it.
  s.pending = false;

  // A prefix too long for the variable names reads no variable.
  char name[kNameBufferSize];
  if (VariableName(name, s.prefix.c_str(), "DEBUGLOG")) {
    if (const char* value = getenv(name)) {
      if (IsSilencingValue(value)) {
        s.enabled = false;
        // DebugLogWriteV does not test enabled, so the path must be emptied too or a direct call
        // would still open the file.
        s.path.clear();
      } else {
        s.path = value;
      }
    }
  }

  // A path that does not fit the file-name buffer is not opened.
  if (s.path.size() < sizeof s.effective)
    snprintf(s.effective, sizeof s.effective, "%s", s.path.c_str());
  else
    s.effective[0] = '\0';

  unsigned level = 15;
  if (VariableName(name, s.prefix.c_str(), "DEBUGLEVEL")) {
    if (const char* value = getenv(name)) level = LevelFromText(value);
  }
  // A byte fill works because level is at most 15. It covers all categories, so levels set through
  // DebugSetLevel are lost at the next DebugLogEnable.
  memset(s.levels, static_cast<int>(level), sizeof s.levels);
}

void DebugLogInit() { DebugLogLoadSettings(); }

bool DebugPrintEnabled(unsigned levelWord) {
  DebugLogLoadSettings();
  const DebugLogState& s = State();
  if (!s.enabled) return false;
  // For levelWord 0x0308 the level is 8 and the category 3, so it passes when levels[3] is 8 or
  // more. Level 0 passes whenever the log is enabled.
  return (levelWord & 0xF) <= s.levels[(levelWord >> 8) & 0x3F];
}

void DebugLogWriteV(const char* fmt, va_list args) {
  DebugLogState& s = State();
  char line[kLineSize];
  size_t used = 0;
  // The tag names the program when several share the default file.
  if (s.prefix != kDefaultPrefix && strcmp(s.effective, kDefaultPath) == 0) {
    int n = snprintf(line, sizeof line, "<%s> ", s.prefix.c_str());
    used = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  }
  line[used] = '\0';
  if (fmt != nullptr) {
    va_list ap;
    // The copy leaves args untouched for the caller. Tag and message share the 1024 bytes, and
    // what does not fit is cut.
    va_copy(ap, args);
    if (vsnprintf(line + used, sizeof line - used, fmt, ap) < 0) line[used] = '\0';
    va_end(ap);
  }

  // The file is opened at the first line written. A failure clears the path, so it is reported
  // once and later lines are dropped without another try.
  if (s.stream == nullptr && s.effective[0] != '\0') {
    s.stream = OpenLogFile(s.effective);
    if (s.stream == nullptr) {
      fprintf(stderr, "Failed to open log file: %s\n", s.effective);
      s.effective[0] = '\0';
    } else {
      WriteBanner(s);
    }
  }
  if (s.stream == nullptr) return;

  int64_t sec = 0, usec = 0;
  qvsrv::clk::WallTimeval(&sec, &usec);
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  gmtime_r(&t, &tm);
  // Stamps are UTC, and microseconds are cut to milliseconds: 123999 prints as 123.
  fprintf(s.stream, "%04d/%02d/%02d %02d:%02d:%02d.%03d %s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(usec / 1000), line);
  fflush(s.stream);
}

void DebugPrintV(const char* fmt, va_list args) {
  DebugLogLoadSettings();
  if (!State().enabled) return;
  DebugLogWriteV(fmt, args);
}

void DebugPrint(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  DebugPrintV(fmt, args);
  va_end(args);
}

void DebugLogV(unsigned levelWord, const char* fmt, va_list args) {
  if (DebugPrintEnabled(levelWord)) DebugPrintV(fmt, args);
}

void DebugLog(unsigned levelWord, const char* fmt, ...) {
  if (!DebugPrintEnabled(levelWord)) return;
  va_list args;
  va_start(args, fmt);
  DebugPrintV(fmt, args);
  va_end(args);
}

unsigned DebugSetLevel(int categoryWord, unsigned level) {
  // Load first, or a later load would overwrite the level set here.
  DebugLogLoadSettings();
  DebugLogState& s = State();
  unsigned char value = static_cast<unsigned char>(level & 0xF);
  if (categoryWord == -1) {
    memset(s.levels, value, sizeof s.levels);
    return 0;
  }
  // The word has the layout DebugPrintEnabled uses: 0x0300 selects category 3, and bits 0-7 are
  // ignored.
  unsigned category = (static_cast<unsigned>(categoryWord) >> 8) & 0x3F;
  unsigned old = s.levels[category];
  s.levels[category] = value;
  return old;
}

size_t FormatHexDumpLine(char (&out)[kHexDumpLineSize], const uint8_t* slice, int n, uint64_t offset,
                         const char* offsetFormat) {
  char head[32];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // offsetFormat must take one unsigned long long. With at most 31 characters here, the line needs
  // no more than 31 + 48 + 2 + 16 + 1 = 98 bytes.
  snprintf(head, sizeof head, offsetFormat, static_cast<unsigned long long>(offset));
#pragma GCC diagnostic pop
  size_t at = strlen(head);
  memcpy(out, head, at);
  for (int pos = 0; pos < 16; ++pos) {
    if (pos < n) {
      // Each cell writes three characters and a terminator that the next write replaces. Missing
      // bytes become blanks so the character column stays aligned.
      snprintf(out + at, 4, "%c%02X", pos == 8 ? '-' : ' ', slice[pos]);
    } else {
      memcpy(out + at, "   ", 3);
    }
    at += 3;
  }
  out[at++] = ' ';
  out[at++] = ' ';
  for (int pos = 0; pos < 16; ++pos) {
    char c = ' ';
    if (pos < n) c = isprint(slice[pos]) ? static_cast<char>(slice[pos]) : '.';
    out[at++] = c;
  }
  out[at] = 0;
  return at;
}

void DebugHexDump(const uint8_t* bytes, int len) {
  DebugLogLoadSettings();
  if (!State().enabled || bytes == nullptr) return;
  char line[kHexDumpLineSize];
  for (int at = 0; at < len; at += 16) {
    FormatHexDumpLine(line, bytes + at, len - at < 16 ? len - at : 16, static_cast<uint64_t>(at), "%04llX: ");
    DebugPrint("%s\n", line);
  }
}
