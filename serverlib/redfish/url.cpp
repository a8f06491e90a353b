/*
 * Splits URL text into a URL record, joins a record back into text, percent-encodes text and tests
 * whether a host looks numeric. Parse moves one position from left to right: a part ends at the
 * first delimiter FindFirstOf reports, and the next step starts there. ToString and GetRequestPath
 * work on a record whether Parse filled it or a caller set its fields.
 */
#include "redfish/url.h"

#include <cctype>
#include <cstring>

namespace {

// '/' and '%' are in the set, so Encode suits a single path segment, not a whole path, and
// encoding twice changes the text: "%20" becomes "%2520".
constexpr const char kReserved[] = "!*'();:@&=+$,/?%#[]";

// Offset of the first of chars at or after pos, or the end of the text.
size_t FindFirstOf(const char* text, size_t len, size_t pos, const char* chars) {
  for (size_t i = pos; i < len; ++i)
    if (std::strchr(chars, text[i]) != nullptr) return i;
  return len;
}

bool NeedsEncodingChar(char c) {
  // The signed cast makes bytes 0x80 to 0xFF negative, so one comparison catches them together
  // with control characters and the blank.
  return static_cast<signed char>(c) < 0x21 || std::strchr(kReserved, c) != nullptr;
}

}  // namespace

void URL::Clear() {
  scheme.Clear();
  user.Clear();
  password.Clear();
  host.Clear();
  port = 0;
  path.Clear();
  query.Clear();
  fragment.Clear();
}

bool URL::Parse(URL& out, const char* text) {
  out.Clear();
  if (text == nullptr) return false;
  const size_t len = std::strlen(text);
  size_t pos = 0;

  size_t first = FindFirstOf(text, len, 0, ":/?#");
  if (first < len && text[first] == ':') {
    if (first == 0) return false;
    if (first + 1 == len || !std::isdigit(static_cast<unsigned char>(text[first + 1]))) {
      out.scheme.Assign(text, first);
      pos = first + 1;
    }
  }

  if (len - pos >= 2 && text[pos] == '/' && text[pos + 1] == '/') {
    pos += 2;
    size_t at = FindFirstOf(text, len, pos, "@/?#");
    if (at < len && text[at] == '@') {
      // The '@' at offset at also ends this search, so userEnd cannot pass it. The first colon
      // splits: "u:a:b@h" gives user "u" and password "a:b".
      size_t userEnd = FindFirstOf(text, len, pos, ":@");
      out.user.Assign(text + pos, userEnd - pos);
      if (text[userEnd] == ':') out.password.Assign(text + userEnd + 1, at - userEnd - 1);
      pos = at + 1;
    }
  }

  size_t hostEnd = FindFirstOf(text, len, pos, ":/?#");
  out.host.Assign(text + pos, hostEnd - pos);
  pos = hostEnd;

  if (pos < len && text[pos] == ':') {
    ++pos;
    size_t portEnd = FindFirstOf(text, len, pos, "/?#");
    if (portEnd == pos) return false;
    uint32_t value = 0;
    for (size_t i = pos; i < portEnd; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      value = value * 10 + uint32_t(text[i] - '0');
      // Tested after each digit so value cannot wrap: it is at most 65535 before the next
      // multiplication.
      if (value > 65535) return false;
    }
    // Port 0 is refused because 0 in the record means that no port was given.
    if (value < 1 || value > 65535) return false;
    out.port = value;
    pos = portEnd;
  }

  size_t pathEnd = FindFirstOf(text, len, pos, "?#");
  out.path.Assign(text + pos, pathEnd - pos);
  pos = pathEnd;

  if (pos < len && text[pos] == '?') {
    size_t queryEnd = FindFirstOf(text, len, pos, "#");
    out.query.Assign(text + pos, queryEnd - pos);
    pos = queryEnd;
  }
  if (pos < len && text[pos] == '#') {
    out.fragment.Assign(text + pos, len - pos);
    pos = len;
  }
  return pos == len;
}

String URL::ToString(const URL& url) {
  String out;
  // A scheme or query alone gives an empty text, so a parsed "vnic:" does not come back.
  if (url.host.IsEmpty() && url.path.IsEmpty() && url.fragment.IsEmpty()) return out;
  if (!url.scheme.IsEmpty()) {
    out.Append(url.scheme);
    out.Append("://");
  } else if (!url.host.IsEmpty()) {
    out.Append("//");
  }
  if (!url.host.IsEmpty()) {
    if (!url.user.IsEmpty()) {
      out.Append(url.user);
      if (!url.password.IsEmpty()) {
        out.Append(":");
        out.Append(url.password);
      }
      out.Append("@");
    }
    out.Append(url.host);
    if (url.port != 0) out.AppendFormat(":%u", url.port);
  }
  out.Append(url.path);
  if (!url.query.IsEmpty()) {
    if (url.query[0] != '?') out.Append("?");
    out.Append(url.query);
  }
  if (!url.fragment.IsEmpty()) {
    if (url.fragment[0] != '#') out.Append("#");
    out.Append(url.fragment);
  }
  return out;
}

String URL::GetRequestPath(const URL& url) {
  if (url.path.IsEmpty()) return String("/");
  String out(url.path);
  if (!url.query.IsEmpty()) {
    if (url.query[0] != '?') out.Append("?");
    out.Append(url.query);
  }
  return out;
}

bool URL::NeedsEncoding(const char* text) {
  if (text == nullptr) return false;
  for (const char* p = text; *p; ++p)
    if (NeedsEncodingChar(*p)) return true;
  return false;
}

String URL::Encode(const char* text) {
  if (text == nullptr) return String();
  size_t len = std::strlen(text), encoded = 0;
  for (size_t i = 0; i < len; ++i)
    if (NeedsEncodingChar(text[i])) ++encoded;
  if (encoded == 0) return String(text);
  String out;
  // Each encoded character grows from one to three: "a b" needs 3 + 2 = 5 for "a%20b".
  out.Reserve(len + 2 * encoded);
  for (size_t i = 0; i < len; ++i) {
    if (NeedsEncodingChar(text[i]))
      out.AppendFormat("%%%02X", static_cast<unsigned char>(text[i]));
    else
      out.Append(&text[i], 1);
  }
  return out;
}

// Tests the shape only: digits with at least one dot. Ranges and the number of groups are not
// checked, so "1.2" passes.
bool IsNumericIPv4Address(const char* text) {
  if (text == nullptr || *text == 0) return false;
  bool dot = false;
  for (const char* p = text; *p; ++p) {
    if (*p == '.') dot = true;
    else if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return dot;
}

bool IsNumericIPv6Address(const char* text) {
  if (text == nullptr || *text == 0) return false;
  bool colon = false;
  for (const char* p = text; *p; ++p) {
    if (*p == ':') colon = true;
    else if (!std::isxdigit(static_cast<unsigned char>(*p)) && *p != '[' && *p != ']' && *p != '%') return false;
  }
  return colon;
}
