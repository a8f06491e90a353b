// Area "iscsi": the host's iSCSI adapters, targets with their portals,
// sessions and connections, as the localcli iSCSI listings print them
// ("localcli iscsi adapter list", "adapter get -A NAME", "adapter target
// portal list", "session list", "session connection list"). A listing named
// in "failing" exits 1 with an error and no listing.
#include <algorithm>
#include <cstdio>

#include "hostdesc.h"

namespace testbed {

namespace {

// A listing as localcli prints it: the heading, a dash line and the rows,
// each column as wide as its widest cell, two blanks apart.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  // The heading sets the number of columns, so rows must not be empty and no row may have more
  // cells than the first. With "State" over "online" the column is 6 wide, and "State" is followed
  // by 1 + 2 = 3 blanks.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  // The heading, dashes and data all pass through here, which keeps their columns in step. The
  // last cell gets no padding.
  auto line = [&](const std::vector<std::string>& r) {
    std::string out;
    for (size_t i = 0; i < r.size(); ++i)
      out += i + 1 < r.size() ? r[i] + std::string(width[i] - r[i].size() + 2, ' ') : r[i];
    return out + "\n";
  };
  std::string out = line(rows[0]);
  std::vector<std::string> dashes;
  for (size_t w : width) dashes.push_back(std::string(w, '-'));
  out += line(dashes);
  // Row 0 is already printed, so a table without data ends after its dash line.
  for (size_t i = 1; i < rows.size(); ++i) out += line(rows[i]);
  return out;
}

std::string B(bool v) { return v ? "true" : "false"; }
std::string N(const rapidjson::Value& o, const char* key, int64_t def) { return std::to_string(DescInt(o, key, def)); }

// Matches the short listing name, such as "portals", rather than the words of the command. Entries
// that are not strings are passed over.
bool Failing(const rapidjson::Value& sec, const char* listing) {
  for (const auto& f : DescArray(sec, "failing").GetArray())
    if (f.IsString() && std::string(f.GetString()) == listing) return true;
  return false;
}

// Both branches use the same argument list, so the error takes the place of the normal output for
// exactly the same command. The trailing 1 is the exit status.
void Listing(const std::string& root, const rapidjson::Value& sec, const char* name,
             const std::vector<std::string>& args, const std::string& out) {
  if (Failing(sec, name))
    WriteCommandFixture(root, "localcli", args, "Error: Unable to reach the iSCSI service\n", 1);
  else
    WriteCommandFixture(root, "localcli", args, out);
}

}  // namespace

// Adapters feed a summary table and one detail fixture each. Targets are then walked once to
// collect portals, sessions and connections together, and those three listings are written only
// after the loop because each spans all targets.
void GenIscsi(const HostDesc& desc, const std::string& root) {
  const auto& sec = desc.Section("iscsi");
  const auto& adapters = DescArray(sec, "adapters");
  const auto& targets = DescArray(sec, "targets");

  // The heading goes in first, which gives Table its column count even when no adapter is
  // described.
  std::vector<std::vector<std::string>> list = {{"Adapter", "Driver", "State", "UID", "Description"}};
  for (const auto& a : adapters.GetArray()) {
    std::string name = DescStr(a, "name");
    // Cells must stay in the order of the heading. An adapter "vmhba64" without a "uid" gets
    // "iqn.1998-01.com.vmware:vmhba64"; the detail fixture below builds the same default, so
    // change both together.
    list.push_back({name, DescStr(a, "driver", "iscsi_vmk"), DescStr(a, "state", "online"),
                    DescStr(a, "uid", "iqn.1998-01.com.vmware:" + name),
                    DescStr(a, "description", "iSCSI Software Adapter")});
    // This is written directly and not through Listing, so an "adapters" entry in "failing" breaks
    // the summary but leaves each adapter's own details readable.
    WriteCommandFixture(root, "localcli", {"iscsi", "adapter", "get", "-A", name},
                        name + "\n   Name: " + name + "\n   Link Up: true\n   Vendor: " + DescStr(a, "vendor", "VMware") +
                            "\n   UID: " + DescStr(a, "uid", "iqn.1998-01.com.vmware:" + name) + "\n   Driver: " +
                            DescStr(a, "driver", "iscsi_vmk") +
                            "\n   TCP Protocol Supported: false\n   Bidirectional Transfer Supported: false\n"
                            "   Maximum Cdb Length: 64\n   Can Be NIC: false\n   Is NIC: false\n"
                            "   Is Initiator: true\n   Driver Version: " +
                            DescStr(a, "driver_version", "7.0.3") + "\n   Is Target: false\n");
  }
  Listing(root, sec, "adapters", {"iscsi", "adapter", "list"}, Table(list));

  // One row per portal: a target with two portals appears twice, and one without portals does not
  // appear in this table.
  std::vector<std::vector<std::string>> portals = {{"Adapter", "Target", "IP", "Port", "Tpgt"}};
  // These two are plain text blocks rather than tables. With nothing described they stay empty,
  // and the command then succeeds with no output.
  std::string sessions, connections;
  for (const auto& t : targets.GetArray()) {
    // The adapter name comes from the target itself and is not checked against the adapter list,
    // so a description has to keep the two in agreement.
    std::string adapter = DescStr(t, "adapter"), target = DescStr(t, "name");
    for (const auto& p : DescArray(t, "portals").GetArray())
      portals.push_back({adapter, target, DescStr(p, "address"), N(p, "port", 3260), N(p, "tpgt", 1)});
    for (const auto& s : DescArray(t, "sessions").GetArray()) {
      std::string isid = DescStr(s, "isid");
      // The block's first line joins adapter, target and ISID with commas, and the same three
      // values follow as separate fields.
      sessions += adapter + "," + target + "," + isid + "\n   Adapter: " + adapter + "\n   Target: " + target +
                  "\n   ISID: " + isid + "\n   TargetPortalGroupTag: " + N(s, "tpgt", 1) +
                  "\n   AuthenticationMethod: none\n   DataPduInOrder: " + B(DescBool(s, "data_pdu_in_order", true)) +
                  "\n   DataSequenceInOrder: " + B(DescBool(s, "data_sequence_in_order", true)) +
                  "\n   DefaultTime2Retain: 0\n   DefaultTime2Wait: 2\n   ErrorRecoveryLevel: " +
                  N(s, "error_recovery_level", 0) + "\n   FirstBurstLength: 262144\n   ImmediateData: " +
                  B(DescBool(s, "immediate_data", true)) + "\n   InitialR2T: " + B(DescBool(s, "initial_r2t", false)) +
                  "\n   MaxBurstLength: " + N(s, "max_burst_length", 262144) +
                  "\n   MaxConnections: 1\n   MaxOutstandingR2T: " + N(s, "max_outstanding_r2t", 1) +
                  "\n   TSIH: " + N(s, "tsih", 0) + "\n";
      for (const auto& c : DescArray(s, "connections").GetArray()) {
        std::string cid = N(c, "cid", 0);
        // The first line extends the session's key by the connection id, for example
        // "vmhba64,TARGET,ISID,0", so that a connection can be matched to its session. "remote"
        // fills both address fields, and the times are constants, which keeps the output the same
        // from run to run.
        connections += adapter + "," + target + "," + isid + "," + cid + "\n   Adapter: " + adapter +
                       "\n   Target: " + target + "\n   ISID: " + isid + "\n   CID: " + cid +
                       "\n   DataDigest: " + DescStr(c, "data_digest", "NONE") +
                       "\n   HeaderDigest: " + DescStr(c, "header_digest", "NONE") +
                       "\n   IFMarker: false\n   IFMarkerInterval: 0\n   MaxRecvDataSegmentLength: " +
                       N(c, "max_recv_data_segment", 131072) + "\n   MaxTransmitDataSegmentLength: " +
                       N(c, "max_transmit_data_segment", 262144) +
                       "\n   OFMarker: false\n   OFMarkerInterval: 0\n   ConnectionAddress: " +
                       DescStr(c, "remote") + "\n   RemoteAddress: " + DescStr(c, "remote") +
                       "\n   LocalAddress: " + DescStr(c, "local") +
                       "\n   SessionCreateTime: 01/01/70 00:00:00\n   ConnectionCreateTime: 01/01/70 00:00:00\n"
                       "   ConnectionStartTime: 01/01/70 00:00:00\n   State: " +
                       DescStr(c, "state", "logged_in") + "\n";
      }
    }
  }
  // Each listing is looked up in "failing" by itself, so one can fail while the others still
  // answer.
  Listing(root, sec, "portals", {"iscsi", "adapter", "target", "portal", "list"}, Table(portals));
  Listing(root, sec, "sessions", {"iscsi", "session", "list"}, sessions);
  Listing(root, sec, "connections", {"iscsi", "session", "connection", "list"}, connections);
}

}  // namespace testbed
