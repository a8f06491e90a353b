// kepinfo: asks the controller over the host channel for its firmware version,
// generation and security state, and over IPMI for its device id; with
// "--appaccount CREDENTIAL_FILE" it then walks the suite's application
// account over the virtual NIC (kepinfo_accounts.cpp).
#include <cstdio>
#include <cstring>

#include "chif.h"
#include "chifchannel.h"
#include "ipmikcs.h"
#include "kepinfo.h"
#include "smif.h"

int main(int argc, char** argv) {
  const char* accountCredentials = nullptr;
  if (argc == 3 && std::strcmp(argv[1], "--appaccount") == 0) {
    accountCredentials = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: kepinfo [--appaccount CREDENTIAL_FILE]\n");
    return 2;
  }
  int rc = 0;
  ChifInitialize("kepinfo");
  {
    CHIF::Channel channel(0);
    if (channel.status != CHIFERR_Success) {
      std::fprintf(stderr, "kepinfo: no host channel (%d)\n", channel.status);
      rc = 1;
    } else {
      String version = Kep::GetFirmwareVersionString(&channel);
      if (version.IsEmpty()) {
        std::fprintf(stderr, "kepinfo: the controller did not answer the status query\n");
        rc = 1;
      } else {
        std::printf("%s\n", version.c_str());
        std::printf("generation %d\n", Kep::GetGeneration(&channel));
        std::printf("security state %d\n", Kep::GetSecurityState(&channel));
      }
    }
    channel.Close();
  }
  ChifTerminate();

  IPMI::OverKCS kcs;
  kcs.Init();
  uint8_t id[15] = {};
  uint32_t length = 0;
  uint8_t code = 0xFF;
  if (!kcs.IsAvailable()) {
    std::fprintf(stderr, "kepinfo: IPMI device not available\n");
    rc = 1;
  } else if (!IPMI::GetDeviceID(&kcs, id, &length, &code)) {
    std::fprintf(stderr, "kepinfo: Get Device ID failed (completion code 0x%02X, %u bytes)\n", code, length);
    rc = 1;
  } else {
    std::printf("IPMI device id 0x%02X, revision %u, firmware %u.%02X, IPMI version %u.%u\n", id[0], id[1] & 0x0F,
                id[2] & 0x7F, id[3], id[4] & 0x0F, id[4] >> 4);
  }
  if (accountCredentials && RunAccountWalk(accountCredentials) != 0) rc = 1;
  return rc;
}
