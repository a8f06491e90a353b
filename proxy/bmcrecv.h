// The controller packet receiver of both proxy daemons: AgentX data, log text
// for the host's syslog, shutdown orders with their timer, Hello responses.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace proxy {

// What the daemon does with the AgentX bytes of a data packet: 1 done,
// -1 failure, 0 nothing to report; the result becomes bmc_recv's.
using AgentxAction = std::function<int(const uint8_t* pdu, size_t len)>;

// What the read of a packet brought: a packet, nothing (no packet waiting,
// an interrupted read), or a failure of the channel itself.
enum class ChannelRead { kPacket, kNothing, kFailed };

// Reads and handles one controller packet; 0, or the AgentX action's result.
// *read (when given) tells what the read brought.
int bmc_recv(int fd, const AgentxAction& action, ChannelRead* read = nullptr);

// The running shutdown timer (0 when none) and whether the last order was an
// abort. The state is shared by the processes forked after
// init_shutdown_state(), so that an abort received by any of them stops the
// timer that another one started.
void init_shutdown_state();
pid_t shutdown_timer_pid();
bool shutdown_aborted();
// Stops a running timer, then starts a new one that runs "reboot" or
// "poweroff" when the delay has passed; 0 in the parent.
int do_shutdown(bool reboot, uint32_t delaySeconds, const char* reason);

}  // namespace proxy
