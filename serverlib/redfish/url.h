// URL record with its parser and encoders, and the numeric host tests.
#pragma once
#include <cstdint>

#include "base/qvstring.h"

struct URL {
  String scheme;
  String user;
  String password;
  String host;
  uint32_t port = 0;  // 0 = not given
  String path;
  String query;     // keeps its leading '?'
  String fragment;  // keeps its leading '#'

  // Fills out (cleared first); true when the whole text was accepted. The
  // fields reached before a failure stay filled.
  static bool Parse(URL& out, const char* text);
  static String ToString(const URL& url);
  // The path ("/" when empty, then without the query) and the query.
  static String GetRequestPath(const URL& url);
  // Percent-encodes control, blank, non-ASCII and reserved characters.
  static String Encode(const char* text);
  static bool NeedsEncoding(const char* text);

  void Clear();
};

bool IsNumericIPv4Address(const char* text);
bool IsNumericIPv6Address(const char* text);
