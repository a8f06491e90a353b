// The Fibre Channel MIB as wqsdv serves it: the daemon on the emulated host
// with the test bed's vendor HBA library (or Debian's libhbalinux), Debian's
// snmpd as AgentX master and snmptrapd for trap 16028.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "daemonbed.h"
#include "hostdesc.h"

namespace testbed {
// The description's fc and storage generators (gen_fc.cpp, gen_storage.cpp).
void GenFc(const HostDesc& desc, const std::string& root);
void GenStorage(const HostDesc& desc, const std::string& root);
}  // namespace testbed

namespace {

namespace fs = std::filesystem;
using daemon_test::Answer;
using daemon_test::DaemonBed;
using daemon_test::Eventually;
using daemon_test::kReady;
using daemon_test::TrapLines;
using Change = std::function<void(rapidjson::Document&)>;

constexpr int kWait = 30000;
constexpr const char* kTrap = ".1.3.6.1.4.1.232.0.16028";
const std::string kFca = ".1.3.6.1.4.1.232.16.";
const std::string kCol = kFca + "2.7.1.1.";

rapidjson::Value& Adapter(rapidjson::Document& d, int i) { return d["fc"]["adapters"][rapidjson::SizeType(i)]; }
rapidjson::Value& Port(rapidjson::Document& d, int a, int p) {
  return Adapter(d, a)["ports"][rapidjson::SizeType(p)];
}
void Set(rapidjson::Document& d, rapidjson::Value& obj, const char* key, rapidjson::Value v) {
  if (obj.HasMember(key)) obj[key] = v;
  else obj.AddMember(rapidjson::Value(key, d.GetAllocator()), v, d.GetAllocator());
}

// The default host with a second adapter that sits on no known PCI function:
// port 1 online, port 2 link-down from the start.
void SecondAdapter(rapidjson::Document& d) {
  rapidjson::Value b;
  b.CopyFrom(Adapter(d, 0), d.GetAllocator());
  b["pci"].SetString("0000:99:00.0");
  b["name"].SetString("zev-ZF1600-1");
  b["serial"].SetString("ZFC1600B02");
  b["node_wwn"].SetString("20000090fa8b3300");
  b["ports"][0]["vmhba"].SetString("vmhba6");
  b["ports"][0]["wwn"].SetString("10000090fa8b3301");
  b["ports"][1]["vmhba"].SetString("vmhba7");
  b["ports"][1]["wwn"].SetString("10000090fa8b3302");
  b["ports"][1]["state"].SetInt(6);
  d["fc"]["adapters"].PushBack(b, d.GetAllocator());
}

class Host {
 public:
  explicit Host(const Change& change) : desc_(daemon_test::BedDesc()) {
    if (change) change(desc_.Doc());
    bed.Apply(desc_);
  }
  // Changes the adapters while the daemon runs: the vendor library's state
  // and the adapter list are replaced whole (renamed into place).
  void Change(const ::Change& change) {
    change(desc_.Doc());
    char tmpl[] = "/tmp/fcaXXXXXX";
    std::string scratch = ::mkdtemp(tmpl);
    testbed::GenFc(desc_, scratch);
    testbed::GenStorage(desc_, scratch);
    for (const char* f : {"/.emuhost/fc.json", "/.emuhost/fixtures/localcli/storage_core_adapter_list.out"})
      fs::rename(scratch + f, bed.Root()(f));
    fs::remove_all(scratch);
  }
  // One agent pass of the daemon per request: the main loop's rotation moves on.
  void Poke() { bed.Manager({"snmpget", kFca + "1.1.0"}); }
  int Loads() { return bed.CountCommand("localcli storage core adapter list"); }
  bool WaitTraps(int n) {
    return Eventually([&] { return bed.CountTraps(kTrap) >= n || (Poke(), false); }, kWait);
  }
  // Waits for two more loads, so that whatever a change causes has happened.
  bool Settle() {
    int from = Loads();
    return Eventually([&] { return Loads() >= from + 2 || (Poke(), false); }, kWait);
  }
  std::string Get(const std::string& o) { return bed.Manager({"snmpget", o}); }

  DaemonBed bed;

 private:
  testbed::HostDesc desc_;
};

TEST(WqsdvFca, PortsAsRowsAndStatusChangeTraps) {
  Host h(SecondAdapter);
  ASSERT_TRUE(h.bed.StartDaemon());
  ASSERT_TRUE(h.bed.WaitLine(kReady, kWait));

  std::string walk = h.bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.16"});
  for (const char* line : {"1.1.0 = INTEGER: 1", "1.2.0 = INTEGER: 34", "1.3.0 = INTEGER: 2"})
    EXPECT_NE(walk.find(kFca + line + "\n"), std::string::npos) << line << "\n" << walk;
  // The two-port adapter: two rows sharing the adapter's fields; the SMBIOS
  // firmware version in place of the vendor's.
  for (int row : {1, 2}) {
    std::string r = "." + std::to_string(row) + " = ";
    for (std::string v : {"1" + r + "INTEGER: " + std::to_string(row), "2" + r + "INTEGER: 2",
                          "3" + r + "INTEGER: 40", "4" + r + "INTEGER: 2", "5" + r + "INTEGER: 2",
                          "6" + r + "STRING: \"20000090fa8b1200\"", "7" + r + "\"\"", "8" + r + "INTEGER: 2",
                          "9" + r + "\"\"", "10" + r + "STRING: \"ZFC2130R0K\"", "11" + r + "STRING: \"Slot 2\"",
                          "12" + r + "STRING: \"10000090fa8b120" + std::to_string(row) + "\"",
                          "13" + r + "STRING: \"14.0.499.25\"", "14" + r + "STRING: \"14.0.490.0\"",
                          "15" + r + "STRING: \"0000:37:00.0\""})
      EXPECT_NE(walk.find(kCol + v + "\n"), std::string::npos) << v;
  }
  // The adapter on no known function: the model table's fallback, no slot.
  EXPECT_NE(walk.find(kCol + "3.3 = INTEGER: 18\n"), std::string::npos);
  EXPECT_NE(walk.find(kCol + "15.3 = STRING: \"0000:00:00.0\"\n"), std::string::npos);
  // Link-down since start and never online: status 1, condition 1.
  EXPECT_NE(walk.find(kCol + "4.4 = INTEGER: 1\n"), std::string::npos);
  EXPECT_NE(walk.find(kCol + "5.4 = INTEGER: 1\n"), std::string::npos);
  EXPECT_NE(h.Get(kCol + "16.1").find("No Such Object"), std::string::npos);
  EXPECT_NE(h.Get(kCol + "9.2").find(kCol + "9.2 = \"\"\n"), std::string::npos);
  EXPECT_EQ(h.bed.CountTraps(kTrap), 0);

  // The first adapter stops opening and the second one's first port goes
  // down: one trap, for that port only (the rows of the other adapter do
  // not move, and the second port keeps its own first-seen state).
  h.Change([](rapidjson::Document& d) {
    Set(d, Adapter(d, 0), "open_fails", rapidjson::Value(true));
    Port(d, 1, 0)["state"].SetInt(6);
  });
  ASSERT_TRUE(h.WaitTraps(1)) << h.bed.Traps();
  ASSERT_TRUE(h.Settle());
  auto traps = TrapLines(h.bed.Traps(), kTrap);
  ASSERT_EQ(traps.size(), 1u) << h.bed.Traps();
  for (std::string v : {std::string(".1.3.6.1.4.1.232.11.2.11.1.0 = INTEGER: 12"), kCol + "11.3 = STRING: \"Slot 0\"",
                        kCol + "1.3 = INTEGER: 3", kCol + "4.3 = INTEGER: 7", kCol + "3.3 = INTEGER: 18",
                        kCol + "10.3 = STRING: \"ZFC1600B02\"", kCol + "6.3 = STRING: \"20000090fa8b3300\"",
                        kCol + "12.3 = STRING: \"10000090fa8b3301\""})
    EXPECT_NE(traps[0].find(v), std::string::npos) << v << "\n" << traps[0];
  EXPECT_LT(traps[0].find(kCol + "11.3"), traps[0].find(kCol + "12.3"));
  walk = h.bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.16.2.7.1.1.4"});
  EXPECT_NE(walk.find(kCol + "4.1 = INTEGER: 2\n" + kCol + "4.2 = INTEGER: 2\n" + kCol + "4.3 = INTEGER: 7\n" +
                      kCol + "4.4 = INTEGER: 1\n"),
            std::string::npos)
      << walk;

  // The first adapter opens again; its second port is online for the vendor
  // but link-down for the host: the host's word wins.
  h.Change([](rapidjson::Document& d) {
    Adapter(d, 0)["open_fails"].SetBool(false);
    Set(d, Port(d, 0, 1), "link", rapidjson::Value("link-down"));
  });
  ASSERT_TRUE(h.WaitTraps(2)) << h.bed.Traps();
  traps = TrapLines(h.bed.Traps(), kTrap);
  EXPECT_NE(traps[1].find(kCol + "1.2 = INTEGER: 2\t"), std::string::npos) << traps[1];
  EXPECT_NE(traps[1].find(kCol + "4.2 = INTEGER: 7\t"), std::string::npos) << traps[1];
  EXPECT_NE(h.Get(kFca + "1.3.0").find("INTEGER: 3"), std::string::npos);
}

// A vendor that reports 4294967295 ports for its first adapter: the count is
// refused with a line naming the adapter, which keeps one row, and the
// adapter after it is served in the rows that follow.
TEST(WqsdvFca, AbsurdPortCountIsRefusedAndOtherAdaptersServed) {
  Host h([](rapidjson::Document& d) {
    SecondAdapter(d);
    Set(d, Adapter(d, 0), "reported_ports", rapidjson::Value(4294967295u));
  });
  ASSERT_TRUE(h.bed.StartDaemon());
  ASSERT_TRUE(h.bed.WaitLine(kReady, kWait));
  EXPECT_TRUE(h.bed.HasLine(
      "fcahc: adapter zev-ZF3200-0000:37:00.0 reports 4294967295 ports, more than 64: only its first port is served\n"));
  std::string walk = Answer(h.bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.16.2.7.1.1.12"}));
  EXPECT_EQ(walk, kCol + "12.1 = STRING: \"10000090fa8b1201\"\n" + kCol + "12.2 = STRING: \"10000090fa8b3301\"\n" +
                      kCol + "12.3 = STRING: \"10000090fa8b3302\"\n")
      << walk;
  for (int row : {1, 2, 3}) {
    std::string o = kCol + "12." + std::to_string(row);
    std::string got = Answer(h.Get(o));
    EXPECT_TRUE(!got.empty() && walk.find(got) != std::string::npos) << o << ": " << got;
  }
  EXPECT_NE(h.Get(kCol + "10.2").find("STRING: \"ZFC1600B02\""), std::string::npos);
}

TEST(WqsdvFca, NoAdapterThroughDebiansVendorLibrary) {
  ASSERT_TRUE(fs::exists("/usr/lib/libhbalinux.so.2")) << "scripts/setup.sh installs libhbalinux2";
  Host h([](rapidjson::Document& d) {
    rapidjson::Value libs(rapidjson::kArrayType);
    libs.PushBack("hbalinux", d.GetAllocator());
    d["fc"]["libraries"] = libs;
  });
  ASSERT_TRUE(h.bed.StartDaemon());
  ASSERT_TRUE(h.bed.WaitLine(kReady, kWait));
  std::string walk = h.bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.16"});
  EXPECT_NE(walk.find(kFca + "1.2.0 = INTEGER: 34\n" + kFca + "1.3.0 = INTEGER: 2\n"), std::string::npos) << walk;
  EXPECT_EQ(walk.find(kCol), std::string::npos) << walk;
}

}  // namespace
