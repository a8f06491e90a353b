// Credential file text and obscured values: any input gives a clean result.
#include <cstddef>
#include <cstdint>

#include "security/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Credentials creds{};
  if (LoadCredentialsFromMemory(&creds, data, size) == 0) {
    char* user = DecodeObscuredText(creds.UserAndPassword.pszUserName);
    char* password = DecodeObscuredText(creds.UserAndPassword.pszPassword);
    WipeAndFree(user);
    WipeAndFree(password);
  }
  Credentials::Free(&creds);
  return 0;
}
