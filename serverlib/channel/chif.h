// Host channel: the library's packet API to the management controller over
// the controller driver (xrtci.h). Results are errno-style CHIFERR_ values.
#pragma once
#include <cstdint>

#include "base/chiftypes.h"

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
