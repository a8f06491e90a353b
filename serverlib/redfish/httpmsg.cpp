/*
 * Keeps headers as an ordered list of string pairs and turns a request's line and headers into the
 * text that is sent. Find does the case-blind lookup on which Set, Get and, through Set, Merge
 * rest; Add bypasses it so that repeated headers survive.
 */
#include "redfish/httpmsg.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

const char* SkipSpace(const char* text) {
  // Null becomes empty text, so Add accepts a null name or value.
  if (text == nullptr) return "";
  while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

bool AlwaysAppends(const char* name) {
  for (const char* n : {"Cookie", "Set-Cookie", "Connection", "Server-Timing", "Via"})
    if (strcasecmp(name, n) == 0) return true;
  return false;
}

}  // namespace

HttpHeaderList::HttpHeaderList(const HttpHeaderList& other) { *this = other; }

HttpHeaderList& HttpHeaderList::operator=(const HttpHeaderList& other) {
  // Clear would destroy the source entries if a list were assigned to itself.
  if (this == &other) return *this;
  Clear();
  for (size_t i = 0; i < other.Count(); ++i) buffer_.AppendElement<StringPair>(other[i]);
  return *this;
}

void HttpHeaderList::Add(const char* name, const char* value) {
  buffer_.AppendElement<StringPair>(String(SkipSpace(name)), String(SkipSpace(value)));
}

void HttpHeaderList::Set(const char* name, const char* value, bool overwrite) {
  if (name == nullptr) return;
  const char* v = value ? value : "";
  while (*v == ' ') ++v;
  // Find returns Count() for no match, so that value means the name is new.
  size_t at = Find(name);
  if (at == Count()) {
    buffer_.AppendElement<StringPair>(String(name), String(v));
  } else if (overwrite) {
    if (AlwaysAppends(name))
      buffer_.AppendElement<StringPair>(String(name), String(v));
    else
      buffer_.Items<StringPair>()[at].second = v;
  }
}

String HttpHeaderList::Get(const char* name) const {
  size_t at = Find(name);
  return at == Count() ? String() : (*this)[at].second;
}

size_t HttpHeaderList::Find(const char* name) const {
  if (name == nullptr) return Count();
  for (size_t i = 0; i < Count(); ++i)
    if (strcasecmp((*this)[i].first.c_str(), name) == 0) return i;
  return Count();
}

void HttpHeaderList::Merge(const HttpHeaderList& other) {
  // Merging a list into itself would append names such as Cookie while the loop is still walking
  // the list.
  if (this == &other) return;
  for (size_t i = 0; i < other.Count(); ++i) Set(other[i].first.c_str(), other[i].second.c_str(), true);
}

size_t HttpHeaderList::SerializedSize() const {
  size_t n = 0;
  // The 4 stands for ": " and CR LF: "Host" with value "a" takes 4 + 1 + 4 = 9 bytes.
  for (size_t i = 0; i < Count(); ++i) n += (*this)[i].first.Length() + (*this)[i].second.Length() + 4;
  return n;
}

void HttpHeaderList::Serialize(String& out) const {
  out.Reserve(out.Length() + SerializedSize());
  for (size_t i = 0; i < Count(); ++i) {
    out.Append((*this)[i].first);
    out.Append(": ");
    out.Append((*this)[i].second);
    out.Append("\r\n");
  }
}

String HttpRequestLine(const HttpRequest& request) {
  String line(request.method);
  // The upper-casing below writes straight into the text, so the line needs its own copy to leave
  // request.method unchanged.
  line.MakeOwned();
  ToUpperInPlace(const_cast<char*>(line.c_str()));
  line.Append(" ");
  line.Append(request.uri);
  line.Append(" HTTP/1.1\r\n");
  return line;
}
