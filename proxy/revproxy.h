// The reverse proxy daemon: start-up checks, its controller side (reverse
// Hello and Connect, the controller's traps) and the listener child that
// turns the management daemon's trap copies into traps for the host's targets.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "agentxframe.h"

namespace proxy {

inline constexpr char kRevTrapSocketPath[] = "/opt/wqsdv/sockets/agentx/rvld";
inline constexpr char kRvlRevRestartFile[] = "/opt/wqsdv/tmp/rvlrevrestart.text";
inline constexpr char kIpv4AddressFile[] = "/opt/wqsdv/tmp/ipv4.txt";

extern volatile sig_atomic_t rvlrev_running;

// True (after removing it) when the restart flag exists.
bool check_rvlrev_restart();
// Checks at once, then every 120 s, until the restart flag appears; 1.
int wait_for_rvlrev_restart();

// Reverse Hello on a new channel: 0 done, -1 failure (write errors, a short
// or error answer, no answer at all in a series of 30 polls of 10 s).
int do_hello_rev(int channel);
// Reverse Connect: 0 done, -1 failure.
int do_connect_rev(int channel, uint32_t value);
// The reverse AgentX action: Notify-PDUs become traps; 1 on the controller's reset trap.
int proxy_bmc_trap(const uint8_t* pdu, size_t len);
// The controller side while rvlrev_running: channel, Hello, Connect, 1 s
// polls. Exits 1 on the BMC stop flag.
void rvlrev_controller_loop();

// One connection of the management daemon on the reverse trap socket.
struct TrapConn {
  int fd = -1;
  AgentxFramer framer{4080};
  bool eof = false;  // the daemon closed its end
};
// One read and the traps of every whole PDU in the stream: 0, or -1 on a read error.
int proxy_wqsd_trap(TrapConn& conn);
// Forks the listener child; its pid in the parent.
pid_t rvl_rev_proxy();

// The program: 0 when reverse mode cannot run here, 1 to be restarted.
int rvlrev_main();

}  // namespace proxy
