/*
 * Runs the localcli iSCSI listings, keeps the parsed records in globals and copies them into the
 * rows of four net-snmp tables, with a trap when a connection comes or goes. init_iscsi_data() has
 * to find at least one adapter before the container loads do any work. Each load then passes
 * through WithIscsiData(), which locks the mutex, refreshes the records if they are due, lets the
 * load fill its container, unlocks, and only then sends the traps. A refresh reads adapters,
 * portals, sessions and connections in that order, because later records take index numbers from
 * earlier ones.
 */
#include "iscsidata.h"

#include <pthread.h>
#include <sys/utsname.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/cmdrun.h"
#include "platform/clock.h"
#include "wqslog.h"
#include "xrtHost.h"

namespace {

// Shared by the four tables: a refresh at second 1000 serves loads up to second 1119, and the
// first load from 1120 on runs the commands again.
constexpr time_t kRefreshSeconds = 120;
constexpr int kTrapConnectionUp = 169001;
constexpr int kTrapConnectionDown = 169002;
constexpr size_t kHealthEvent = 10;  // byte of xrtHostMibHealthStatusArray: last connection event

// init_iscsi_data() creates the entries empty and getiScsiHbaData() fills them in place. A filled
// entry at position i has index i + 1, which get_iscsi_hba_descr() relies on.
struct IscsiHbaEntry {
  uint32_t index = 0;  // 1-based position in the adapter list, 0 while not filled
  std::string name, description, vendor;
};
// portalNumber counts through the whole listing, not per adapter, so it can change when an earlier
// portal disappears. adapterIndex is 0 when the portal's adapter has no filled entry.
struct IscsiPortalEntry {
  uint32_t adapterIndex = 0, portalNumber = 0;
  iscsi::PortalLine line;
};
// nodeIndex stays 1. sessionNumber is the position in the last listing that could be read, and
// connections refer to it.
struct IscsiSessionEntry {
  uint32_t adapterIndex = 0, nodeIndex = 1, sessionNumber = 0;
  iscsi::SessionBlock block;
};
// Holds the numbers this refresh worked out. The row of the same connection is matched by its
// names and ISID, not by these numbers.
struct IscsiConnectionEntry {
  uint32_t adapterIndex = 0, nodeIndex = 1, sessionNumber = 0, connectionNumber = 0;
  iscsi::ConnectionBlock block;
};

// One kind of record: the list of the last refresh that could read it. A
// list that could not be read keeps the earlier records and marks the kind
// unread, so that its table keeps its rows instead of going empty.
template <class E>
struct Kind {
  std::vector<E> records;
  // Also false before the first refresh. The table loads test it before they touch their
  // container.
  bool read = false;
};

// Gate for the container loads: it becomes 1 only after init_iscsi_data() has counted an adapter.
int iScsiInitialized = 0;
// Fixes the size of g_hbas until the next deinit and init, so adapters that appear beyond this
// count get no entry.
int NumiScsiHost = 0;
std::vector<IscsiHbaEntry> g_hbas;
Kind<IscsiPortalEntry> g_portals;
Kind<IscsiSessionEntry> g_sessions;
Kind<IscsiConnectionEntry> g_connections;
// Wall-clock second from which the next refresh may run; 0 lets it run at once.
time_t timeToRefresh = 0;
pthread_mutex_t g_mutex;
pthread_mutexattr_t g_mutexAttr;
bool g_mutexMade = false;
bool g_connectionsPlaced = false;  // the first connection load has placed its rows (no traps then)

// A localcli listing; false when it could not be run or failed.
bool Localcli(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"localcli"};
  argv.insert(argv.end(), args.begin(), args.end());
  qvsrv::cmd::Result r;
  // A command that could not start and one that ended with an error count the same. *out is left
  // untouched then, so callers must return before they parse it.
  if (qvsrv::cmd::Run(argv, r) != 0 || r.status != 0) return false;
  *out = std::move(r.out);
  return true;
}

// A failed listing gives 0, just like a host without adapters; init_iscsi_data() leaves the module
// uninitialized in both cases.
int getiScsiHbaCount() {
  std::string out;
  if (!Localcli({"iscsi", "adapter", "list"}, &out)) {
    debug_message("iscsihba:getiScsiHbaCount: Unable to popen localcli iscsi adapter list\n");
    return 0;
  }
  int count = iscsi::AdapterCount(out);
  if (count <= 0) debug_message("iscsihba:getiScsiHbaCount:  No iScsi adapters found. \n");
  return count;
}

// The index of the adapter of that name, 0 when none has it.
uint32_t get_iscsi_hba_index(const std::string& name) {
  // Unfilled entries are skipped, so an empty name cannot match one. The result 0 is no adapter's
  // index and goes into the record as it is.
  for (const auto& h : g_hbas)
    if (h.index != 0 && h.name == name) return h.index;
  return 0;
}

// The number of the session of that adapter, target and ISID, 0 when none.
uint32_t get_iscsi_session_index(const iscsi::ConnectionBlock& c) {
  // All three must agree, since an ISID may be in use with more than one target. If the session
  // listing failed in this refresh, the earlier records are searched.
  for (const auto& s : g_sessions.records)
    if (s.block.isid == c.isid && s.block.adapter == c.adapter && s.block.target == c.target) return s.sessionNumber;
  return 0;
}

// Index 1 is position 0. Index 0, an unknown adapter, gives empty text, so a trap can still be
// sent for its connection.
std::string get_iscsi_hba_descr(uint32_t index) {
  if (index >= 1 && index <= g_hbas.size()) return g_hbas[index - 1].description;
  return "";
}

// Adapter records are filled by the first run that lists them and keep their values.
void getiScsiHbaData() {
  debug_message("iscsi: getiScsiHbaData: start\n");
  std::string out;
  if (!Localcli({"iscsi", "adapter", "list"}, &out)) {
    debug_message("iScsihba:getiScsiHbaData:  Unable to popen localcli iscsi adapter list\n");
    return;
  }
  auto lines = iscsi::ParseAdapterList(out);
  bool filled = false;
  // Stops at the shorter of the two. With two entries and one listed adapter, the second entry
  // keeps index 0 and gets its values from a later run that lists it.
  for (size_t i = 0; i < g_hbas.size() && i < lines.size(); ++i) {
    if (g_hbas[i].index != 0) continue;
    g_hbas[i].index = uint32_t(i + 1);
    g_hbas[i].name = lines[i].name;
    g_hbas[i].description = lines[i].description;
    filled = true;
  }
  // The vendor takes one more command per adapter, so it is asked for only after a run that filled
  // an entry.
  if (!filled) return;
  for (auto& h : g_hbas) {
    if (h.index == 0) continue;
    // The name goes in as one argument of its own: no shell sees it.
    if (!Localcli({"iscsi", "adapter", "get", "-A", h.name}, &out)) {
      debug_message("iScsihba: Unable to popen file localcli iscsi adapter get -A vmhbaXX\n");
      return;
    }
    h.vendor = iscsi::ParseAdapterVendor(out, h.name);
  }
}

void getiScsiPortals() {
  debug_message("iscsi: getiScsiPortals: start\n");
  std::string out;
  if (!Localcli({"iscsi", "adapter", "target", "portal", "list"}, &out)) {
    debug_message("iScsiPortal: Unable to popen localcli iscsi adapter target portal list\n");
    // The earlier records stay, and the portal load returns before it empties its container.
    g_portals.read = false;
    return;
  }
  // Cleared only now that a new listing is in hand.
  g_portals.records.clear();
  g_portals.read = true;
  for (auto& line : iscsi::ParsePortalList(out)) {
    IscsiPortalEntry e;
    // The adapter name must be looked up before the line is moved into the entry.
    e.adapterIndex = get_iscsi_hba_index(line.adapter);
    // The entry is not in the list yet, so size + 1 numbers the portals 1, 2, 3.
    e.portalNumber = uint32_t(g_portals.records.size() + 1);
    e.line = std::move(line);
    g_portals.records.push_back(std::move(e));
  }
  if (g_portals.records.empty()) debug_message("iscsiPortal:  No iScsi Portals found. \n");
}

// Works like the portals, but the numbers given here are also what get_iscsi_session_index()
// returns for connections, so this has to run before getiScsiConnections().
void getiScsiSessions() {
  debug_message("iscsi: getiScsiSessions: start\n");
  std::string out;
  if (!Localcli({"iscsi", "session", "list"}, &out)) {
    debug_message("iScsiSession: Unable to popen localcli iscsi session list\n");
    g_sessions.read = false;
    return;
  }
  g_sessions.records.clear();
  g_sessions.read = true;
  for (auto& block : iscsi::ParseSessionList(out)) {
    IscsiSessionEntry e;
    e.adapterIndex = get_iscsi_hba_index(block.adapter);
    e.sessionNumber = uint32_t(g_sessions.records.size() + 1);
    e.block = std::move(block);
    g_sessions.records.push_back(std::move(e));
  }
  debug_message("iscsiSession: Session count is [%d]\n", int(g_sessions.records.size()));
  if (g_sessions.records.empty()) debug_message("iscsiSession: No iScsi Sessions found. \n");
}

void getiScsiConnections() {
  debug_message("iscsi: getiScsiConnections: start\n");
  std::string out;
  if (!Localcli({"iscsi", "session", "connection", "list"}, &out)) {
    debug_message("iScsiConnection: Unable to popen localcli iscsi session connection list\n");
    g_connections.read = false;
    return;
  }
  g_connections.records.clear();
  g_connections.read = true;
  for (auto& block : iscsi::ParseConnectionList(out)) {
    IscsiConnectionEntry e;
    e.adapterIndex = get_iscsi_hba_index(block.adapter);
    // Is 0 when no session record matches; the connection is kept all the same.
    e.sessionNumber = get_iscsi_session_index(block);
    e.connectionNumber = uint32_t(g_connections.records.size() + 1);
    e.block = std::move(block);
    g_connections.records.push_back(std::move(e));
  }
  debug_message("iscsiConnection: Connection count is [%d]\n", int(g_connections.records.size()));
  if (g_connections.records.empty()) debug_message("iscsiConnection:  No iScsi Connections found. \n");
}

void get_all_iscsi_data() {
  debug_message("iscsi: get_all_iscsi_data: start\n");
  time_t now = qvsrv::clk::Wall();
  if (now < timeToRefresh) {
    debug_message("iscsi: get_all_iscsi_data:  curr time still less than timeToRefresh.  returning...\n");
    return;
  }
  // Set before the commands run, so a failed listing is not tried again until the interval is
  // over.
  timeToRefresh = now + kRefreshSeconds;
  // Adapters come first: the other three turn adapter names into indexes through g_hbas.
  getiScsiHbaData();
  getiScsiPortals();
  getiScsiSessions();
  getiScsiConnections();  // looks up the sessions just read
}

// Gives the pthread error code, 0 when locked. A non-zero result means that the caller must
// neither read the records nor unlock.
int lock_iscsi_mutex() {
  int rc = pthread_mutex_lock(&g_mutex);
  if (rc != 0) debug_message("iscsi: Error locking mutex [%s]\n", std::strerror(rc));
  return rc;
}

int unlock_iscsi_mutex() {
  int rc = pthread_mutex_unlock(&g_mutex);
  if (rc != 0) debug_message("iscsi: Error unlocking mutex [%s]\n", std::strerror(rc));
  return rc;
}

// Builds three varbinds, the node name, a condition value and the adapter text, and sends them
// under the enterprise OID with the code as specific trap number.
void send_iscsi_trap(int code, const std::string& adapterText) {
  debug_message("iscsi: trap = %d\n", code);
  static const oid sysName[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
  static const oid condition[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1, 0};
  static const oid adapterDescr[] = {1, 3, 6, 1, 4, 1, 232, 169, 2, 2, 1, 1, 2};
  static const oid enterprise[] = {1, 3, 6, 1, 4, 1, 232};
  // Up sends 4 and down sends 16. This is not the value that goes into the health status array,
  // which is 2 or 4.
  long value = code == kTrapConnectionUp ? 4 : code == kTrapConnectionDown ? 16 : 0;
  struct utsname u = {};
  // Without a node name the trap still goes out, with an empty sysName.
  if (uname(&u) != 0) u.nodename[0] = '\0';
  netsnmp_variable_list* vars = nullptr;
  snmp_varlist_add_variable(&vars, sysName, OID_LENGTH(sysName), ASN_OCTET_STR, u.nodename, std::strlen(u.nodename));
  // net-snmp takes an ASN_INTEGER varbind from a long, so the variable's type and the size passed
  // must stay in step. The value is copied into the list.
  snmp_varlist_add_variable(&vars, condition, OID_LENGTH(condition), ASN_INTEGER, &value, sizeof value);
  snmp_varlist_add_variable(&vars, adapterDescr, OID_LENGTH(adapterDescr), ASN_OCTET_STR, adapterText.data(),
                            adapterText.size());
  send_enterprise_trap_vars(SNMP_TRAP_ENTERPRISESPECIFIC, code, enterprise, OID_LENGTH(enterprise), vars);
  debug_message("iscsi:netlink: Free varbind list...\n");
  // Sending does not take over the list, so it is freed here.
  snmp_free_varbind(vars);
  // One agent pass, which may start another container load on this same thread; the mutex must not
  // be held here.
  agent_check_and_process(1);
}

// Owns its text, because rows and records may already have changed when the trap is sent.
struct PendingTrap {
  int code;
  std::string text;
};

// The start of every container load: the module's data, refreshed, under
// its mutex. body() gives the load's result; traps it leaves are sent after
// the mutex is released (the trap's agent pass may serve another request).
template <class Body>
int WithIscsiData(const char* load, Body body) {
  // Reported as success with the container unchanged, since a host without iSCSI adapters is no
  // error.
  if (!iScsiInitialized) {
    debug_message("iscsi: %s: iScsiInitialized Not Set.  Nothing to do.\n", load);
    return 0;
  }
  if (lock_iscsi_mutex() != 0) {
    debug_message("iscsi: %s: lock_iscsi_mutex() returned ERROR.\n", load);
    return -1;
  }
  get_all_iscsi_data();
  std::vector<PendingTrap> traps;
  int rc = body(traps);
  unlock_iscsi_mutex();
  for (const auto& t : traps) {
    // Written before each trap, so the last one decides. The connection load queues downs before
    // ups, so a load with both leaves 2.
    xrtHostMibHealthStatusArray[kHealthEvent] = t.code == kTrapConnectionUp ? 2 : 4;
    send_iscsi_trap(t.code, t.text);
  }
  return rc;
}

// Gives null after logging when no row could be made; the loads then skip that record and go on
// with the next.
template <class Row>
Row* NewIscsiRow(std::initializer_list<long> index) {
  Row* row = NewRow<Row>(index);
  if (!row) debug_message("iscsi:container:load: Error! NULL Entry created\n");
  return row;
}

// Shorter text passes unchanged. The limit counts bytes: 130 bytes cut to 127 lose the last three.
std::string Cut(const std::string& s, size_t max) { return s.substr(0, max); }

void update_iscsi_session_row(IscsiSessionRow* row, const IscsiSessionEntry& e) {
  row->adapterIndex = e.adapterIndex;
  row->nodeIndex = e.nodeIndex;
  row->sessionNumber = e.sessionNumber;
  // The whole block is copied first and its long texts are shortened afterwards; the other way
  // round the copy would undo the cuts.
  row->values = e.block;
  row->values.adapter = Cut(e.block.adapter, 127);
  row->values.target = Cut(e.block.target, 255);
  row->values.isid = Cut(e.block.isid, 127);
}

// Only the addresses are cut. Adapter, target and ISID stay whole because KeyOf() builds the row's
// key from them at the next load, and a shortened name would no longer match its record. The index
// fields are left alone, as the container is ordered by them.
void update_iscsi_connection_row(IscsiConnectionRow* row, const IscsiConnectionEntry& e) {
  row->values = e.block;
  row->values.localAddress = Cut(e.block.localAddress, 127);
  row->values.remoteAddress = Cut(e.block.remoteAddress, 127);
}

// Takes the index from the plan, not from the record, and sets the four index columns from it, so
// that columns and row key agree.
IscsiConnectionRow* NewConnectionRow(const IscsiConnectionEntry& e, const iscsi::ConnIndex& index) {
  auto* row = NewIscsiRow<IscsiConnectionRow>({index[0], index[1], index[2], index[3]});
  if (!row) return nullptr;
  row->adapterIndex = index[0];
  row->nodeIndex = index[1];
  row->sessionNumber = index[2];
  row->connectionNumber = index[3];
  update_iscsi_connection_row(row, e);
  return row;
}

// Adapter, target, ISID and connection id say which connection it is; the index says where its row
// stands. Rows and records both go through here, which keeps the two sides comparable.
iscsi::ConnKey KeyOf(const iscsi::ConnectionBlock& b, const iscsi::ConnIndex& index) {
  iscsi::ConnKey k;
  k.adapter = b.adapter;
  k.target = b.target;
  k.isid = b.isid;
  k.cid = b.cid;
  k.index = index;
  return k;
}

}  // namespace

void init_iscsi_data() {
  debug_message("iscsihba: iScsiInitialized = %d\n", iScsiInitialized);
  // A repeated call only refreshes, and even that only when the interval has passed.
  if (iScsiInitialized == 1) {
    get_all_iscsi_data();
    return;
  }
  debug_message("iscsihba:  Initializing iScsi...\n");
  // A call that finds no adapter leaves the mutex made. The flag keeps the next attempt from
  // initializing it a second time.
  if (!g_mutexMade) {
    pthread_mutexattr_init(&g_mutexAttr);
    // With this type a second lock by the owning thread returns EDEADLK, which WithIscsiData()
    // turns into -1; a default mutex could block that thread forever.
    pthread_mutexattr_settype(&g_mutexAttr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&g_mutex, &g_mutexAttr);
    g_mutexMade = true;
  }
  NumiScsiHost = getiScsiHbaCount();
  debug_message("iscsihba: NumiScsiHost [%d].\n", NumiScsiHost);
  if (NumiScsiHost > 0) {
    // One empty entry per counted adapter; the refresh below fills them by position.
    g_hbas.assign(size_t(NumiScsiHost), IscsiHbaEntry());
    iScsiInitialized = 1;
    get_all_iscsi_data();
    return;
  }
  debug_message("iscsihba: iScsi Initialize Failed.\n");
}

void deinit_iscsi_data() {
  if (g_mutexMade) {
    // The mutex must be unlocked at this point, so no load may be running.
    pthread_mutex_destroy(&g_mutex);
    pthread_mutexattr_destroy(&g_mutexAttr);
    g_mutexMade = false;
  }
  g_hbas.clear();
  NumiScsiHost = 0;
  iScsiInitialized = 0;
  g_portals = {};
  g_sessions = {};
  g_connections = {};
  // Otherwise an init within 120 seconds would skip its refresh and leave the new adapter entries
  // empty.
  timeToRefresh = 0;
  // The first connection load after a new init places its rows without traps again.
  g_connectionsPlaced = false;
}

// Updates rows in place and removes none, which fits adapter entries that keep their index once
// filled.
int iscsiInstance_container_load(netsnmp_container* container) {
  return WithIscsiData("iscsiInstance:container:load", [&](std::vector<PendingTrap>&) {
    for (const auto& h : g_hbas) {
      if (h.index == 0) continue;  // not listed: no row
      auto* row = FindRow<IscsiInstanceRow>(container, {h.index});
      if (!row) {
        row = NewIscsiRow<IscsiInstanceRow>({h.index});
        // A row that could not be inserted is not touched again; the other adapters still get
        // theirs.
        if (!row || InsertRow(container, row) != 0) continue;
        row->adapterIndex = h.index;
      }
      row->descr = h.description;
      row->vendor = h.vendor;
    }
    debug_message("iscsi: loaded %d iscsiInstance entries\n", int(CONTAINER_SIZE(container)));
    return 0;
  });
}

int iscsiPortal_container_load(netsnmp_container* container) {
  return WithIscsiData("iscsiPortal:container:load", [&](std::vector<PendingTrap>&) {
    // Returns before the container is emptied, so the table keeps its rows when the listing
    // failed.
    if (!g_portals.read) return -1;
    // Rebuilt from nothing, because portal numbers are positions in the listing and may now mean
    // other portals.
    EmptyContainer<IscsiPortalRow>(container);
    for (const auto& p : g_portals.records) {
      auto* row = NewIscsiRow<IscsiPortalRow>({p.adapterIndex, p.portalNumber});
      if (!row) continue;
      row->adapterIndex = p.adapterIndex;
      row->portalNumber = p.portalNumber;
      row->address = Cut(p.line.address, 127);
      // Worked out from the full address, not from the cut one.
      row->addressType = iscsi::AddressType(p.line.address);
      InsertRow(container, row);
    }
    debug_message("iscsi: loaded %d iscsiPortal entries\n", int(CONTAINER_SIZE(container)));
    return 0;
  });
}

// Rebuilt like the portal table. The third session of the listing, on adapter 1, gets the row
// 1.1.3.
int iscsiSession_container_load(netsnmp_container* container) {
  return WithIscsiData("iscsiSession:container:load", [&](std::vector<PendingTrap>&) {
    if (!g_sessions.read) return -1;
    EmptyContainer<IscsiSessionRow>(container);
    for (const auto& s : g_sessions.records) {
      auto* row = NewIscsiRow<IscsiSessionRow>({s.adapterIndex, s.nodeIndex, s.sessionNumber});
      if (!row) continue;
      update_iscsi_session_row(row, s);
      InsertRow(container, row);
    }
    debug_message("iscsi: loaded %d iscsiSession entries\n", int(CONTAINER_SIZE(container)));
    return 0;
  });
}

// Compares the rows of the last load with the new records instead of rebuilding, because the
// difference is what tells which connections went down or came up.
int iscsiConnection_container_load(netsnmp_container* container) {
  return WithIscsiData("iscsiConnection:container:load", [&](std::vector<PendingTrap>& traps) {
    if (!g_connections.read) return -1;
    // Collected before anything is removed: the plan names rows by their position here, and the
    // container is not changed while it is being walked.
    std::vector<IscsiConnectionRow*> rows;
    for (auto* r = static_cast<IscsiConnectionRow*>(CONTAINER_FIRST(container)); r;
         r = static_cast<IscsiConnectionRow*>(CONTAINER_NEXT(container, r)))
      rows.push_back(r);
    std::vector<iscsi::ConnKey> rowKeys, recordKeys;
    for (auto* r : rows)
      rowKeys.push_back(KeyOf(r->values, {r->adapterIndex, r->nodeIndex, r->sessionNumber, r->connectionNumber}));
    for (const auto& e : g_connections.records)
      recordKeys.push_back(KeyOf(e.block, {e.adapterIndex, e.nodeIndex, e.sessionNumber, e.connectionNumber}));
    iscsi::ConnPlan plan = iscsi::PlanConnections(rowKeys, recordKeys);

    for (size_t r : plan.gone) {
      // The adapter index is read from the row, so this has to come before the row is deleted.
      traps.push_back({kTrapConnectionDown, get_iscsi_hba_descr(rows[r]->adapterIndex)});
      CONTAINER_REMOVE(container, rows[r]);
      delete rows[r];
    }
    // A connection that is still there under the same index keeps its row object; only its values
    // change and no trap is sent.
    for (auto [r, c] : plan.kept) update_iscsi_connection_row(rows[r], g_connections.records[c]);
    for (const auto& [c, index] : plan.added) {
      const IscsiConnectionEntry& e = g_connections.records[c];
      IscsiConnectionRow* row = NewConnectionRow(e, index);
      // No up trap for a connection whose row could not be placed.
      if (!row || InsertRow(container, row) != 0) continue;
      // Three connections found by the first load raise nothing; a fourth found by a later load
      // raises one up trap.
      if (g_connectionsPlaced) traps.push_back({kTrapConnectionUp, get_iscsi_hba_descr(e.adapterIndex)});
    }
    // Reached even with an empty list, but not after a failed listing, so the first listing that
    // could be read is the silent one.
    g_connectionsPlaced = true;
    debug_message("iscsi: loaded %d iscsiConnection entries\n", int(CONTAINER_SIZE(container)));
    return 0;
  });
}
