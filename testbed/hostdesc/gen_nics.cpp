// Area "nics": the host's network as ESXi's localcli prints it ("network nic
// list", the standard and distributed vSwitch lists, the VMkernel interface,
// IPv4, IPv6 and route listings) and the per-NIC files that the NIC
// management library stand-in (testbed/nicmgmt) answers from.
#include <filesystem>
#include <set>

#include "nicdesc.h"
#include "pcifunc.h"

namespace testbed {

namespace {

// A listing as esxcli lays out its tables: each column as wide as its widest
// cell, two blanks apart, numbers right-aligned, the last column unpadded.
std::string Table(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& numeric) {
  // Cells are indexed by heading column without a check, so every row must have as many cells as
  // the heading, and numeric needs one flag for each column.
  std::vector<size_t> w(head.size());
  for (size_t c = 0; c < head.size(); ++c) {
    w[c] = head[c].size();
    for (const auto& r : rows) w[c] = std::max(w[c], r[c].size());
  }
  // A right-aligned column takes its padding in front, heading included: with 1500 under "MTU" the
  // width is 4 and the heading prints as " MTU". Trailing blanks are cut at the end, which matters
  // when the last cell is empty.
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < cells.size(); ++c) {
      bool last = c + 1 == cells.size();
      std::string pad(w[c] - cells[c].size(), ' ');
      if (c) out += "  ";
      if (numeric[c]) out += pad + cells[c];
      else out += last ? cells[c] : cells[c] + pad;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(head);
  std::vector<std::string> dashes;
  for (size_t c = 0; c < head.size(); ++c) dashes.push_back(std::string(w[c], '-'));
  out += line(dashes);
  for (const auto& r : rows) out += line(r);
  return out;
}

// The separator is added only once something is in the result, so "vmnic0" and "vmnic1" with ", "
// give "vmnic0, vmnic1". A value that is not an array gives an empty string, and entries that are
// not strings are skipped.
std::string Join(const rapidjson::Value& list, const char* sep) {
  std::string out;
  if (!list.IsArray()) return out;
  for (const auto& v : list.GetArray())
    if (v.IsString()) out += (out.empty() ? "" : sep) + std::string(v.GetString());
  return out;
}

// The cells follow the column order of the NIC table in GenNics. The PCI text is passed in because
// the virtual NIC shows "Pseudo" in its place.
std::vector<std::string> NicRow(const rapidjson::Value& n, const std::string& pci) {
  return {DescStr(n, "name"), pci, DescStr(n, "driver"), DescStr(n, "admin", "Up"), DescStr(n, "link", "Up"),
          std::to_string(DescInt(n, "speed")), DescStr(n, "duplex", "Full"), DescStr(n, "mac"),
          std::to_string(DescInt(n, "mtu", 1500)), DescStr(n, "description")};
}

// One key=value file per NIC for the library stand-in; returns its name.
std::string NicMgmtFile(const std::string& root, const rapidjson::Value& n, const std::string& bus) {
  std::string f = "bus=" + bus + "\n";
  for (const char* k : {"driver", "driver_version", "firmware", "link", "duplex", "mac", "description", "fail"})
    f += std::string(k) + "=" + DescStr(n, k) + "\n";
  f += "speed=" + std::to_string(DescInt(n, "speed")) + "\n";
  f += "ports=" + std::to_string(DescInt(n, "ports", 1)) + "\n";
  const auto& st = DescObject(n, "stats");
  // Counters are written by position, not by name: "rx_packets" becomes stat0 and
  // "tx_carrier_errors" stat17. Reordering kNicStatNames therefore changes what each number means
  // to the reader of the file.
  int i = 0;
  for (const char* k : kNicStatNames) f += "stat" + std::to_string(i++) + "=" + std::to_string(DescU64(st, k)) + "\n";
  WriteRootFile(root, "/.emuhost/nicmgmt/" + DescStr(n, "name"), f);
  // The name doubles as the file name, which lets GenNics tell current files from leftovers.
  return DescStr(n, "name");
}

// Only the name, MTU, uplinks and port groups come from the description; the other fields are
// constants. A blank line closes each switch's block.
std::string StandardSwitches(const rapidjson::Value& list) {
  std::string out;
  for (const auto& s : list.GetArray()) {
    std::string name = DescStr(s, "name");
    out += name + "\n   Name: " + name + "\n   Class: cswitch\n   Num Ports: 2560\n   Used Ports: 4\n"
           "   Configured Ports: 128\n   MTU: " + std::to_string(DescInt(s, "mtu", 1500)) +
           "\n   CDP Status: listen\n   Beacon Enabled: false\n   Beacon Interval: 1\n   Beacon Threshold: 3\n"
           "   Beacon Required By: \n   Uplinks: " + Join(DescArray(s, "uplinks"), ", ") +
           "\n   Portgroups: " + Join(DescArray(s, "portgroups"), ", ") + "\n\n";
  }
  return out;
}

// The VDS ID is a constant shared by all switches here, and GenNics prints the same value as the
// VDS UUID of an interface. Change both together or the listings no longer match.
std::string DistributedSwitches(const rapidjson::Value& list) {
  std::string out;
  for (const auto& s : list.GetArray()) {
    std::string name = DescStr(s, "name");
    out += name + "\n   Name: " + name +
           "\n   VDS ID: 50 1e 0b 7a 2c 11 4d 3e-8f 07 12 9a 44 d1 0c 5e\n   Class: cswitch\n   Num Ports: 2452\n"
           "   Used Ports: 6\n   Configured Ports: 512\n   MTU: " + std::to_string(DescInt(s, "mtu", 1500)) +
           "\n   CDP Status: listen\n   Beacon Timeout: -1\n   Uplinks: " + Join(DescArray(s, "uplinks"), ", ") +
           "\n   VMware Branded: true\n   DVPort:\n";
    // Every uplink is listed again as a port of its own. Entries must be strings, since GetString
    // asserts on other types.
    for (const auto& u : DescArray(s, "uplinks").GetArray())
      out += "         Client: " + std::string(u.GetString()) +
             "\n         DVPortgroup ID: dvportgroup-12\n         In Use: true\n         Port ID: 0\n\n";
  }
  return out;
}

}  // namespace

// The order is part of the file format written by NicMgmtFile. The array has room for exactly 18
// names, and a missing one would leave a null pointer that the loop there would use.
const char* const kNicStatNames[18] = {
    "rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "rx_dropped",
    "tx_dropped", "rx_unicast", "rx_multicast", "collisions", "rx_length_errors", "rx_over_errors",
    "rx_crc_errors",    "rx_frame_errors", "rx_fifo_errors", "rx_missed_errors", "tx_aborted_errors",
    "tx_carrier_errors"};

// Physical NICs and the optional virtual one go first, each adding a table row and a library file.
// Leftover files are then removed, and the switch, interface and route listings follow. Linking
// the library comes last, when the files it answers from are in place.
void GenNics(const HostDesc& desc, const std::string& root) {
  const auto& nics = desc.Section("nics");
  std::error_code ec;
  std::vector<std::vector<std::string>> rows;
  std::set<std::string> files;
  for (const auto& n : DescArray(nics, "physical").GetArray()) {
    std::string pci = DescStr(n, "pci");
    rows.push_back(NicRow(n, pci));
    files.insert(NicMgmtFile(root, n, pci));
  }
  const auto& vnic = DescObject(nics, "vnic");
  // The virtual NIC is left out unless "present" is set, and it then takes the last row of the
  // table.
  if (DescBool(vnic, "present")) {
    rows.push_back(NicRow(vnic, "Pseudo"));
    files.insert(NicMgmtFile(root, vnic, "Pseudo"));
  }
  // NICs no longer described leave the library; the others' files were
  // replaced whole, so a call meanwhile never finds a described NIC missing.
  std::vector<std::filesystem::path> stale;
  // Paths are collected first and removed afterwards, because it is unspecified whether a running
  // directory iterator notices changes. With the error code, a directory that cannot be opened
  // yields no entries instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(root + "/.emuhost/nicmgmt", ec))
    if (!files.count(e.path().filename().string())) stale.push_back(e.path());
  for (const auto& p : stale) std::filesystem::remove(p, ec);
  // The two true flags right-align Speed and MTU.
  WriteCommandFixture(root, "localcli", {"network", "nic", "list"},
                      Table({"Name", "PCI Device", "Driver", "Admin Status", "Link Status", "Speed", "Duplex",
                             "MAC Address", "MTU", "Description"},
                            rows, {false, false, false, false, false, true, false, false, true, false}));

  const auto& sw = DescObject(nics, "vswitches");
  WriteCommandFixture(root, "localcli", {"network", "vswitch", "standard", "list"},
                      StandardSwitches(DescArray(sw, "standard")));
  WriteCommandFixture(root, "localcli", {"network", "vswitch", "dvs", "vmware", "list"},
                      DistributedSwitches(DescArray(sw, "dvs")));

  // One pass over the VMkernel interfaces fills three listings: IPv4 rows, IPv6 rows and the
  // detail blocks.
  std::vector<std::vector<std::string>> v4, v6;
  std::string ifList;
  for (const auto& k : DescArray(nics, "vmk").GetArray()) {
    std::string name = DescStr(k, "name");
    const auto& ip = DescObject(k, "ipv4");
    // Each interface has exactly one IPv4 row, even without an address, whereas IPv6 gets a row
    // per address and possibly none.
    v4.push_back({name, DescStr(ip, "address"), DescStr(ip, "netmask"), DescStr(ip, "broadcast"),
                  DescStr(ip, "type", "STATIC"), DescStr(ip, "gateway", "0.0.0.0"), "false"});
    for (const auto& a : DescArray(k, "ipv6").GetArray())
      v6.push_back({name, DescStr(a, "address"), std::to_string(DescInt(a, "prefix", 64)), DescStr(a, "type", "STATIC"),
                    DescStr(a, "status", "PREFERRED")});
    // "N/A" marks an interface that is not on a distributed switch and decides three further
    // fields: UUID, port and connection then read "N/A", "N/A" and "-1". A named switch gives the
    // fixed UUID, "8" and "1524".
    std::string vds = DescStr(k, "vds", "N/A");
    ifList += name + "\n   Name: " + name + "\n   MAC Address: " + DescStr(k, "mac") +
              "\n   Enabled: true\n   Portset: " + DescStr(k, "portset") + "\n   Portgroup: " +
              DescStr(k, "portgroup", "N/A") + "\n   Netstack Instance: defaultTcpipStack\n   VDS Name: " + vds +
              "\n   VDS UUID: " + (vds == "N/A" ? "N/A" : "50 1e 0b 7a 2c 11 4d 3e-8f 07 12 9a 44 d1 0c 5e") +
              "\n   VDS Port: " + (vds == "N/A" ? "N/A" : "8") + "\n   VDS Connection: " +
              (vds == "N/A" ? "-1" : "1524") + "\n   Opaque Network ID: N/A\n   Opaque Network Type: N/A\n"
              "   External ID: N/A\n   MTU: " + std::to_string(DescInt(k, "mtu", 1500)) +
              "\n   TSO MSS: 65535\n   RXDispQueue Size: 2\n   Port ID: 33554438\n\n";
  }
  WriteCommandFixture(root, "localcli", {"network", "ip", "interface", "ipv4", "get"},
                      Table({"Name", "IPv4 Address", "IPv4 Netmask", "IPv4 Broadcast", "Address Type", "Gateway",
                             "DHCP DNS"},
                            v4, std::vector<bool>(7, false)));
  // The "Netmask" column holds the prefix length, such as 64, and is therefore right-aligned as a
  // number.
  WriteCommandFixture(root, "localcli", {"network", "ip", "interface", "ipv6", "address", "list"},
                      Table({"Interface", "Address", "Netmask", "Type", "Status"}, v6,
                            {false, false, true, false, false}));
  WriteCommandFixture(root, "localcli", {"network", "ip", "interface", "list"}, ifList);

  std::vector<std::vector<std::string>> routes;
  for (const auto& r : DescArray(nics, "routes").GetArray())
    routes.push_back({DescStr(r, "network"), DescStr(r, "netmask"), DescStr(r, "gateway", "0.0.0.0"),
                      DescStr(r, "interface"), DescStr(r, "source", "MANUAL")});
  WriteCommandFixture(root, "localcli", {"network", "ip", "route", "ipv4", "list"},
                      Table({"Network", "Netmask", "Gateway", "Interface", "Source"}, routes,
                            std::vector<bool>(5, false)));

  std::filesystem::path lib = root + "/lib64/libnicmgmt.so";
  std::filesystem::create_directories(lib.parent_path());
  // create_symlink fails when the name exists, so the link of an earlier run has to go first.
  // Removing it leaves its target untouched, and a missing link is no error.
  std::filesystem::remove(lib, ec);
  std::filesystem::create_symlink(WQSDV_NICMGMT_STANDIN, lib);
}

}  // namespace testbed
