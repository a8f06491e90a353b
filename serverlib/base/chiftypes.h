// Host channel packet header, result codes and channel handle: the types the
// channel and its security layer share.
#pragma once
#include <cstdint>

#pragma pack(push, 1)
struct CHIFHDR {
  uint16_t PktLen;    // bytes including the header; bits 0-13 count
  uint16_t Sequence;  // echoed by the response
  uint16_t Command;   // bit 15 set in responses; 0xFFFF marks an error packet
  uint16_t Service;   // 0 for controller (SMIF) commands
};
#pragma pack(pop)
static_assert(sizeof(CHIFHDR) == 8, "CHIFHDR is 8 bytes");

enum ChifError : int {
  CHIFERR_Success = 0,
  CHIFERR_NoChannel = 2,
  CHIFERR_GeneralFailure = 5,
  CHIFERR_CommandFailed = 8,
  CHIFERR_TryAgain = 11,
  CHIFERR_OutOfMemory = 12,
  CHIFERR_AccessDenied = 13,
  CHIFERR_Busy = 16,
  CHIFERR_NoDevice = 19,
  CHIFERR_InvalidParameter = 22,
  CHIFERR_InvalidSize = 22,
  CHIFERR_BrokenPipe = 32,
  CHIFERR_BufferTooSmall = 34,
  CHIFERR_Protocol = 71,
  CHIFERR_NotReady = 84,
  CHIFERR_NotSupported = 95,
  CHIFERR_Timeout = 110,
};

constexpr uint16_t kChifErrorCommand = 0xFFFF;
constexpr uint32_t kChifErrorAccessDenied = 0xFFFF0004;
constexpr uint16_t kChifPktLenMask = 0x3FFF;

struct CHANNEL;
typedef CHANNEL* HCHANNEL;
