// Notify-PDUs into version-1 traps: the decoder on built and captured PDUs,
// the host's trap targets and agent address, and traps as snmptrapd gets them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "hostbed.h"
#include "../../snmpobj/tests/noresolver.h"
#include "../../snmpobj/tests/peers.h"
#include "proxy_helpers.h"
#include "revtrap.h"
#include "snmpmsg.h"

using namespace proxy;

namespace {

void Put32(std::vector<uint8_t>& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i)));
}

// AgentX encoding, little-endian, written from RFC 2741 section 5.
std::vector<uint8_t> OidBytes(const std::vector<uint32_t>& ids, uint8_t prefix = 0) {
  // The count is one byte, so at most 255 sub-identifiers fit. A nonzero prefix stands for
  // 1.3.6.1.prefix in front of them: prefix 4 with {4294967295, 1234567, 0} reads as
  // 1.3.6.1.4.4294967295.1234567.0.
  std::vector<uint8_t> p = {uint8_t(ids.size()), prefix, 0, 0};
  for (auto id : ids) Put32(p, id);
  return p;
}
// Takes no leading dot: the empty first piece would make stoul throw.
std::vector<uint32_t> Ids(const std::string& dotted) {
  std::vector<uint32_t> v;
  std::stringstream ss(dotted);
  for (std::string s; std::getline(ss, s, '.');) v.push_back(uint32_t(std::stoul(s)));
  return v;
}
// The data goes in as it is, so the caller must already have encoded it and padded it to four
// bytes.
std::vector<uint8_t> Vb(uint16_t type, const std::string& name, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> p = {uint8_t(type), uint8_t(type >> 8), 0, 0};
  auto n = OidBytes(Ids(name));
  p.insert(p.end(), n.begin(), n.end());
  p.insert(p.end(), data.begin(), data.end());
  return p;
}
std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> p;
  Put32(p, v);
  return p;
}
// The length word counts the text alone, not the padding: "disk 2 failed" has 13 characters, so 4
// + 13 = 17 bytes grow to 20 while the word says 13.
std::vector<uint8_t> Str(const std::string& s) {
  std::vector<uint8_t> p;
  Put32(p, uint32_t(s.size()));
  p.insert(p.end(), s.begin(), s.end());
  while (p.size() % 4) p.push_back(0);
  return p;
}
// Type 12 is Notify. The session, transaction and packet numbers 7, 8 and 9 are arbitrary; no test
// here looks at them.
std::vector<uint8_t> Notify(const std::vector<std::vector<uint8_t>>& vbs) {
  std::vector<uint8_t> payload;
  for (auto& v : vbs) payload.insert(payload.end(), v.begin(), v.end());
  return proxytest::AgentxPdu(12, 7, 8, 9, payload);
}

// These are sysUpTime.0 and snmpTrapOID.0, which a notification carries ahead of its own bindings.
const char* kUptime = "1.3.6.1.2.1.1.3.0";
const char* kTrapOid = "1.3.6.1.6.3.1.1.4.1.0";

std::vector<uint8_t> TrapOid(const std::string& id) { return Vb(6, kTrapOid, OidBytes(Ids(id))); }

// A fake AgentX master for agentxtrap: answers every PDU with a Response
// and keeps the Notify it gets.
std::vector<uint8_t> CaptureAgentxtrap(const std::vector<std::string>& args) {
  sessiontest::TempDir dir;
  std::string path = dir.file("master");
  int ls = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening starts before the tool does, so its connect cannot come too early.
  listen(ls, 1);
  std::vector<uint8_t> notify;
  // The thread writes notify by reference; the function reads it only after the join.
  std::thread master([&] {
    int c = accept(ls, nullptr, nullptr);
    for (;;) {
      uint8_t h[20];
      // A stream may deliver a PDU in pieces, so MSG_WAITALL collects the whole header first and
      // the payload length is taken from it.
      if (recv(c, h, 20, MSG_WAITALL) != 20) break;
      // Flag 0x10 means network byte order. The sender chooses it, so the length has to be read,
      // and later written, in the order the PDU names.
      bool nbo = h[2] & 0x10;
      uint32_t len = nbo ? uint32_t(h[16]) << 24 | h[17] << 16 | h[18] << 8 | h[19]
                         : uint32_t(h[16]) | h[17] << 8 | h[18] << 16 | uint32_t(h[19]) << 24;
      std::vector<uint8_t> pdu(h, h + 20);
      pdu.resize(20 + len);
      if (len && recv(c, pdu.data() + 20, len, MSG_WAITALL) != long(len)) break;
      if (h[1] == 12) notify = pdu;
      // Copying the request's header keeps its byte order and its session, transaction and packet
      // ids, by which the sender matches the Response.
      std::vector<uint8_t> rsp(h, h + 20);
      rsp[1] = 18;
      // Later PDUs bring this id back and have it echoed by the copy above.
      if (h[1] == 1) rsp[4] = 0x2A;  // a session id for the Open
      // The 8 bytes of payload are uptime, error and index; all zero means no error. 20 + 8 = 28,
      // and the length field is set to 8 to match.
      rsp.resize(28, 0);
      if (nbo)
        rsp[19] = 8;
      else
        rsp[16] = 8;
      send(c, rsp.data(), rsp.size(), MSG_NOSIGNAL);
      // Type 2 is Close: it is answered as well, and then the loop ends.
      if (h[1] == 2) break;
    }
    close(c);
  });
  std::vector<std::string> argv = {"/usr/bin/agentxtrap", "-x", "unix:" + path};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(sessiontest::RunTool(argv, sessiontest::SnmpEnv(dir), dir.file("agentxtrap.log")), 0);
  // If the tool never connected, this wakes the thread from accept; recv then fails on the bad
  // descriptor and the join can finish.
  shutdown(ls, SHUT_RDWR);
  master.join();
  close(ls);
  return notify;
}

}  // namespace

TEST(ReverseDecoder, BindingsBecomeTrapFields) {
  // Ten bindings go in and five come out as variables. Uptime and trap OID fill their own fields,
  // while the null value, the Counter64 and the community binding (1.3.6.1.6.3.18.1.4.0) are left
  // out. Version 1 traps cannot carry a Counter64. The strings with a zero byte are given an
  // explicit length, as a C string would end there.
  auto pdu = Notify({Vb(67, kUptime, U32(500)), TrapOid("1.3.6.1.4.1.232.0.11003"),
                     Vb(4, "1.3.6.1.4.1.232.11.2.1.0", Str("disk 2 failed")),
                     Vb(65, "1.3.6.1.2.1.2.2.1.10.1", U32(4000000000u)),
                     Vb(64, "1.3.6.1.4.1.232.9.1.0", Str(std::string("\xC0\x00\x02\x01", 4))),
                     Vb(6, "1.3.6.1.4.1.232.1.0", OidBytes({4294967295u, 1234567, 0}, 4)),
                     Vb(5, "1.3.6.1.2.1.1.9.0", {}), Vb(70, "1.3.6.1.2.1.31.1.1.1.6.1", {1, 2, 3, 4, 5, 6, 7, 8}),
                     Vb(4, "1.3.6.1.6.3.18.1.4.0", Str("public")), Vb(68, "1.3.6.1.4.1.232.9.2.0", Str(std::string("a\0b", 3)))});
  DecodedNotify d = decode_notify(pdu.data(), pdu.size());
  EXPECT_TRUE(d.complete);
  // Counts the bindings read, including those that do not reach vbs.
  EXPECT_EQ(d.bindings, 10);
  EXPECT_EQ(d.trapId, "1.3.6.1.4.1.232.0.11003");
  EXPECT_EQ(d.timestamp, 500u);
  ASSERT_EQ(d.vbs.size(), 5u);
  EXPECT_STREQ(d.vbs[0].value_text(), "disk 2 failed");
  EXPECT_EQ(d.vbs[1].get_syntax(), Quorvel::sNMP_SYNTAX_INT) << "a Counter32 travels as INTEGER";
  long v = 0;
  d.vbs[1].get_value(v);
  (void)sessiontest::kNoResolver;
  // 4000000000 does not fit a signed 32-bit integer and may come back negative, as -294967296; the
  // cast restores the value in either case.
  EXPECT_EQ(uint32_t(v), 4000000000u);
  EXPECT_STREQ(d.vbs[2].value_text(), "192.0.2.1");
  EXPECT_STREQ(d.vbs[3].value_text(), "1.3.6.1.4.4294967295.1234567.0") << "sub-identifiers whole";
  unsigned char raw[8];
  unsigned long rawLen = 0;
  d.vbs[4].get_value(raw, rawLen, sizeof raw);
  EXPECT_EQ(rawLen, 3u) << "the whole value, its NUL included";
}

// Malformed PDUs: the decoder stays inside the bytes and stops at the first
// binding that does not fit.
TEST(ReverseDecoder, BoundedByTheBytesReceived) {
  // Each damaged binding follows this good one, so a count of 1 shows both that the good one was
  // kept and that decoding stopped at the bad one.
  auto good = Vb(4, "1.3.6.1.4.1.232.11.2.1.0", Str("ok"));
  // Claims 255 sub-identifiers and brings one.
  auto lyingName = std::vector<uint8_t>{4, 0, 0, 0, 255, 0, 0, 0, 1, 0, 0, 0};
  // The largest possible length also catches 32-bit arithmetic that wraps: 0xFFFFFFFF + 3, as in
  // rounding up to four, gives 2.
  auto lyingString = Vb(4, "1.3.6.1.4.1.232.1.1", U32(0xFFFFFFFF));
  auto lyingOid = Vb(6, "1.3.6.1.4.1.232.1.2", {200, 0, 0, 0});
  // The size of an unknown type's data cannot be known, so the good binding placed after it must
  // not be decoded either.
  auto unknown = Vb(99, "1.3.6.1.4.1.232.1.3", U32(1));
  struct Case {
    const char* what;
    std::vector<uint8_t> pdu;
    // For the payload case the cut is the 20-byte header, the first binding and 6 bytes of the
    // second, while the header still announces both.
    size_t cut;  // bytes given (0: all)
    size_t vbs;
  } cases[] = {
      {"name count beyond the bytes", Notify({good, lyingName}), 0, 1},
      {"string length beyond the bytes", Notify({good, lyingString}), 0, 1},
      {"OID value beyond the bytes", Notify({good, lyingOid}), 0, 1},
      {"unknown type", Notify({good, unknown, good}), 0, 1},
      {"payload length beyond the bytes", Notify({good, good}), 20 + good.size() + 6, 1},
      {"header only", Notify({}), 20, 0},
      {"shorter than a header", Notify({good}), 7, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t n = c.cut ? c.cut : c.pdu.size();
    // The copy ends exactly at the last byte given, whereas the original vector holds more when a
    // cut applies.
    std::vector<uint8_t> exact(c.pdu.begin(), c.pdu.begin() + long(n));  // ASan sees any over-read
    DecodedNotify d = decode_notify(exact.data(), exact.size());
    EXPECT_EQ(d.vbs.size(), c.vbs);
    // The PDU with only a header lacks nothing, so it is not expected to be incomplete.
    if (std::string(c.what) != "header only") {
      EXPECT_FALSE(d.complete);
    }
  }
}

// The bytes come from the real agentxtrap tool, which checks the decoder against an encoder other
// than the helpers above. After the trap OID, the arguments are triples of name, type letter and
// value.
TEST(ReverseDecoder, CapturedAgentxtrapNotify) {
  auto pdu = CaptureAgentxtrap({"1.3.6.1.4.1.232.0.11003", "1.3.6.1.4.1.232.11.2.1.0", "s", "esx host event",
                                "1.3.6.1.4.1.232.11.2.2.0", "i", "-8", "1.3.6.1.4.1.232.11.2.3.0", "a", "192.0.2.7"});
  ASSERT_GE(pdu.size(), 20u);
  EXPECT_EQ(pdu[1], 12);
  DecodedNotify d = decode_notify(pdu.data(), pdu.size());
  EXPECT_TRUE(d.complete);
  EXPECT_EQ(d.trapId, "1.3.6.1.4.1.232.0.11003");
  // Only the three bindings from the command line remain; the trap OID has its own field.
  ASSERT_EQ(d.vbs.size(), 3u);
  EXPECT_STREQ(d.vbs[0].value_text(), "esx host event");
  EXPECT_STREQ(d.vbs[1].value_text(), "-8");
  EXPECT_STREQ(d.vbs[2].value_text(), "192.0.2.7");
}

TEST(ReverseConfig, TrapTargetsFromTheHostConfiguration) {
  struct Case {
    const char* what;
    std::string xml;
    int enabled;
    std::vector<std::string> hosts, communities;
  } cases[] = {
      {"two targets, ports ignored",
       "<config>\n<snmpSettings><enable>true</enable>\n"
       "<targets>192.0.2.10@162 public;192.0.2.11@1162 private</targets>\n</snmpSettings></config>\n",
       1, {"192.0.2.10", "192.0.2.11"}, {"public", "private"}},
      {"four items keep three", "<enable>true</enable><targets>a@1 c1;b@2 c2;c@3 c3;d@4 c4</targets>\n"
                                "<targets>e@5 c5</targets>\n",
       1, {"a", "b", "c"}, {"c1", "c2", "c3"}},
      {"enable not true", "<enable>false</enable>\n<targets>a@1 c1</targets>\n", 0, {}, {}},
      {"enabled without targets", "<enable>true</enable>\n", 1, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> h, m;
    EXPECT_EQ(ParseSnmpXml(c.xml, &h, &m), c.enabled);
    EXPECT_EQ(h, c.hosts);
    EXPECT_EQ(m, c.communities);
  }
  testbed::HostRoot root;
  EXPECT_EQ(snmpEnabled(), 0) << "no file";
  EXPECT_FALSE(host_snmp_enabled);
  // The same text now goes through the file under the test root, which also has to fill the global
  // flag and target list.
  root.WriteFile("/etc/vmware/snmp.xml", cases[0].xml);
  EXPECT_EQ(snmpEnabled(), 1);
  EXPECT_TRUE(host_snmp_enabled);
  EXPECT_EQ(trap_target_hosts, cases[0].hosts);
}

TEST(ReverseConfig, AgentAddressFromVmk0) {
  testbed::HostRoot root;
  // vmk1 comes first in the table, so taking the first row instead of looking for vmk0 would fail.
  root.SetCommandOutput("localcli", "network ip interface ipv4 get",
                        "Name  IPv4 Address  IPv4 Netmask   IPv4 Broadcast  Address Type  Gateway  DHCP DNS\n"
                        "----  ------------  -------------  --------------  ------------  -------  --------\n"
                        "vmk1  10.9.9.9      255.0.0.0      10.255.255.255  STATIC        0.0.0.0  false\n"
                        "vmk0  127.0.0.5     255.0.0.0      127.255.255.255 STATIC        0.0.0.0  false\n");
  get_host_ipaddress();
  EXPECT_STREQ(Quorvel::host_agent_address, "127.0.0.5");
}

// Through the SNMP object library to snmptrapd: enterprise, specific trap,
// agent address, uptime and bindings; the reset trap is told by its whole OID.
TEST(ReverseTraps, NotifyArrivesAsVersion1Trap) {
  sessiontest::TempDir dir;
  uint16_t port = sessiontest::FreeUdpPort();
  dir.write("snmptrapd.conf", "disableAuthorization yes\n");
  sessiontest::Process rx({"/usr/sbin/snmptrapd", "-f", "-n", "-Lf", dir.file("traps.log"), "-C", "-c",
                           dir.file("snmptrapd.conf"), "-m", "", "-On", "-F", "TRAP|%N|%a|%w|%q|%T|%V~%v|END\n",
                           "udp:127.0.0.1:" + std::to_string(port)},
                          sessiontest::SnmpEnv(dir), dir.file("stdout.log"));
  // A UDP datagram sent before the receiver is up is lost, so the test waits for the daemon's
  // opening log line.
  ASSERT_TRUE(sessiontest::WaitForText(dir, "traps.log", "NET-SNMP version"));
  Quorvel::set_host_agent_address("127.0.0.5");
  // The target names its port after a slash, because the daemon listens on a free port rather than
  // the standard one.
  trap_target_hosts = {"127.0.0.1/" + std::to_string(port)};
  trap_target_communities = {"public"};
  host_snmp_enabled = true;
  auto trap = Notify({Vb(67, kUptime, U32(500)), TrapOid("1.3.6.1.4.1.232.0.11003"),
                      Vb(4, "1.3.6.1.4.1.232.11.2.1.0", Str("disk 2 failed"))});
  EXPECT_EQ(send_trap_to_host(trap.data(), trap.size()), 0);
  // 16061 contains the digits 6061, so a search for that text would take this trap for the reset.
  auto near = Notify({TrapOid("1.3.6.1.4.1.232.0.16061")});
  EXPECT_EQ(send_trap_to_host(near.data(), near.size()), 0) << "6061 inside another number is no reset";
  auto reset = Notify({Vb(67, kUptime, U32(7)), TrapOid(kKepResetTrapOid)});
  // The result 1 marks the reset trap; other traps give 0.
  EXPECT_EQ(send_trap_to_host(reset.data(), reset.size()), 1);
  host_snmp_enabled = false;
  // The result is 0 here as it was for the trap that was sent, so only the log can show that
  // nothing went out.
  EXPECT_EQ(send_trap_to_host(trap.data(), trap.size()), 0);
  std::string log;
  // The reset is the last trap expected, so its arrival means the earlier ones had their turn. The
  // bars keep .16061 from matching.
  sessiontest::WaitForText(dir, "traps.log", "|.6061|");
  usleep(100000);  // time for a trap that should not come
  log = dir.read("traps.log");
  // The trap OID 1.3.6.1.4.1.232.0.11003 splits into enterprise 1.3.6.1.4.1.232 and specific trap
  // 11003, with the 0 between them dropped. The 6 is the generic code for an enterprise-specific
  // trap, and 500 is the uptime binding.
  EXPECT_NE(log.find("TRAP|.1.3.6.1.4.1.232|127.0.0.5|6|.11003|500|.1.3.6.1.4.1.232.11.2.1.0 = STRING: "
                     "\"disk 2 failed\"|END"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TRAP|.1.3.6.1.4.1.232|127.0.0.5|6|.6061|7|"), std::string::npos) << log;
  // Looks for another trap after the reset. If the reset were missing, npos + 1 would wrap to 0
  // and the search would cover the whole log, so an earlier trap would make the check fail rather
  // than pass unnoticed.
  EXPECT_EQ(log.find("TRAP|", log.find("|.6061|7|") + 1), std::string::npos) << "nothing sent while host SNMP is off";
  // The lists are globals, and a later test should not inherit a target whose daemon is gone.
  trap_target_hosts.clear();
  trap_target_communities.clear();
}
