// The host channel's security hooks: the narrow interface between the host
// channel (chif.cpp) and the channel security layer. Until that layer is in
// place chifsec_hooks.cpp answers "not supported" for every hook, which is
// the behaviour of a controller that does not require channel security.
#pragma once
#include <cstddef>
#include <cstdint>

#include "chif.h"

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

// What the security layer may use of a channel.
void* ChifSecContext(HCHANNEL channel);
uint8_t* ChifSecRecvBuffer(HCHANNEL channel);
uint8_t* ChifSecSendBuffer(HCHANNEL channel);
uint8_t* ChifSecScratchBuffer(HCHANNEL channel);
int ChifSecChannelNumber(HCHANNEL channel);  // the driver channel number, -1 none
constexpr int kChifSecBufferSize = 4096;
