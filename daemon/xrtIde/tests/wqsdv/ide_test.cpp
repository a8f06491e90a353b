// The IDE/SATA MIB as wqsdv serves it: the daemon on the emulated host with
// the description's SATA disks served over SG_IO (testbed/emudisk), scripted
// between passes, Debian's snmpd as AgentX master and snmptrapd for the disk
// status and wear traps.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "daemonbed.h"
#include "emudisk.h"
#include "hostdesc.h"

namespace testbed {
// Declared here by hand because ChangePaths generates the storage listings itself. If the
// parameters of the definition change, this line has to follow, or the test no longer links.
void GenStorage(const HostDesc& desc, const std::string& root);  // gen_storage.cpp
}

namespace {

namespace fs = std::filesystem;
using daemon_test::DaemonBed;
using daemon_test::Eventually;
using daemon_test::kReady;
using daemon_test::TrapLines;

constexpr int kWait = 60000;
// The prefixes end in a dot so that column and index can be appended as text: kDisk + "6.1.3" is
// column 6 of controller 1, disk 3. The leading dot matters too, since Value searches for the OID
// as the manager prints it.
const std::string kIde = ".1.3.6.1.4.1.232.14.";
const std::string kDisk = kIde + "2.4.1.1.";
const std::string kCtl = kIde + "2.3.1.1.";
const std::string kTrap = ".1.3.6.1.4.1.232.0.";

// kA has to equal the name of the SSD in the default description, because DiskOf looks it up
// there. The other three names belong to the disks that Disks adds.
const char* kA = "t10.ATA_____ZS0480SATAM2_____________________________S5A1NE0R900001______";
const char* kB = "t10.ATA_____ZH4000SATAHDD_________________________ZC1AB2CD______";
const char* kC = "t10.ATA_____ZS0960SATAM2_____________________________S5A1NE0R900003______";
const char* kD = "t10.ATA_____ZS0960SATAM2_____________________________S5A1NE0R900006______";

// The reference points into the document's own array, so it holds only until that array grows. An
// unknown name throws, which fails the test at the lookup rather than later through a puzzling
// row.
rapidjson::Value& DiskOf(rapidjson::Document& d, const char* name) {
  for (auto& v : d["disks"]["list"].GetArray())
    if (std::string(v["name"].GetString()) == name) return v;
  throw std::runtime_error(name);
}

// Beside the default SSD (A, at target 0): an HDD of 4 TB (B, target 1), an
// SSD at 96 % used (C, target 2), and an SSD in a bay whose SMART status is
// past a threshold (D, target 5).
void Disks(rapidjson::Document& d) {
  auto& a = d.GetAllocator();
  auto add = [&](const char* name, const char* serial, const char* model, uint64_t sectors, int rotation, int target,
                 int endurance, const char* smart, const char* location) {
    // StringRef keeps the pointer and copies nothing, so each string handed to add must outlive
    // the document. The literals and the constants at the top of the file do.
    rapidjson::Value v(rapidjson::kObjectType);
    v.AddMember("kind", "sata", a).AddMember("pci", "0000:00:17.0", a).AddMember("name", rapidjson::StringRef(name), a);
    v.AddMember("serial", rapidjson::StringRef(serial), a).AddMember("model", rapidjson::StringRef(model), a);
    v.AddMember("firmware", "ZV01", a).AddMember("sectors", sectors, a).AddMember("rotation", rotation, a);
    v.AddMember("target", target, a).AddMember("power_on_hours", 1000, a).AddMember("endurance_used", endurance, a);
    v.AddMember("temperature", 40, a).AddMember("smart_status", rapidjson::StringRef(smart), a);
    // A disk without a location gets no member at all, not an empty one. B relies on this for its
    // empty column 27, and the wear and status traps without a bay depend on it as well.
    if (location) v.AddMember("smbios_location", rapidjson::StringRef(location), a);
    d["disks"]["list"].PushBack(v, a);
  };
  // The disk number in the MIB is the target plus one: B at target 1 is row 2, C at target 2 is
  // row 3 and D at target 5 is row 6. Changing a target here moves the rows the tests ask for.
  add(kB, "ZC1AB2CD", "ZH4000SATAHDD", 7814037168ull, 7200, 1, 0, "ok", nullptr);
  add(kC, "S5A1NE0R900003", "ZS0960SATAM2", 1875385008ull, 1, 2, 96, "ok", nullptr);
  add(kD, "S5A1NE0R900006", "ZS0960SATAM2", 1875385008ull, 1, 5, 40, "threshold_exceeded", "SATA Drive Box 1 Bay 3");
}

// One emulated machine with its disks, its SNMP master and the description they were built from.
// The constructor leaves the daemon stopped; a test starts it, waits for the ready line and then
// calls Settle before it trusts a row.
class Host {
 public:
  explicit Host(const std::function<void(rapidjson::Document&)>& change = Disks) : desc_(daemon_test::BedDesc()) {
    // The description is changed first, then written to the bed's root, and the disks are served
    // from that same description and root, so that listings and SG_IO answers agree.
    change(desc_.Doc());
    bed.Apply(desc_);
    disks = std::make_unique<testbed::EmuDisks>(desc_, bed.Root().Path());
  }
  // A new path list, renamed into place.
  void ChangePaths(const std::function<void(rapidjson::Document&)>& change) {
    change(desc_.Doc());
    // mkdtemp writes the directory's final name into its argument, so the template has to be a
    // writable array and not a string literal.
    char tmpl[] = "/tmp/ideXXXXXX";
    std::string scratch = ::mkdtemp(tmpl);
    testbed::GenStorage(desc_, scratch);
    const char* f = "/.emuhost/fixtures/localcli/storage_core_path_list.out";
    // The rename puts the finished list in place in one step, so a daemon reading at that moment
    // gets the old list or the new one, not half of one. It works only within one filesystem, so
    // /tmp and the bed's root have to share theirs. The other generated listings are thrown away
    // with the scratch directory.
    fs::rename(scratch + f, bed.Root()(f));
    fs::remove_all(scratch);
  }
  // The answer is dropped; the request itself is the point. WaitTraps and Settle send one after
  // each unsuccessful look.
  void Poke() { bed.Manager({"snmpget", kIde + "1.1.0"}); }
  // Refreshes of the disk rows (a path list each), or disk loads (one or
  // more device lists each).
  int Refreshes(const char* command = "localcli storage core path list") { return bed.CountCommand(command); }
  bool WaitTraps(const std::string& specific, int n) {
    // The comma expression sends a request and yields false, which makes Eventually look again.
    // The test is "at least n", so a surplus trap passes here and has to be caught by an exact
    // count afterwards.
    return Eventually([&] { return bed.CountTraps(kTrap + specific) >= n || (Poke(), false); }, kWait);
  }
  bool Settle(const char* command = "localcli storage core path list") {
    // Waits for two new runs and not one: with 5 runs on record it returns at 7, so that a refresh
    // begun after the call has been followed by another before the rows are read.
    int from = Refreshes(command);
    return Eventually([&] { return Refreshes(command) >= from + 2 || (Poke(), false); }, kWait);
  }
  std::string Get(const std::string& o) { return bed.Manager({"snmpget", o}); }
  // The value text of one object ("INTEGER: 2", "STRING: \"x\"", "Counter32: 5").
  std::string Value(const std::string& o) {
    std::string out = Get(o), key = o + " = ";
    size_t at = out.find(key);
    // Without the expected line the whole output is returned, so a failed comparison shows the
    // manager's error text. If the line has no newline, find gives npos, the length comes out huge
    // and substr stops at the end of the text.
    if (at == std::string::npos) return out;
    return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  }

  // Declared before disks, so the emulated disks are torn down first, while the root they serve
  // still exists.
  DaemonBed bed;
  std::unique_ptr<testbed::EmuDisks> disks;

 private:
  testbed::HostDesc desc_;
};

// Three stages that build on one another: the rows as first loaded, then failures and wear set on
// the running disks, then the loss of disk A. The trap counts run on through the stages, so a step
// cannot be moved or dropped by itself.
TEST(WqsdvIde, ControllerDisksWearAndTraps) {
  Host h;
  ASSERT_TRUE(h.bed.StartDaemon());
  ASSERT_TRUE(h.bed.WaitLine(kReady, kWait));
  // Needed before the first check: init_xrtIde sets the condition to 2, and the 3 expected below
  // appears only after a later disk load.
  ASSERT_TRUE(h.Settle());

  EXPECT_EQ(h.Value(kIde + "1.2.0"), "INTEGER: 25");
  EXPECT_EQ(h.Value(kIde + "1.3.0"), "INTEGER: 3");  // D's SMART threshold
  // Values are compared with their type, so a Gauge32 served as a Counter32 fails. Capacity
  // appears in MB and as two halves of the byte count: B's 7814037168 sectors of 512 bytes make
  // 4000787030016 bytes, which is 3815447 MB, or 931 times 2^32 plus 2172477440.
  struct Want {
    std::string oid, value;
  } want[] = {
      {kCtl + "3.1", "STRING: \"Embedded SATA Controller #1\""}, {kCtl + "4.1", "\"\""},
      {kCtl + "5.1", "INTEGER: 0"}, {kCtl + "7.1", "INTEGER: 2"}, {kCtl + "8.1", "\"\""},
      {kCtl + "9.1", "STRING: \"Slot 0\""}, {kCtl + "10.1", "STRING: \"0000:00:17.0\""},
      // A: the default SSD.
      {kDisk + "3.1.1", "STRING: \"ZS0480SATAM2\""}, {kDisk + "4.1.1", "STRING: \"ZVG4\""},
      {kDisk + "5.1.1", "STRING: \"S5A1NE0R900001\""}, {kDisk + "6.1.1", "INTEGER: 2"},
      {kDisk + "8.1.1", "INTEGER: 457862"}, {kDisk + "9.1.1", "INTEGER: 2"}, {kDisk + "12.1.1", "INTEGER: 21"},
      {kDisk + "15.1.1", std::string("STRING: \"/vmfs/devices/disks/") + kA + "\""},
      {kDisk + "18.1.1", "INTEGER: 3"}, {kDisk + "19.1.1", "INTEGER: 2"}, {kDisk + "20.1.1", "Counter32: 12873"},
      {kDisk + "21.1.1", "Gauge32: 3"}, {kDisk + "22.1.1", "Counter32: 416227"}, {kDisk + "23.1.1", "Gauge32: 31"},
      {kDisk + "26.1.1", "Gauge32: 70"}, {kDisk + "27.1.1", "STRING: \"Port=1:Box=3:Bay=1\""},
      {kDisk + "28.1.1", "Counter32: 111"}, {kDisk + "29.1.1", "Counter32: 3362611200"},
      // B: an HDD beyond 2 TiB.
      {kDisk + "8.1.2", "INTEGER: 3815447"}, {kDisk + "28.1.2", "Counter32: 931"},
      {kDisk + "29.1.2", "Counter32: 2172477440"}, {kDisk + "18.1.2", "INTEGER: 2"}, {kDisk + "19.1.2", "INTEGER: 1"},
      {kDisk + "20.1.2", "Counter32: 4294967295"}, {kDisk + "21.1.2", "Gauge32: 4294967295"},
      {kDisk + "22.1.2", "Counter32: 4294967295"}, {kDisk + "12.1.2", "INTEGER: 22"}, {kDisk + "27.1.2", "\"\""},
      // C: 96 % used; D: SMART threshold, in bay 3.
      {kDisk + "19.1.3", "INTEGER: 4"}, {kDisk + "6.1.3", "INTEGER: 2"}, {kDisk + "22.1.3", "Counter32: 41"},
      {kDisk + "6.1.6", "INTEGER: 3"}, {kDisk + "7.1.6", "INTEGER: 3"}, {kDisk + "9.1.6", "INTEGER: 2"},
      {kDisk + "12.1.6", "INTEGER: 23"}, {kDisk + "27.1.6", "STRING: \"SATA Drive Box 1 Bay 3\""},
  };
  // The expected remaining hours follow from hours * (100 - used) / used, rounded down: A has
  // 12873 * 97 / 3 = 416227 and C has 1000 * 4 / 96 = 41. B, a hard disk, has no such figures and
  // shows 4294967295.
  for (const auto& w : want) EXPECT_EQ(h.Value(w.oid), w.value) << w.oid;
  // One past the last column of each table, 29 for disks and 10 for controllers, must not be
  // answered.
  EXPECT_NE(h.Get(kDisk + "30.1.1").find("No Such Object"), std::string::npos);
  EXPECT_NE(h.Get(kCtl + "11.1").find("No Such Object"), std::string::npos);
  std::string walk = h.bed.Manager({"snmpwalk", kDisk + "1"});
  // The four rows must follow one another directly, which also shows that the free targets 3 and 4
  // have no rows.
  EXPECT_NE(walk.find(kDisk + "1.1.1 = INTEGER: 1\n" + kDisk + "1.1.2 = INTEGER: 1\n" + kDisk + "1.1.3 = INTEGER: 1\n" +
                      kDisk + "1.1.6 = INTEGER: 1\n"),
            std::string::npos)
      << walk;
  // C was already worn and D already past its threshold at the first load. A state found at start
  // is no change and raises no trap.
  for (const char* t : {"14004", "14006", "14008", "14009"}) EXPECT_EQ(h.bed.CountTraps(kTrap + t), 0) << t;

  // B fails; C and D wear on (each disk's endurance filter apart); A's
  // device statistics cannot be read.
  h.disks->SetHealth(kB, "failed");
  h.disks->SetEndurance(kC, 100);
  h.disks->SetEndurance(kD, 98);
  h.disks->SetCheckCondition(kA, "0x85/0x2f", true);
  ASSERT_TRUE(h.WaitTraps("14006", 1));
  ASSERT_TRUE(h.WaitTraps("14009", 1));
  ASSERT_TRUE(h.WaitTraps("14004", 2));
  // Leaves time for surplus traps to arrive, since the exact counts below would otherwise be taken
  // too early.
  ASSERT_TRUE(h.Settle());
  std::string log = h.bed.Traps();
  auto status = TrapLines(log, kTrap + "14004"), wear = TrapLines(log, kTrap + "14006"),
       bayWear = TrapLines(log, kTrap + "14009");
  // Fatal checks, because the lines are indexed below. B's trap is expected before C's, in row
  // order.
  ASSERT_EQ(status.size(), 2u) << log;
  ASSERT_EQ(wear.size(), 1u) << log;
  ASSERT_EQ(bayWear.size(), 1u) << log;
  EXPECT_EQ(h.bed.CountTraps(kTrap + "14008"), 0);
  // The tab that ends the value in the log is part of the pattern, so that 4 does not also match
  // 40.
  EXPECT_NE(status[0].find(kDisk + "6.1.2 = INTEGER: 4\t"), std::string::npos) << status[0];
  EXPECT_NE(status[0].find(kDisk + "12.1.2 = INTEGER: 22"), std::string::npos) << status[0];
  EXPECT_NE(status[0].find(".1.3.6.1.4.1.232.11.2.11.1.0 = INTEGER: 16\t"), std::string::npos) << status[0];
  EXPECT_NE(wear[0].find(kDisk + "19.1.3 = INTEGER: 6\t"), std::string::npos) << wear[0];
  EXPECT_NE(status[1].find(kDisk + "6.1.3 = INTEGER: 5\t"), std::string::npos) << status[1];
  EXPECT_NE(bayWear[0].find(kDisk + "19.1.6 = INTEGER: 5\t"), std::string::npos) << bayWear[0];
  EXPECT_NE(bayWear[0].find(kDisk + "27.1.6 = STRING: \"SATA Drive Box 1 Bay 3\""), std::string::npos);
  EXPECT_EQ(h.Value(kDisk + "7.1.3"), "INTEGER: 4");
  EXPECT_EQ(h.Value(kDisk + "21.1.3"), "Gauge32: 100");
  EXPECT_EQ(h.Value(kDisk + "22.1.3"), "Counter32: 0");
  EXPECT_EQ(h.Value(kDisk + "6.1.6"), "INTEGER: 3");
  EXPECT_EQ(h.Value(kDisk + "21.1.1"), "Gauge32: 3");  // a failed endurance read changes nothing
  EXPECT_EQ(h.Value(kDisk + "19.1.1"), "INTEGER: 2");
  // Unlike the wear, the power-on hours are not kept through the failed read: they fall back to
  // -1, which SetUnsigned serves as 4294967295.
  EXPECT_EQ(h.Value(kDisk + "20.1.1"), "Counter32: 4294967295");
  EXPECT_EQ(h.Value(kIde + "1.3.0"), "INTEGER: 4");

  // A can no longer be opened and its path is dead.
  fs::remove(h.bed.Root()(testbed::EmuDisks::NodePath(kA)));
  h.ChangePaths([](rapidjson::Document& d) {
    DiskOf(d, kA).AddMember("path_state", "dead", d.GetAllocator());
  });
  ASSERT_TRUE(h.WaitTraps("14008", 1));
  auto bay = TrapLines(h.bed.Traps(), kTrap + "14008");
  EXPECT_NE(bay[0].find(kDisk + "6.1.1 = INTEGER: 4\t"), std::string::npos) << bay[0];
  EXPECT_NE(bay[0].find(kDisk + "27.1.1 = STRING: \"Port=1:Box=3:Bay=1\""), std::string::npos) << bay[0];
  EXPECT_EQ(h.Value(kDisk + "9.1.1"), "INTEGER: 1");
}

// A disk whose 40-character model and 20-character serial fill its device
// name (no serial part in its path's UID) is served in its own row.
TEST(WqsdvIde, DiskWithFullLengthModelHasItsRow) {
  Host h([](rapidjson::Document& d) {
    auto& a = d.GetAllocator();
    rapidjson::Value v(rapidjson::kObjectType);
    v.AddMember("kind", "sata", a).AddMember("pci", "0000:00:17.0", a);
    // Model and serial use their full 40 and 20 characters, so no underscore separates them in the
    // name. A reader that splits at the padding would find no serial here.
    v.AddMember("name", "t10.ATA_____ZS3840SATAENTERPRISEMIXEDUSE0123456789ABS6ZZNF0TA00001234567", a);
    v.AddMember("serial", "S6ZZNF0TA00001234567", a).AddMember("model", "ZS3840SATAENTERPRISEMIXEDUSE0123456789AB", a);
    v.AddMember("firmware", "ZX01", a).AddMember("sectors", uint64_t(7501476528ull), a).AddMember("rotation", 1, a);
    v.AddMember("target", 3, a);
    d["disks"]["list"].PushBack(v, a);
  });
  ASSERT_TRUE(h.bed.StartDaemon());
  ASSERT_TRUE(h.bed.WaitLine(kReady, kWait));
  ASSERT_TRUE(h.Settle());
  // The row is fetched by walk and by direct get, so it must be in its sorted place as well as
  // reachable by index. Target 3 gives row 4.
  std::string walk = h.bed.Manager({"snmpwalk", kDisk + "3"});
  EXPECT_NE(walk.find(kDisk + "3.1.1 = STRING: \"ZS0480SATAM2\"\n"), std::string::npos) << walk;
  EXPECT_NE(walk.find(kDisk + "3.1.4 = STRING: \"ZS3840SATAENTERPRISEMIXEDUSE0123456789AB\"\n"), std::string::npos)
      << walk;
  EXPECT_EQ(h.Value(kDisk + "3.1.4"), "STRING: \"ZS3840SATAENTERPRISEMIXEDUSE0123456789AB\"");
  EXPECT_EQ(h.Value(kDisk + "4.1.4"), "STRING: \"ZX01\"");
}

TEST(WqsdvIde, NoHostWhenTheOnlySataControllerSitsInASlot) {
  Host h([](rapidjson::Document& d) {
    for (auto& f : d["pci"]["functions"].GetArray())
      if (std::string(f["address"].GetString()) == "0000:00:17.0") {
        // Taking away the SMBIOS entry and naming a physical slot turns the embedded controller
        // into one in a slot, which the module does not serve.
        f.RemoveMember("smbios");
        f.AddMember("physical_slot", 3, d.GetAllocator());
      }
  });
  ASSERT_TRUE(h.bed.StartDaemon());
  ASSERT_TRUE(h.bed.WaitLine(kReady, kWait));
  // Waits on the device lists of the disk loads, because a path list belongs to a refresh of disk
  // rows and there are none here.
  ASSERT_TRUE(h.Settle("localcli storage core device list"));
  std::string walk = h.bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.14"});
  // Revision and condition are still served, with condition 2, and nothing may follow under the
  // table branch.
  EXPECT_NE(walk.find(kIde + "1.2.0 = INTEGER: 25\n" + kIde + "1.3.0 = INTEGER: 2\n"), std::string::npos) << walk;
  EXPECT_EQ(walk.find(kIde + "2."), std::string::npos) << walk;
}

}  // namespace
