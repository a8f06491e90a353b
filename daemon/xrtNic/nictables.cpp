/*
 * Serves the NIC module's SNMP tables from cached containers. Each initialize function registers a
 * table with a loader; the loader runs under the data lock, turns the shared NIC data into index
 * and cell pairs, and hands them to SyncRows, which updates the container. RowHandler later
 * answers requests from the stored cells alone, without touching the NIC data. A cell's position
 * in its row is its column number, so the fill code, the cell count and the registered highest
 * column have to agree.
 */
#include "nictables.h"

#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "nicdata.h"
#include "tablereg.h"
#include "wqslog.h"

namespace xrtnic {

namespace {

// One column value.
struct Cell {
  // Decides which member holds the value: objid for object identifiers, bytes for octet strings
  // and IP addresses, num for the other types.
  u_char type = 0;  // 0: no value
  long num = 0;
  std::string bytes;
  std::vector<oid> objid;
};

using Cells = std::vector<Cell>;
using Index = std::vector<oid>;

// A row of any of the module's tables: its index and its column values.
struct Row {
  // Must stay the first member: net-snmp containers treat a pointer to an entry as a pointer to
  // its netsnmp_index.
  netsnmp_index key;
  // The key points into this array, so a Row must not be copied or moved once its index is set.
  // The longest index built here has 18 parts: family, length and 16 address bytes.
  oid keyOid[40];
  Cells cells;
  bool SetIndex(const Index& index) {
    // On false the key is left unset, so such a row must not be used for a lookup or an insertion.
    if (index.empty() || index.size() > 40) return false;
    std::memcpy(keyOid, index.data(), index.size() * sizeof(oid));
    key.oids = keyOid;
    key.len = index.size();
    return true;
  }
};

Cell Int(long v, u_char type = ASN_INTEGER) {
  Cell c;
  c.type = type;
  c.num = v;
  return c;
}
Cell Text(const std::string& s, size_t max = 256) {
  Cell c;
  c.type = ASN_OCTET_STR;
  c.bytes = s.substr(0, max);
  return c;
}
// Copies the bytes as they lie in memory, which keeps addresses in network order. They may hold
// zeros, so the length is always passed.
Cell Bytes(const void* p, size_t n, u_char type = ASN_OCTET_STR) {
  Cell c;
  c.type = type;
  c.bytes.assign(static_cast<const char*>(p), n);
  return c;
}
Cell Oid(std::vector<oid> o) {
  Cell c;
  c.type = ASN_OBJECT_ID;
  c.objid = std::move(o);
  return c;
}

// Brings a container to exactly the given rows: rows of a kept index are
// refilled in place, new ones inserted, the others removed. A later row with
// an index already given is left out, so no two rows ever share an index.
void SyncRows(const char* table, netsnmp_container* c, std::vector<std::pair<Index, Cells>>& rows) {
  std::set<Index> wanted;
  for (auto& [index, cells] : rows) {
    // The first row given for an index wins; insert reports false for the later ones.
    if (!wanted.insert(index).second) {
      DEBUGMSGTL(("xrtnic:arch", "%s: a second row for one index left out\n", table));
      continue;
    }
    // A temporary row that carries just the index, as the lookup compares keys and not cells.
    Row probe;
    if (!probe.SetIndex(index)) continue;
    Row* row = static_cast<Row*>(CONTAINER_FIND(c, &probe));
    // Replacing the cells leaves the key alone, so the row keeps its place in the container.
    if (row) {
      row->cells = std::move(cells);
      continue;
    }
    row = new (std::nothrow) Row();
    if (!row) continue;  // tried again at the next load
    row->SetIndex(index);
    row->cells = std::move(cells);
    InsertRow(c, row);
  }
  // Rows to drop are gathered first and removed after the iterator is released, because changing a
  // container during iteration would upset the iterator.
  std::vector<Row*> stale;
  netsnmp_iterator* it = CONTAINER_ITERATOR(c);
  if (it) {
    for (void* r = ITERATOR_FIRST(it); r; r = ITERATOR_NEXT(it)) {
      Row* row = static_cast<Row*>(r);
      if (!wanted.count(Index(row->keyOid, row->keyOid + row->key.len))) stale.push_back(row);
    }
    ITERATOR_RELEASE(it);
  }
  for (Row* row : stale) {
    // Removal comes before delete, since the container still reads the row's key to find it.
    CONTAINER_REMOVE(c, row);
    delete row;
  }
}

int RowHandler(netsnmp_mib_handler*, netsnmp_handler_registration* reg, netsnmp_agent_request_info* reqinfo,
               netsnmp_request_info* requests) {
  const char* table = reg && reg->handlerName ? reg->handlerName : "";
  return handle_table_get<Row>(table, reqinfo, requests, [table](Row* e, unsigned col, ColumnAnswer& a) {
    // Column 0 and cells never filled have type 0 and yield no value. The size check covers a
    // column number beyond the row's cells.
    if (col == 0 || col >= e->cells.size() || e->cells[col].type == 0) return false;
    const Cell& c = e->cells[col];
    switch (c.type) {
      case ASN_OCTET_STR:
      case ASN_IPADDRESS:
        if (col == 7 && std::strcmp(table, "xrtNicIfLogMapTable") == 0)
          DEBUGMSGTL(("xrtNic", "varlen = %d\n", int(c.bytes.size())));
        snmp_set_var_typed_value(a.vb, c.type, c.bytes.data(), c.bytes.size());
        break;
      case ASN_OBJECT_ID: a.Oid(c.objid.data(), c.objid.size()); break;
      // Plain integers, counters, gauges and time ticks share num; the type stored in the cell
      // tells them apart in the answer.
      default: snmp_set_var_typed_integer(a.vb, c.type, c.num); break;
    }
    return true;
  });
}

// The cache of the table that Loader fills; its callbacks log "called" under
// "xrtNic:_cache_load" and "xrtNic:_cache_free", and a load gives 0 whatever
// Loader gives. The name is the registered table's.
template <int (*Loader)(netsnmp_container*)>
TableCache gCache{"", LoadAnswerZero<Loader>, FreeRow<Row>, "xrtNic:_cache_load", "xrtNic:_cache_free"};

template <int (*Loader)(netsnmp_container*)>
void Register(const char* name, std::vector<oid> root, unsigned maxColumn, int flags, std::vector<u_char> indexTypes,
              bool loadNow) {
  // There is one cache object per loader, since the loader is its template argument. The name is
  // filled in before the callbacks that refer to that object are registered.
  gCache<Loader>.name = name;
  // The spec borrows root's storage, which lives until this function returns.
  CachedTableSpec spec{name,
                       root.data(),
                       root.size(),
                       1,
                       maxColumn,
                       60,
                       flags,
                       RowHandler,
                       table_cache_load<gCache<Loader>>,
                       table_cache_free<gCache<Loader>>,
                       std::move(indexTypes)};
  netsnmp_container* c = register_cached_table(spec);
  // Tables that ask for it get their first rows right at registration, provided that a container
  // was made.
  if (c && loadNow) Loader(c);
}

// ---- taking the data -----------------------------------------------------------

// Runs fill(vars) under the data lock after a rebuild when due; 0, or -1.
template <class F>
int WithData(const char* table, F fill) {
  // Without the lock fill is not run, and the table keeps the rows it had.
  if (lock_mibvar_mutex() != 0) return 0;
  // A reference to shared data, so fill has to copy what it needs into cells before the unlock
  // below.
  NicMibVars& v = iGetLogicalInfo();
  fill(v);
  if (unlock_mibvar_mutex() != 0)
    DEBUGMSGTL(("xrtnic:arch", "netsnmp_arch_%s_container_load: unlock_mibvar_mutex failed.\n", table));
  return 0;
}

// Speed and duplex columns show real values under this condition alone; otherwise they fall back
// to 0 or 1.
bool UpAndOk(const IfPhys& p, int status) { return p.LinkSeenUp == 1 && status == 2; }

uint32_t SpeedBps(uint32_t mbps, uint32_t overflow) {
  // Widened to 64 bits before multiplying. 4294 Mbps gives 4294000000, which still fits 32 bits;
  // 4295 gives 4295000000, above 4294967295, so the caller's overflow value is used.
  uint64_t bps = uint64_t(mbps) * 1000000u;
  return bps > UINT32_MAX ? overflow : uint32_t(bps);
}

Cells fillIfPhysRow(const IfPhys& p) {
  bool ok = UpAndOk(p, p.Status);
  // Columns 1 to 43, with the unused position 0 in front so that positions equal column numbers.
  Cells c(44);
  c[1] = Int(p.Index);
  c[2] = Bytes(&p.IfNumber, 4);
  c[3] = Int(p.Role);
  c[4] = Bytes(p.MacAddress, 6);
  c[5] = Int(p.Slot);
  c[6] = Int(p.IoAddress);
  c[7] = Int(p.Irq);
  c[8] = Int(p.Dma);
  c[9] = Int(long(p.MemoryAddress));
  c[10] = Int(p.Port);
  c[11] = Int(ok ? p.DuplexState : 1);
  c[12] = Int(p.Condition);
  c[13] = Int(p.State);
  c[14] = Int(p.Status);
  c[15] = Int(p.StatsValid);
  // Counters 1 to 15 land in columns 16 to 30: counter 1 in 16, counter 15 in 30.
  for (int i = 1; i <= 15; ++i) c[size_t(15 + i)] = Int(long(p.Counters[i]), ASN_COUNTER);
  c[31] = Text(p.HwLocation);
  c[32] = Text(p.PartNumber);
  // Too large a speed shows as 0 here, while column 36 still gives it in Mbps: a 10000 Mbps link
  // has 0 in this column and 10000 in that one.
  c[33] = Int(ok ? long(SpeedBps(p.SpeedMbps, 0)) : 0, ASN_GAUGE);
  c[34] = Int(p.SpeedDuplexCode);
  c[35] = Int(-1);
  c[36] = Int(ok ? long(p.SpeedMbps) : 0, ASN_GAUGE);
  c[37] = Int(long(p.InOctets), ASN_COUNTER);
  c[38] = Int(long(p.OutOctets), ASN_COUNTER);
  c[39] = Text(p.ProductName);
  c[40] = Int(p.HwRevision);
  c[41] = Text(p.FirmwareVersion);
  c[42] = Int(p.VirtualPort);
  c[43] = Text(p.PciAddressText);
  return c;
}

Cells fillIfLogRow(const IfLog& l, const IfPhys& p) {
  // The link comes from the physical NIC but the status from the logical one, so the two tables
  // can differ on whether a speed is shown.
  bool ok = UpAndOk(p, l.Status);
  Cells c(24);
  c[1] = Int(l.Index);
  c[2] = Bytes(l.IfNumber, 4);
  c[3] = Text(l.Description);
  c[4] = Int(l.GroupType);
  c[5] = Int(l.AdapterCount);
  c[6] = Int(l.SwitchedPort);
  // The list ends at the adapter count, at 16 entries or at the first zero, whichever comes first.
  // A count of 3 with entries 1, 2, 0 gives two bytes.
  size_t n = 0;
  while (n < size_t(l.AdapterCount) && n < 16 && l.MapPhysicalAdapters[n]) ++n;
  c[7] = Bytes(l.MapPhysicalAdapters, n);
  c[8] = Bytes(l.MacAddress, 6);
  c[9] = Int(l.MapType);
  c[10] = Int(l.Condition);
  c[11] = Int(l.Status);
  c[12] = Int(l.Collisions, ASN_COUNTER);
  c[13] = Text("");
  c[14] = Int(ok ? long(SpeedBps(l.SpeedMbps, 0)) : 0, ASN_GAUGE);
  c[15] = Int(0);
  c[16] = Text("");
  c[17] = Int(long(get_nic_last_change(l.Name)), ASN_TIMETICKS);
  c[18] = Int(0);
  c[19] = Int(ok ? long(l.SpeedMbps) : 0, ASN_GAUGE);
  c[20] = Text(l.Ipv6List);
  c[21] = Text(l.Name);
  c[22] = Int(l.Ipv6Origin);
  c[23] = Text(l.PciAddressText);
  return c;
}

Cells fillInterfaceRow(const IfPhys& p) {
  Cells c(22);
  c[1] = Int(p.Index);
  c[2] = Text(p.ProductName, 255);
  c[3] = Int(6);
  c[4] = Int(p.Mtu);
  // Here an overflowing speed is held at the 32-bit maximum, so 10000 Mbps shows as 4294967295.
  // Unlike in the physical adapter table, the link state does not matter.
  c[5] = Int(long(SpeedBps(p.SpeedMbps, UINT32_MAX)), ASN_GAUGE);
  c[6] = Bytes(p.MacAddress, 6);
  c[7] = Int(p.AdminUp ? 1 : 2);
  // Link states 1 and 2 pass through; other values are shown as 4.
  c[8] = Int(p.LinkStatus == 1 || p.LinkStatus == 2 ? p.LinkStatus : 4);
  c[9] = Int(long(get_nic_last_change(p.InterfaceName)), ASN_TIMETICKS);
  c[10] = Int(long(p.InOctets), ASN_COUNTER);
  c[11] = Int(long(p.InUcastPkts), ASN_COUNTER);
  c[12] = Int(long(p.InNUcastPkts), ASN_COUNTER);
  c[13] = Int(long(p.InDiscards), ASN_COUNTER);
  // Counters 4 and 3, used here and in column 20, are the same ones the physical adapter table
  // shows in its columns 19 and 18.
  c[14] = Int(long(p.Counters[4]), ASN_COUNTER);
  c[15] = Int(0, ASN_COUNTER);
  c[16] = Int(long(p.OutOctets), ASN_COUNTER);
  c[17] = Int(long(p.OutUcastPkts), ASN_COUNTER);
  c[18] = Int(long(p.OutNUcastPkts), ASN_COUNTER);
  c[19] = Int(long(p.OutDiscards), ASN_COUNTER);
  c[20] = Int(long(p.Counters[3]), ASN_COUNTER);
  c[21] = Int(0, ASN_GAUGE);
  return c;
}

// Rows of a physical-NIC table: one per NIC, and the virtual NIC's when
// there are physical NICs.
template <class Fill>
int LoadPhysRows(const char* table, netsnmp_container* c, Fill fill) {
  return WithData(table, [&](NicMibVars& v) {
    // The complete row list is built before the container is touched, as SyncRows removes whatever
    // is not in it.
    std::vector<std::pair<Index, Cells>> rows;
    for (int i = 0; i < v.NumPhysNics; ++i) {
      const IfPhys& p = v.IfPhysArray[size_t(i)];
      rows.push_back({{oid(p.Index)}, fill(p)});
    }
    const VnicBlock& vnic = get_vnic_info();
    // The virtual NIC goes last, so if its index equals a physical NIC's, the physical row is the
    // one that stays.
    if (v.NumPhysNics > 0 && vnic.vnicenabled) rows.push_back({{oid(vnic.phys.Index)}, fill(vnic.phys)});
    SyncRows(table, c, rows);
    DEBUGMSGTL(("xrtnic:arch", "%s: loaded %d entries\n", table, int(CONTAINER_SIZE(c))));
  });
}

// The interface index of an address: that of its first uplink that has one,
// or the one past the physical NICs.
long IfIndexOf(const std::vector<int32_t>& uplinks, const NicMibVars& v) {
  // 0 means that no uplink has an index. With 4 physical NICs the address is then placed at 5.
  int32_t i = FirstUplinkIfIndex(uplinks);
  return i ? i : v.NumPhysNics + 1;
}

Index AddressIndex(std::initializer_list<oid> head, const uint8_t* bytes, size_t n) {
  Index i(head);
  for (size_t k = 0; k < n; ++k) i.push_back(bytes[k]);
  return i;
}

}  // namespace

int netsnmp_arch_ifphys_container_load(netsnmp_container* c) {
  DEBUGMSGTL(("xrtnic:arch", "xrtnic: netsnmp_arch_ifphys_container_load entry\n"));
  return LoadPhysRows("xrtNicIfPhysAdapterTable", c, fillIfPhysRow);
}

int netsnmp_arch_interface_container_load(netsnmp_container* c) {
  DEBUGMSGTL(("xrtnic:arch", "xrtnic: interface_container:load:vnic:  netsnmp_arch_interface_container_load entry\n"));
  return LoadPhysRows("interfaceTable", c, fillInterfaceRow);
}

int netsnmp_arch_iflog_container_load(netsnmp_container* c) {
  DEBUGMSGTL(("xrtnic:arch", "xrtnic: iflog_container_load: netsnmp_arch_iflog_container_load entry\n"));
  return WithData("iflog", [&](NicMibVars& v) {
    std::vector<std::pair<Index, Cells>> rows;
    for (int i = 0; i < v.NumLogicalNics; ++i) {
      const IfLog& l = v.IfLogArray[size_t(i)];
      // Logical and physical entries are paired by position, so entry i of both arrays has to
      // describe the same NIC.
      rows.push_back({{oid(l.Index)}, fillIfLogRow(l, v.IfPhysArray[size_t(i)])});
    }
    const VnicBlock& vnic = get_vnic_info();
    // Unlike in the physical tables, the virtual NIC gets its row here even when there are no
    // physical NICs.
    if (vnic.vnicenabled) rows.push_back({{oid(vnic.log.Index)}, fillIfLogRow(vnic.log, vnic.phys)});
    SyncRows("xrtNicIfLogMapTable", c, rows);
    DEBUGMSGTL(("xrtnic:arch", "xrtnic: iflog: loaded %d entries\n", int(CONTAINER_SIZE(c))));
  });
}

int netsnmp_arch_ipAddr_container_load(netsnmp_container* c) {
  return WithData("ipAddr", [&](NicMibVars& v) {
    std::vector<std::pair<Index, Cells>> rows;
    for (const auto& r : v.Ipv4InterfaceArray) {
      // An address whose interface has no uplinks is left out of the table.
      if (r.uplinks.empty()) continue;
      Cells cells(6);
      cells[1] = Bytes(r.address, 4, ASN_IPADDRESS);
      cells[2] = Int(IfIndexOf(r.uplinkIfIndex, v));
      cells[3] = Bytes(r.netmask, 4, ASN_IPADDRESS);
      cells[4] = Int(r.broadcastFlag);
      cells[5] = Int(r.reassemblySize);
      // The address alone is the index, so if two interfaces share one, the first is kept.
      rows.push_back({AddressIndex({}, r.address, 4), std::move(cells)});
    }
    SyncRows("ipAddrTable", c, rows);
    debug_message("xrtNic: ipAddrTbl:  loaded %d entries\n", int(CONTAINER_SIZE(c)));
  });
}

int netsnmp_arch_ipv6Addr_container_load(netsnmp_container* c) {
  DEBUGMSGTL(("xrtnic:arch", "netsnmp_arch_ipv6Addr_container_load entry\n"));
  return WithData("ipv6Addr", [&](NicMibVars& v) {
    std::vector<std::pair<Index, Cells>> rows;
    for (const auto& a : v.Ipv6AddressArray) {
      // A zero length marks an entry without a usable address. Uplinks are not checked here, so an
      // address without them still appears, under the index past the physical NICs.
      if (a.addressLength == 0) continue;
      Cells cells(6);
      cells[1] = Bytes(a.address, 16);
      cells[2] = Int(a.prefix);
      cells[3] = Int(a.type);
      cells[4] = Int(2);  // unicast addresses: anycast false
      cells[5] = Int(a.status);
      // The index is the interface number and then the 16 address bytes, 17 parts in all, with no
      // length part between them; the registration declares the address as implied to match.
      rows.push_back({AddressIndex({oid(IfIndexOf(a.uplinkIfIndex, v))}, a.address, 16), std::move(cells)});
    }
    SyncRows("ipv6AddrTable", c, rows);
    DEBUGMSGTL(("xrtnic:arch", " loaded %d entries\n", int(CONTAINER_SIZE(c))));
  });
}

int netsnmp_arch_ipAddressTable_container_load(netsnmp_container* c) {
  return WithData("ipAddressTable", [&](NicMibVars& v) {
    std::vector<std::pair<Index, Cells>> rows;
    // Builds one row for either family, so IPv4 and IPv6 share a column layout. The parameters
    // follow the order of the columns they fill, apart from the length.
    auto row = [&](long family, const uint8_t* addr, size_t n, long ifIndex, long origin, long status) {
      Cells cells(8);
      cells[1] = Int(family);
      cells[2] = Bytes(addr, n);
      cells[3] = Int(ifIndex);
      cells[4] = Int(1);
      cells[5] = Oid({0, 0});
      cells[6] = Int(origin);
      cells[7] = Int(status);
      rows.push_back({AddressIndex({oid(family), oid(n)}, addr, n), std::move(cells)});
    };
    // An origin of 1 is shown as 4 and others as 2, and the status is fixed at 1.
    for (const auto& r : v.Ipv4InterfaceArray)
      if (!r.uplinks.empty()) row(1, r.address, 4, IfIndexOf(r.uplinkIfIndex, v), r.ipv4Origin == 1 ? 4 : 2, 1);
    // Both uplinks and a nonzero length are needed here. The origin is 2 for type 2 and 1 for
    // other types, while the status is passed on unchanged.
    for (const auto& a : v.Ipv6AddressArray)
      if (!a.uplinks.empty() && a.addressLength)
        row(2, a.address, 16, IfIndexOf(a.uplinkIfIndex, v), a.type == 2 ? 2 : 1, a.status);
    SyncRows("ipAddressTable", c, rows);
    DEBUGMSGTL(("xrtnic:arch", " ipAddressTable loaded %d entries\n", int(CONTAINER_SIZE(c))));
  });
}

int netsnmp_arch_ipRoute_container_load(netsnmp_container* c) {
  DEBUGMSGTL(("xrtnic:arch", "netsnmp_arch_ipRoute_container_load entry\n"));
  return WithData("ipRoute", [&](NicMibVars& v) {
    std::vector<std::pair<Index, Cells>> rows;
    for (const auto& r : v.RouteArray) {
      Cells cells(13);
      cells[1] = Bytes(r.dest, 4, ASN_IPADDRESS);
      // A route without an interface index gets the number past the physical NICs, the same
      // fallback that IfIndexOf gives to addresses.
      cells[2] = Int(r.ifIndex ? r.ifIndex : v.NumPhysNics + 1);
      cells[3] = Int(r.metric[0]);
      cells[4] = Int(r.metric[1]);
      cells[5] = Int(r.metric[2]);
      cells[6] = Int(-1);
      cells[7] = Bytes(r.nextHop, 4, ASN_IPADDRESS);
      cells[8] = Int(r.type);
      cells[9] = Int(r.proto);
      cells[10] = Int(r.age);
      cells[11] = Bytes(r.mask, 4, ASN_IPADDRESS);
      cells[12] = Int(r.metric[4]);
      rows.push_back({AddressIndex({}, r.dest, 4), std::move(cells)});
    }
    SyncRows("ipRouteTable", c, rows);
    debug_message("xrtnic: ipRoutTbl:  loaded %d entries\n", int(CONTAINER_SIZE(c)));
  });
}

long get_interfaceIfNumber() {
  if (lock_mibvar_mutex() != 0) return -1;
  NicMibVars& v = iGetLogicalInfo();
  // Follows the row rule of LoadPhysRows: 4 NICs and an enabled virtual NIC give 5, but no
  // physical NICs give 0 even with the virtual one enabled.
  long n = v.NumPhysNics > 0 ? v.NumPhysNics + (last_vnic_info().vnicenabled ? 1 : 0) : 0;
  if (unlock_mibvar_mutex() != 0)
    DEBUGMSGTL(("xrtnic:arch", "get_interfaceIfNumber: unlock_mibvar_mutex failed.\n"));
  return n;
}

void initialize_table_xrtNicIfPhysAdapterTable() {
  debug_message("xrtNic: initializing table xrtNicIfPhysAdapterTable\n");
  // 43 is the last column that fillIfPhysRow fills, so a new column has to be added in both
  // places. Rows are not loaded at registration.
  Register<netsnmp_arch_ifphys_container_load>("xrtNicIfPhysAdapterTable", {1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1}, 43,
                                               kCachePersistentRows, {ASN_INTEGER}, false);
}

void initialize_table_xrtNicIfLogMapTable() {
  DEBUGMSGTL(("xrtNic", "initializing table xrtNicIfLogMapTable\n"));
  // The highest column, 23, matches the 24 cells of fillIfLogRow, where position 0 is unused.
  Register<netsnmp_arch_iflog_container_load>("xrtNicIfLogMapTable", {1, 3, 6, 1, 4, 1, 232, 18, 2, 2, 1}, 23,
                                              kCachePersistentRows, {ASN_INTEGER}, false);
}

void initialize_table_interfaceTable() {
  DEBUGMSGTL(("xrtNic", "initializing table interfaceTable\n"));
  Register<netsnmp_arch_interface_container_load>("interfaceTable", {1, 3, 6, 1, 2, 1, 2, 2}, 21, kCachePersistentRows,
                                                  {ASN_INTEGER}, false);
}

void initialize_table_ipAddrTable() {
  DEBUGMSGTL(("xrtNic", "initializing table ipAddrTable\n"));
  // Loaded at registration. One ASN_IPADDRESS index covers the four parts that AddressIndex makes
  // of the address.
  Register<netsnmp_arch_ipAddr_container_load>("ipAddrTable", {1, 3, 6, 1, 2, 1, 4, 20}, 5, kCacheNoInvalidateOnSet,
                                               {ASN_IPADDRESS}, true);
}

void initialize_table_ipAddressTable() {
  debug_message("xrtNic: initializing table ipAddressTable\n");
  // The octet string is declared without the implied form, so its length is part of the index,
  // which is why the loader puts the byte count before the address.
  Register<netsnmp_arch_ipAddressTable_container_load>("ipAddressTable", {1, 3, 6, 1, 2, 1, 4, 34}, 7,
                                                       kCacheNoInvalidateOnSet, {ASN_INTEGER, ASN_OCTET_STR}, true);
}

void initialize_table_ipRouteTable() {
  DEBUGMSGTL(("xrtNic", "initializing table ipRouteTable\n"));
  Register<netsnmp_arch_ipRoute_container_load>("ipRouteTable", {1, 3, 6, 1, 2, 1, 4, 21}, 12, kCacheNoInvalidateOnSet,
                                                {ASN_IPADDRESS}, true);
}

void initialize_table_ipv6AddrTable() {
  debug_message("xrtNic: initializing table ipv6AddrTable\n");
  // The implied string carries no length part. It can be used here because the address is the last
  // index, and it has to match the loader, which adds none.
  Register<netsnmp_arch_ipv6Addr_container_load>("ipv6AddrTable", {1, 3, 6, 1, 2, 1, 55, 1, 8}, 5,
                                                 kCacheNoInvalidateOnSet, {ASN_INTEGER, ASN_PRIV_IMPLIED_OCTET_STR},
                                                 true);
}

}  // namespace xrtnic
