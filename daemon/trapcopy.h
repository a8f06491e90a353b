// The copy of the daemon's traps to the reverse proxy: a one-way UNIX stream
// to "/opt/wqsdv/sockets/agentx/rvld" that receives every AgentX Notify PDU,
// whole, before the master gets it.
#pragma once
#include <cstddef>

constexpr const char* kRevTrapSocket = "/opt/wqsdv/sockets/agentx/rvld";

// Socket descriptor and the result of its last connect (-1 when none).
extern int rvld_rev_fd;
extern int rvld_rev_connected;

// Connects the socket unless it is connected; 0 always.
int rvld_rev_connect();
// Closes the socket (descriptor and connect result -1).
void rvld_rev_close();
// Writes one encoded PDU whole without blocking; on an error or a partial
// write the socket is dropped (the next pass reconnects). True when written.
bool rvld_rev_copy(const void* pdu, size_t length);
