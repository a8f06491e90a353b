// The NIC MIB and the standard interface, IP address and route tables as
// wqsdv serves them: the daemon on the emulated host and controller, Debian's
// snmpd as AgentX master (its own interface and IP modules left out),
// snmpwalk/snmpget/snmptable as managers and snmptrapd for the link traps.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "daemonbed.h"
#include "hostdesc.h"
#include "nicdesc.h"
#include "progrun.h"

namespace {

using daemon_test::ByOid;
using daemon_test::Count;
using daemon_test::DaemonBed;
using daemon_test::Eventually;
using daemon_test::kReady;

constexpr int kWait = 30000;
const std::string kNic = ".1.3.6.1.4.1.232.18.";
const std::vector<std::string> kTables = {"1.3.6.1.4.1.232.18", "1.3.6.1.2.1.2",   "1.3.6.1.2.1.4.20",
                                          "1.3.6.1.2.1.4.34",   "1.3.6.1.2.1.4.21", "1.3.6.1.2.1.55.1.8"};

std::string Get(const DaemonBed& bed, const std::string& oid) {
  auto m = ByOid(bed.Manager({"snmpget", oid}));
  auto it = m.find(oid);
  return it == m.end() ? "" : it->second;
}

// Walks every table of the module and GETs every walked instance, 40 a
// request: each GET gives the walk's value.
std::map<std::string, std::string> WalkAndGetEvery(const DaemonBed& bed) {
  std::map<std::string, std::string> walk;
  for (const auto& t : kTables) {
    auto m = ByOid(bed.Manager({"snmpwalk", t}));
    EXPECT_FALSE(m.empty()) << t;
    walk.insert(m.begin(), m.end());
  }
  auto got = daemon_test::GetEach(bed, walk);
  for (const auto& [oid, value] : walk) EXPECT_EQ(got[oid], value) << oid;
  return walk;
}

// The daemon on a host of the given description.
// A fifth of the default test clock: the 60 s rebuild and caches take 3 s,
// so that a walk seldom meets a rebuild from the emulated host's listings.
daemon_test::BedOptions SlowerClock() {
  daemon_test::BedOptions o;
  o.clockScale = 20;
  return o;
}

struct NicBed {
  DaemonBed bed{SlowerClock()};
  testbed::HostDesc desc;
  explicit NicBed(void (*change)(testbed::HostDesc&) = nullptr) : desc(daemon_test::BedDesc()) {
    if (!change) return;
    change(desc);
    bed.Apply(desc);
  }
  bool Start() { return bed.StartDaemon() && bed.WaitLine(kReady, kWait); }
  void Apply() { testbed::GenNics(desc, bed.Root().Path()); }
  // Waits until the GET answers `want`; the GETs also turn the daemon's main
  // loop, which runs the link check.
  bool WaitGet(const std::string& oid, const std::string& want) {
    return Eventually([&] { return Get(bed, oid) == want; }, kWait);
  }
  bool WaitTraps(const std::string& trapOid, int count) {
    return Eventually([&] {
      Get(bed, ".1.3.6.1.4.1.232.18.1.1.0");
      return bed.CountTraps(trapOid) == count;
    }, kWait);
  }
};

TEST(WqsdvNic, EveryWalkedInstanceAnswersAGetAndMatchesTheHost) {
  NicBed b;
  ASSERT_TRUE(b.Start());
  auto walk = WalkAndGetEvery(b.bed);

  // Four physical NICs and the virtual NIC, as the description has them.
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.1.0"], "INTEGER: 5");
  EXPECT_EQ(Count(walk, ".1.3.6.1.2.1.2.2.1.1."), 5u);
  EXPECT_EQ(Count(walk, kNic + "2.3.1.1.1."), 5u);
  EXPECT_EQ(Count(walk, kNic + "2.2.1.1.1."), 5u);
  EXPECT_EQ(walk[kNic + "1.1.0"], "INTEGER: 1");
  EXPECT_EQ(walk[kNic + "1.2.0"], "INTEGER: 45");
  EXPECT_EQ(walk[kNic + "1.3.0"], "INTEGER: 2");  // vmnic3 was never up: it does not count
  EXPECT_EQ(walk[kNic + "2.2.2.0"], "INTEGER: 2");
  int i = 1;
  for (const auto& n : testbed::DescArray(b.desc.Section("nics"), "physical").GetArray()) {
    std::string x = "." + std::to_string(i++);
    EXPECT_EQ(walk[kNic + "2.2.1.1.21" + x], "STRING: \"" + testbed::DescStr(n, "name") + "\"");
    EXPECT_EQ(walk[kNic + "2.3.1.1.43" + x], "STRING: \"" + testbed::DescStr(n, "pci") + "\"");
    EXPECT_EQ(walk[".1.3.6.1.2.1.2.2.1.4" + x], "INTEGER: " + std::to_string(testbed::DescInt(n, "mtu")));
  }
  // vmnic0: 1 Gb/s full duplex, up; port 1 on its adapter; SMBIOS name, part number and firmware.
  EXPECT_EQ(walk[kNic + "2.3.1.1.10.1"], "INTEGER: 1");
  EXPECT_EQ(walk[kNic + "2.3.1.1.10.2"], "INTEGER: 2");
  EXPECT_EQ(walk[kNic + "2.3.1.1.11.1"], "INTEGER: 3");
  EXPECT_EQ(walk[kNic + "2.3.1.1.34.1"], "INTEGER: 8");
  EXPECT_EQ(walk[kNic + "2.3.1.1.36.1"], "Gauge32: 1000");
  EXPECT_EQ(walk[kNic + "2.3.1.1.32.1"], "STRING: \"X10001-Z21\"");
  EXPECT_EQ(walk[kNic + "2.3.1.1.39.1"], "STRING: \"Embedded LOM 1 Port 1\"");
  EXPECT_EQ(walk[kNic + "2.3.1.1.41.1"], "STRING: \"20.12.41\"");
  EXPECT_EQ(walk[kNic + "2.3.1.1.4.1"], "Hex-STRING: 94 40 C9 10 00 01 ");
  EXPECT_EQ(walk[kNic + "2.3.1.1.37.1"], "Counter32: 912345678");
  // vmnic2 at 10 Gb/s: the bits per second do not fit ifSpeed or column 33.
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.2.1.5.3"], "Gauge32: 4294967295");
  EXPECT_EQ(walk[kNic + "2.3.1.1.33.3"], "Gauge32: 0");
  EXPECT_EQ(walk[kNic + "2.3.1.1.36.3"], "Gauge32: 10000");
  // vmnic3, never up: condition 1, columns 11, 33 and 36 at 1, 0, 0; link down.
  EXPECT_EQ(walk[kNic + "2.3.1.1.12.4"], "INTEGER: 1");
  EXPECT_EQ(walk[kNic + "2.3.1.1.11.4"], "INTEGER: 1");
  EXPECT_EQ(walk[kNic + "2.3.1.1.36.4"], "Gauge32: 0");
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.2.1.8.4"], "INTEGER: 2");
  // The virtual NIC: row 5, named from its NIC list line, embedded.
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.2.1.2.5"], "STRING: \"ZEV Kep Virtual NIC\"");
  EXPECT_EQ(walk[kNic + "2.3.1.1.31.5"], "STRING: \"Embedded\"");
  EXPECT_EQ(walk[kNic + "2.2.1.1.21.5"], "STRING: \"vusb0\"");
  // The logical record's IP summary: vmk1's IPv6 addresses on vmnic2 (dvs-prod).
  EXPECT_EQ(walk[kNic + "2.2.1.1.20.3"], "STRING: \"2001:db8:10::20 fe80::250:56ff:fe6a:1122\"");
  EXPECT_EQ(walk[kNic + "2.2.1.1.20.5"], "STRING: \"N/A\"");

  // IP addresses by address: vmk0 on vSwitch0 (first uplink vmnic0), vmk1 on
  // dvs-prod (vmnic2, DHCP); vmk2's vSwitch1 has no uplinks.
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.20.1.2.10.0.0.5"], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.20.1.3.10.0.0.5"], "IpAddress: 255.255.255.0");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.20.1.4.10.0.0.5"], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.20.1.5.10.0.0.5"], "INTEGER: 1500");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.20.1.2.192.168.10.20"], "INTEGER: 3");
  EXPECT_EQ(Count(walk, ".1.3.6.1.2.1.4.20.1.1."), 2u);
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.34.1.2.1.4.10.0.0.5"], "Hex-STRING: 0A 00 00 05 ");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.34.1.6.1.4.10.0.0.5"], "INTEGER: 2");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.34.1.6.1.4.192.168.10.20"], "INTEGER: 4");  // DHCP
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.34.1.5.1.4.10.0.0.5"], "OID: .0.0");
  const std::string v6 = ".254.128.0.0.0.0.0.0.150.64.201.255.254.16.0.1";  // fe80::9640:c9ff:fe10:1
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.34.1.3.2.16" + v6], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.55.1.8.1.1.1" + v6], "Hex-STRING: FE 80 00 00 00 00 00 00 96 40 C9 FF FE 10 00 01 ");
  EXPECT_EQ(walk[".1.3.6.1.2.1.55.1.8.1.2.1" + v6], "INTEGER: 64");
  EXPECT_EQ(walk[".1.3.6.1.2.1.55.1.8.1.3.1" + v6], "INTEGER: 2");
  EXPECT_EQ(walk[".1.3.6.1.2.1.55.1.8.1.4.1" + v6], "INTEGER: 2");  // not anycast
  EXPECT_EQ(walk[".1.3.6.1.2.1.55.1.8.1.5.1" + v6], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.55.1.8.1.5.3.254.128.0.0.0.0.0.0.2.80.86.255.254.106.17.34"], "INTEGER: 5");
  // Routes by destination: the default route's next hop is its gateway.
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.7.0.0.0.0"], "IpAddress: 10.0.0.1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.2.0.0.0.0"], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.8.0.0.0.0"], "INTEGER: 4");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.11.0.0.0.0"], "IpAddress: 0.0.0.0");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.7.10.0.0.0"], "IpAddress: 10.0.0.5");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.8.10.0.0.0"], "INTEGER: 3");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.2.172.16.0.0"], "INTEGER: 5");  // no uplink: one past the NICs
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.12.172.16.0.0"], "INTEGER: -1");
  EXPECT_EQ(Count(walk, ".1.3.6.1.2.1.4.21.1.1."), 4u);

  // Beyond the columns, and a SET, are refused.
  for (const std::string& o : std::vector<std::string>{kNic + "2.3.1.1.44.1", kNic + "2.2.1.1.24.1", ".1.3.6.1.2.1.2.2.1.22.1",
                              ".1.3.6.1.2.1.4.34.1.8.1.4.10.0.0.5", ".1.3.6.1.2.1.4.21.1.13.0.0.0.0"})
    EXPECT_NE(Get(b.bed, o).find("No Such Object"), std::string::npos) << o;
  EXPECT_NE(Get(b.bed, kNic + "2.2.1.0").find("No Such"), std::string::npos);
  std::string set = b.bed.Manager({"snmpset", kNic + "1.3.0", "i", "4"});
  EXPECT_EQ(set.find("INTEGER: 4"), std::string::npos) << set;
}

// The bytes of a Hex-STRING answer.
std::vector<int> HexBytes(const std::string& value) {
  std::vector<int> b;
  size_t at = value.find("Hex-STRING:");
  std::istringstream in(at == std::string::npos ? "" : value.substr(at + 11));
  for (std::string h; in >> h;) b.push_back(std::stoi(h, nullptr, 16));
  return b;
}

TEST(WqsdvNic, IpRecordsFollowTheSwitchesAndStayWithinTheirFields) {
  NicBed b([](testbed::HostDesc& d) {
    // vmk0 and a second interface on vSwitch0, each with many long IPv6
    // addresses: the NIC's summary takes whole addresses while they fit.
    auto& a = d.Doc().GetAllocator();
    auto& vmk = d.Doc()["nics"]["vmk"];
    rapidjson::Value extra(vmk[0], a);
    extra["name"].SetString("vmk9", a);
    extra["ipv4"]["address"].SetString("10.0.0.9", a);
    vmk.PushBack(extra, a);
    for (int k : {0, 3}) {
      auto& list = vmk[k]["ipv6"];
      for (int i = 0; i < 12; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "2001:0db8:%04x:%04x:1111:2222:3333:%04x", k, i, i);
        rapidjson::Value addr(rapidjson::kObjectType);
        addr.AddMember("address", rapidjson::Value(text, a), a);
        addr.AddMember("prefix", 64, a);
        list.PushBack(addr, a);
      }
    }
  });
  ASSERT_TRUE(b.Start());
  std::string list = Get(b.bed, kNic + "2.2.1.1.20.1");
  ASSERT_EQ(list.rfind("STRING: \"", 0), 0u) << list;
  list = list.substr(9, list.size() - 10);
  EXPECT_LE(list.size(), 255u);
  EXPECT_GT(list.size(), 200u);
  std::istringstream words(list);
  for (std::string w; words >> w;) EXPECT_TRUE(w == "fe80::9640:c9ff:fe10:1" || w.size() == 39) << w;
  // Every address is still a row of its own: vmk1's 2, vmk0's and vmk9's 13
  // each, their one shared address once on their one interface.
  auto v6 = ByOid(b.bed.Manager({"snmpwalk", "1.3.6.1.2.1.55.1.8.1.2"}));
  EXPECT_EQ(v6.size(), 2u + 13u + 13u - 1u);
  EXPECT_EQ(Get(b.bed, ".1.3.6.1.2.1.4.20.1.2.10.0.0.9"), "INTEGER: 1");

  // vSwitch0 loses its uplinks: its addresses leave the IPv4 tables.
  b.desc.Doc()["nics"]["vswitches"]["standard"][0]["uplinks"].Clear();
  b.Apply();
  EXPECT_TRUE(Eventually([&] { return Get(b.bed, ".1.3.6.1.2.1.4.20.1.2.10.0.0.5").find("No Such Instance") == 0; },
                         kWait));
  EXPECT_EQ(Get(b.bed, ".1.3.6.1.2.1.4.20.1.2.192.168.10.20"), "INTEGER: 3");
  EXPECT_TRUE(b.WaitGet(".1.3.6.1.2.1.4.21.1.2.0.0.0.0", "INTEGER: 5"));
}

TEST(WqsdvNic, NamesPortsAndFirmwareFallBack) {
  NicBed b([](testbed::HostDesc& d) {
    auto& a = d.Doc().GetAllocator();
    for (auto& f : d.Doc()["pci"]["functions"].GetArray()) {
      std::string at = testbed::DescStr(f, "address");
      // The LOM: an SMBIOS name that says nothing and ids the product table lacks.
      if (at == "0000:02:00.0" || at == "0000:02:00.1") {
        f["ids"].SetString("14e4:165f 1590:9999", a);
        f["smbios"]["name"].SetString("Network Controller", a);
      }
      if (at == "0000:12:00.0") f["smbios"]["firmware"].SetString("0.0.0.0", a);
    }
    // Two ports of one Mellanox function, as the nmlx4 driver lists them.
    rapidjson::Value f(rapidjson::kObjectType);
    f.AddMember("address", "0000:5e:00.0", a);
    f.AddMember("ids", "15b3:1017 1590:0224", a);
    f.AddMember("class", "0x0200", a);
    f.AddMember("vendor_name", "Mellanox Technologies", a);
    f.AddMember("device_name", "MT27800 Family [ConnectX-5]", a);
    f.AddMember("vmkernel_name", "vmnic4", a);
    f.AddMember("module", "nmlx4_en", a);
    d.Doc()["pci"]["functions"].PushBack(f, a);
    auto& nics = d.Doc()["nics"]["physical"];
    for (const char* name : {"vmnic4", "vmnic5"}) {
      rapidjson::Value n(nics[0], a);
      n["name"].SetString(name, a);
      n["pci"].SetString("0000:5e:00.0", a);
      n["driver"].SetString("nmlx4_en", a);
      nics.PushBack(n, a);
    }
  });
  ASSERT_TRUE(b.Start());
  auto walk = ByOid(b.bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.18.2.3"}));
  EXPECT_EQ(walk[kNic + "2.3.1.1.39.1"], "STRING: \"NetXtreme BCM5720 Gigabit Ethernet PCIe\"");  // the PCI list's
  EXPECT_EQ(walk[kNic + "2.3.1.1.32.1"], "STRING: \"X10001-Z21\"");                              // SMBIOS
  EXPECT_EQ(walk[kNic + "2.3.1.1.39.3"], "STRING: \"QV Ethernet 10Gb 2-port SFP+ X710 Adapter\"");  // the table's
  EXPECT_EQ(walk[kNic + "2.3.1.1.41.3"], "STRING: \"9.20 0x8000d95e 0.0.0\"");  // the driver's, not SMBIOS 0.0.0
  EXPECT_EQ(walk[kNic + "2.3.1.1.39.5"], "STRING: \"QV Ethernet 25Gb 2-port SFP28 MCX512F Adapter\"");
  EXPECT_EQ(walk[kNic + "2.3.1.1.10.5"], "INTEGER: 1");
  EXPECT_EQ(walk[kNic + "2.3.1.1.10.6"], "INTEGER: 2");
  EXPECT_EQ(walk[kNic + "2.3.1.1.1.7"], "INTEGER: 7");  // the virtual NIC
  EXPECT_EQ(walk[kNic + "2.3.1.1.31.7"], "STRING: \"Embedded\"");
}

TEST(WqsdvNic, StandardTablesReadWithSnmptable) {
  NicBed b;
  ASSERT_TRUE(b.Start());
  // The manager lays the tables out from their columns and indexes
  // (testbed/mibs: Debian ships no IETF MIB files).
  auto table = [&](const std::string& oid) {
    std::vector<std::string> argv({"/usr/bin/snmptable", "-v2c", "-c", "public", "-t", "3", "-r", "0", "-M",
                                std::string(WQSDV_SOURCE_DIR) + "/testbed/mibs", "-m", "WQSDV-TEST-STD-TABLES", "-Ci",
                                "-Cf", "|", "unix:" + b.bed.Root().Path() + "/.snmp/snmpd.sock"});
    std::istringstream words(oid);
    for (std::string w; words >> w;) argv.push_back(w);
    auto r = testbed::RunProgram(argv);
    return r.out + r.err;
  };
  std::string t = table("WQSDV-TEST-STD-TABLES::ifTable");
  EXPECT_NE(t.find("index|ifIndex|ifDescr|ifType|ifMtu|ifSpeed"), std::string::npos) << t;
  EXPECT_NE(t.find("5|5|\"ZEV Kep Virtual NIC\"|6|1500|100000000|\"A0 36 9F 00 00 99 \"|1|1|"), std::string::npos) << t;
  std::string a = table("WQSDV-TEST-STD-TABLES::ipAddrTable");
  EXPECT_NE(a.find("10.0.0.5|10.0.0.5|1|255.255.255.0|1|1500"), std::string::npos) << a;
  // Its address index prints as text, the same for every IPv4 row, which
  // snmptable's GETBULK layout takes for a loop: read it with GETNEXT.
  std::string x = table("-CB WQSDV-TEST-STD-TABLES::ipAddressTable");
  EXPECT_NE(x.find("|1|\"0A 00 00 05 \"|1|1|ccitt.0|2|1|"), std::string::npos) << x;
  EXPECT_NE(x.find("|1|\"C0 A8 0A 14 \"|3|1|ccitt.0|4|1|"), std::string::npos) << x;
  EXPECT_NE(x.find("|2|\"FE 80 00 00 00 00 00 00 96 40 C9 FF FE 10 00 01 \"|1|1|ccitt.0|2|1|"), std::string::npos) << x;
  std::string r = table("WQSDV-TEST-STD-TABLES::ipRouteTable");
  EXPECT_NE(r.find("0.0.0.0|0.0.0.0|1|-1|-1|-1|-1|10.0.0.1|4|1|0|0.0.0.0|-1"), std::string::npos) << r;
}

TEST(WqsdvNic, TwoNicsAndTheVirtualNicThatComesAndGoes) {
  NicBed b([](testbed::HostDesc& d) { testbed::KeepNics(d, 2, true); });
  ASSERT_TRUE(b.Start());
  auto walk = WalkAndGetEvery(b.bed);
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.1.0"], "INTEGER: 3");
  EXPECT_EQ(Count(walk, ".1.3.6.1.2.1.2.2.1.1."), 3u);
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.2.1.2.3"], "STRING: \"ZEV Kep Virtual NIC\"");
  EXPECT_EQ(Count(walk, kNic + "2.3.1.1.1."), 3u);
  EXPECT_EQ(walk[kNic + "2.2.1.1.21.3"], "STRING: \"vusb0\"");
  // Both NICs on vSwitch0: 10.0.0.5 is vmnic0's; vmk1's dvs-prod lost its uplinks.
  EXPECT_EQ(Count(walk, ".1.3.6.1.2.1.4.20.1.1."), 1u);
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.2.192.168.10.0"], "INTEGER: 3");  // one past the NICs

  b.desc.Doc()["nics"]["vnic"]["present"].SetBool(false);
  b.Apply();
  EXPECT_TRUE(b.WaitGet(".1.3.6.1.2.1.2.1.0", "INTEGER: 2"));
  EXPECT_TRUE(Eventually([&] { return Get(b.bed, ".1.3.6.1.2.1.2.2.1.1.3").find("No Such Instance") == 0; }, kWait));
  EXPECT_TRUE(Eventually([&] { return Get(b.bed, kNic + "2.3.1.1.1.3").find("No Such Instance") == 0; }, kWait));
  EXPECT_TRUE(Eventually([&] { return Get(b.bed, kNic + "2.2.1.1.1.3").find("No Such Instance") == 0; }, kWait));
  b.desc.Doc()["nics"]["vnic"]["present"].SetBool(true);
  b.Apply();
  EXPECT_TRUE(b.WaitGet(".1.3.6.1.2.1.2.2.1.1.3", "INTEGER: 3"));
  EXPECT_TRUE(b.WaitGet(".1.3.6.1.2.1.2.1.0", "INTEGER: 3"));
}

TEST(WqsdvNic, NoPhysicalNicLeavesIfTableEmptyButMapsTheVirtualNic) {
  NicBed b([](testbed::HostDesc& d) { testbed::KeepNics(d, 0, true); });
  ASSERT_TRUE(b.Start());
  auto walk = ByOid(b.bed.Manager({"snmpwalk", "1.3.6.1.2.1.2"}));
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.1.0"], "INTEGER: 0");
  EXPECT_EQ(Count(walk, ".1.3.6.1.2.1.2.2.1."), 0u);
  auto nic = ByOid(b.bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.18.2"}));
  EXPECT_EQ(Count(nic, kNic + "2.3.1.1."), 0u);
  EXPECT_EQ(nic[kNic + "2.2.1.1.21.1"], "STRING: \"vusb0\"");
}

TEST(WqsdvNic, LinkLostAndRestoredSendTrapsAndMoveTheConditions) {
  NicBed b;
  ASSERT_TRUE(b.Start());
  ASSERT_EQ(Get(b.bed, kNic + "1.3.0"), "INTEGER: 2");
  // The NIC entry of the host module's status arrays: bytes 72-75 and 14.
  auto status = [&](const char* o) { return HexBytes(b.bed.Manager({"snmpget", o})); };
  auto bytes = status(".1.3.6.1.4.1.232.11.2.10.1.0");
  ASSERT_EQ(bytes.size(), 80u);
  EXPECT_EQ(std::vector<int>(bytes.begin() + 72, bytes.begin() + 76), (std::vector<int>{1, 2, 1, 45}));
  EXPECT_EQ(status(".1.3.6.1.4.1.232.11.2.10.7.0").at(14), 2);
  testbed::SetNicLink(b.desc, "vmnic0", false);
  b.Apply();
  const std::string lost = ".1.3.6.1.4.1.232.0.18012", restored = ".1.3.6.1.4.1.232.0.18011";
  ASSERT_TRUE(Eventually([&] { return Get(b.bed, kNic + "1.3.0") == "INTEGER: 4"; }, kWait));
  ASSERT_TRUE(b.WaitTraps(lost, 1)) << b.bed.Traps();
  std::string traps = b.bed.Traps();
  for (const std::string binding :
       {".1.3.6.1.4.1.232.11.2.11.1.0 = INTEGER: 16", ".1.3.6.1.4.1.232.18.2.3.1.1.5.1 = INTEGER: 0",
        ".1.3.6.1.4.1.232.18.2.3.1.1.10.1 = INTEGER: 1", ".1.3.6.1.4.1.232.18.2.3.1.1.14.1 = INTEGER: 4",
        ".1.3.6.1.4.1.232.1.2.13.1.1.5.2.0 = STRING: \"Embedded LOM 1 Port 1\"",
        ".1.3.6.1.4.1.232.18.2.3.1.1.32.1 = STRING: \"X10001-Z21\"",
        ".1.3.6.1.2.1.4.20.1.1.10.0.0.5 = IpAddress: 10.0.0.5",
        ".1.3.6.1.4.1.232.18.2.2.1.1.20.1 = STRING: \"fe80::9640:c9ff:fe10:1\"",
        ".1.3.6.1.2.1.1.5.0 = STRING: "})
    EXPECT_NE(traps.find(binding), std::string::npos) << binding << "\n" << traps;
  EXPECT_EQ(b.bed.CountTraps(restored), 0);
  EXPECT_TRUE(b.WaitGet(kNic + "2.3.1.1.12.1", "INTEGER: 4"));
  EXPECT_TRUE(b.WaitGet(kNic + "2.2.2.0", "INTEGER: 4"));
  EXPECT_TRUE(b.WaitGet(".1.3.6.1.2.1.2.2.1.8.1", "INTEGER: 2"));
  EXPECT_EQ(status(".1.3.6.1.4.1.232.11.2.10.1.0").at(73), 4);
  EXPECT_EQ(status(".1.3.6.1.4.1.232.11.2.10.7.0").at(14), 4);

  testbed::SetNicLink(b.desc, "vmnic0", true);
  b.Apply();
  ASSERT_TRUE(b.WaitTraps(restored, 1)) << b.bed.Traps();
  EXPECT_NE(b.bed.Traps().find(".1.3.6.1.4.1.232.11.2.11.1.0 = INTEGER: 8"), std::string::npos);
  EXPECT_TRUE(b.WaitGet(kNic + "1.3.0", "INTEGER: 2"));
  EXPECT_TRUE(b.WaitGet(kNic + "2.3.1.1.14.1", "INTEGER: 2"));
  EXPECT_TRUE(b.WaitGet(".1.3.6.1.2.1.2.2.1.8.1", "INTEGER: 1"));
  EXPECT_EQ(b.bed.CountTraps(lost), 1);

  // A NIC never up that comes up: Restored, and no trap before.
  testbed::SetNicLink(b.desc, "vmnic3", true);
  b.Apply();
  ASSERT_TRUE(b.WaitTraps(restored, 2)) << b.bed.Traps();
  EXPECT_EQ(b.bed.CountTraps(lost), 1);
}

TEST(WqsdvNic, AFailedLinkReadIsNoLinkChangeUntilTheNicStaysUnreadable) {
  NicBed b([](testbed::HostDesc& d) {
    auto& a = d.Doc().GetAllocator();
    d.Doc()["nics"]["physical"][1].AddMember("fail", rapidjson::Value("", a), a);
  });
  ASSERT_TRUE(b.Start());
  // vmnic1's properties fail while vmnic0's link changes: vmnic0 traps; the
  // failure that stays then takes vmnic1 down too, once, and its row stays.
  const std::string lost = ".1.3.6.1.4.1.232.0.18012", restored = ".1.3.6.1.4.1.232.0.18011";
  auto& fail = b.desc.Doc()["nics"]["physical"][1]["fail"];
  fail.SetString("1,10", b.desc.Doc().GetAllocator());
  testbed::SetNicLink(b.desc, "vmnic0", false);
  b.Apply();
  ASSERT_TRUE(b.WaitTraps(lost, 2)) << b.bed.Traps();
  std::string traps = b.bed.Traps();
  const std::string vmnic0Lost = ".1.3.6.1.4.1.232.18.2.3.1.1.14.1 = INTEGER: 4";
  size_t first = traps.find(".1.3.6.1.4.1.232.18.2.3.1.1.14.");
  ASSERT_NE(first, std::string::npos) << traps;
  EXPECT_EQ(traps.compare(first, vmnic0Lost.size(), vmnic0Lost), 0) << traps;  // vmnic0's first
  EXPECT_NE(traps.find(".1.3.6.1.4.1.232.18.2.3.1.1.14.2 = INTEGER: 4"), std::string::npos) << traps;
  EXPECT_TRUE(b.WaitGet(kNic + "2.3.1.1.12.1", "INTEGER: 4"));
  EXPECT_TRUE(b.WaitGet(kNic + "2.3.1.1.12.2", "INTEGER: 4"));
  EXPECT_TRUE(b.WaitGet(".1.3.6.1.2.1.2.2.1.8.2", "INTEGER: 2"));
  EXPECT_EQ(Get(b.bed, ".1.3.6.1.2.1.2.2.1.1.2"), "INTEGER: 2");
  EXPECT_EQ(b.bed.CountTraps(restored), 0);
  // Readable again with its link up: restored, and no second loss before.
  fail.SetString("", b.desc.Doc().GetAllocator());
  b.Apply();
  ASSERT_TRUE(b.WaitTraps(restored, 1)) << b.bed.Traps();
  EXPECT_NE(b.bed.Traps().find(".1.3.6.1.4.1.232.18.2.3.1.1.14.2 = INTEGER: 2"), std::string::npos);
  EXPECT_TRUE(b.WaitGet(kNic + "2.3.1.1.12.2", "INTEGER: 2"));
  EXPECT_EQ(b.bed.CountTraps(lost), 2) << b.bed.Traps();
}

TEST(WqsdvNic, ANicTakenOutOfTheHostGoesDownOnceAndKeepsItsRow) {
  NicBed b;
  ASSERT_TRUE(b.Start());
  ASSERT_EQ(Get(b.bed, ".1.3.6.1.2.1.2.2.1.8.2"), "INTEGER: 1");
  // vmnic1 leaves the NIC list and the management library.
  auto& nics = b.desc.Doc()["nics"]["physical"];
  nics.Erase(nics.Begin() + 1);
  b.Apply();
  const std::string lost = ".1.3.6.1.4.1.232.0.18012";
  ASSERT_TRUE(b.WaitTraps(lost, 1)) << b.bed.Traps();
  EXPECT_NE(b.bed.Traps().find(".1.3.6.1.4.1.232.18.2.3.1.1.14.2 = INTEGER: 4"), std::string::npos)
      << b.bed.Traps();
  EXPECT_TRUE(b.WaitGet(".1.3.6.1.2.1.2.2.1.8.2", "INTEGER: 2"));
  EXPECT_TRUE(b.WaitGet(kNic + "2.3.1.1.12.2", "INTEGER: 4"));
  EXPECT_TRUE(b.WaitGet(kNic + "2.2.1.1.10.2", "INTEGER: 4"));
  EXPECT_TRUE(b.WaitGet(kNic + "1.3.0", "INTEGER: 4"));
  // Its rows stay, the NIC set being the first scan's.
  auto walk = WalkAndGetEvery(b.bed);
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.1.0"], "INTEGER: 5");
  EXPECT_EQ(walk[kNic + "2.2.1.1.21.2"], "STRING: \"vmnic1\"");
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.2.1.1.2"], "INTEGER: 2");
  // Once: vmnic0's later loss is the only other one.
  testbed::SetNicLink(b.desc, "vmnic0", false);
  b.Apply();
  ASSERT_TRUE(b.WaitTraps(lost, 2)) << b.bed.Traps();
  EXPECT_NE(b.bed.Traps().find(".1.3.6.1.4.1.232.18.2.3.1.1.14.1 = INTEGER: 4"), std::string::npos);
  EXPECT_EQ(b.bed.CountTraps(lost), 2) << b.bed.Traps();
  EXPECT_EQ(b.bed.CountTraps(".1.3.6.1.4.1.232.0.18011"), 0);
}

// A NIC list killed at its time limit (after the heading and one NIC, before
// the virtual NIC's line) is no listing: the virtual NIC stays, as it does
// when the list cannot be run, and the command is logged once.
TEST(WqsdvNic, ANicListKilledAtItsTimeLimitKeepsTheVirtualNic) {
  NicBed b;
  ASSERT_TRUE(b.Start());
  const std::string ifNumber = ".1.3.6.1.2.1.2.1.0";
  ASSERT_EQ(Get(b.bed, ifNumber), "INTEGER: 5");
  const std::string fixture = "/.emuhost/fixtures/localcli/network_nic_list.out";
  const std::string whole = b.bed.Root().ReadFile(fixture);
  size_t at = 0;
  for (int line = 0; line < 3 && at != std::string::npos + 1; ++line) at = whole.find('\n', at) + 1;
  const std::string cut = whole.substr(0, at);  // the heading and the first NIC
  ASSERT_EQ(cut.find("vusb"), std::string::npos) << whole;
  b.bed.Root().SetCommandOutput("localcli", "network nic list", cut);
  b.bed.Root().SetCommandHang("localcli", "network nic list", true);
  const std::string killed = "listing: \"/sbin/localcli network nic list\" killed at its time limit, its output ignored\n";
  // The GETs run the rebuilds; the one that meets the hung list waits for its limit.
  ASSERT_TRUE(Eventually([&] {
    Get(b.bed, ifNumber);
    return b.bed.HasLine(killed);
  }, kWait));
  EXPECT_EQ(Get(b.bed, ifNumber), "INTEGER: 5");
  EXPECT_EQ(b.bed.CountLine(killed), 1);
}

// Renames a physical NIC everywhere the description names it.
void RenameNic(testbed::HostDesc& d, const std::string& from, const std::string& to) {
  auto& a = d.Doc().GetAllocator();
  for (auto& n : d.Doc()["nics"]["physical"].GetArray())
    if (testbed::DescStr(n, "name") == from) n["name"].SetString(to.c_str(), a);
  for (auto& f : d.Doc()["pci"]["functions"].GetArray())
    if (testbed::DescStr(f, "vmkernel_name") == from) f["vmkernel_name"].SetString(to.c_str(), a);
  for (const char* kind : {"standard", "dvs"})
    for (auto& s : d.Doc()["nics"]["vswitches"][kind].GetArray())
      for (auto& u : s["uplinks"].GetArray())
        if (u.GetString() == from) u.SetString(to.c_str(), a);
}

TEST(WqsdvNic, LongNamesAndUnlistedUplinksKeepTheirInterfaceIndexes) {
  const std::string name = "vmnic_ocp3_port10";  // 17 characters
  NicBed b([](testbed::HostDesc& d) {
    RenameNic(d, "vmnic0", "vmnic_ocp3_port10");
    // vSwitch0's first uplink is no NIC of the list.
    auto& a = d.Doc().GetAllocator();
    auto& up = d.Doc()["nics"]["vswitches"]["standard"][0]["uplinks"];
    up.PushBack(rapidjson::Value("vmnic1", a), a);
    up[1].SetString("vmnic_ocp3_port10", a);
    up[0].SetString("vmnic7", a);
  });
  ASSERT_TRUE(b.Start());
  auto walk = WalkAndGetEvery(b.bed);
  // The whole name reaches the management library: link, MAC and counters.
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.2.1.8.1"], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.2.2.1.6.1"], "Hex-STRING: 94 40 C9 10 00 01 ");
  EXPECT_EQ(walk[kNic + "2.3.1.1.12.1"], "INTEGER: 2");
  EXPECT_EQ(walk[kNic + "2.3.1.1.37.1"], "Counter32: 912345678");
  EXPECT_EQ(walk[kNic + "2.2.1.1.21.1"], "STRING: \"" + name + "\"");
  EXPECT_EQ(walk[kNic + "2.2.1.1.3.1"], "STRING: \"Logical Interface for " + name + "\"");
  // vmk0's addresses and its routes belong to the first listed uplink.
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.20.1.2.10.0.0.5"], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.34.1.3.1.4.10.0.0.5"], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.2.0.0.0.0"], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.21.1.2.10.0.0.0"], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.55.1.8.1.2.1.254.128.0.0.0.0.0.0.150.64.201.255.254.16.0.1"], "INTEGER: 64");
  EXPECT_EQ(walk[kNic + "2.2.1.1.20.1"], "STRING: \"fe80::9640:c9ff:fe10:1\"");
  EXPECT_EQ(walk[kNic + "2.2.1.1.20.2"], "STRING: \"fe80::9640:c9ff:fe10:1\"");
}

TEST(WqsdvNic, ZonedIpv6AddressesAreRowsOfTheirOwn) {
  NicBed b([](testbed::HostDesc& d) {
    auto& a = d.Doc().GetAllocator();
    auto& list = d.Doc()["nics"]["vmk"][0]["ipv6"];
    for (const char* text : {"fe80::1%vmk0", "fe80::2%vmk0", "not-an-address"}) {
      rapidjson::Value addr(rapidjson::kObjectType);
      addr.AddMember("address", rapidjson::Value(text, a), a);
      addr.AddMember("prefix", 64, a);
      addr.AddMember("type", "AUTOCONF", a);
      list.PushBack(addr, a);
    }
  });
  ASSERT_TRUE(b.Start());
  auto walk = WalkAndGetEvery(b.bed);
  const std::string one = ".254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1", two = ".254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.2";
  const std::string zero = ".0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0";
  EXPECT_EQ(walk[".1.3.6.1.2.1.55.1.8.1.1.1" + one], "Hex-STRING: FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01 ");
  EXPECT_EQ(walk[".1.3.6.1.2.1.55.1.8.1.1.1" + two], "Hex-STRING: FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 02 ");
  EXPECT_EQ(walk[".1.3.6.1.2.1.55.1.8.1.3.1" + two], "INTEGER: 3");
  EXPECT_EQ(Count(walk, ".1.3.6.1.2.1.55.1.8.1.1."), 5u);
  EXPECT_EQ(Count(walk, ".1.3.6.1.2.1.55.1.8.1.1.1" + zero), 0u);
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.34.1.3.2.16" + one], "INTEGER: 1");
  EXPECT_EQ(walk[".1.3.6.1.2.1.4.34.1.3.2.16" + two], "INTEGER: 1");
  EXPECT_EQ(Count(walk, ".1.3.6.1.2.1.4.34.1.3.2.16" + zero), 0u);
  EXPECT_EQ(Count(walk, ".1.3.6.1.2.1.4.34.1.1.2."), 5u);  // with vmk1's two on dvs-prod
  // The summary keeps the listed texts.
  EXPECT_EQ(walk[kNic + "2.2.1.1.20.1"], "STRING: \"fe80::9640:c9ff:fe10:1 fe80::1%vmk0 fe80::2%vmk0 not-an-address\"");
}

TEST(WqsdvNic, SixtyFourLinksChangingAtOnceSendEveryTrapWhileGetsAnswer) {
  constexpr int kNics = 64;
  auto allUp = [](testbed::HostDesc& d) {
    testbed::GrowNics(d, kNics);
    for (int i = 0; i < kNics; ++i) testbed::SetNicLink(d, "vmnic" + std::to_string(i), true);
  };
  NicBed b(allUp);
  ASSERT_EQ(int(b.desc.Doc()["nics"]["physical"].Size()), kNics);
  ASSERT_TRUE(b.Start());
  const std::string lost = ".1.3.6.1.4.1.232.0.18012", restored = ".1.3.6.1.4.1.232.0.18011";
  // Each GET must answer while the traps are on their way.
  auto allSent = [&](const std::string& trap) {
    return Eventually([&] {
      EXPECT_EQ(Get(b.bed, kNic + "1.1.0"), "INTEGER: 1") << b.bed.CountTraps(trap) << " traps so far";
      return b.bed.CountTraps(trap) >= kNics;
    }, kWait);
  };
  for (bool up : {false, true}) {
    for (int i = 0; i < kNics; ++i) ASSERT_TRUE(testbed::SetNicLink(b.desc, "vmnic" + std::to_string(i), up));
    b.Apply();
    const std::string& trap = up ? restored : lost;
    ASSERT_TRUE(allSent(trap)) << b.bed.CountTraps(trap);
    EXPECT_EQ(b.bed.CountTraps(trap), kNics);
  }
  EXPECT_TRUE(b.WaitGet(kNic + "1.3.0", "INTEGER: 2"));

  b.bed.Signal(SIGTERM);
  EXPECT_EQ(b.bed.WaitExit(kWait), 0);
}

}  // namespace
