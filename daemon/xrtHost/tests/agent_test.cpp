// The host module in this process as the AgentX sub-agent of Debian's snmpd,
// read with snmpwalk, snmpget and snmpset.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <tuple>

#include "agentbed.h"
#include "hostinfo.h"
#include "hostdesc.h"
#include "xrtHost.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

namespace {

using xrthost_test::AgentBed;

// Adds a component to the description's software inventory.
void AddPackage(testbed::HostDesc& desc, const char* name, const char* vendor, const char* version, const char* date,
                const char* summary) {
  // The inventory branch is created on first use, so this also works after "software" has been
  // removed. New members must use the document's own allocator, which owns their memory.
  auto& doc = desc.Doc();
  auto& a = doc.GetAllocator();
  if (!doc.HasMember("software")) doc.AddMember("software", rapidjson::Value(rapidjson::kObjectType), a);
  auto& sw = doc["software"];
  if (!sw.HasMember("components")) sw.AddMember("components", rapidjson::Value(rapidjson::kArrayType), a);
  rapidjson::Value c(rapidjson::kObjectType);
  // Passing the allocator copies the text into the document; the keys are literals and are only
  // referenced.
  c.AddMember("name", rapidjson::Value(name, a), a);
  c.AddMember("vendor", rapidjson::Value(vendor, a), a);
  c.AddMember("version", rapidjson::Value(version, a), a);
  c.AddMember("release_date", rapidjson::Value(date, a), a);
  c.AddMember("summary", rapidjson::Value(summary, a), a);
  // PushBack moves the value, so c is null afterwards.
  sw["components"].PushBack(c, a);
}

// Adds a mounted file system to the description.
void AddFilesystem(testbed::HostDesc& desc, const char* mount, uint64_t size, uint64_t used) {
  // Unlike AddPackage, this creates no parents: the description must already have a "filesystems"
  // object with a "list" array.
  auto& a = desc.Doc().GetAllocator();
  rapidjson::Value f(rapidjson::kObjectType);
  f.AddMember("type", "VMFS-6", a);
  f.AddMember("mount", rapidjson::Value(mount, a), a);
  f.AddMember("size", size, a);
  f.AddMember("used", used, a);
  desc.Doc()["filesystems"]["list"].PushBack(f, a);
}

// One test bed and one sub-agent serve all tests of the suite. ReloadTakesOneRunOfTheListing
// replaces command outputs and does not restore them, so tests that compare the tables with the
// description have to run before it; they stand above it in the file.
class HostAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bed = new AgentBed();
    std::string err;
    ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
    // Starts from an empty inventory, so that the four packages below are the whole of it and the
    // tests can expect exact row numbers.
    desc.Doc().RemoveMember("software");
    // The packages cover different cases: a "VMware-" name that one table leaves out, a loaded
    // driver, an agent package with a date but no time, and a driver without a date.
    AddPackage(desc, "VMware-esx-base", "VMware", "7.0.3-0.65", "2022-08-31T02:00:00", "base");
    AddPackage(desc, "lpfc", "Other Corp", "14.0.326", "2023-05-17T10:20:30.000Z", "FC driver");
    AddPackage(desc, "wqsdv-agents", "ZEV", "801.99.9", "2024-01-02", "Agents");
    AddPackage(desc, "elxnet", "Other Corp", "12.0", "", "NIC driver");
    // Two datastores whose names differ only after a blank.
    AddFilesystem(desc, "/vmfs/volumes/My Datastore 1", 1ull << 40, 1ull << 30);
    AddFilesystem(desc, "/vmfs/volumes/My Datastore 2", 1ull << 40, 1ull << 30);
    // The description has to be in the bed's root before the inventory is read from it.
    ASSERT_TRUE(testbed::ApplyHostDesc(desc, bed->Root().Path(), &err)) << err;
    // The inventory must be ready before the tables are registered, because the two software
    // tables are preloaded and read it at that point.
    init_sw_installed_table();
    bed->StartSubagent();
    init_xrtHostDistro();
    init_xrtHost();
    update_mem_info();
  }
  static void TearDownTestSuite() {
    // Taken down in reverse order: the module before the inventory its loaders read, and the bed
    // last.
    deinit_xrtHost();
    deinit_sw_installed_table();
    delete bed;
    bed = nullptr;
  }
  // Returns the raw output of snmpget, including the OID and the final newline.
  static std::string Get(const std::string& oid) { return bed->Manager({"snmpget", oid}); }
  // Lets a table's next request reload it, as its cache expiry would.
  static void Expire(const char* table) {
    oid name[MAX_OID_LEN];
    // Capacity on entry, number of sub-identifiers after read_objid.
    size_t len = MAX_OID_LEN;
    // A failed assertion returns from Expire only; the calling test goes on.
    ASSERT_TRUE(read_objid(table, name, &len));
    netsnmp_cache* cache = netsnmp_cache_find_by_oid(name, len);
    ASSERT_NE(cache, nullptr) << table;
    // Marks the cache as stale without freeing anything; the reload happens when the next request
    // reaches the table, not here.
    cache->expired = 1;
  }
  static AgentBed* bed;
  static testbed::HostDesc desc;
};
AgentBed* HostAgent::bed = nullptr;
testbed::HostDesc HostAgent::desc;

// Walk output as OID -> "TYPE: value" (values may span lines).
std::map<std::string, std::string> Parse(const std::string& walk) {
  // A line that starts with a dot and contains " = " opens a new entry; other lines are appended
  // to the current one with their line break. So a long hex value printed over several lines stays
  // one map value. Lines before the first entry are dropped.
  std::map<std::string, std::string> m;
  std::string current;
  std::istringstream in(walk);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find(" = ");
    if (!line.empty() && line[0] == '.' && eq != std::string::npos) {
      current = line.substr(0, eq);
      // The 3 skips " = ", leaving the type and value, such as INTEGER: 2.
      m[current] = line.substr(eq + 3);
    } else if (!current.empty()) {
      m[current] += "\n" + line;
    }
  }
  return m;
}

// snmpwalk prints an empty string without its type.
std::string Str(const std::string& s) { return s.empty() ? "\"\"" : "STRING: \"" + s + "\""; }
// Matches a plain integer as printed without MIB names, for example "INTEGER: 35".
std::string Int(long v) { return "INTEGER: " + std::to_string(v); }
// Ends with a dot, so the rest of an OID can be appended directly. The leading dot matches the
// numeric form in which the walk prints OIDs.
const std::string kHost = ".1.3.6.1.4.1.232.11.";

TEST_F(HostAgent, WalkOfTheHostBranchMatchesTheHost) {
  // Reading m with [] gives an empty string for an OID that was not served, so a missing value
  // fails its comparison. It also inserts the key, which is why absence is checked with count on
  // keys not read before.
  auto m = Parse(bed->Manager({"snmpwalk", "1.3.6.1.4.1.232.11"}));
  char host[256] = {};
  // One byte is held back so that the buffer stays terminated even if the host name is cut.
  gethostname(host, sizeof host - 1);
  DistroInfo d;
  getDistro(&d);
  EXPECT_EQ(std::string(d.product), testbed::DescStr(desc.Section("os"), "product"));
  const auto& mem = desc.Section("memory");
  // The description gives kilobytes and the agent serves whole megabytes, rounded down.
  auto mb = [&](const char* key) { return Int(long(testbed::DescU64(mem, key) / 1024)); };
  const std::pair<std::string, std::string> scalars[] = {
      {"1.1.0", Int(1)},
      {"1.2.0", Int(35)},
      {"1.3.0", Int(2)},
      {"2.2.1.0", Str(d.product)},
      {"2.2.2.0", Str(d.versionText)},
      {"2.2.3.0", Str(d.osDescription)},
      {"2.2.4.0", Int(25)},
      {"2.2.5.0", Int(3)},
      {"2.2.6.0", Str("Server")},
      {"2.2.7.0", Str("Server")},
      {"2.2.12.0", Str(host)},
      {"2.2.13.0", Str(d.sysDescr)},
      {"2.4.2.0", Int(2)},
      {"2.7.3.0", Str("801.99.9.9.87")},
      {"2.8.1.0", Str("Generic Trap Data")},
      {"2.13.1.0", mb("physical_kb")},
      {"2.13.2.0", mb("free_kb")},
      {"2.13.3.0", mb("reserved_kb")},
      {"2.13.4.0", mb("available_kb")},
  };
  // The table above lists OIDs relative to kHost and includes the instance .0 of each scalar.
  for (const auto& [o, v] : scalars) EXPECT_EQ(m[kHost + o], v) << o;
  // Registered without a value: skipped by the walk.
  for (const char* o : {"2.6.2.0", "2.7.1.0", "2.11.1.0"}) EXPECT_EQ(m.count(kHost + o), 0u) << o;
  // The module's status entry at bytes 44-47.
  EXPECT_NE(m[kHost + "2.10.1.0"].find("00 00 00 00 00 00 00 00 00 00 00 00 01 02 01 23"), std::string::npos);

  // File systems: one row per "df" line of the description, from index 0.
  const auto& fss = testbed::DescArray(desc.Section("filesystems"), "list");
  // Without this, an empty list would let the loop below pass without checking anything.
  ASSERT_GT(fss.Size(), 0u);
  for (rapidjson::SizeType i = 0; i < fss.Size(); ++i) {
    std::string row = "." + std::to_string(i);
    std::string mount = testbed::DescStr(fss[i], "mount");  // whole, blanks included
    uint64_t size = testbed::DescU64(fss[i], "size"), used = testbed::DescU64(fss[i], "used");
    EXPECT_EQ(m[kHost + "2.4.1.1.1" + row], Int(long(i)));
    EXPECT_EQ(m[kHost + "2.4.1.1.2" + row], Str(testbed::DescStr(fss[i], "type") + " on " + mount));
    // A shift by 20 divides by 1048576, the same rounding down as in the loader.
    EXPECT_EQ(m[kHost + "2.4.1.1.3" + row], Int(long(size >> 20)));
    EXPECT_EQ(m[kHost + "2.4.1.1.4" + row], Int(long(used >> 20)));
    // Usage is rounded up as "df" does it: 2^30 of 2^40 bytes is about 0.098 percent, and adding
    // size - 1 before the division makes it 1.
    EXPECT_EQ(m[kHost + "2.4.1.1.5" + row], Int(long((used * 100 + size - 1) / size)));
    EXPECT_EQ(m[kHost + "2.4.1.1.6" + row], Int(-1));
    EXPECT_EQ(m[kHost + "2.4.1.1.8" + row], Int(2));
    // Column 9 repeats the description of column 2.
    EXPECT_EQ(m[kHost + "2.4.1.1.9" + row], m[kHost + "2.4.1.1.2" + row]);
  }
  // Rows start at 0, so the index equal to the number of file systems is the first that must be
  // absent.
  EXPECT_EQ(m.count(kHost + "2.4.1.1.1." + std::to_string(fss.Size())), 0u);

  // Running software: the worlds with a cartel, numbered from 1.
  long k = 0;
  for (const auto& w : testbed::DescArray(desc.Section("processes"), "list").GetArray()) {
    // Skipped before k is raised, so the expected numbers have no gaps where a world without a
    // cartel stood.
    if (testbed::DescInt(w, "cid") == 0) continue;
    std::string row = "." + std::to_string(++k);
    EXPECT_EQ(m[kHost + "2.6.1.1.1" + row], Int(k));
    EXPECT_EQ(m[kHost + "2.6.1.1.2" + row], Str(testbed::DescStr(w, "name")));
    EXPECT_EQ(m[kHost + "2.6.1.1.3" + row], Str(""));
    EXPECT_EQ(m[kHost + "2.6.1.1.7" + row], Int(2));
    // Column 14 is the world id as a string, so the expected value is quoted text and not an
    // INTEGER.
    EXPECT_EQ(m[kHost + "2.6.1.1.14" + row], Str(std::to_string(testbed::DescInt(w, "wid"))));
  }
  // One past the last number: nothing may follow the counted worlds.
  EXPECT_EQ(m.count(kHost + "2.6.1.1.1." + std::to_string(k + 1)), 0u);

  // Software versions, in the inventory's (file name) order: "VMware-" packages left out; a loaded module marks its
  // package (lpfc), a module listed as not loaded does not (elxnet).
  const std::tuple<int, const char*, long, long, const char*, const char*> swver[] = {
      {1, "elxnet", 3, 2, "/usr/lib/vmware/vmkmod", "00 00 01 01 00 00 00 00"},
      {2, "lpfc", 2, 2, "/usr/lib/vmware/vmkmod", "07 E7 05 11 0A 14 1E 00"},
      {3, "wqsdv-agents", 2, 3, "/opt/wqsdv/bin", "07 E8 01 02 00 00 00 00"},
  };
  for (const auto& [i, name, status, category, path, date] : swver) {
    std::string row = "." + std::to_string(i);
    EXPECT_EQ(m[kHost + "2.7.2.1.4" + row], Str(name));
    EXPECT_EQ(m[kHost + "2.7.2.1.2" + row], Int(status)) << name;
    EXPECT_EQ(m[kHost + "2.7.2.1.3" + row], Int(category)) << name;
    EXPECT_EQ(m[kHost + "2.7.2.1.7" + row], Str(path)) << name;
    // The first 35 characters are the 12 of "Hex-STRING: " and 23 for eight bytes with blanks
    // between them; this leaves out anything printed after them.
    EXPECT_EQ(m[kHost + "2.7.2.1.6" + row].substr(0, 35), std::string("Hex-STRING: ") + date) << name;
  }
  // Three of the four packages are listed, so a fourth row would mean that the "VMware-" one
  // slipped in.
  EXPECT_EQ(m.count(kHost + "2.7.2.1.1.4"), 0u);
}

TEST_F(HostAgent, HostResourcesTablesAndUptime) {
  auto m = Parse(bed->Manager({"snmpwalk", "1.3.6.1.2.1.25"}));
  // Timeticks count hundredths of a second, so 60 seconds are 6000 ticks.
  long ticks = long(testbed::DescInt(desc.Section("os"), "uptime_seconds") * 100);
  // rfind with position 0 is a test for a prefix. The readable form of the time that follows the
  // ticks is not compared.
  EXPECT_EQ(m[".1.3.6.1.2.1.25.1.1.0"].rfind("Timeticks: (" + std::to_string(ticks) + ")", 0), 0u);
  // hrSWRunTable is indexed by world id; worlds without a cartel are absent.
  size_t rows = 0;
  for (const auto& w : testbed::DescArray(desc.Section("processes"), "list").GetArray()) {
    std::string row = "." + std::to_string(testbed::DescInt(w, "wid"));
    if (testbed::DescInt(w, "cid") == 0) {
      // Looked up with count, which inserts nothing, so the row count further down stays true.
      EXPECT_EQ(m.count(".1.3.6.1.2.1.25.4.2.1.1" + row), 0u);
      continue;
    }
    // Counts the worlds that should be served, to be compared with the rows that are.
    ++rows;
    EXPECT_EQ(m[".1.3.6.1.2.1.25.4.2.1.2" + row], Str(testbed::DescStr(w, "name")));
    EXPECT_EQ(m[".1.3.6.1.2.1.25.4.2.1.3" + row], "OID: .0.0");
    // The command and its arguments are separate columns, 4 and 5, and separate fields in the
    // description.
    EXPECT_EQ(m[".1.3.6.1.2.1.25.4.2.1.4" + row], Str(testbed::DescStr(w, "command")));
    EXPECT_EQ(m[".1.3.6.1.2.1.25.4.2.1.5" + row], Str(testbed::DescStr(w, "args")));
    EXPECT_EQ(m[".1.3.6.1.2.1.25.4.2.1.6" + row], Int(4));
    EXPECT_EQ(m[".1.3.6.1.2.1.25.4.2.1.7" + row], Int(1));
  }
  size_t served = 0;
  // Each row has exactly one cell in column 1, so counting those counts the rows. This catches
  // rows for world ids the description does not have, which the loop above cannot see.
  for (const auto& [o, v] : m) served += o.rfind(".1.3.6.1.2.1.25.4.2.1.1.", 0) == 0;
  EXPECT_EQ(served, rows);

  // hrSWInstalledTable: every package, the "VMware-" one included.
  const std::tuple<int, const char*, long, const char*> inst[] = {
      {1, "VMware-esx-base", 3, "07 E6 08 1F 02 00 00 00"},
      {2, "elxnet", 3, "00 00 01 01 00 00 00 00"},
      {3, "lpfc", 3, "07 E7 05 11 0A 14 1E 00"},
      {4, "wqsdv-agents", 4, "07 E8 01 02 00 00 00 00"},
  };
  // The indexes follow the inventory order with nothing skipped, so elxnet is row 2 here but row 1
  // in the software version table.
  for (const auto& [i, name, type, date] : inst) {
    std::string row = "." + std::to_string(i);
    EXPECT_EQ(m[".1.3.6.1.2.1.25.6.3.1.2" + row], Str(name));
    EXPECT_EQ(m[".1.3.6.1.2.1.25.6.3.1.3" + row], "OID: .0.0");
    // Type 4 is expected for the agent package alone; the other three are 3.
    EXPECT_EQ(m[".1.3.6.1.2.1.25.6.3.1.4" + row], Int(type)) << name;
    EXPECT_EQ(m[".1.3.6.1.2.1.25.6.3.1.5" + row].substr(0, 35), std::string("Hex-STRING: ") + date) << name;
  }
  // Four packages, so row 5 must not exist.
  EXPECT_EQ(m.count(".1.3.6.1.2.1.25.6.3.1.1.5"), 0u);
}

TEST_F(HostAgent, GetAgreesWithTheWalk) {
  auto walk = Parse(bed->Manager({"snmpwalk", "1.3.6.1.4.1.232.11"}));
  std::vector<std::string> oids;
  for (const auto& [o, v] : walk)
    if (o.size() < kHost.size() + 9 || o.find(".1.1.") == std::string::npos) oids.push_back(o);  // scalars
  // One cell from each of three tables is added by hand: a description, a world id as text and a
  // binary date.
  oids.push_back(kHost + "2.4.1.1.2.1");
  oids.push_back(kHost + "2.6.1.1.14.2");
  oids.push_back(kHost + "2.7.2.1.6.1");
  std::vector<std::string> argv = {"snmpget"};
  // All OIDs go into a single snmpget, so one request spans scalars and several tables.
  argv.insert(argv.end(), oids.begin(), oids.end());
  auto got = Parse(bed->Manager(argv));
  for (const auto& o : oids) EXPECT_EQ(got[o], walk[o]) << o;

  // A direct get names the missing instance, where the walk just passes over it.
  EXPECT_NE(Get(kHost + "2.6.2.0").find("No Such Instance"), std::string::npos);
  EXPECT_NE(Get(kHost + "2.4.1.1.10.0").find("No Such"), std::string::npos);  // beyond the last column
  std::string next = bed->Manager({"snmpgetnext", kHost + "2.2.7.0"});
  EXPECT_EQ(next.rfind(kHost + "2.2.12.0 = ", 0), 0u) << next;
  // The trap data object is read-write without a write function: refused.
  std::string set = bed->Manager({"snmpset", kHost + "2.8.1.0", "s", "x"});
  // The old value must not appear in the answer to the set, and the get below shows that the
  // object still has it.
  EXPECT_EQ(set.find("Generic"), std::string::npos) << set;
  EXPECT_EQ(Get(kHost + "2.8.1.0"), kHost + "2.8.1.0 = " + Str("Generic Trap Data") + "\n");
}

TEST_F(HostAgent, ReloadTakesOneRunOfTheListing) {
  // The listing shrinks to two worlds: the next load shows exactly those.
  bed->Root().SetCommandOutput("ps", "-cCu",
                               "WID      CID      World Name                                Command\n"
                               "700      700      alpha                                     /bin/alpha -x\n"
                               "701      0        kernel\n"
                               "702      702      beta                                      /bin/beta\n");
  // Each table has its own cache and runs the listing itself, so both must be expired. Otherwise
  // rows up to 120 seconds old could still be served.
  Expire(".1.3.6.1.4.1.232.11.2.6.1");
  Expire(".1.3.6.1.2.1.25.4.2");
  // The two walks cover different subtrees, so their outputs can be joined and parsed as one.
  auto m = Parse(bed->Manager({"snmpwalk", "1.3.6.1.4.1.232.11.2.6.1"}) +
                 bed->Manager({"snmpwalk", "1.3.6.1.2.1.25.4.2"}));
  EXPECT_EQ(m[kHost + "2.6.1.1.2.1"], Str("alpha"));
  // The world with CID 0 between the two takes no number, so beta is row 2 and not 3.
  EXPECT_EQ(m[kHost + "2.6.1.1.2.2"], Str("beta"));
  EXPECT_EQ(m.count(kHost + "2.6.1.1.1.3"), 0u);
  // The command line "/bin/alpha -x" is split, and only what follows the path is the parameter
  // text.
  EXPECT_EQ(m[".1.3.6.1.2.1.25.4.2.1.5.700"], Str("-x"));
  // A command without arguments gives an empty string, not a missing instance; the map would hold
  // no quotes for a missing one.
  EXPECT_EQ(m[".1.3.6.1.2.1.25.4.2.1.5.702"], Str(""));
  EXPECT_EQ(m.count(".1.3.6.1.2.1.25.4.2.1.1.701"), 0u);
  size_t rows = 0;
  for (const auto& [o, v] : m) rows += o.rfind(".1.3.6.1.2.1.25.4.2.1.1.", 0) == 0;
  // Exactly two rows shows that those of the earlier listing are gone and were not merged with the
  // new ones.
  EXPECT_EQ(rows, 2u);

  // A listing that is not a world listing empties both tables; the others answer.
  bed->Root().SetCommandOutput("ps", "-cCu", "  PID TTY          TIME CMD\n    1 ?        00:00:01 init\n");
  // Expired again because the walks above have just reloaded both caches.
  Expire(".1.3.6.1.4.1.232.11.2.6.1");
  Expire(".1.3.6.1.2.1.25.4.2");
  // Searches for the entry node below the table, since snmpwalk may print the table's own OID in
  // its message when nothing is found.
  EXPECT_EQ(bed->Manager({"snmpwalk", "1.3.6.1.2.1.25.4.2"}).find(".1.3.6.1.2.1.25.4.2.1"), std::string::npos);
  EXPECT_EQ(bed->Manager({"snmpwalk", "1.3.6.1.4.1.232.11.2.6.1"}).find(kHost + "2.6.1.1"), std::string::npos);
  // The file system table has a separate cache and command, so a bad process listing must not
  // affect it.
  EXPECT_NE(Get(kHost + "2.4.1.1.2.0").find("VMFS-6 on"), std::string::npos);

  // A file system beyond the INTEGER range of megabytes reads as the largest value.
  bed->Root().SetCommandOutput("df", "",
                               "Filesystem Bytes Used Available Use% Mounted on\n"
                               "NFS41 4503599627370496 1048576 4503599626321920 1% /vmfs/volumes/big\n");
  // The df output has been replaced as well, and the earlier rows may still be cached.
  Expire(".1.3.6.1.4.1.232.11.2.4.1");
  auto fs = Parse(bed->Manager({"snmpwalk", "1.3.6.1.4.1.232.11.2.4.1"}));
  // 4503599627370496 / 1048576 is 4294967296, above the 32-bit limit, so it is clamped to
  // 2147483647. The used size, 1048576 bytes, is 1 megabyte and passes unchanged.
  EXPECT_EQ(fs[kHost + "2.4.1.1.3.0"], Int(2147483647));
  EXPECT_EQ(fs[kHost + "2.4.1.1.4.0"], Int(1));
  // The new listing has one file system, at index 0, so the former row 1 must have disappeared.
  EXPECT_EQ(fs.count(kHost + "2.4.1.1.1.1"), 0u);
}

}  // namespace
