// The logical entity table: the host's own SNMP agent, from its
// configuration ("localcli --formatter=xml system snmp get", parsed again
// only after "/etc/vmware/snmp.xml" changed) and the agent address that the
// host's interface-management script reports.
#include <sys/stat.h>

#include <new>

#include "platform/cmdrun.h"
#include "entityMIB.h"
#include "entityparse.h"
#include "entityrows.h"
#include "hostinfo.h"
#include "platform/clock.h"
#include "platform/hostroot.h"
#include "wqslog.h"

namespace entity {
namespace {

constexpr const char* kSnmpXml = "/etc/vmware/snmp.xml";
constexpr const char* kDataDir = "/opt/wqsdv/data";
constexpr const char* kPython = "/bin/python";
constexpr time_t kScanSeconds = 120;

const oid kTypeOid[] = {1, 3, 6, 1, 2, 1};
const oid kUdpIpv4[] = {1, 3, 6, 1, 2, 1, 100, 1, 1};
const oid kUdpIpv6[] = {1, 3, 6, 1, 2, 1, 100, 1, 2};

// Holds its own copies of the gathered values, so a later gathering does not alter a row already
// built.
struct EntLogicalRow {
  RowHead head;
  std::string descr, tAddress, contextEngineId;
  bool ipv6 = false;
};

// The logical entity data, kept from one gathering to the next.
struct {
  std::string descr, tAddress, contextEngineId;
  bool ipv6 = false;
  // Lasts across gatherings that fail or find the configuration unchanged, and decides whether the
  // table has a row.
  int enabled = 0;
  int64_t keptTimeStamp = 0;  // modification time of the configuration file at the last parse
  // The earliest time of the next gathering, not the time of the last one; 0 lets the first call
  // through.
  time_t scanTime = 0;
} g_log;

// The script runs as root: only a root-owned file that no one else may
// change, by the system's own interpreter.
bool ScriptTrusted(const std::string& path) {
  struct stat st;
  // lstat examines the link itself, so a symbolic link fails the regular-file test whatever it
  // points to. A missing file is refused as well.
  if (::lstat(qvsrv::host::HostPath(path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Refreshes g_log in two stages: the agent's settings from localcli, then its address from the
// script, which runs only while the agent is enabled. An early return leaves the values gathered
// so far in place, and the loader below still builds its row from them.
void netsnmp_arch_entityLogical_container_load() {
  time_t now = qvsrv::clk::Wall();
  if (now < g_log.scanTime) return;
  debug_message("entity:  time to Poll logical entity mib data...");
  struct stat st;
  // A missing file gives 0, which is never newer than the kept time, since that starts at 0 and
  // only rises; the settings then stay as they are.
  int64_t mtime = ::stat(qvsrv::host::HostPath(kSnmpXml).c_str(), &st) == 0 ? int64_t(st.st_mtime) : 0;
  // Set before the commands run, so a failed gathering also waits the full 120 seconds before the
  // next attempt.
  g_log.scanTime = now + kScanSeconds;

  qvsrv::cmd::Result r;
  if (qvsrv::cmd::Run({"localcli", "--formatter=xml", "system", "snmp", "get"}, r) != 0 || r.status != 0) {
    debug_message("netsnmp_arch_entityLogical_container_load(): Unable to popen localcli system snmp get \n");
    return;
  }
  SnmpAgentConfig config = ParseSnmpAgentConfig(r.out);
  if (!config.xml) {
    debug_message("Unexpected contents in localcli system snmp get output.  get_entlogdata() Failed.\n");
    return;
  }
  debug_message("entity_vmware: snmpXmlCurrTime = 0x%x, prevTimeStamp = 0x%x\n", unsigned(mtime),
                unsigned(g_log.keptTimeStamp));
  // The command's output has been parsed by now in either case; the file's time decides only
  // whether the settings are taken over. With a kept time of 100, a file time of 100 leaves them
  // alone and 101 replaces them.
  if (mtime > g_log.keptTimeStamp) {
    g_log.keptTimeStamp = mtime;
    debug_message("entity_vmware:  Detected CHANGE IN VMWARE SNMP XML FILE!\n");
    // The community is a secret of the host's agent: neither kept nor logged.
    if (config.communityFound) debug_message("entity_vmware:  community string is [ %s ]\n", "(hidden)");
    g_log.enabled = config.enabled ? 1 : 0;
    debug_message("entity_vmware:  snmpEnabled value is [ %d ]\n", g_log.enabled);
    if (g_log.enabled) {
      if (!config.engineId.empty()) debug_message("entity_vmware:  engineId is [ %s ]\n", config.engineId.c_str());
      if (config.usersExist) {
        debug_message("entity_vmware: detected Users exist!\n");
        g_log.contextEngineId = config.engineId;
      }
    }
  }
  // Tests the kept setting rather than this run's output, so the address is refreshed even when
  // the configuration file has not changed.
  if (!g_log.enabled) return;

  std::string script = std::string(kDataDir) + "/intf-mgmt.py";
  if (!ScriptTrusted(script)) {
    debug_message("entity_vmware: %s is not a root-owned file writable by root alone; not run\n", script.c_str());
    return;
  }
  if (qvsrv::cmd::Run({kPython, script}, r) != 0) {
    debug_message("netsnmp_arch_entityLogical_container_load(): Unable to popen python int-mgmt.py \n");
    return;
  }
  AgentAddress address = ParseAgentAddress(r.out);
  const char* label = "IPv4";
  g_log.ipv6 = false;
  if (address.found) {
    g_log.tAddress = address.address;
    if (address.ipv6) {
      debug_message("entity_vmware: Found valid IPv6 address!!\n");
      debug_message("entity_vmware:  IPv6 address: [%s]\n", g_log.tAddress.c_str());
      label = "IPv6";
      g_log.ipv6 = true;
    } else {
      debug_message("entity_vmware:  Found IPv4 address!!\n");
      debug_message("entity_vmware: IPv4 address: [%s]\n", g_log.tAddress.c_str());
    }
  }
  DistroInfo distro;
  getDistro(&distro);
  // The description is a fixed-size field; strnlen stops at its end even when no NUL is found
  // there.
  std::string os(distro.osDescription, strnlen(distro.osDescription, sizeof distro.osDescription));
  // At most 223 characters of system text and 21 of suffix, 244 in all.
  g_log.descr = os.substr(0, 223) + " SNMP Agent over " + label;
}

// Refreshes the kept data and adds the single row. A disabled agent is no error: the container
// stays empty and 0 is returned. A failed allocation gives -1, and otherwise the result is
// InsertRow's.
int entityLogical_container_load(netsnmp_container* container) {
  debug_message("entity_vmware:  entityLogical_container_load.  container = %p\n", static_cast<void*>(container));
  netsnmp_arch_entityLogical_container_load();
  if (!g_log.enabled) return 0;
  auto* row = new (std::nothrow) EntLogicalRow();
  if (!row) {
    debug_message("entity_vmware:  entityLogical_container_load.  createEntry FAILED!\n");
    return -1;
  }
  row->head.Set({1});
  row->descr = g_log.descr;
  row->tAddress = g_log.tAddress;
  row->contextEngineId = g_log.contextEngineId;
  row->ipv6 = g_log.ipv6;
  debug_message("entity_vmware: loading logicalTAddress [ %s ]\n", row->tAddress.c_str());
  int rc = InsertRow(container, row);
  debug_message("entity_vmware: loaded %d entityLogical entries\n", int(CONTAINER_SIZE(container)));
  return rc;
}

// Answers one column from a row built by the loader; false for a number outside 1 to 8. Columns 1,
// 3, 4 and 8 are constants, the others come from the row.
bool FillLogical(void* p, unsigned column, Answer& a) {
  const auto& e = *static_cast<EntLogicalRow*>(p);
  switch (column) {
    case 1: a.Int(1); break;
    case 2: a.Text(e.descr); break;
    case 3: a.Oid(kTypeOid, OID_LENGTH(kTypeOid)); break;
    case 4: a.Text(""); break;  // the host agent's community is not given out
    case 5: a.Text(e.tAddress); break;
    // One length serves both identifiers because each has nine sub-ids; the two arrays must stay
    // equally long.
    case 6: a.Oid(e.ipv6 ? kUdpIpv6 : kUdpIpv4, OID_LENGTH(kUdpIpv4)); break;
    case 7: a.Text(e.contextEngineId); break;
    case 8: a.Text(""); break;
    default: return false;
  }
  return true;
}

const oid kLogicalOid[] = {1, 3, 6, 1, 2, 1, 47, 1, 2, 1};
// The 8 matches the highest column that FillLogical answers, so a new column needs a change in
// both places.
const OneRowTable kLogical = {{"entityLogical", entityLogical_container_load, FreeRow<EntLogicalRow>},
                              kLogicalOid, OID_LENGTH(kLogicalOid), 8, 300, FillLogical};

}  // namespace
}  // namespace entity

void init_entityLogical() {
  debug_message("entity_vmware: netsnmp_arch_entityLogical_init.\n");
  // Cleared before the table is registered: with both times back at 0, the first load gathers at
  // once and takes the settings from a configuration file with any time above 0.
  entity::g_log = {};
  DEBUGMSGTL(("entityLogical:init", "initializing table entityLogical\n"));
  entity::RegisterOneRow<&entity::kLogical>();
}
