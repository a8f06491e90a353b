// The daemon utilities' own channel to the controller: open, one request,
// one reply, close. Before the newest controller generation a channel is one
// of the controller driver's character devices (replies read with ioctl
// 0x100); on the newest generation it is a TLS WebSocket to the controller's
// virtual-NIC service ("/wss/wqs"). The newest-controller flag selects the road.
//
// Request packet {u16 size, u16 0xDEAD, u16 command, u16 0} and data,
// little-endian; the reply comes back in the same layout (at most 4096 bytes).
#pragma once
#include <signal.h>

#include <cstdint>
#include <string>

constexpr uint16_t kWqsPacketMarker = 0xDEAD;
constexpr int kWqsPacketHeader = 8;
constexpr int kWqsMaxPacket = 4096;
constexpr unsigned long kKepReadIoctl = 0x100;
constexpr int kVnicSlots = 10;
constexpr int kVnicReserved = 16;       // room for the frame header in front of a request
constexpr int kVnicReceiveArea = 5100;  // the largest reply message kept

// The controller driver's node ("/vmfs/devices/qvkep-d0ccb0") is present:
// the programs do not start on a controller before the newest without it.
bool kep_driver_present();

// The process's newest-controller flag (set at start from the detection).
void set_vnic_controller(bool onVnic);
bool is_vnic_controller();
// A running flag that a failed or closed WebSocket clears (the proxies' child
// flag); none by default.
void set_channel_running_flag(volatile sig_atomic_t* flag);
// The text that the WebSocket handshake sends as "X-Auth-Token" (none: the
// header is left out). Kept until replaced; the token is never logged.
void set_vnic_auth_token(const char* token);

// Settings of the WebSocket road: the controller's virtual-NIC service
// address and port and the host-side address the connection leaves from. An
// emulated-host build also takes them from WQSDV_VNIC_SERVICE_ADDRESS,
// WQSDV_VNIC_SERVICE_PORT and WQSDV_VNIC_HOST_ADDRESS.
std::string vnic_service_address();
int vnic_service_port();
std::string vnic_host_address();

// Channel handle (>= 0) or -1. No caller name: channels 4 down to 0; a name
// holding "zuld": 9 down; any other name: 15 down; five sweeps 100 ms apart.
int openMP(const char* callerName);
void closeMP(int handle);
// Bytes written, or -1 with errno (EBUSY while the device is busy).
int writeMP(int handle, const void* packet, int length);
// One packet, no retry: bytes of the packet (at most length copied), 0 or
// -1 when none came.
int readMP(int handle, void* buffer, int length);
// As readMP, retrying up to 10 times 10 ms apart (WebSocket: up to 5 s).
int readMPr(int handle, void* buffer, int length);
// One request and its reply. Fills the header unless command is 0xFF (the
// caller built it). 0 when a reply of at least the header (carrying the
// marker) came; -1 otherwise (no reply, an empty or short read).
int getResponse(int handle, uint16_t command, void* request, uint32_t requestLength, void* reply,
                uint32_t replyLength, int32_t* replyBytes);

// WebSocket channel slots.
void init_vnic_handles();
int find_free_vnic_slot();
int lws_create_socket();
void close_vNIC_websocket(int fd);
int writeMP_vNIC(int fd, const void* bytes, int length);
int readMP_vNIC(int fd, void* buffer, int length);
int readMPr_vNIC(int fd, void* buffer, int length);
// True when a message of the WebSocket channel fd was received and not read
// yet: it waits in the channel, so polling the socket does not show it.
bool vnic_input_waiting(int fd);
// After a poll of the WebSocket channel fd gave revents: takes in what its
// socket and the TLS layer hold, without waiting. 1 when a whole message
// waits or the connection ended (a read returns at once), 0 when none came
// yet (part of a message, a control frame), -1 when fd is no such channel.
int vnic_take_input(int fd, short revents);
// Slots in use (tests).
int vnic_slots_in_use();
// Service steps that waited out their whole time, process-wide (tests).
int vnic_step_timeouts();
