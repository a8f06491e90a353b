// HTTP records shared by the HTTP client, the Redfish client and the virtual
// NIC module: the header list, the request and the response.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/qvbuffer.h"
#include "base/qvstring.h"

// Ordered list of (name, value) pairs; names compare without case and may
// repeat. The list order is the order the headers are written in.
class HttpHeaderList {
 public:
  HttpHeaderList() = default;
  HttpHeaderList(const HttpHeaderList& other);
  HttpHeaderList& operator=(const HttpHeaderList& other);
  ~HttpHeaderList() { Clear(); }

  // Appends; leading white space of the name and the value is skipped.
  void Add(const char* name, const char* value);
  // Appends when absent. When present and overwrite is set, replaces the first
  // match's value, except for the names that always append (Cookie,
  // Set-Cookie, Connection, Server-Timing, Via).
  void Set(const char* name, const char* value, bool overwrite);
  String Get(const char* name) const;
  // Index of the first match, or Count() when none.
  size_t Find(const char* name) const;
  bool Has(const char* name) const { return Find(name) != Count(); }
  void Merge(const HttpHeaderList& other);
  void Clear() { buffer_.DestroyElements<StringPair>(); }

  size_t SerializedSize() const;
  // "name: value" CR LF for every entry.
  void Serialize(String& out) const;

  size_t Count() const { return buffer_.Count<StringPair>(); }
  const StringPair& operator[](size_t i) const { return buffer_.Items<StringPair>()[i]; }

 private:
  Buffer buffer_;
};

struct HttpRequest {
  String method;  // written upper-cased
  String uri;     // written unchanged
  HttpHeaderList headers;
  String body;
};

// "METHOD uri HTTP/1.1" CR LF, the method upper-cased.
String HttpRequestLine(const HttpRequest& request);

struct HttpResponse {
  int32_t status = 0;
  String statusText;
  HttpHeaderList headers;
  String body;
  int32_t result = 0;

  void Reset() {
    status = 0;
    statusText.Clear();
    headers.Clear();
    body.Clear();
  }
};
