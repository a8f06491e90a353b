// Text helpers of the MIB modules' command parsers: the lines of a command's
// output, the blank-separated words of a line and the numbers in them.
#pragma once
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace cmdtext {

constexpr size_t kMaxLine = 1023;  // longer lines are cut, never continued as a new line
constexpr size_t kWholeLine = std::string_view::npos;  // a line width that cuts nothing

// What a carriage return does to a line: one just before the line feed is
// dropped, or the first one ends the line (the rest up to the line feed is
// dropped with it).
enum class Cr { kDropLast, kEndsLine };

// Takes the next line off rest (without its line end, cut to max);
// false when rest is empty.
inline bool NextLine(std::string_view& rest, std::string_view* line, size_t max = kMaxLine, Cr cr = Cr::kDropLast) {
  if (rest.empty()) return false;
  size_t nl = rest.find('\n');
  *line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (cr == Cr::kEndsLine) *line = line->substr(0, line->find('\r'));
  else if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  if (line->size() > max) *line = line->substr(0, max);
  return true;
}

// Calls fn(line) for each line of out.
template <class Fn>
void ForEachLine(std::string_view out, Fn fn) {
  for (std::string_view line; NextLine(out, &line);) fn(line);
}

inline std::vector<std::string_view> Lines(std::string_view out, size_t max = kMaxLine, Cr cr = Cr::kDropLast) {
  std::vector<std::string_view> lines;
  for (std::string_view line; NextLine(out, &line, max, cr);) lines.push_back(line);
  return lines;
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// The blanks of listings read as C text: space, tab and NUL.
inline bool IsSpaceTabOrNul(char c) { return c == ' ' || c == '\t' || c == '\0'; }

// The words of a line separated by runs of blank, at most max of them;
// *rest, when asked, is the line after the last word taken, without its
// leading blanks.
inline std::vector<std::string_view> Words(std::string_view line, size_t max, std::string_view* rest = nullptr,
                                           bool (*blank)(char) = IsBlank) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (words.size() < max) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    words.push_back(line.substr(start, i - start));
  }
  if (rest) {
    while (i < line.size() && blank(line[i])) ++i;
    *rest = line.substr(i);
  }
  return words;
}

inline bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first max characters of s.
inline std::string Cut(std::string_view s, size_t max) { return std::string(s.substr(0, max)); }

// Copies text into a fixed field of size bytes (at most max characters), NUL
// terminated; the length copied.
inline size_t CopyText(char* dst, size_t size, std::string_view src, size_t max = kWholeLine) {
  size_t n = std::min({src.size(), size - 1, max});
  if (n) std::memcpy(dst, src.data(), n);  // an empty view may have no data
  dst[n] = '\0';
  return n;
}

// A whole number in base, in strtol's form (leading white space and a sign
// allowed), of at most maxSize characters; false for anything else and for
// a number out of range.
inline bool ToLong(std::string_view s, long* v, int base = 10, size_t maxSize = SIZE_MAX) {
  if (s.empty() || s.size() > maxSize) return false;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  long r = std::strtol(t.c_str(), &end, base);
  if (errno || end == t.c_str() || *end) return false;
  *v = r;
  return true;
}

// The leading decimal number of a word in strtoll's manner: 0 when it has
// none, the nearest limit when it is out of range.
inline long long LeadingNumber(std::string_view word) {
  std::string s(word);
  return std::strtoll(s.c_str(), nullptr, 10);
}

}  // namespace cmdtext
