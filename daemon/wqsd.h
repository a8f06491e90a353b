// The management daemon: start-up, the main loop and the process-wide state.
#pragma once
#include <signal.h>

#include <string>

constexpr const char* kWqsdVersion = "801.99.9.9.87-1";
constexpr const char* kAgentXSocket = "/opt/wqsdv/sockets/agentx/bmc";
constexpr const char* kRestartFile = "/opt/wqsdv/tmp/wqsdrestart.text";
constexpr const char* kShutdownFile = "/opt/wqsdv/tmp/shutdown_wqs";

// Cleared by SIGTERM and SIGINT.
extern volatile sig_atomic_t wqsd_running;
// True once SIGTERM or SIGINT came: nothing may wait for the master any more.
bool wqsd_stopping();

// The whole daemon; returns the exit status.
int wqsd_main();
// 1 when a restart was asked for, 0 otherwise.
int agent_main_loop();
// True (and the flag file removed) when the flag exists.
bool check_restart_request();
bool check_shutdown_request();

// The AgentX transport of the sub-agent: a UNIX stream to the master whose
// Open PDU carries the daemon's description, identity and time-out, and whose
// Notify PDUs are copied to the reverse trap socket. Registers the transport
// domain and returns the socket specifier for NETSNMP_DS_AGENT_X_SOCKET.
std::string wqsd_agentx_transport(const std::string& socketPath);
// The master's answers to Notify PDUs still due on the AgentX connection.
long wqsd_agentx_unanswered();
// The library's log to syslog, one message a line, through the daemon's logger.
void wqsd_enable_snmp_log();

// Open PDU contents.
constexpr const char* kAgentXDescription = "WQS VMware AgentX sub-agent";
constexpr int kAgentXTimeoutSeconds = 120;
