// Test bed: a software TPM 2.0 (swtpm) for one test, serving the emulated
// host's TPM node ROOT/dev/tpmrm0 as a UNIX socket (control socket beside it
// as ROOT/dev/tpmrm0.ctrl), with its state in ROOT/.swtpm. Started by the
// constructor, stopped (by its own process id) by Stop or the destructor,
// which also remove the node, so the host then has no TPM.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testbed {

class SwTpm {
 public:
  explicit SwTpm(const std::string& root);
  ~SwTpm();
  SwTpm(const SwTpm&) = delete;
  SwTpm& operator=(const SwTpm&) = delete;

  void Stop();
  bool Running() const { return pid_ > 0; }
  const std::string& Node() const { return node_; }
  // The stack's connection text for tools speaking to this TPM.
  std::string Tcti() const { return "swtpm:path=" + node_; }

  // Creates a restricted RSA-2048 signing key (RSASSA, SHA-256) under the
  // owner hierarchy and makes it persistent at the handle, with the TPM tools.
  void MakePersistentSigningKey(uint32_t handle) const;
  // Loads a transient key (a primary under the null hierarchy), leaving its
  // handle open on the TPM.
  void LoadTransientKey() const;

 private:
  void RunTool(const std::string& args) const;

  std::string root_;
  std::string state_;
  std::string node_;
  pid_t pid_ = -1;
};

}  // namespace testbed
