// Test bed for the host module through real peers: Debian's snmpd as AgentX
// master (private configuration, state and sockets under the test's host root,
// its own host-resources modules off), snmptrapd receiving the master's traps,
// and this test process as the AgentX sub-agent. Managers (snmpwalk, snmpget,
// snmptable) run as children while the sub-agent is pumped.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "hostbed.h"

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
  std::string Manager(std::vector<std::string> argv) { return ManagerAt(argv, master_); }
  const std::string& MasterAddress() const { return master_; }
  std::string ManagerAt(std::vector<std::string> argv, const std::string& agent);
  // Starts a second snmpd with all its own modules (the host-resources
  // tables of this machine); its agent address.
  std::string StartPeer();
  // Serves the sub-agent for a real duration.
  void Serve(int realMs);
  // Lines snmptrapd logged so far.
  std::string Traps() const;

 private:
  void StartDaemon(const std::vector<std::string>& argv, pid_t* pid);
  testbed::HostRoot root_;
  std::string dir_;
  std::string master_;
  pid_t snmpd_ = -1, trapd_ = -1, peer_ = -1;
  bool subagent_ = false;
};

}  // namespace xrthost_test
