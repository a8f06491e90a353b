// The host channel's security hooks: the narrow interface between the host
// channel (chif.cpp) and the channel security layer. The channel calls the
// hooks; the security layer reaches a channel only through the operations the
// channel hands it (ChifSec_SetChannelOps).
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/chiftypes.h"

// What the security layer may use of a channel. The buffers are
// kChifSecBufferSize bytes; channelNumber is the driver channel number, -1 none.
struct ChifSecChannelOps {
  int (*exchange)(HCHANNEL channel, const CHIFHDR* request, CHIFHDR* response, int responseLength,
                  int recvTimeoutMs);
  int (*create)(HCHANNEL* out, unsigned type);
  int (*close)(HCHANNEL channel);
  int (*needsReset)(HCHANNEL channel);
  void* (*context)(HCHANNEL channel);
  uint8_t* (*recvBuffer)(HCHANNEL channel);
  uint8_t* (*sendBuffer)(HCHANNEL channel);
  uint8_t* (*scratchBuffer)(HCHANNEL channel);
  int (*channelNumber)(HCHANNEL channel);
};
// Called once by the channel before any other hook; ops outlives the process.
void ChifSec_SetChannelOps(const ChifSecChannelOps* ops);

void ChifSec_Initialize();
void ChifSec_Terminate();
// 0 no, -1 unknown, otherwise yes.
int ChifIsSecuritySupported();
size_t ChifSec_GetContextSize();
int ChifSec_CreateChannel(HCHANNEL channel);
int ChifSec_CloseChannel(HCHANNEL channel);
// CHIFERR_NotSupported: encryption is not required.
int ChifSec_NegotiateEncryption(HCHANNEL channel);
// CHIFERR_NotSupported: no login needed.
int ChifSec_Authenticate(HCHANNEL channel);
int ChifSec_ShouldEncryptPacket(HCHANNEL channel, const CHIFHDR* packet);
// Builds the protected form of packet in the channel's send buffer.
int ChifSec_PrepareSendPacket(HCHANNEL channel, const CHIFHDR* packet, int* length);
// Turns the channel's receive buffer (length bytes) into the plain packet in
// buffer; length in and out.
int ChifSec_ProcessRecvPacket(HCHANNEL channel, CHIFHDR* buffer, int bufferLength, int* length);
int ChifSec_GetSessionKey(HCHANNEL channel, void* key, int* keyLength);

constexpr int kChifSecBufferSize = 4096;
