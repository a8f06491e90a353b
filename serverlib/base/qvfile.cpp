// File and path services.
#include "base/qvfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/debuglog.h"
#include "platform/hostroot.h"

namespace {

// Size of an open file from seeking to its end; -1 when unknown.
long long FileSize(FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  off_t size = ftello(f);
  if (size < 0) return -1;
  // Callers read straight after this call without seeking, so the position has to be back at byte
  // 0; left at the end, their fread would return nothing.
  if (fseeko(f, 0, SEEK_SET) != 0) return -1;
  return static_cast<long long>(size);
}

// The cast is needed because isspace takes only unsigned char values or EOF, and bytes above 0x7F
// are negative where char is signed.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// ---------------------------------------------------------------------------
// qvsrv::TextFileReader

namespace qvsrv {

bool TextFileReader::Load(const char* path) {
  Close();
  if (path == nullptr) return false;
  // Only a regular file has a size; the open does not wait for a FIFO's writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode was wanted for the open alone; the reads below run in normal blocking mode.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // From here the stream owns fd, so later exits call only fclose; closing fd as well would close
  // it twice.
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    close(fd);
    return false;
  }
  long long size = FileSize(f);
  // The sign is tested first because -1 cast to unsigned would become a huge number.
  if (size < 0 || static_cast<unsigned long long>(size) > kMaxFileLoadSize) {
    fclose(f);
    return false;
  }
  // The extra byte holds the final NUL. An empty file therefore still gets a one-byte block, and
  // data_ is non-null after every successful load.
  char* block = static_cast<char*>(AllocMem(static_cast<size_t>(size) + 1));
  size_t got = fread(block, 1, static_cast<size_t>(size), f);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    FreeMem(block);
    QV_DBG_ERROR("qvsrv::TextFileReader::Load: read error\n");
    return false;
  }
  // Terminator and end follow the bytes really read, which can be fewer than size if the file
  // shrank after it was measured.
  block[got] = '\0';
  data_ = block;
  end_ = block + got;
  cursor_ = block;
  return true;
}

bool TextFileReader::LoadFromMemory(const void* bytes, size_t len) {
  Close();
  if (len > kMaxFileLoadSize || (bytes == nullptr && len != 0)) return false;
  char* block = static_cast<char*>(AllocMem(len + 1));
  if (len != 0) memcpy(block, bytes, len);
  block[len] = '\0';
  data_ = block;
  end_ = block + len;
  cursor_ = block;
  return true;
}

// Returns a pointer into the loaded block, valid until the next Close or load. With "a\r\nb" the
// first call returns "a" and leaves the cursor on b; the second returns "b", ended by the block's
// own NUL. An empty line comes back as "", so only null means the end.
char* TextFileReader::ReadLine() {
  if (data_ == nullptr || cursor_ >= end_) return nullptr;
  char* line = cursor_;
  while (cursor_ < end_) {
    char c = *cursor_;
    if (c == '\r' || c == '\n') {
      *cursor_++ = '\0';
      if (c == '\n') break;
    } else {
      ++cursor_;
    }
  }
  return line;
}

// Cuts at the first separator: " key = a=b " with '=' gives "key" and "a=b". Both results point
// into line, so they live as long as it does. Name or value may be empty, as in "=x". When no
// separator is found the line is left unchanged and both outputs are null.
bool TextFileReader::Split(char* line, char** name, char** value, char separator) {
  if (name != nullptr) *name = nullptr;
  if (value != nullptr) *value = nullptr;
  if (line == nullptr || separator == '\0') return false;
  char* p = line;
  while (*p != '\0' && IsSpace(*p)) ++p;
  if (*p == '\0') return false;
  char* sep = strchr(p, separator);
  if (sep == nullptr) return false;
  *sep = '\0';
  // Walks back from the separator, turning blanks into NULs; the q > p bound stops it at the
  // name's first character.
  for (char* q = sep; q > p && IsSpace(q[-1]);) *--q = '\0';
  char* v = sep + 1;
  while (*v != '\0' && IsSpace(*v)) ++v;
  for (char* q = v + strlen(v); q > v && IsSpace(q[-1]);) *--q = '\0';
  if (name != nullptr) *name = p;
  if (value != nullptr) *value = v;
  return true;
}

// Frees the block and with it every line that ReadLine handed out. Clearing the pointers makes a
// second Close harmless and lets ReadLine report that nothing is loaded.
void TextFileReader::Close() {
  QV_DBG_START("qvsrv::TextFileReader::Clos");
  FreeMem(data_);
  data_ = nullptr;
  end_ = nullptr;
  cursor_ = nullptr;
  QV_DBG_END("qvsrv::TextFileReader::Clos");
}

}  // namespace qvsrv

// ---------------------------------------------------------------------------
// FileData

bool FileData::Load(const char* path) {
  // Emptying the buffer first makes the append start at offset 0 and lets the size limit count the
  // new file alone.
  buffer.Resize(0, true);
  if (LoadAndAppend(path)) return true;
  buffer.Resize(0, true);
  return false;
}

bool FileData::LoadAndAppend(const char* path) {
  if (path == nullptr) return false;
  FILE* f = fopen(path, mode != nullptr ? mode : "rb");
  if (f == nullptr) return false;
  size_t old = buffer.size;
  long long size = FileSize(f);
  // The test of old comes before the subtraction, which would otherwise wrap to a huge allowance.
  // With old 10 bytes below the limit, a file of up to 10 bytes still fits.
  if (size < 0 || old > kMaxFileLoadSize ||
      static_cast<unsigned long long>(size) > kMaxFileLoadSize - old) {
    fclose(f);
    return false;
  }
  size_t n = static_cast<size_t>(size);
  // Room for the file and two NULs. With old 4 and n 10 the buffer grows to 16, the NULs land at
  // 14 and 15, and the last resize sets size to 14 so that they are not counted.
  buffer.ResizeZeroFill(old + n + 2, true);
  size_t got = fread(buffer.data + old, 1, n, f);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    // Cuts off whatever part of the file arrived, leaving the earlier bytes as they were.
    buffer.ResizeZeroFill(old, true);
    QV_DBG_ERROR("FileData::Load: read error\n");
    return false;
  }
  buffer.data[old + got] = 0;
  buffer.data[old + got + 1] = 0;
  buffer.ResizeZeroFill(old + got, true);
  return true;
}

// ---------------------------------------------------------------------------
// StringList

StringList& StringList::operator=(StringList&& other) noexcept {
  // Clear runs the String destructors, which the Buffer knows nothing about, before the block is
  // replaced. On self-assignment it would destroy the very elements to be kept.
  if (&other != this) {
    Clear();
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

// ---------------------------------------------------------------------------
// Files and directories

bool FileExists(const char* path) { return path != nullptr && access(path, F_OK) == 0; }

bool PathExists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

// stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
bool IsRegularFile(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Results come in readdir order, unsorted. Entries are not filtered by type, so the mask "*" also
// yields subdirectories, "." and "..". A pattern ending in '/' has an empty mask and matches
// nothing.
StringList GetFileList(const char* pattern) {
  StringList list;
  String directory, mask;
  Path::SplitPath(pattern, &directory, &mask);
  if (directory.IsEmpty()) return list;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return list;
  while (struct dirent* entry = readdir(dir)) {
    if (fnmatch(mask.c_str(), entry->d_name, FNM_CASEFOLD) == 0)
      list.Add(Path::Combine(directory.c_str(), entry->d_name));
  }
  closedir(dir);
  return list;
}

String GetFirstFileMatch(const char* pattern) {
  StringList list = GetFileList(pattern);
  if (list.Count() == 0) return String();
  return list[0];
}

// write may take only part of the data, so the loop advances by the count taken until nothing is
// left. With n 0 it succeeds without a call.
bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, because retrying a write that makes no progress could loop
    // forever.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void RemoveStaleSaveCopies(const std::string& dir, const std::string& prefix, size_t tail, const char* tailChars,
                           bool lockEach, const std::function<void(const char* name)>& removed) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    // The order matters: the prefix match and the exact length guarantee that name + prefix.size()
    // lies inside the name before strspn reads there. A strspn result equal to tail means that
    // every remaining character is in the set.
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || std::strlen(name) != prefix.size() + tail ||
        (tailChars != nullptr && std::strspn(name + prefix.size(), tailChars) != tail))
      continue;
    if (lockEach) {
      // O_NOFOLLOW refuses symbolic links, and O_NONBLOCK keeps the open from waiting on a FIFO.
      int fd = ::openat(::dirfd(d), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      // LOCK_NB makes flock fail at once if a save still holds the lock, and that copy is kept.
      // The lock taken here lasts until fd is closed, which happens after the unlink.
      const bool dead = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (dead) {
        ::unlinkat(::dirfd(d), name, 0);
        if (removed) removed(name);
      }
      ::close(fd);
    } else {
      ::unlinkat(::dirfd(d), name, 0);
      if (removed) removed(name);
    }
  }
  ::closedir(d);
}

String GenerateTempFileName() {
  std::string name = qvsrv::host::HostPath("/tmp/zevXXXXXX");
  // mkstemp overwrites the six X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd >= 0) {
    close(fd);
    return String(buf.data());
  }
  // Fallback in the working directory: the name is only handed out once the
  // file has been created by this call.
  static long counter = 0;
  // The counter carries on between calls, so names start at zev000001.tmp and are not retried from
  // the beginning each time.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    String fallback = String::FromFormat("zev%06ld.tmp", ++counter);
    fd = open(fallback.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return fallback;
    }
    // Only a name already taken is worth another try; other errors, such as a directory without
    // write permission, would recur with the next name.
    if (errno != EEXIST) break;
  }
  QV_DBG_ERROR("GenerateTempFileName: can't create a temporary file\n");
  return String();
}

String GetApplicationPath() { return String(); }

String GetApplicationDirectory() { return String::Borrow("."); }

// Gives "./name" for a relative name; an absolute name comes back without the directory, as
// Combine restarts there.
String GetApplicationFile(const char* name) {
  String dir = GetApplicationDirectory();
  return Path::Combine(dir.c_str(), name);
}

// ---------------------------------------------------------------------------
// Path texts

bool IsAbsolutePath(const char* path) { return path != nullptr && path[0] == '/'; }

// The last of the four characters decides: "a.d/b" has none because '/' comes after the dot, while
// "a/b.c" has one.
bool HasExtension(const char* path) {
  String p = String::Borrow(path);
  size_t i = p.FindLastOf(".:/\\", String::NotFound, 4);
  return i != String::NotFound && p[i] == '.';
}

namespace Path {

// The directory keeps its slash: "/a/b.txt" gives "/a/" and "b.txt", "/a/" gives "/a/" and an
// empty name, and "b.txt" gives an empty directory.
void SplitPath(const char* path, String* directory, String* fileName) {
  String p = String::Borrow(path);
  size_t slash = p.FindLastOf("/", String::NotFound, 1);
  if (slash == String::NotFound) {
    if (directory != nullptr) directory->Clear();
    if (fileName != nullptr) *fileName = String(p);
  } else if (slash + 1 == p.Length()) {
    if (directory != nullptr) *directory = String(p);
    if (fileName != nullptr) fileName->Clear();
  } else {
    if (directory != nullptr) *directory = String(p, 0, slash + 1);
    if (fileName != nullptr) *fileName = String(p, slash + 1, p.Length());
  }
}

String GetDirectoryName(const char* path) {
  String dir;
  SplitPath(path, &dir, nullptr);
  return dir;
}

String GetFileName(const char* path) {
  String name;
  SplitPath(path, nullptr, &name);
  return name;
}

// Only the last dot counts, so "a.tar.gz" gives "a.tar" and ".profile" gives an empty text.
String GetFileNameWithoutExtension(const char* path) {
  String name = GetFileName(path);
  size_t dot = name.FindLastOf(".", String::NotFound, 1);
  if (dot == String::NotFound) return name;
  return String(name, 0, dot);
}

// Returned without the dot. "name." and "name" both give an empty text, so the result can't tell
// them apart.
String GetExtension(const char* path) {
  String name = GetFileName(path);
  size_t dot = name.FindLastOf(".", String::NotFound, 1);
  if (dot == String::NotFound) return String();
  return String(name, dot + 1, name.Length());
}

String ChangeExtension(const char* path, const char* extension) {
  String result(path);
  size_t i = result.FindLastOf(".:/\\", String::NotFound, 4);
  // Cuts the dot as well, so a null or empty extension just removes the old one. "log" and ".log"
  // both turn "a/b.txt" into "a/b.log".
  if (i != String::NotFound && result[i] == '.') result.SetLength(i);
  if (extension != nullptr && extension[0] != '\0') {
    if (extension[0] == '.') ++extension;
    result.Append(".", 1);
    result.Append(extension);
  }
  return result;
}

String Combine(int count, const char* parts[]) {
  String result;
  if (parts == nullptr || count <= 0) return result;
  int start = 0;
  size_t total = 0;
  // A later absolute part discards everything before it: "/a", "b", "/c", "d" gives "/c/d".
  for (int i = 0; i < count; ++i)
    if (parts[i] != nullptr && parts[i][0] == '/') start = i;
  for (int i = start; i < count; ++i)
    if (parts[i] != nullptr) total += strlen(parts[i]) + 1;
  result.Reserve(total, false);
  for (int i = start; i < count; ++i) {
    const char* part = parts[i];
    if (part == nullptr || part[0] == '\0') continue;
    if (!result.IsEmpty()) {
      char last = result[result.Length() - 1];
      // No slash is added after ':' or '\\' either, so "C:" and "x" give "C:x".
      if (last != '/' && last != ':' && last != '\\') result.Append("/", 1);
    }
    result.Append(part);
  }
  return result;
}

String Combine(const char* a, const char* b) {
  const char* parts[] = {a, b};
  return Combine(2, parts);
}

String GetFullPath(const char* path) {
  if (path == nullptr) return String();
  if (IsAbsolutePath(path)) return String::Borrow(path);
  char cwd[4096];
  // Without a working directory the path comes back still relative, so callers can't count on a
  // leading '/'.
  if (getcwd(cwd, sizeof cwd) == nullptr) return String(path);
  return Combine(cwd, path);
}

// Works on the text alone and does not resolve symbolic links. "/a/./b//../c" collects a and b,
// drops b at "..", adds c and gives "/a/c". A trailing slash is lost, except that "/" stays "/".
String Normalize(const char* path) {
  String full = GetFullPath(path);
  const char* p = full.c_str();
  bool absolute = p[0] == '/';
  // The segments point into the text of full, which must stay alive and unchanged until the result
  // is built.
  std::vector<std::pair<const char*, size_t>> segments;
  while (*p != '\0') {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    size_t len = static_cast<size_t>(p - start);
    if (len == 1 && start[0] == '.') continue;
    if (len == 2 && start[0] == '.' && start[1] == '.') {
      // At the root there is nothing to drop, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.emplace_back(start, len);
  }
  String result(full.Length());
  if (absolute) result.Append("/", 1);
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i != 0) result.Append("/", 1);
    result.Append(segments[i].first, segments[i].second);
  }
  return result;
}

}  // namespace Path
