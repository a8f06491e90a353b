// The iSCSI listing parsers and the connection reconciliation.
#include <gtest/gtest.h>

#include "iscsiparse.h"

namespace {

// "Description" starts at column 61 of the heading, and the text of both rows starts there too;
// keep the padding when editing, as the parser cuts at that column.
const char* kAdapters =
    "Adapter  Driver     State   UID                              Description\n"
    "-------  ---------  ------  -------------------------------  ----------------------\n"
    "vmhba6   qedil      online  iqn.2000-04.com.qlogic:host-6    QLogic iSCSI Adapter\n"
    "vmhba64  iscsi_vmk  online  iqn.1998-01.com.vmware:esx-64    iSCSI Software Adapter\n";

TEST(IscsiParse, AdapterListCountAndDescriptionColumn) {
  EXPECT_EQ(iscsi::AdapterCount(kAdapters), 2);
  EXPECT_EQ(iscsi::AdapterCount("Adapter  Description\n-------\nvmhba1 x\n"), 1);  // three lines: one adapter
  EXPECT_EQ(iscsi::AdapterCount("Adapter  Description\n-------\n"), 0);
  EXPECT_EQ(iscsi::AdapterCount(""), 0);
  auto rows = iscsi::ParseAdapterList(kAdapters);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "vmhba6");
  EXPECT_EQ(rows[0].description, "QLogic iSCSI Adapter");
  EXPECT_EQ(rows[1].name, "vmhba64");
  EXPECT_EQ(rows[1].description, "iSCSI Software Adapter");
  // A row that ends before the column has no description; one past the
  // field is cut to 127 characters.
  auto shortRow = iscsi::ParseAdapterList("Adapter     Description\n--\nvmhba9\nvmhba1      " +
                                          std::string(300, 'd') + "\n");
  // The heading puts the column at 12: the 6 characters of "vmhba9" end before it, while "vmhba1"
  // and its six blanks reach it exactly, so the description starts at the first 'd'.
  ASSERT_EQ(shortRow.size(), 2u);
  EXPECT_EQ(shortRow[0].description, "");
  EXPECT_EQ(shortRow[1].description, std::string(127, 'd'));
}

TEST(IscsiParse, VendorIsTheThirdLineAfterTheName) {
  std::string get =
      "vmhba64\n   Name: vmhba64\n   Link Up: true\n   Vendor: VMware\n   UID: iqn.x\n   Driver: iscsi_vmk\n"
      "   A: 1\n   B: 2\n   C: 3\n   D: 4\n   E: 5\n   F: 6\n   Driver Version: 7.0\n";
  EXPECT_EQ(iscsi::ParseAdapterVendor(get, "vmhba64"), "VMware");
  EXPECT_EQ(iscsi::ParseAdapterVendor("vmhba64\na\nb\nVendor:\n", "vmhba64"), "");  // nothing after ':'
  EXPECT_EQ(iscsi::ParseAdapterVendor("vmhba64\na\nb\nModel: X\n", "vmhba64"), "");
  EXPECT_EQ(iscsi::ParseAdapterVendor(get, ""), "");
}

TEST(IscsiParse, PortalRows) {
  auto p = iscsi::ParsePortalList(
      "Adapter  Target             IP             Port  Tpgt\n-------  ----  --  ----  ----\n"
      "vmhba64  iqn.t:one          192.168.10.20  3260  1\n"
      "vmhba64  iqn.t:two          fd00::20       3261  7\n\n");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].adapter, "vmhba64");
  EXPECT_EQ(p[0].target, "iqn.t:one");
  EXPECT_EQ(p[0].address, "192.168.10.20");
  EXPECT_EQ(p[0].port, 3260);
  EXPECT_EQ(p[1].tpgt, 7);
  EXPECT_EQ(iscsi::AddressType(p[0].address), 1u);
  EXPECT_EQ(iscsi::AddressType(p[1].address), 2u);
}

std::string SessionBlock(const std::string& adapter, const std::string& target, const std::string& isid) {
  return "vmhba64,x\n   Adapter: " + adapter + "\n   Target: " + target + "\n   ISID: " + isid +
         "\n   TargetPortalGroupTag: 1\n   AuthenticationMethod: none\n   DataPduInOrder: true\n"
         "   DataSequenceInOrder: false\n   DefaultTime2Retain: 0\n   DefaultTime2Wait: 2\n"
         "   ErrorRecoveryLevel: 1\n   FirstBurstLength: 262144\n   ImmediateData: true\n   InitialR2T: false\n"
         "   MaxBurstLength: 262144\n   MaxConnections: 1\n   MaxOutstandingR2T: 3\n   TSIH: 17\n";
}

TEST(IscsiParse, SessionBlocksByPosition) {
  auto s = iscsi::ParseSessionList(SessionBlock("vmhba64", "iqn.t:one", "00023d000001") +
                                   SessionBlock("vmhba6", "iqn.t:two", "00023d000002"));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].adapter, "vmhba64");
  EXPECT_EQ(s[0].target, "iqn.t:one");
  EXPECT_EQ(s[0].isid, "00023d000001");
  EXPECT_EQ(s[0].dataPduInOrder, 1);
  EXPECT_EQ(s[0].dataSequenceInOrder, 2);
  EXPECT_EQ(s[0].errorRecoveryLevel, 1);
  EXPECT_EQ(s[0].immediateData, 1);
  EXPECT_EQ(s[0].initialR2T, 2);
  EXPECT_EQ(s[0].maxBurstLength, 262144);
  EXPECT_EQ(s[0].maxOutstandingR2T, 3);
  EXPECT_EQ(s[0].tsih, 17);
  EXPECT_EQ(s[1].adapter, "vmhba6");
  // A block cut short leaves the fields of its missing lines 0.
  auto cut = iscsi::ParseSessionList("   Adapter: vmhba64\n   Target: iqn.t:one\n");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].isid, "");
  EXPECT_EQ(cut[0].tsih, 0);
  EXPECT_EQ(cut[0].dataPduInOrder, 0);
}

TEST(IscsiParse, ConnectionBlockByPosition) {
  std::string block =
      "vmhba64,x\n   Adapter: vmhba64\n   Target: iqn.t:one\n   ISID: 00023d000001\n   CID: 5\n"
      "   DataDigest: NONE\n   HeaderDigest: CRC32C\n   IFMarker: false\n   IFMarkerInterval: 0\n"
      "   MaxRecvDataSegmentLength: 131072\n   MaxTransmitDataSegmentLength: 262144\n   OFMarker: true\n"
      "   OFMarkerInterval: 0\n   ConnectionAddress: 192.168.10.20\n   RemoteAddress: 192.168.10.20\n"
      "   LocalAddress: 192.168.10.5\n   SessionCreateTime: 01/01/70 00:00:00\n"
      "   ConnectionCreateTime: 01/01/70 00:00:00\n   ConnectionStartTime: 01/01/70 00:00:00\n"
      "   State: logged_in\n";
  auto c = iscsi::ParseConnectionList(block + block);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].cid, 5);
  EXPECT_EQ(c[0].dataDigest, 1);
  EXPECT_EQ(c[0].headerDigest, 4);
  EXPECT_EQ(c[0].ifMarker, 2);
  EXPECT_EQ(c[0].maxRecvDataSegment, 131072);
  EXPECT_EQ(c[0].maxXmitDataSegment, 262144);
  EXPECT_EQ(c[0].ofMarker, 1);
  EXPECT_EQ(c[0].remoteAddress, "192.168.10.20");
  EXPECT_EQ(c[0].localAddress, "192.168.10.5");
  EXPECT_EQ(c[0].state, 2);
  EXPECT_EQ(iscsi::ParseConnectionList("Adapter: vmhba1\n" + std::string(17, '\n') + "State: free\n")[0].state, 0);
}

// A target name holding "Adapter:" (in the heading line and the Target
// line) starts no block: only a line whose first word is "Adapter:" does.
TEST(IscsiParse, OnlyAnAdapterKeyLineStartsABlock) {
  const std::string target = "iqn.2005-10.org.example:Adapter:lun0";
  std::string sessions = SessionBlock("vmhba64", target, "00023d000001");
  sessions.replace(0, sessions.find('\n'), "vmhba64," + target + ",00023d000001");
  auto s = iscsi::ParseSessionList(sessions + SessionBlock("vmhba6", "iqn.t:two", "00023d000002"));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].adapter, "vmhba64");
  EXPECT_EQ(s[0].target, target);
  EXPECT_EQ(s[0].isid, "00023d000001");
  // If the heading line started a block, the fields would be read one line too early: tsih would
  // be 3, from MaxOutstandingR2T, instead of 17.
  EXPECT_EQ(s[0].tsih, 17);
  EXPECT_EQ(s[1].target, "iqn.t:two");

  std::string conn = "vmhba64," + target + ",00023d000001\n   Adapter: vmhba64\n   Target: " + target +
                     "\n   ISID: 00023d000001\n   CID: 5\n" + std::string(14, '\n') + "   State: logged_in\n";
  auto c = iscsi::ParseConnectionList(conn + conn);
  ASSERT_EQ(c.size(), 2u);
  for (const auto& b : c) {
    EXPECT_EQ(b.target, target);
    EXPECT_EQ(b.isid, "00023d000001");
    EXPECT_EQ(b.cid, 5);
    EXPECT_EQ(b.state, 2);
  }
  // "Adapter:" as a later word, or run into another word, is no key line.
  EXPECT_TRUE(iscsi::ParseSessionList("   Target: Adapter: x\n   NoAdapter: y\n").empty());
  EXPECT_EQ(iscsi::ParseSessionList("\tAdapter: vmhba1\n").size(), 1u);
}

// Keys made here share adapter, target and session 1.1.1, so ISID and CID decide the match and no
// row has to move.
iscsi::ConnKey Key(const char* isid, int32_t cid, uint32_t number) {
  return {"vmhba64", "iqn.t:one", isid, cid, {1, 1, 1, number}};
}

TEST(IscsiParse, ReconcileKeepsDropsAndNumbersNewConnections) {
  // Rows A(1) and B(2); A went and C came: C's own number (1) is free again.
  auto plan = iscsi::PlanConnections({Key("A", 0, 1), Key("B", 0, 2)}, {Key("B", 0, 1), Key("C", 0, 2)});
  ASSERT_EQ(plan.gone, std::vector<size_t>{0});
  ASSERT_EQ(plan.kept.size(), 1u);
  // Row 1 matches connection 0. B is now listed at number 1 but keeps its number 2, as a changed
  // connection number alone does not move a row.
  EXPECT_EQ(plan.kept[0], (std::pair<size_t, size_t>{1, 0}));
  ASSERT_EQ(plan.added.size(), 1u);
  // C's listed position (2) is held by B's row: it takes the lowest free number.
  EXPECT_EQ(plan.added[0].first, 1u);
  EXPECT_EQ(plan.added[0].second, (iscsi::ConnIndex{1, 1, 1, 1}));

  // A different CID is another connection; two equal connections claim two rows.
  plan = iscsi::PlanConnections({Key("A", 0, 1), Key("A", 0, 2)}, {Key("A", 0, 1), Key("A", 0, 2), Key("A", 1, 3)});
  EXPECT_TRUE(plan.gone.empty());
  EXPECT_EQ(plan.kept.size(), 2u);
  ASSERT_EQ(plan.added.size(), 1u);
  EXPECT_EQ(plan.added[0].second, (iscsi::ConnIndex{1, 1, 1, 3}));

  // Every connection gone: every row goes.
  plan = iscsi::PlanConnections({Key("A", 0, 1), Key("B", 0, 2)}, {});
  EXPECT_EQ(plan.gone, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(plan.moved.empty());
}

// Here the session number varies while the ISID names the session, so a connection can match its
// row and yet lie under another session number.
iscsi::ConnKey At(const char* isid, uint32_t session, uint32_t number) {
  return {"vmhba64", "iqn.t:one", isid, 0, {1, 1, session, number}};
}

// An earlier session went: the sessions after it are renumbered, and a kept
// connection goes under its own session's new number (its connection number
// kept when free there), never staying under a number that now names
// another session or none.
TEST(IscsiParse, ReconcileMovesConnectionsOfRenumberedSessions) {
  // The expected gone rows are not listed; the loop checks that gone, kept and moved add up to the
  // number of rows.
  struct Case {
    const char* name;
    std::vector<iscsi::ConnKey> rows, connections;
    std::vector<std::pair<size_t, size_t>> kept;
    std::vector<std::pair<size_t, iscsi::ConnIndex>> moved;  // row, new index
    std::vector<iscsi::ConnIndex> added;
  };
  const std::vector<Case> cases = {
      {"second session becomes the first", {At("A", 1, 1), At("B", 2, 2)}, {At("B", 1, 1)}, {}, {{1, {1, 1, 1, 2}}}, {}},
      {"moved row meets a kept one: lowest free number",
       {At("A", 1, 1), At("B", 2, 1), At("C", 3, 1)}, {At("A", 1, 1), At("C", 1, 2)}, {{0, 0}}, {{2, {1, 1, 1, 2}}}, {}},
      {"moved row takes its number before a new connection", {At("B", 2, 1)}, {At("N", 1, 1), At("B", 1, 2)}, {},
       {{0, {1, 1, 1, 1}}}, {{1, 1, 1, 2}}},
      {"sessions swap", {At("A", 1, 1), At("B", 2, 2)}, {At("B", 1, 2), At("A", 2, 1)}, {},
       {{0, {1, 1, 2, 1}}, {1, {1, 1, 1, 2}}}, {}},
      {"session number unchanged: the row stands", {At("A", 1, 3)}, {At("A", 1, 1)}, {{0, 0}}, {}, {}},
  };
  for (const auto& c : cases) {
    auto plan = iscsi::PlanConnections(c.rows, c.connections);
    EXPECT_TRUE(plan.gone.size() + plan.kept.size() + plan.moved.size() == c.rows.size()) << c.name;
    EXPECT_EQ(plan.kept, c.kept) << c.name;
    // ASSERT ends the test on a size mismatch, before the loop below uses positions of c.moved to
    // index plan.moved.
    ASSERT_EQ(plan.moved.size(), c.moved.size()) << c.name;
    for (size_t i = 0; i < c.moved.size(); ++i) {
      EXPECT_EQ(plan.moved[i].row, c.moved[i].first) << c.name;
      EXPECT_EQ(plan.moved[i].index, c.moved[i].second) << c.name;
      // The ISIDs in a case's rows differ from each other, as do those of its connections, so
      // equal ISIDs show that the row was paired with its own connection.
      EXPECT_EQ(c.connections[plan.moved[i].connection].isid, c.rows[plan.moved[i].row].isid) << c.name;
    }
    ASSERT_EQ(plan.added.size(), c.added.size()) << c.name;
    for (size_t i = 0; i < c.added.size(); ++i) EXPECT_EQ(plan.added[i].second, c.added[i]) << c.name;
  }
}

}  // namespace
