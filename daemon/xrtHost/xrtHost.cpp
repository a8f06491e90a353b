// The host module: OS scalars, memory group, uptime and the heartbeat trap.
#include "xrtHost.h"

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "hostdeps.h"
#include "hosttables.h"
#include "platform/clock.h"
#include "modscalars.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

unsigned char xrtHostMibStatusArray[80];
unsigned char xrtHostMibHealthStatusArray[256];

namespace {

constexpr const char* kAgentVersion = "801.99.9.9.87-1";
constexpr const char* kGenericTrapData = "Generic Trap Data";
// MIB 11 (1.3.6.1.4.1.232.11), revision 1.35, no health slot.
constexpr modscalars::ModuleStatus kHostStatus{11, 1, 35, -1};
// Least time between two reads of the memory figures, in seconds.
constexpr int kMemScanSeconds = 300;

// Filled once by init_xrtHostDistro() and read without a lock by var_xrtHostOs().
DistroInfo g_distro;
// Figures in MB. update_mem_info() replaces the four together under g_mutex, and
// handle_xrtHostOSMem() reads them under the same lock.
struct {
  uint32_t totalPhys, freePhys, totalPaging, freePaging;
} g_mem;
// Zero at the start, so the first update_mem_info() call reads the figures at once.
time_t g_nextMemScan = 0;
int g_heartbeatSeconds = 0;
pthread_mutex_t g_mutex;
// Answer buffer shared by the text and byte-array objects. A returned pointer holds its value only
// until the next answer is built. It must stay at least as large as the 256-byte health array,
// which is copied in without a length check.
char g_answer[2560];
long g_long;

// ---- xrtHostOs: the classic variable array under 1.3.6.1.4.1.232.11 -------

enum Magic {
  // These values tie a row of xrtHostOs_variables to its case in var_xrtHostOs(); they are
  // internal and not part of an OID.
  kMibRevMajor = 1,
  kMibRevMinor,
  kMibCondition,
  kOsName,
  kOsVersion,
  kOsFull,
  kOsType,
  kOsSubtype,
  kSystemKind,
  kSystemKind2,
  kHostName,
  kSysDescr,
  kFsCondition,
  kSwRunningStatus,
  kSwVerCondition,
  kAgentVer,
  kTrapData,
  kMibStatus,
  kMibHealthStatus,
  kTrapSequence,
};

// Exact match of name.0 for GET, the first instance after name for GETNEXT.
int MatchScalar(struct variable* vp, oid* name, size_t* length, int exact) {
  oid want[MAX_OID_LEN];
  // Leaves room for the instance number 0 that is appended next.
  if (vp->namelen + 1 > MAX_OID_LEN) return MATCH_FAILED;
  std::memcpy(want, vp->name, vp->namelen * sizeof(oid));
  want[vp->namelen] = 0;
  int cmp = snmp_oid_compare(name, *length, want, vp->namelen + 1);
  if ((exact && cmp != 0) || (!exact && cmp >= 0)) return MATCH_FAILED;
  // The caller's name becomes the instance found, as the agent reports this OID with the value.
  std::memcpy(name, want, (vp->namelen + 1) * sizeof(oid));
  *length = vp->namelen + 1;
  return MATCH_SUCCEEDED;
}

// Copies at most the buffer's size and leaves out the terminating zero, since the length travels
// in var_len.
u_char* Text(const char* s, size_t* var_len) {
  size_t n = strnlen(s, sizeof g_answer);
  std::memcpy(g_answer, s, n);
  *var_len = n;
  return reinterpret_cast<u_char*>(g_answer);
}

// The value goes to a static because the agent reads it through the pointer after this function
// has returned.
u_char* Long(long v, size_t* var_len) {
  g_long = v;
  *var_len = sizeof g_long;
  return reinterpret_cast<u_char*>(&g_long);
}

u_char* var_xrtHostOs(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                      WriteMethod** write_method) {
  *write_method = nullptr;
  // Must come before the switch: it both rejects foreign instances and puts the answered OID into
  // name.
  if (MatchScalar(vp, name, length, exact) != MATCH_SUCCEEDED) return nullptr;
  switch (vp->magic) {
    case kMibRevMajor: return Long(kHostStatus.revMajor, var_len);
    case kMibRevMinor: return Long(kHostStatus.revMinor, var_len);
    case kMibCondition: return Long(2, var_len);
    case kOsName: return Text(g_distro.product, var_len);
    case kOsVersion: return Text(g_distro.versionText, var_len);
    case kOsFull: return Text(g_distro.osDescription, var_len);
    case kOsType: return Long(25, var_len);
    case kOsSubtype: return Long(3, var_len);
    case kSystemKind:
    case kSystemKind2: return Text(g_distro.systemKind, var_len);
    case kHostName: {
      // The zeroed buffer and the size less one keep a cut name terminated; on failure the object
      // is an empty text.
      char host[256] = {};
      if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
      return Text(host, var_len);
    }
    case kSysDescr: return Text(g_distro.sysDescr, var_len);
    case kFsCondition: return Long(2, var_len);
    case kAgentVer: {
      // Serves the version without its package release: "801.99.9.9.87-1" gives the 13 characters
      // "801.99.9.9.87".
      const char* dash = std::strchr(kAgentVersion, '-');
      size_t n = dash ? size_t(dash - kAgentVersion) : std::strlen(kAgentVersion);
      std::memcpy(g_answer, kAgentVersion, n);
      *var_len = n;
      return reinterpret_cast<u_char*>(g_answer);
    }
    case kTrapData: return Text(kGenericTrapData, var_len);
    case kMibStatus:
      // Copied at full length, not through Text(), because the array is binary and a zero byte
      // would end the text early.
      std::memcpy(g_answer, xrtHostMibStatusArray, sizeof xrtHostMibStatusArray);
      *var_len = sizeof xrtHostMibStatusArray;
      return reinterpret_cast<u_char*>(g_answer);
    case kMibHealthStatus:
      std::memcpy(g_answer, xrtHostMibHealthStatusArray, sizeof xrtHostMibHealthStatusArray);
      *var_len = sizeof xrtHostMibHealthStatusArray;
      return reinterpret_cast<u_char*>(g_answer);
    // Reached by kSwRunningStatus, kSwVerCondition and kTrapSequence: a GET finds no such
    // instance, and a walk passes over them.
    default: return nullptr;  // registered without a value
  }
}

// Each row holds the magic, type, access, handler and the OID suffix with its length. {2, 2, 12}
// with length 3 stands for 1.3.6.1.4.1.232.11.2.2.12, to which MatchScalar() adds .0. Rows are
// kept in ascending OID order.
struct variable3 xrtHostOs_variables[] = {
    {kMibRevMajor, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 2, {1, 1}},
    {kMibRevMinor, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 2, {1, 2}},
    {kMibCondition, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 2, {1, 3}},
    {kOsName, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 2, 1}},
    {kOsVersion, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 2, 2}},
    {kOsFull, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 2, 3}},
    {kOsType, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 2, 4}},
    {kOsSubtype, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 2, 5}},
    {kSystemKind, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 2, 6}},
    {kSystemKind2, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 2, 7}},
    {kHostName, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 2, 12}},
    {kSysDescr, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 2, 13}},
    {kFsCondition, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 4, 2}},
    {kSwRunningStatus, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 6, 2}},
    {kSwVerCondition, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 7, 1}},
    {kAgentVer, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 7, 3}},
    {kTrapData, ASN_OCTET_STR, NETSNMP_OLDAPI_RWRITE, var_xrtHostOs, 3, {2, 8, 1}},
    {kMibStatus, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 10, 1}},
    {kMibHealthStatus, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 10, 7}},
    {kTrapSequence, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_xrtHostOs, 3, {2, 11, 1}},
};
const oid xrtHostOs_variables_oid[] = {1, 3, 6, 1, 4, 1, 232, 11};

// ---- xrtHostOsMem and hrSystemUptime: scalar groups ------------------------

int handle_xrtHostOSMem(netsnmp_mib_handler*, netsnmp_handler_registration* reginfo,
                        netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  DEBUGMSGTL(("xrtHostOsMem", " handle_xrtHostOSMem - request [0x%x] \n", unsigned(reqinfo->mode)));
  auto answer = [](oid which, ColumnAnswer& a) {
    static const char* const kDebug[] = {"TotalPhysMem %ld\n", "FreePhysMem %ld\n", "TotalPagingMem %ld\n",
                                         "FreePagingMem %ld\n"};
    // Has to precede the array accesses, which use which - 1: object 2 reads index 1, the free
    // physical memory.
    if (which < 1 || which > 4) return false;
    // The value is copied under the lock and logged after it, so the lock is held briefly.
    pthread_mutex_lock(&g_mutex);
    const uint32_t figures[] = {g_mem.totalPhys, g_mem.freePhys, g_mem.totalPaging, g_mem.freePaging};
    long value = figures[which - 1];
    pthread_mutex_unlock(&g_mutex);
    DEBUGMSGTL(("xrtHostOsMem", kDebug[which - 1], value));
    a.Int(value);
    return true;
  };
  return modscalars::HandleScalarGroup(reginfo, reqinfo, requests, "handle_memory", "handle_memory", answer);
}

int handle_hrSystemUptime(netsnmp_mib_handler*, netsnmp_handler_registration* reginfo,
                          netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  debug_message("hrSystemUptime: handle_hrSystemUptime - request [0x%x] \n", unsigned(reqinfo->mode));
  auto answer = [](oid which, ColumnAnswer& a) {
    if (which != 1) return false;
    // TimeTicks has 32 bits and counts hundredths of a second, so the cast makes the value wrap to
    // 0 after about 497 days.
    snmp_set_var_typed_integer(a.vb, ASN_TIMETICKS, long(uint32_t(get_uptime_ticks())));
    return true;
  };
  return modscalars::HandleScalarGroup(reginfo, reqinfo, requests, "handle_memory", "handle_memory", answer);
}

// With object 1 and instance 0 this becomes 1.3.6.1.2.1.25.1.1.0.
const oid kHrSystemUptimeOid[] = {1, 3, 6, 1, 2, 1, 25, 1};
const oid kXrtHostOsMemOid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 13};

// ---- heartbeat ------------------------------------------------------------

void HeartbeatAlarm(unsigned int, void*) { SendxrtHostGenericTrap(); }

}  // namespace

// Sends system name, sequence number and data text, in this order. The enterprise OID and the
// specific number 11003 together form the trap OID 1.3.6.1.4.1.232.0.11003.
void SendxrtHostGenericTrap() {
  DEBUGMSGTL(("xrtHost", "Sending periodic test trap\n"));
  static const oid sysName[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
  static const oid trapSeq[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1, 0};
  static const oid trapData[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 8, 1, 0};
  static const oid enterprise[] = {1, 3, 6, 1, 4, 1, 232};
  struct utsname u = {};
  // Without a node name the trap still goes out, with an empty sysName.
  if (uname(&u) != 0) u.nodename[0] = '\0';
  netsnmp_variable_list* vars = nullptr;
  snmp_varlist_add_variable(&vars, sysName, OID_LENGTH(sysName), ASN_OCTET_STR, u.nodename, std::strlen(u.nodename));
  // The list keeps its own copy of each value, so locals may be passed.
  long zero = 0;
  snmp_varlist_add_variable(&vars, trapSeq, OID_LENGTH(trapSeq), ASN_INTEGER, &zero, sizeof zero);
  snmp_varlist_add_variable(&vars, trapData, OID_LENGTH(trapData), ASN_OCTET_STR, kGenericTrapData,
                            std::strlen(kGenericTrapData));
  send_enterprise_trap_vars(SNMP_TRAP_ENTERPRISESPECIFIC, 11003, enterprise, OID_LENGTH(enterprise), vars);
  DEBUGMSGTL(("xrthost:", "Free varbind list...\n"));
  // Sending does not take over the list; it would leak with every heartbeat if it were not freed
  // here.
  snmp_free_varbind(vars);
  DEBUGMSGTL(("xrthost:", "Done freeing varbind list...\n"));
}

void init_xrtHostDistro() { getDistro(&g_distro); }

void init_xrtHost() {
  DEBUGMSGTL(("xrtHostOs", "Initializing\n"));
  // Comes first because the memory handler registered below locks it.
  pthread_mutex_init(&g_mutex, nullptr);
  // The revision is set before the objects are registered, and the loaded mark only after.
  kHostStatus.SetRevision();

  xrthost::RegisterHostTables();
  debug_message("hrSystemUptime: Initializing\n");
  modscalars::RegisterScalarGroup("hrSystemUptime", handle_hrSystemUptime, kHrSystemUptimeOid,
                                  OID_LENGTH(kHrSystemUptimeOid), 1, 1);
  modscalars::RegisterScalarGroup("xrtHostOsMem", handle_xrtHostOSMem, kXrtHostOsMemOid,
                                  OID_LENGTH(kXrtHostOsMemOid), 1, 4);
  // The rows are the shorter struct variable3, so their real size is passed for register_mib() to
  // step through them. A failure is only logged; the groups registered above stay in service.
  if (register_mib("xrtHostOs", reinterpret_cast<struct variable*>(xrtHostOs_variables), sizeof(struct variable3),
                   sizeof xrtHostOs_variables / sizeof xrtHostOs_variables[0], xrtHostOs_variables_oid,
                   OID_LENGTH(xrtHostOs_variables_oid)) != MIB_REGISTERED_OK)
    DEBUGMSGTL(("register_mib", "%s registration failed\n", "xrtHostOs"));
  kHostStatus.SetLoaded();

  g_heartbeatSeconds = int(getIntervalEV(8));
  // An interval of 0 or less means no heartbeat: no first trap and no alarm.
  if (g_heartbeatSeconds >= 1) {
    info_message("xrtHost: Periodic Heartbeat/Test Trap is enabled with interval of [%d] seconds.\n",
                 g_heartbeatSeconds);
    // The alarm first fires after a full interval, so the start-up trap is sent directly.
    SendxrtHostGenericTrap();
    // The interval is in the daemon's time and the alarm in real time. With a clock running 100
    // times fast, 60 s become 600 ms, hence a timeval of 0 s and 600000 us.
    int64_t ms = qvsrv::clk::RealMs(int64_t(g_heartbeatSeconds) * 1000);
    struct timeval tv = {time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
    if (snmp_alarm_register_hr(tv, SA_REPEAT, HeartbeatAlarm, nullptr) == 0)
      DEBUGMSGTL(("xrtHost", "Alarm register failed\n"));
  }
}

int deinit_xrtHost() {
  // From here on neither the memory handler nor update_mem_info() may run, as both lock this
  // mutex.
  pthread_mutex_destroy(&g_mutex);
  return 0;
}

void update_mem_info() {
  time_t now = qvsrv::clk::Wall();
  // After a read at 1000 s, calls up to 1299 s return here and the one at 1300 s reads again.
  if (now < g_nextMemScan) return;
  debug_message("xrtHostMem: update_mem_info() inside timeToScanMem...\n");
  // Set before the read, so a read that brings nothing is also repeated only after the full wait.
  g_nextMemScan = now + kMemScanSeconds;
  // Zeroed, so a figure that the host does not supply is served as 0.
  MemInfo m = {};
  get_vsish_mem_info(&m);
  // The host is read before the lock is taken, so a slow read does not hold up SNMP requests.
  pthread_mutex_lock(&g_mutex);
  g_mem = {m.totalPhys, m.freePhys, m.totalVirt, m.freeVirt};
  pthread_mutex_unlock(&g_mutex);
  debug_message("xrtHostMem: total Phys Mem in MB [%d]\n", int(m.totalPhys));
  debug_message("xrtHostMem: Free Phys Mem in MB  [%d]\n", int(m.freePhys));
  debug_message("xrtHostMem: total Virtual Mem in MB [%d]\n", int(m.totalVirt));
  debug_message("xrtHostMem: Free Virtual Mem in MB  [%d]\n", int(m.freeVirt));
}
