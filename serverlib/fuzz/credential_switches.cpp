// Credential switches of a command line: the input is split at NUL bytes
// into arguments after the program name; the low two bytes of a leading
// u16 are the flags. Every secret parameter the parser saw is crossed out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "security/credentials.h"
#include "base/qvbuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned flags = unsigned(data[0] | data[1] << 8);
  std::vector<std::string> store{"prog"};
  std::string current;
  for (size_t i = 2; i < size && store.size() < 64; ++i) {
    if (data[i] == 0) {
      store.push_back(current);
      current.clear();
    } else {
      current.push_back(char(data[i]));
    }
  }
  if (!current.empty()) store.push_back(current);
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = int(store.size());
  char** args = argv.data();
  Credentials creds{};
  int rc = ParseCredentials(&creds, &argc, &args, flags);
  if (rc == 0) {
    if (args[argc] != nullptr) __builtin_trap();
    // Certificates would be read from the input's paths: not followed.
    if (creds.CredentialType != CHIF_CredentialType_Certificate) {
      Credentials internal{};
      ProcessCredentials(&creds, &internal);
      Credentials::Free(&internal);
    }
    FreeMem(args);
  } else if (argc != int(store.size()) || args != argv.data()) {
    __builtin_trap();  // a refused parse leaves the arguments as they were
  }
  Credentials::Free(&creds);
  return 0;
}
