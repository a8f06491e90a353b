// Host root: every fixed path of the system is opened through HostPath().
// On a real host the root is "/" and paths pass unchanged; a build configured
// for the emulated host (WQSDV_EMULATED_HOST) takes the root from the
// environment setting WQSDV_HOST_ROOT.
#pragma once
#include <string>

namespace qvsrv::host {

// The root directory prefixed to fixed paths; empty on a real host.
const std::string& Root();

// Root() + path for an absolute path; relative paths are returned unchanged.
std::string HostPath(const char* path);
inline std::string HostPath(const std::string& path) { return HostPath(path.c_str()); }

// True when this process runs against an emulated host root.
bool Emulated();

// Tests: replace the root for this process (emulated builds only; ignored otherwise).
void SetRootForTesting(const std::string& root);

}  // namespace qvsrv::host
