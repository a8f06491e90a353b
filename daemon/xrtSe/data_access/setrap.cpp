/*
 * Builds the bindings of traps and decides when each one leaves. Raised traps join one queue,
 * g_held, which is emptied by the start-up alarm, by the end of the outermost job scope or,
 * outside both, by the queue's own deferred send. The start-up flag and the job count choose
 * between these, so a job that ends during start-up leaves its traps to the alarm.
 */
#include "setrap.h"

#include <sys/utsname.h>

#include <cstring>

namespace {

const oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 232};
const oid kSysName[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
const oid kCondition[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1, 0};

void SendOne(int code, netsnmp_variable_list* vars) {
  netsnmp_send_traps(SNMP_TRAP_ENTERPRISESPECIFIC, code, kEnterprise, OID_LENGTH(kEnterprise), vars, nullptr, 0);
}

TrapQueue g_held(SendOne);
bool g_starting = false;
int g_jobs = 0;
unsigned g_startAlarm = 0;

// The first agent pass ends the start-up hold.
void StartAlarm(unsigned, void*) {
  g_startAlarm = 0;
  g_starting = false;
  g_held.Send();
}

}  // namespace

void se_trap_hold_for_startup() {
  g_starting = true;
  // The alarm is one-shot and due after 1000 microseconds, but it can fire only when the agent
  // runs its alarms.
  struct timeval tv = {0, 1000};
  if (g_startAlarm == 0) g_startAlarm = snmp_alarm_register_hr(tv, 0, StartAlarm, nullptr);
}

void se_trap_raise(int specificCode, netsnmp_variable_list* vars) {
  g_held.Add(specificCode, vars);
  if (!g_starting && g_jobs == 0) g_held.SendLater();
}

SeJobScope::SeJobScope() { ++g_jobs; }

SeJobScope::~SeJobScope() {
  if (--g_jobs > 0 || g_starting) return;
  g_held.Send();
}

size_t se_trap_pending() { return g_held.Size(); }

std::vector<int> se_trap_take_for_testing() {
  std::vector<int> codes;
  for (const auto& held : g_held.Held()) codes.push_back(held.first);
  g_held.Clear();
  return codes;
}

netsnmp_variable_list* se_trap_head(long condition) {
  struct utsname u = {};
  if (uname(&u) != 0) u.nodename[0] = '\0';
  netsnmp_variable_list* vars = nullptr;
  se_trap_add_text(&vars, kSysName, OID_LENGTH(kSysName), u.nodename, std::strlen(u.nodename));
  // Condition 2 is sent as 8 and condition 3 as 12.
  se_trap_add_int(&vars, kCondition, OID_LENGTH(kCondition), (condition & 7) << 2);
  return vars;
}

void se_trap_add_int(netsnmp_variable_list** vars, const oid* name, size_t len, long value) {
  snmp_varlist_add_variable(vars, name, len, ASN_INTEGER, &value, sizeof value);
}

void se_trap_add_text(netsnmp_variable_list** vars, const oid* name, size_t len, const void* text, size_t n) {
  snmp_varlist_add_variable(vars, name, len, ASN_OCTET_STR, text, n);
}
