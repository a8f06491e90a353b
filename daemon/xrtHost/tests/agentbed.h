// Test bed for the host module in this process: Debian's snmpd as AgentX
// master (private configuration, state and sockets under the test's host
// root, its own host-resources tables off) and this process as the AgentX
// sub-agent. Managers (snmpwalk, snmpget, snmpset) run as children while the
// sub-agent is served.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "hostbed.h"
#include "snmpmaster.h"

namespace xrthost_test {

class AgentBed {
 public:
  AgentBed();
  ~AgentBed();

  testbed::HostRoot& Root() { return root_; }
  // Opens the sub-agent session to the master (call after the host root is filled).
  void StartSubagent();
  // Runs a manager tool (argv[0] e.g. "snmpwalk") against the master with
  // the test community, serving the sub-agent meanwhile; its standard output.
  std::string Manager(std::vector<std::string> argv);

 private:
  testbed::HostRoot root_;
  std::string dir_;
  std::unique_ptr<testbed::Snmpd> snmpd_;
  bool subagent_ = false;
};

}  // namespace xrthost_test
