/*
 * Runs host commands and hands over their output; a nonzero result or a timeout gives false and
 * leaves *out unchanged.
 */
#include "zulrun.h"

#include "platform/cmdrun.h"

bool ZulRun(const std::vector<std::string>& argv, std::string* out) {
  qvsrv::cmd::Result r;
  if (qvsrv::cmd::Run(argv, r) != 0 || r.timedOut) return false;
  *out = r.out;
  return true;
}

bool ZulRunShell(const std::string& line, std::string* out) {
  qvsrv::cmd::Result r;
  if (qvsrv::cmd::RunShell(line, r) != 0 || r.timedOut) return false;
  *out = r.out;
  return true;
}
