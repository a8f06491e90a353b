/*
 * Builds one debug-log line from a severity, a message and the context stored in the object, and
 * turns the exception being handled into such a line plus an error code.
 */
#include "token/tpmlog.h"

#include <exception>

#include "base/debuglog.h"

TpmLog::TpmLog(const String& hostAppId, const String& module, const String& function)
    : module_(module), function_(function), hostAppId_(hostAppId) {}

String AppIdTail(const String& hostAppId) {
  return hostAppId.Length() <= 4 ? hostAppId : hostAppId.Right(4);
}

void TpmLog::Write(const int* severity, const String& message) const {
  try {
    int s = severity ? *severity : TPMLOG_INFO;
    unsigned level = s == TPMLOG_ERROR ? DBG_ERROR : s == TPMLOG_WARN ? DBG_WARNING : DBG_INFO;
    // Checked before any formatting, so a disabled level costs no string work.
    if (!DebugPrintEnabled(level)) return;
    const char* kind = s == TPMLOG_ERROR ? "ErrorMessage" : s == TPMLOG_WARN ? "WarnMessage" : "InfoMessage";
    String prefix = String::FromFormat("TPMLOG %s::%s : hostAppId:\"XX%s\"", module_.c_str(), function_.c_str(),
                                       AppIdTail(hostAppId_).c_str());
    DebugPrint("%s, %s:\"%s\"\n", prefix.c_str(), kind, message.c_str());
  } catch (...) {
    // A line that cannot be formatted is dropped.
  }
}

int TpmLogCaught(const TpmLog& log) {
  try {
    // Rethrows the current exception to learn its type; called outside a handler, this would
    // terminate the process.
    throw;
  } catch (const std::exception& e) {
    log.Error(String("Generic Exception ") + e.what());
  } catch (...) {
    log.Error("Unknown Exception");
  }
  return -35;
}
