// The sub-agent's AgentX transport and the library's log handler.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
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

// Not declared by the library's headers: an alarm by its number.
extern "C" snmp_alarm* sa_find_specific(unsigned int clientreg);

namespace {

constexpr const char* kDomainPrefix = "wqsdagentx";
// transportDomainLocal: the transport is the library's own UNIX stream.
oid g_domainOid[] = {TRANSPORT_DOMAIN_LOCAL};
netsnmp_tdomain g_domain;
bool g_registered = false;

// The master's answers still due: Notify PDUs sent less Response PDUs read
// (the answers to the library's own requests count too; never below 0).
long g_unanswered = 0;
AgentxResponseCounter g_responses;
int (*g_unixRecv)(netsnmp_transport*, void*, int, void**, int*) = nullptr;
int (*g_unixClose)(netsnmp_transport*) = nullptr;

// Waits until the socket takes more bytes; false once the daemon is
// stopping (SIGTERM and SIGINT end the wait, never lost between the test of
// the flag and the wait) or on a failed wait.
bool WaitWritable(int fd) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  bool writable = false;
  for (;;) {
    if (wqsd_stopping()) break;
    struct pollfd p = {fd, POLLOUT, 0};
    int n = ::ppoll(&p, 1, nullptr, &old);
    if (n > 0) {
      writable = true;
      break;
    }
    if (n < 0 && errno != EINTR) break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return writable;
}

// The whole PDU on the stream. A master that does not read holds the daemon
// here only until it is told to stop.
int SendWhole(netsnmp_transport* t, const void* buf, int size) {
  const char* at = static_cast<const char*>(buf);
  size_t left = size > 0 ? size_t(size) : 0;
  if (t == nullptr || t->sock < 0) return -1;
  while (left > 0) {
    ssize_t n = ::send(t->sock, at, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      at += n;
      left -= size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(t->sock)) {
        snmp_log(LOG_WARNING, "wqsd: AgentX send abandoned: the master does not read and wqsd is stopping\n");
        return -1;
      }
    } else {
      return -1;
    }
  }
  return size;
}

int SendWrapped(netsnmp_transport* t, const void* buf, int size, void**, int*) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buf);
  int type = size > 0 ? agentx_pdu_type(bytes, size_t(size)) : -1;
  if (type == kAgentxOpen) {
    std::vector<uint8_t> open;
    if (agentx_rewrite_open(bytes, size_t(size), kAgentXDescription, kAgentXTimeoutSeconds, &open))
      return SendWhole(t, open.data(), int(open.size()));
    snmp_log(LOG_WARNING, "wqsd: AgentX Open PDU not understood; sent as the library built it\n");
  } else if (type == kAgentxNotify) {
    DEBUGMSGTL(("wqsd-rev", "Detected AgentX Notify msg\n"));
    if (rvld_rev_fd != -1) {
      DEBUGMSGTL(("wqsd-rev", "Detected RVLrev running.  Sending trap to RVLrev...\n"));
      rvld_rev_copy(buf, size_t(size));
    }
  }
  int sent = SendWhole(t, buf, size);
  if (sent > 0 && type == kAgentxNotify) ++g_unanswered;
  return sent;
}

// The master's end of the session is seen at once (the stream closes), but
// the library's first attempt to open it again waits for its reconnect alarm,
// a whole ping interval later. That alarm is the one registered while the
// library handles the end (alarm numbers rise by one per registration); the
// daemon makes it due at once, and when the master is not back, it repeats
// at the ping interval as before.
unsigned g_alarmsBeforeEnd = 0;  // the last alarm number before the session's end; 0 none

void NoAlarm(unsigned int, void*) {}

unsigned LastAlarmNumber() {
  struct timeval far = {86400, 0};
  unsigned n = snmp_alarm_register_hr(far, 0, NoAlarm, nullptr);
  if (n != 0) snmp_alarm_unregister(n);
  return n;
}

void ReconnectNow(unsigned int self, void*) {
  unsigned from = g_alarmsBeforeEnd;
  g_alarmsBeforeEnd = 0;
  long interval = netsnmp_ds_get_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL);
  if (from == 0 || interval <= 0) return;
  for (unsigned n = from + 1; n < self; ++n) {
    snmp_alarm* a = sa_find_specific(n);
    if (a == nullptr || !(a->flags & SA_REPEAT) || a->clientarg != nullptr || a->t.tv_sec != interval) continue;
    netsnmp_get_monotonic_clock(&a->t_nextM);
    DEBUGMSGTL(("wqsd", "AgentX session ended: reconnecting now\n"));
    return;
  }
}

int RecvCounted(netsnmp_transport* t, void* buf, int size, void** opaque, int* olength) {
  int n = g_unixRecv(t, buf, size, opaque, olength);
  // An end of the stream (or a failed read) ends the session.
  if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
    g_alarmsBeforeEnd = LastAlarmNumber();
  if (n > 0) g_unanswered = std::max(0L, g_unanswered - long(g_responses.Feed(static_cast<uint8_t*>(buf), size_t(n))));
  // Framing lost: nothing is waited for on this connection any more.
  if (g_responses.Lost()) g_unanswered = 0;
  return n;
}

int CloseCounted(netsnmp_transport* t) {
  g_unanswered = 0;
  g_responses = AgentxResponseCounter();
  // Looked for once the library has done with the end, from the alarms run
  // after this read.
  if (g_alarmsBeforeEnd != 0 && !wqsd_stopping())
    snmp_alarm_register_hr(timeval{0, 1}, 0, ReconnectNow, nullptr);
  return g_unixClose ? g_unixClose(t) : 0;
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
  g_unanswered = 0;
  g_responses = AgentxResponseCounter();
  g_unixRecv = t->f_recv;
  g_unixClose = t->f_close;
  t->f_send = SendWrapped;
  t->f_recv = RecvCounted;
  t->f_close = CloseCounted;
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

long wqsd_agentx_unanswered() { return g_unanswered; }

void wqsd_enable_snmp_log() {
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogLine, nullptr);
  netsnmp_log_handler* h = netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
  if (h) h->pri_max = LOG_EMERG;
}
