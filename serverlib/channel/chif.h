// Host channel: the library's packet API to the management controller over
// the controller driver (xrtci.h). Results are errno-style CHIFERR_ values.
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
typedef int (*CHIF_INIT_CALLBACK)(HCHANNEL channel, void* context);

// Module.
void ChifInitialize(const char* context);
void ChifTerminate();
int ChifGetDefaultRecvTimeout(int* out);
int ChifSetDefaultRecvTimeout(int ms);

// Channels. Types: 0 commands, 1 credential checks, 8 security status update.
int ChifCreate(HCHANNEL* out);
int ChifCreateSpecial(HCHANNEL* out, unsigned type);
int ChifClose(HCHANNEL channel);
int ChifGetRecvTimeout(HCHANNEL channel, int* out);
int ChifSetRecvTimeout(HCHANNEL channel, int ms);
int ChifGetAutoReset(HCHANNEL channel, int* out);
int ChifSetAutoReset(HCHANNEL channel, int on);
void ChifSetAbortEvent(HCHANNEL channel, uint64_t event);
int ChifSetInitCallback(HCHANNEL channel, CHIF_INIT_CALLBACK callback, void* context);
int ChifNeedsReset(HCHANNEL channel);
int ChifReset(HCHANNEL channel);
int ChifResetSpecial(HCHANNEL channel, int force);
int ChifResetAndVerify(HCHANNEL channel, int seconds);
int ChifPing(HCHANNEL channel);

// Packets.
int ChifPacketExchange(HCHANNEL channel, const CHIFHDR* request, CHIFHDR* response, int responseLength);
int ChifPacketExchangeSpecifyTimeout(HCHANNEL channel, const CHIFHDR* request, CHIFHDR* response,
                                     int responseLength, int RecvTimeout);
int ChifSend(HCHANNEL channel, const CHIFHDR* packet);
int ChifRecv(HCHANNEL channel, CHIFHDR* buffer, int length);
int ChifRecvSpecifyTimeout(HCHANNEL channel, CHIFHDR* buffer, int length, int RecvTimeout);
int ChifGetSessionKey(HCHANNEL channel, void* key, int* keyLength);

// Driver status to result code; marks the channel (may be null) for a reset
// where the status asks for it.
int CiStatusToSystemErrorCode(HCHANNEL channel, unsigned status);
