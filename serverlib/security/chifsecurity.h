// Host channel security: the public functions around the channel security
// hooks (chifsec.h): security switches and support queries, the process's
// credentials for logins on protected channels, and the credential check.
// Results are CHIFERR_ values.
#pragma once
#include <cstdint>

#include "security/credentials.h"

int ChifIsSecurityRequired();
// 0 unknown, 1 not supported or disabled, 2 supported, 3 required.
int ChifGetSecuritySupport();
void ChifDisableSecurity();
void ChifEnableSecurity();
int ChifIsSecurityDisabled();
bool ChifHasCredentials();
int ChifUseCredentials(const Credentials* credentials);
int ChifVerifyCredentials();
int ChifGetUserPrivileges(uint32_t* bits);
int ChifLoadCredentialsFromFile(Credentials* credentials, const char* path);
int ChifSaveCredentialsToFile(Credentials* credentials, const char* path);
void ChifFreeCredentials(Credentials* credentials);
// Library code to CHIFERR_ value.
int TranslateErrorCode(int libraryCode);

// Testing access to the protected receive path without a channel: a context
// block of ChifSec_GetContextSize() bytes keyed with a 32-byte key and the
// receive nonce (16 bytes); buffers of 4096 bytes for received and scratch.
int ChifSecTest_InitContext(void* context, const uint8_t* key, const uint8_t* recvNonce, int sentProtected);
int ChifSecTest_ProcessRecv(void* context, const uint8_t* received, uint8_t* buffer, int bufferLength,
                            uint8_t* scratch, int* length);
void ChifSecTest_FreeContext(void* context);

namespace CHIFSEC {
int GetGeneration();
constexpr int GCM_TAG_SIZ = 16;
constexpr int SESSION_KEY_SIZ = 32;
constexpr int OVERHEAD = GCM_TAG_SIZ + SESSION_KEY_SIZ;
}  // namespace CHIFSEC
