// The daemon logger's entry points used here, until the logger of this
// library is in the tree (then its header is taken instead).
#pragma once
#if __has_include("wqslog.h")
#include "wqslog.h"
#else
inline void debug_message(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void debug_message(const char*, ...) {}
inline void info_message(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void info_message(const char*, ...) {}
#endif
