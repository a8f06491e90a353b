// The host module alone as an AgentX sub-agent, for the walk benchmark: the
// daemon's agent settings and main-loop pass, the host module's init and its
// memory job. Usage: xrthost_bench_agent (host root from WQSDV_HOST_ROOT).
#include <csignal>
#include <cstdio>
#include <string>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "fakedeps.h"
#include "hostinfo.h"
#include "hostroot.h"
#include "xrtHost.h"

namespace {
volatile sig_atomic_t g_running = 1;
void Stop(int) { g_running = 0; }
}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: xrthost_bench_agent (host root from WQSDV_HOST_ROOT)\n");
    return 2;
  }
  init_sw_installed_table();
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                        qvsrv::host::HostPath("/opt/wqsdv/sockets/agentx/bmc").c_str());
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  init_agent("wqsd");
  init_snmp("wqsd");
  init_xrtHostDistro();
  init_xrtHost();
  update_mem_info();
  std::signal(SIGTERM, Stop);
  std::signal(SIGINT, Stop);
  while (g_running) {
    if (agent_check_and_process(1) < 0) break;
    update_mem_info();
  }
  deinit_xrtHost();
  deinit_sw_installed_table();
  snmp_shutdown("wqsd");
  return 0;
}
