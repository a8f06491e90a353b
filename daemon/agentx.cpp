// The sub-agent's AgentX transport and the library's log handler.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/snmpUnixDomain.h>

#include "agentxpdu.h"
#include "trapcopy.h"
#include "wqsd.h"
#include "wqslog.h"

namespace {

constexpr const char* kDomainPrefix = "wqsdagentx";
// transportDomainLocal: the transport is the library's own UNIX stream.
oid g_domainOid[] = {TRANSPORT_DOMAIN_LOCAL};
netsnmp_tdomain g_domain;
bool g_registered = false;

int (*g_unixSend)(netsnmp_transport*, const void*, int, void**, int*) = nullptr;

int SendWrapped(netsnmp_transport* t, const void* buf, int size, void** opaque, int* olength) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buf);
  int type = size > 0 ? agentx_pdu_type(bytes, size_t(size)) : -1;
  if (type == kAgentxOpen) {
    std::vector<uint8_t> open;
    if (agentx_rewrite_open(bytes, size_t(size), kAgentXDescription, kAgentXTimeoutSeconds, &open))
      return g_unixSend(t, open.data(), int(open.size()), opaque, olength);
    snmp_log(LOG_WARNING, "wqsd: AgentX Open PDU not understood; sent as the library built it\n");
  } else if (type == kAgentxNotify) {
    DEBUGMSGTL(("wqsd-rev", "Detected AgentX Notify msg\n"));
    if (rvld_rev_fd != -1) {
      DEBUGMSGTL(("wqsd-rev", "Detected RVLrev running.  Sending trap to RVLrev...\n"));
      rvld_rev_copy(buf, size_t(size));
    }
  }
  return g_unixSend(t, buf, size, opaque, olength);
}

netsnmp_transport* CreateTransport(const char* path, int local, const char*) {
  if (path == nullptr) return nullptr;
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof sa.sun_path) return nullptr;
  std::strcpy(sa.sun_path, path);
  netsnmp_transport* t = netsnmp_unix_transport(&sa, local);
  if (t == nullptr || local) return t;
  g_unixSend = t->f_send;
  t->f_send = SendWrapped;
  return t;
}

int LogLine(int, int, void* serverarg, void*) {
  const snmp_log_message* m = static_cast<const snmp_log_message*>(serverarg);
  if (m == nullptr || m->msg == nullptr) return SNMP_ERR_NOERROR;
  // The library's connect line names this sub-agent.
  std::string line = m->msg;
  const std::string stock = std::string("NET-SNMP version ") + netsnmp_get_version() + " AgentX subagent connected";
  if (line.compare(0, stock.size(), stock) == 0)
    line = std::string("NET-SNMP version ") + netsnmp_get_version() + " WQS AgentX subagent connected" +
           line.substr(stock.size());
  syslog_message(m->priority, "%s", line.c_str());
  return SNMP_ERR_NOERROR;
}

}  // namespace

std::string wqsd_agentx_transport(const std::string& socketPath) {
  if (!g_registered) {
    std::memset(&g_domain, 0, sizeof g_domain);
    g_domain.name = g_domainOid;
    g_domain.name_length = OID_LENGTH(g_domainOid);
    // The library frees the prefix list at shutdown, as it does its own.
    const char** prefixes = static_cast<const char**>(calloc(2, sizeof(char*)));
    if (prefixes == nullptr) return socketPath;
    prefixes[0] = kDomainPrefix;
    g_domain.prefix = prefixes;
    g_domain.f_create_from_tstring_new = CreateTransport;
    netsnmp_tdomain_register(&g_domain);
    g_registered = true;
  }
  return std::string(kDomainPrefix) + ":" + socketPath;
}

void wqsd_enable_snmp_log() {
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogLine, nullptr);
  netsnmp_log_handler* h = netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
  if (h) h->pri_max = LOG_EMERG;
}
