// Host command listings of the MIB modules' loaders: one run of a command
// whose standard output a parser reads. A command that could not start, or
// that was killed at its time limit, gives no listing: a cut listing read as
// whole would lose the rows after the cut, so the loader keeps what it has,
// as for a command that did not start. A command killed at its limit is
// logged once, naming it, until it runs to its end again.
#pragma once
#include <string>
#include <vector>

#include "platform/cmdrun.h"

namespace listing {

// Which exit statuses of a command that ran to its end give a listing.
enum class Exit {
  kAny,   // any (a listing printed by a command that then fails still counts)
  kZero,  // only 0
};

// The output of argv (run without a shell) into *out; false, with *out as it
// was, when there is no listing.
bool Run(const std::vector<std::string>& argv, std::string* out, Exit exit = Exit::kAny,
         const qvsrv::cmd::Options& options = {});

// The same for a command line that needs the shell (pipes).
bool RunShell(const std::string& line, std::string* out, Exit exit = Exit::kAny,
              const qvsrv::cmd::Options& options = {});

}  // namespace listing
