// File and path services of the library: a whole-file text reader with a line
// cursor and a name/separator/value splitter, a whole-file binary loader, file
// and directory tests, writing a whole buffer, syncing a directory, wildcard
// listing, temporary file names, removal of the copies interrupted saves
// left, and path texts.
// Every whole-file load refuses files above 128 MiB and reports a read error
// as failure.
//
// qvsrv::TextFileReader is in namespace qvsrv, path-text operations in
// namespace Path, everything else (FileData, StringList, FileExists, ...) at
// global scope.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "base/qvbuffer.h"
#include "base/qvstring.h"

// Limit of every whole-file load: 128 MiB.
constexpr size_t kMaxFileLoadSize = 0x8000000;

namespace qvsrv {

class TextFileReader {
 public:
  TextFileReader() = default;
  ~TextFileReader() { Close(); }
  TextFileReader(const TextFileReader&) = delete;
  TextFileReader& operator=(const TextFileReader&) = delete;

  // Loads the whole file; false when it cannot be opened or read, or is above
  // 128 MiB (the reader is then empty).
  bool Load(const char* path);
  // Loads text from memory (same limit and cursor as Load).
  bool LoadFromMemory(const void* bytes, size_t len);
  // Next line (CR and LF overwritten with NUL, ends after the first LF); null
  // at the end or when nothing is loaded.
  char* ReadLine();
  // Splits "name <separator> value" in place, trimming white space around both;
  // false without a separator or for a blank line.
  static bool Split(char* line, char** name, char** value, char separator);
  void Close();

  const char* Data() const { return data_; }
  const char* End() const { return end_; }

 private:
  char* data_ = nullptr;
  char* end_ = nullptr;
  char* cursor_ = nullptr;
};

}  // namespace qvsrv

// A Buffer loaded from a file, followed by the fopen mode (default "rb").
// After a load size is the number of bytes read and two NUL bytes follow them.
struct FileData {
  Buffer buffer;
  const char* mode = "rb";

  bool Load(const char* path);
  // Appends behind the bytes already held; the limit counts old plus new bytes.
  // On failure the old bytes stay.
  bool LoadAndAppend(const char* path);
};

// A Buffer whose elements are Strings; destroys them with the block.
class StringList {
 public:
  StringList() = default;
  StringList(StringList&& other) noexcept : buffer_(std::move(other.buffer_)) {}
  StringList& operator=(StringList&& other) noexcept;
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
  ~StringList() { Clear(); }

  size_t Count() const { return buffer_.Count<String>(); }
  const String& operator[](size_t i) const { return buffer_.Items<String>()[i]; }
  String& operator[](size_t i) { return buffer_.Items<String>()[i]; }
  const String* begin() const { return buffer_.Items<String>(); }
  const String* end() const { return buffer_.Items<String>() + Count(); }
  String& Add(const String& s) { return buffer_.AppendElement<String>(s); }
  String& Add(String&& s) { return buffer_.AppendElement<String>(std::move(s)); }
  void Clear() { buffer_.DestroyElements<String>(); }

 private:
  Buffer buffer_;
};

// Files and directories.
bool FileExists(const char* path);
bool PathExists(const char* path);
bool IsRegularFile(const char* path);
bool IsDirectory(const char* path);
// Full paths of the entries of the pattern's directory part whose names match
// its file-name mask (fnmatch, case-folded); empty for a pattern without '/'.
StringList GetFileList(const char* pattern);
String GetFirstFileMatch(const char* pattern);
// Creates a unique empty file from "/tmp/zevXXXXXX" (through the host-root
// seam) and returns its path; when that fails, creates "zev%06ld.tmp" in the
// working directory exclusively (O_EXCL, 0600, counter from 1) and returns
// it. Returns the empty String when no file could be created.
String GenerateTempFileName();
// Writes all n bytes to fd, again after EINTR; false on an error or a write
// that takes nothing.
bool WriteAll(int fd, const void* data, size_t n);
// Flushes the entries of a directory (a rename in it) to the disk; a failure
// is not reported.
void SyncDirectory(const std::string& dir);
// Removes from dir the copies that interrupted saves left behind: entries
// named prefix and then exactly tail characters, each one of tailChars (any
// character when tailChars is null). With lockEach, a copy goes only when it
// is a regular file that takes an exclusive lock at once (a save at work holds
// one on its copy until its rename); without, the caller's own lock has ruled
// out a save at work. removed, when set, is told each name removed.
void RemoveStaleSaveCopies(const std::string& dir, const std::string& prefix, size_t tail, const char* tailChars,
                           bool lockEach, const std::function<void(const char* name)>& removed = nullptr);
String GetApplicationPath();       // always empty
String GetApplicationDirectory();  // always "."
String GetApplicationFile(const char* name);

// Path texts ('/' separates directories).
bool IsAbsolutePath(const char* path);
bool HasExtension(const char* path);

namespace Path {

// Either output may be null.
void SplitPath(const char* path, String* directory, String* fileName);
String GetDirectoryName(const char* path);
String GetFileName(const char* path);
String GetFileNameWithoutExtension(const char* path);
String GetExtension(const char* path);
String ChangeExtension(const char* path, const char* extension);
// Joins the parts, skipping null and empty ones, from the last absolute part.
String Combine(int count, const char* parts[]);
String Combine(const char* a, const char* b);
// An absolute path comes back borrowed (the caller's text must outlive it).
String GetFullPath(const char* path);
String Normalize(const char* path);

}  // namespace Path
