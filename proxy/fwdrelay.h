// The forward proxy's AgentX socket and its relay children: each connection
// of the management daemon's sub-agent gets a child that opens its own
// controller channel on the first Open-PDU, says Hello and relays AgentX PDUs
// both ways until the sub-agent or the controller goes away.
#pragma once
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agentxframe.h"

namespace proxy {

inline constexpr char kAgentxSocketDir[] = "/opt/wqsdv/sockets/agentx";
inline constexpr char kAgentxSocketPath[] = "/opt/wqsdv/sockets/agentx/bmc";
inline constexpr char kHelloCountFile[] = "/opt/wqsdv/tmp/rvld.txt";
inline constexpr char kShutdownWqsFile[] = "/opt/wqsdv/tmp/shutdown_wqs";
inline constexpr int kMaxHelloFailures = 7;

extern volatile sig_atomic_t child_running;
extern int no_kep_hello;

// One connection child's relay state.
struct RelayChild {
  int conn = -1;              // the sub-agent's connection
  AgentxFramer framer{4080};  // its byte stream, cut into whole PDUs
  int exitStatus = -1;        // set when the child must end (>= 0)
};

// Hello on a new channel: 0 when the controller answered it, -1 otherwise
// (write errors, an error answer, or no answer after 30 polls of 10 s).
int do_hello_fwd(int channel);
// Wraps one AgentX PDU and writes it to the controller; 0 or -1.
int bmc_send(int channel, const uint8_t* pdu, size_t len);
// One read from the sub-agent and the forwarding of every whole PDU in the
// stream: 1 handled, -1 failure; child.exitStatus set when the child ends.
int proxy_socket(RelayChild& child);
// Controller data onto the sub-agent's connection: 1 sent, -1 failure, 0 other packets.
int proxy_bmc(int channel, int conn);

// The child procedure for one accepted connection; returns its exit status.
int rvld_child(int conn, int restartCount);
// Runs before each child's relay on the newest controller (a fresh session
// token for every child but the first); false ends the child with status 0.
void SetChildLogin(std::function<bool(int restartCount)> login);

// Makes sure the socket directory exists and only root can write it.
bool prepare_socket_dir();
// Binds the socket, then accepts and forks one child per connection.
// Never returns: exit 0 after the hello-failure stop, 1 on socket errors.
[[noreturn]] void rvld_listen();

// Ends a proxy process (a forked child runs none of its parent's exit handlers).
[[noreturn]] void proxy_exit(int status);

// Closes every descriptor from the table's top down to 3. The syslog
// connection is closed first, so that the next line opens it anew instead of
// writing into whatever takes its number.
void close_descriptors_from_3();

// Helpers shared with the reverse proxy.
bool touch_file(const char* fixedPath);
bool write_text_file(const char* fixedPath, const std::string& text, bool append);
// A listening UNIX stream socket at the fixed path (whatever stood there is removed).
int listen_unix(const char* fixedPath, int backlog);
// True when the peer of an accepted UNIX connection runs as root (its
// credentials at connect time); any other peer is logged with the tag
// ("rvld", "rvlrev") and the socket's path, and refused.
bool root_peer(int conn, const char* tag, const char* fixedPath);

}  // namespace proxy
