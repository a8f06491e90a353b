/*
 * Runs a command, given as arguments or as a shell line, and passes on its output only if it
 * started, ended in time and, for Exit::kZero, returned status 0. Both ways end in Take, which
 * keeps the timed-out commands under a lock. On failure the caller's string is left untouched.
 */
#include "listing.h"

#include <syslog.h>

#include <mutex>
#include <set>

#include "wqslog.h"

namespace listing {
namespace {

// Commands killed at their time limit since their last listing.
std::mutex g_lock;
std::set<std::string> g_timedOut;

bool Take(const std::string& command, int started, qvsrv::cmd::Result& r, std::string* out, Exit exit) {
  if (started != 0) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  if (r.timedOut) {
    // insert reports a new entry only the first time, so repeated timeouts of one command give a
    // single warning.
    if (g_timedOut.insert(command).second)
      syslog_message(LOG_WARNING, "listing: \"%s\" killed at its time limit, its output ignored\n", command.c_str());
    return false;
  }
  // Done before the status test: a run that ends in time with an error also lets the next timeout
  // be logged.
  g_timedOut.erase(command);
  if (exit == Exit::kZero && r.status != 0) return false;
  *out = std::move(r.out);
  return true;
}

}  // namespace

bool Run(const std::vector<std::string>& argv, std::string* out, Exit exit, const qvsrv::cmd::Options& options) {
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  qvsrv::cmd::Result r;
  int started = qvsrv::cmd::Run(argv, r, options);
  return Take(command, started, r, out, exit);
}

bool RunShell(const std::string& line, std::string* out, Exit exit, const qvsrv::cmd::Options& options) {
  qvsrv::cmd::Result r;
  int started = qvsrv::cmd::RunShell(line, r, options);
  return Take(line, started, r, out, exit);
}

}  // namespace listing
