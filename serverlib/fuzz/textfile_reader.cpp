// TextFileReader over arbitrary text: every line is split with '=' and ':'
// and the parts must lie inside the line with their white space trimmed.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/qvfile.h"

namespace {

// A part may start at end itself: that is the empty string at the line's terminator. The cast to
// unsigned char is needed because isspace is undefined for negative values.
void CheckPart(const char* part, const char* begin, const char* end) {
  if (part < begin || part > end) abort();
  size_t len = strlen(part);
  if (part + len > end) abort();
  if (len != 0 && (isspace(static_cast<unsigned char>(part[0])) ||
                   isspace(static_cast<unsigned char>(part[len - 1]))))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvsrv::TextFileReader reader;
  if (!reader.LoadFromMemory(data, size)) return 0;
  const char* begin = reader.Data();
  const char* end = reader.End();
  size_t lines = 0;
  while (char* line = reader.ReadLine()) {
    if (line < begin || line >= end) abort();
    // A line takes at least one byte of the input, so a higher count means the reader no longer
    // advances.
    if (++lines > size) abort();
    std::vector<char> copy(line, line + strlen(line) + 1);
    for (char sep : {'=', ':'}) {
      // Split gets a writable buffer, so each separator starts from a fresh copy of the line.
      std::vector<char> work = copy;
      char* name = nullptr;
      char* value = nullptr;
      const char* b = work.data();
      // Points at the terminator, not past it.
      const char* e = work.data() + work.size() - 1;
      if (qvsrv::TextFileReader::Split(work.data(), &name, &value, sep)) {
        CheckPart(name, b, e);
        // A refused split must leave both pointers null.
        CheckPart(value, b, e);
      } else if (name != nullptr || value != nullptr) {
        abort();
      }
    }
  }
  return 0;
}
