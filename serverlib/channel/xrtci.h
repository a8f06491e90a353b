// Controller driver interface: the numbered channel devices of the controller
// driver, one packet per write and per read. Status codes are small numbers;
// the host channel (chif.h) maps them to errno-style results.
#pragma once
#include <cstdint>

enum XrtCiStatus : unsigned {
  XrtCiSuccess = 0,
  XrtCiErrNoDevices = 1,
  XrtCiErrOutOfMemory = 3,
  XrtCiErrNoChannel = 12,
  XrtCiErrBusy = 20,
  XrtCiErrTimeout = 21,
  XrtCiErrAccessDenied = 24,
  XrtCiErrNotImplemented = 31,
  XrtCiErrIo = 38,
  XrtCiErrBadParameter = 39,
};

// The driver channel handle.
struct XRTCI_CHANNEL {
  uint32_t signature;  // "Kep!" while valid
  uint64_t sendPackets;
  uint64_t sendSize;
  uint64_t recvPackets;
  uint64_t recvSize;
  uint32_t priority;
  int32_t fd;          // -1 until opened
  uint32_t channelNumber;
};
typedef XRTCI_CHANNEL* XRTCI_HANDLE;

constexpr int kXrtCiMaxDevices = 24;
constexpr int kXrtCiMinPacket = 8;
constexpr int kXrtCiMaxPacket = 4096;

unsigned XrtCiInitialize(const char* context);
void XrtCiTerminate();
unsigned XrtCiCreate(const char* context, XRTCI_HANDLE* out, uint64_t sendPackets, uint64_t sendSize,
                     uint64_t recvPackets, uint64_t recvSize, uint32_t priority);
unsigned XrtCiOpen(const char* context, XRTCI_HANDLE* out);
unsigned XrtCiClose(XRTCI_HANDLE handle);
int XrtCiSend(XRTCI_HANDLE handle, const void* packet, int length, unsigned* error);
int XrtCiRecv(XRTCI_HANDLE handle, void* buffer, int size, unsigned* error, const int* timeoutMs);
int XrtCiGetChannelNumber(XRTCI_HANDLE handle, unsigned* error);

// Number of channel devices counted by the first XrtCiInitialize (0 when none).
int XrtCiDeviceCount();
