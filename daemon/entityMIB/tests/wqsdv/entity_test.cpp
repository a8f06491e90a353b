// The entity MIB as wqsdv serves it: the physical entity from the emulated
// host's SMBIOS records, the logical entity from the host's SNMP
// configuration and interface script, through Debian's snmpd as master.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "daemonbed.h"
#include "hostdesc.h"

namespace {

using daemon_test::DaemonBed;
using daemon_test::Eventually;
using daemon_test::Has;
using daemon_test::kReady;

constexpr int kWait = 60000;
// A text unlikely to occur by chance, so finding it in a walk or in the log means that the
// community got out.
constexpr const char* kCommunity = "c0mmunity-s3cret";
// Ends in a dot, ready for "column.index": with "2.1" added it names column 2 of row 1.
const std::string kPhys = ".1.3.6.1.2.1.47.1.1.1.1.";
const std::string kLog = ".1.3.6.1.2.1.47.1.2.1.1.";

// An editable description of the emulated host. Edits stay local until Apply hands them to the
// bed, so a test can collect several changes and make them visible together.
struct Host {
  testbed::HostDesc desc;
  Host() : desc(daemon_test::BedDesc()) {
    auto& a = desc.Doc().GetAllocator();
    Snmp()["communities"][0].SetString(kCommunity, a);
  }
  // Looked up afresh at each call, because rapidjson may move an object's members when AddMember
  // makes it grow, and a kept reference would then dangle.
  rapidjson::Value& Snmp() { return desc.Doc()["snmp"]; }
  // A changed configuration: the file's time moves on.
  void Touch() { Snmp()["modified_epoch"].SetInt64(Snmp()["modified_epoch"].GetInt64() + 60); }
  void Apply(DaemonBed& bed) { bed.Apply(desc); }
};

// Counts from the start of the bed's command record, so a test that asks about a period compares
// two counts. rfind with position 0 matches only at the beginning of a command.
size_t CountCommand(DaemonBed& bed, const std::string& prefix) {
  size_t n = 0;
  for (const auto& c : bed.Root().Commands()) n += c.rfind(prefix, 0) == 0;
  return n;
}

void DebugSwitches(DaemonBed& bed) {
  bed.Root().WriteFile("/tmp/wqsdebug.text", "");
  bed.Root().WriteFile("/tmp/wqsAll.text", "");
}

TEST(WqsdvEntity, PhysicalAndLogicalRowsMatchTheHost) {
  DaemonBed bed;
  DebugSwitches(bed);
  Host host;
  // The text has 43 characters; the first 32 end after the second group of ten digits.
  const std::string serial = "CZ2D1B0XYZ-0123456789-0123456789-0123456789";  // served cut to 32
  host.desc.Doc()["smbios"]["system"]["serial"].SetString(serial.c_str(), host.desc.Doc().GetAllocator());
  host.Apply(bed);
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  // The expected values are read back from the same description the bed was given, so they follow
  // a change of its defaults.
  const auto& sm = host.desc.Section("smbios");
  const auto& sys = testbed::DescObject(sm, "system");
  std::string walk = bed.Manager({"snmpwalk", "1.3.6.1.2.1.47.1.1.1"});
  // The net-snmp tools print a zero-length string as "" without a type, which is why column 8 has
  // no STRING in front.
  for (const std::string& line : std::vector<std::string>{
           "1.1 = INTEGER: 1",
        "2.1 = STRING: \"" + testbed::DescStr(sys, "manufacturer") + " " + testbed::DescStr(sys, "product") + "\"",
        "3.1 = OID: .0.0", "4.1 = INTEGER: 0", "5.1 = INTEGER: 4", "6.1 = INTEGER: -1", "7.1 = STRING: \"smbios\"",
        "8.1 = \"\"", "9.1 = STRING: \"" + testbed::DescStr(testbed::DescObject(sm, "bios"), "version") + "\"",
        "11.1 = STRING: \"" + serial.substr(0, 32) + "\"",
        "12.1 = STRING: \"" + testbed::DescStr(sys, "manufacturer") + "\"",
        "13.1 = STRING: \"" + testbed::DescStr(sys, "product") + "\"", "16.1 = INTEGER: 1",
        "17.1 = Hex-STRING: 07 E7 06 01 00 00 00 00",  // 06/01/2023
        "18.1 = STRING: \"urn:uuid:" + testbed::DescStr(sys, "uuid") + "\""})
    EXPECT_TRUE(Has(walk, kPhys + line)) << line << "\n" << walk;
  // Column 19 is one past the table's last column.
  EXPECT_TRUE(Has(bed.Manager({"snmpget", kPhys + "19.1"}), "No Such Object"));

  std::string log = bed.Manager({"snmpwalk", "1.3.6.1.2.1.47.1.2.1"});
  for (const std::string& line : std::vector<std::string>{
           "1.1 = INTEGER: 1", "3.1 = OID: .1.3.6.1.2.1", "4.1 = \"\"", "5.1 = STRING: \"10.0.0.5\"",
        "6.1 = OID: .1.3.6.1.2.1.100.1.1", "7.1 = \"\"", "8.1 = \"\""})
    EXPECT_TRUE(Has(log, kLog + line)) << line << "\n" << log;
  // Only the two ends of the description are compared, leaving the version text between them open.
  EXPECT_TRUE(Has(log, kLog + "2.1 = STRING: \"VMware ESXi")) << log;
  EXPECT_TRUE(Has(log, " SNMP Agent over IPv4\"")) << log;
  // The host agent's community goes neither to the network nor to the log.
  EXPECT_FALSE(Has(log, kCommunity));
  for (const auto& l : bed.Log()) EXPECT_FALSE(Has(l, kCommunity)) << l;
  // The masked line shows that the daemon did come to the community, so its absence from the log
  // above is not merely because it was never read.
  EXPECT_TRUE(bed.HasLine("entity_vmware:  community string is [ (hidden) ]\n"));
}

// Takes one running daemon through three states: an IPv4 address without users, an IPv6 address
// with a user, and a disabled agent.
TEST(WqsdvEntity, LogicalRowFollowsTheConfiguration) {
  DaemonBed bed;
  Host host;
  host.Apply(bed);
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  ASSERT_TRUE(Has(bed.Manager({"snmpget", kLog + "5.1"}), "10.0.0.5"));
  size_t parses = CountCommand(bed, "localcli --formatter=xml system snmp get");

  // Users and an IPv6 address (link-local first): after the configuration
  // file changes, the row names the global address and the engine ID.
  auto& a = host.desc.Doc().GetAllocator();
  host.Snmp()["users"].PushBack("admin/sha1/aes128/priv", a);
  auto& agent = host.Snmp()["agent"];
  // The address reader prefers IPv4 whenever it is given, so this one must go before an IPv6
  // address can show.
  agent["ipv4"].SetString("", a);
  rapidjson::Value v6(rapidjson::kArrayType);
  v6.PushBack("fe80::250:56ff:fe01:2", a).PushBack("2001:db8::5", a);
  agent.AddMember("ipv6", v6, a);
  host.Apply(bed);  // the file's time is unchanged: the configuration is not read again
  // Polled, because the row comes from a cache and changes only when that is loaded again.
  ASSERT_TRUE(Eventually([&] {
    return Has(bed.Manager({"snmpget", kLog + "5.1"}), "2001:db8::5");
  }, kWait));
  EXPECT_TRUE(Has(bed.Manager({"snmpget", kLog + "7.1"}), "= \"\"")) << "users not seen before the file changed";
  // The command has run again by now, yet the user just added stays out of the row until the
  // file's time moves on.
  EXPECT_GT(CountCommand(bed, "localcli --formatter=xml system snmp get"), parses);
  host.Touch();
  host.Apply(bed);
  ASSERT_TRUE(Eventually([&] {
    return Has(bed.Manager({"snmpget", kLog + "7.1"}), "00000063000000a10a000005");
  }, kWait));
  std::string log = bed.Manager({"snmpwalk", "1.3.6.1.2.1.47.1.2.1"});
  // The last number is the transport domain: 2 for UDP over IPv6, where the IPv4 row of the first
  // test has 1.
  EXPECT_TRUE(Has(log, kLog + "6.1 = OID: .1.3.6.1.2.1.100.1.2")) << log;
  EXPECT_TRUE(Has(log, " SNMP Agent over IPv6\"")) << log;

  // Disabled: no row, and the script is not run any more.
  host.Snmp()["enable"].SetBool(false);
  host.Touch();
  host.Apply(bed);
  ASSERT_TRUE(Eventually([&] {
    return !Has(bed.Manager({"snmpwalk", "1.3.6.1.2.1.47.1.2.1"}), kLog);
  }, kWait));
  // Both counts are taken after the row has gone, so script runs from the enabled time are already
  // included.
  size_t runs = CountCommand(bed, "python");
  size_t gets = CountCommand(bed, "localcli --formatter=xml system snmp get");
  // Waits for two further configuration reads. Without them an unchanged script count could simply
  // mean that the table had not been loaded again.
  ASSERT_TRUE(Eventually([&] {
    bed.Manager({"snmpwalk", "1.3.6.1.2.1.47.1.2.1"});
    return CountCommand(bed, "localcli --formatter=xml system snmp get") >= gets + 2;
  }, kWait));
  EXPECT_EQ(CountCommand(bed, "python"), runs);
}

TEST(WqsdvEntity, ScriptThatOthersMayChangeIsNotRun) {
  DaemonBed bed;
  Host host;
  host.Snmp().AddMember("script_writable_by_others", true, host.desc.Doc().GetAllocator());
  host.Apply(bed);
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));
  // The walk comes before the count, so that the table has been asked for by the time the script
  // runs are checked. The row is still expected, with an empty address.
  std::string log = bed.Manager({"snmpwalk", "1.3.6.1.2.1.47.1.2.1"});
  EXPECT_TRUE(Has(log, kLog + "5.1 = \"\"")) << log;
  EXPECT_EQ(CountCommand(bed, "python"), 0u);
}

}  // namespace
