// kepinfo: asks the controller over the host channel for its firmware version,
// generation and security state, and over IPMI for its device id. Given
// credentials (the library's credential switches, e.g. -c FILE), it also logs
// in to the controller's Redfish service over the host channel and over the
// virtual NIC, reads the service root and logs out; with "--appaccount
// CREDENTIAL_FILE" it walks the suite's application account over the virtual
// NIC instead (kepinfo_accounts.cpp).
#include <cstdio>
#include <cstring>

#include <rapidjson/document.h>

#include "channel/chif.h"
#include "channel/chifchannel.h"
#include "security/credentials.h"
#include "channel/ipmikcs.h"
#include "kepinfo.h"
#include "base/qvsrvrc.h"
#include "redfish/redfishclient.h"
#include "channel/smif.h"

namespace {

const char* Member(const rapidjson::Value& v, const char* name) {
  if (!v.IsObject()) return nullptr;
  auto m = v.FindMember(name);
  return m != v.MemberEnd() && m->value.IsString() ? m->value.GetString() : nullptr;
}

int RedfishRoad(const char* server, const Credentials& creds) {
  redfish::Client client(server);
  int rc = client.lastResult;
  if (rc == 0) rc = client.Login(&creds);
  HttpResponse root;
  if (rc == 0) rc = client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, root);
  if (rc != 0) {
    std::fprintf(stderr, "kepinfo: Redfish over %s: %s (%d)\n", server, GetReturnCodeMessage(rc), rc);
    return 1;
  }
  rapidjson::Document d;
  d.Parse(root.body.Data(), root.body.Length());
  const char* version = d.HasParseError() ? nullptr : Member(d, "RedfishVersion");
  const char* prodgen = nullptr;
  if (version) {
    auto oem = d.FindMember("Oem");
    if (oem != d.MemberEnd() && oem->value.IsObject()) {
      auto zev = oem->value.FindMember("Zev");
      if (zev != oem->value.MemberEnd() && zev->value.IsObject()) {
        auto moniker = zev->value.FindMember("Moniker");
        if (moniker != zev->value.MemberEnd()) prodgen = Member(moniker->value, "PRODGEN");
      }
    }
  }
  std::printf("Redfish over %s: version %s, %s\n", server, version ? version : "?", prodgen ? prodgen : "?");
  // A session taken from the host channel has no resource to delete.
  rc = client.Logout();
  return rc == 0 || rc == QVSRV_RC_NotSupported ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* accountCredentials = nullptr;
  Credentials creds;
  std::memset(&creds, 0, sizeof creds);
  if (argc == 3 && std::strcmp(argv[1], "--appaccount") == 0) {
    accountCredentials = argv[2];
  } else if (ParseCredentials(&creds, &argc, &argv, 0) != 0 || argc > 1) {
    std::fprintf(stderr, "usage: kepinfo [--appaccount CREDENTIAL_FILE | credential switches]\n");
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

  if (creds.CredentialType != CHIF_CredentialType_Default) {
    for (const char* server : {"local:", "vnic:"}) rc |= RedfishRoad(server, creds);
  }
  Credentials::Free(&creds);
  if (accountCredentials && RunAccountWalk(accountCredentials) != 0) rc = 1;
  return rc;
}
