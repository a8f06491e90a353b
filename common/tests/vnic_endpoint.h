// The emulated controller of the newest generation with its WebSocket
// endpoint on loopback, and this process's channel pointed at it (the
// newest-controller road, no token, slots cleared).
#pragma once
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "emukep.h"
#include "emuredfish.h"
#include "emuws.h"
#include "kepchannel.h"

struct VnicEndpoint {
  testbed::EmuKep kep;
  testbed::EmuTlsFiles tls;
  testbed::EmuWs ws;
  int port = 0;

  static testbed::EmuKepConfig Newest() {
    testbed::EmuKepConfig c;
    c.generation = 7;
    c.security = 0;
    return c;
  }
  explicit VnicEndpoint(const std::string& root, testbed::EmuWsConfig config = {})
      : kep(root, Newest()), tls(testbed::MakeEmuTlsFiles(root)), ws(kep, std::move(config)) {
    port = ws.Start(tls.certFile, tls.keyFile);
    EXPECT_GT(port, 0);
    ::setenv("WQSDV_VNIC_SERVICE_ADDRESS", "127.0.0.1", 1);
    ::setenv("WQSDV_VNIC_SERVICE_PORT", std::to_string(port).c_str(), 1);
    ::setenv("WQSDV_VNIC_HOST_ADDRESS", "127.0.0.1", 1);
    set_vnic_controller(true);
    set_vnic_auth_token(nullptr);
    init_vnic_handles();
  }
  ~VnicEndpoint() { set_vnic_controller(false); }
};
