// Test bed: a private instance of Debian's snmpd (an AgentX master, an
// AgentX sub-agent or a plain agent) with its configuration, log, output and
// persistent state in a directory of the caller's, never the machine's own
// configuration or ports.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

struct SnmpdConfig {
  enum class Role { kAgent, kMaster, kSubagent };

  std::string dir;              // NAME.conf, NAME.log, NAME.out and NAME-state/ go here
  std::string name = "snmpd";
  Role role = Role::kAgent;
  std::string agentx;           // the AgentX socket path (master: listens on it; sub-agent: connects to it)
  int agentxTimeout = 0;        // seconds it waits for an AgentX answer; 0: snmpd's own
  // Where managers reach it: "unix:PATH" or "udp:127.0.0.1:PORT"; empty: a
  // UNIX socket DIR/NAME.sock (a sub-agent listens nowhere), or, with udp
  // set, a free UDP port of the loopback address.
  std::string listen;
  bool udp = false;
  bool community = true;        // v2c community "public" sees everything (not for a sub-agent)
  bool readOnly = false;        // ... and may write nothing
  std::string trapSink;         // "trap2sink" address (community "public"); empty: none
  std::string extra;            // more configuration lines
  std::string modules;          // snmpd's -I argument; empty: every module
  std::vector<std::string> env;      // "NAME=VALUE" settings beside the private state and no MIBs
  std::vector<std::string> wrapper;  // a command that runs snmpd (its command line follows), e.g. in a namespace
};

class Snmpd {
 public:
  // Writes the configuration; starts nothing.
  explicit Snmpd(SnmpdConfig config);
  ~Snmpd();
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  // Starts it; unless waitMs is 0, waits until it is up (its AgentX socket
  // there for a master, its start-up logged, so every port is open). False
  // when it could not start, ended, or was not up within waitMs of real time.
  bool Start(int waitMs = 10000);
  // Stops it (SIGTERM, SIGKILL after the grace; a stopped process is
  // continued first). Its exit status, or -1 when it was not running.
  int Stop(int graceMs = 2000);
  // Stops it and starts it afresh on the same configuration and state.
  bool Restart(int waitMs = 10000);
  void Signal(int sig) const;
  pid_t Pid() const { return pid_; }

  // Where managers reach it ("unix:PATH", "udp:127.0.0.1:PORT"); empty for a sub-agent.
  const std::string& Address() const { return config_.listen; }
  // The UDP port it listens on, 0 for none.
  uint16_t Port() const { return port_; }
  std::string File(const std::string& suffix) const { return config_.dir + "/" + config_.name + suffix; }
  // What it logged so far.
  std::string Log() const;

 private:
  SnmpdConfig config_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// An AgentX master on the socket agentx, NAME "snmpd", with its -I modules.
SnmpdConfig MasterConfig(const std::string& dir, const std::string& agentx, const std::string& modules,
                         int agentxTimeout = 0);
// An AgentX sub-agent of the master on agentx, with its -I modules.
SnmpdConfig SubagentConfig(const std::string& dir, const std::string& name, const std::string& agentx,
                           const std::string& modules);

// A free UDP port of 127.0.0.1 (taken and released at once).
uint16_t FreeLoopbackUdpPort();

}  // namespace testbed
