// The channel security's reading of controller answers with security on:
// the status answers (security support and channel preparation), the
// certificate answer (lengths, DER import, signature over the ECDH key), the
// key agreement answer and the login answer, from a controller that answers
// each request with the input's next record (see fakedev.h).
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>

#include "channel/chif.h"
#include "security/chifsecurity.h"
#include "security/credentials.h"
#include "fakedev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzdev::Device device;
  device.Load(data, size);
  // Every input meets the controller afresh (generation and state unknown).
  ChifInitialize("fuzz");
  std::srand(1);  // the start seeds from the clock: the same obscuring key every input
  ChifEnableSecurity();
  Credentials login{};
  login.CredentialType = CHIF_CredentialType_UserAndPassword;
  login.UserAndPassword.pszUserName = const_cast<char*>("admin");
  login.UserAndPassword.pszPassword = const_cast<char*>("fuzz-password");
  ChifUseCredentials(&login);
  HCHANNEL ch = nullptr;
  if (ChifCreate(&ch) == CHIFERR_Success) {
    ChifSetRecvTimeout(ch, 1);
    CHIFHDR request[1] = {};
    request[0].PktLen = 8;
    request[0].Sequence = 0x1234;
    request[0].Command = 0x0124;
    uint8_t response[64] = {};
    ChifPacketExchangeSpecifyTimeout(ch, request, reinterpret_cast<CHIFHDR*>(response), sizeof response, 1);
    uint8_t key[32];
    int keyLength = sizeof key;
    ChifGetSessionKey(ch, key, &keyLength);
    ChifClose(ch);
  }
  ChifIsSecurityRequired();
  ChifTerminate();
  // A refused certificate can leave entries in the library's error queue:
  // the next input starts without them (and frees what this one took).
  ERR_clear_error();
  device.Finish();
  return 0;
}
