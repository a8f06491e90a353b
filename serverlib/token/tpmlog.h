// TpmLog: the logging context (module, function, host application id) of the
// TPM utility, the token store and blob, the virtual-NIC account functions and
// controller detection. Each line goes to the library debug log as
//   TPMLOG MODULE::FUNCTION : hostAppId:"XX<last 4 of id>", InfoMessage:"TEXT"
// (WarnMessage at level 4, ErrorMessage at level 2, InfoMessage at level 8).
// Only the last four characters of a host application id are ever shown.
#pragma once
#include "base/qvstring.h"

enum TpmLogSeverity : int { TPMLOG_INFO = 0, TPMLOG_WARN = 1, TPMLOG_ERROR = 2 };

class TpmLog {
 public:
  TpmLog(const String& hostAppId, const String& module, const String& function);
  TpmLog(const TpmLog&) = default;
  TpmLog& operator=(const TpmLog&) = default;

  void Write(const int* severity, const String& message) const;
  void Info(const String& message) const { Write(TPMLOG_INFO, message); }
  void Warn(const String& message) const { Write(TPMLOG_WARN, message); }
  void Error(const String& message) const { Write(TPMLOG_ERROR, message); }
  void Write(int severity, const String& message) const { Write(&severity, message); }

  const String& Module() const { return module_; }
  const String& Function() const { return function_; }
  const String& HostAppId() const { return hostAppId_; }

 private:
  String module_;
  String function_;
  String hostAppId_;
};

// The last four characters of a host application id (the whole id when shorter).
String AppIdTail(const String& hostAppId);

// Inside a catch block: logs the exception being handled ("Generic Exception "
// and its text, or "Unknown Exception") and returns -35.
int TpmLogCaught(const TpmLog& log);
