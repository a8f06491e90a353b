// The session against Debian's net-snmp programs on loopback: snmptrapd
// receives the library's traps, snmpd answers its requests, snmptrap sends
// the notifications that registered sessions receive.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "noresolver.h"
#include "counter.h"
#include "eventlist.h"
#include "notifyqueue.h"
#include "peers.h"
#include "platform/clock.h"
#include "snmpmsg.h"
#include "target.h"
#include "usertimeout.h"
#include "uxsnmp.h"

using namespace Quorvel;
using namespace sessiontest;

namespace {

// Version 0 is SNMPv1 and 1 is SNMPv2c. The same community serves for reading and writing.
CTarget Loop(uint16_t port, int version, const char* community) {
  std::string text = "127.0.0.1/" + std::to_string(port);
  CTarget t{GenAddress(text.c_str()), community, community};
  t.set_version(uint32_t(version));
  return t;
}

// Lines of the trap receiver's log that hold a trap.
std::vector<std::string> TrapLines(const TempDir& dir) {
  std::vector<std::string> out;
  std::string all = dir.read("traps.log");
  size_t pos = 0;
  while ((pos = all.find("TRAP|", pos)) != std::string::npos) {
    size_t end = all.find("|END", pos);
    // A record without its end mark is still being written; it is left for the next read of the
    // log.
    if (end == std::string::npos) break;
    // The end mark is cut off, so a trap without bindings ends in the bar before them.
    out.push_back(all.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Members are destroyed in reverse order, so proc, declared last, stops the program before dir
// removes the files it uses.
struct TrapReceiver {
  TempDir dir;
  uint16_t port = FreeUdpPort();
  std::unique_ptr<Process> proc;
  TrapReceiver() {
    // Without this, snmptrapd drops notifications from communities its configuration does not
    // name.
    dir.write("snmptrapd.conf", "disableAuthorization yes\n");
    // The program stays in the foreground, so the process id kept here is the daemon itself. It
    // reads only the given configuration and prints numeric OIDs without MIB files, which keeps
    // the expected text the same on every machine.
    proc = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/snmptrapd", "-f", "-X", "-n", "-Lf", dir.file("traps.log"), "-C", "-c",
                                 dir.file("snmptrapd.conf"), "-m", "", "-On", "-F",
                                 "TRAP|%N|%a|%w|%q|%T|%P|%V~%v|END\n", "udp:127.0.0.1:" + std::to_string(port)},
        SnmpEnv(dir), dir.file("stdout.log"));
  }
  // Must hold before the first trap is sent: a datagram sent to a port nobody has opened yet is
  // lost, and traps are not repeated.
  bool ready() { return WaitForText(dir, "traps.log", "NET-SNMP version"); }
  // Looks up to 250 times at 20 ms, about 5 s, and then returns what there is, so the caller's
  // size check reports the shortfall.
  std::vector<std::string> wait_traps(size_t n) {
    for (int i = 0; i < 250; ++i) {
      auto lines = TrapLines(dir);
      if (lines.size() >= n) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return TrapLines(dir);
  }
};

// One binding for each value type. The order must match kCommonBindings, which the expected log
// lines are built from.
void AddBindings(Pdu& pdu, bool v2) {
  auto add = [&](const char* name, const SnmpSyntax& value) {
    Vb vb{Oid(name)};
    vb.set_value(value);
    pdu += vb;
  };
  add("1.3.6.1.2.1.1.5.0", OctetStr("esx-host-7"));
  add("1.3.6.1.4.1.232.11.2.11.1.0", SnmpInt32(-8));
  // The zero byte needs the explicit length, and the unprintable bytes make snmptrapd show the
  // value in hex.
  const unsigned char raw[] = {0x00, 0x50, 0x56, 0x01, 0xFE};
  add("1.3.6.1.2.1.2.2.1.6.2", OctetStr(raw, sizeof raw));
  add("1.3.6.1.2.1.4.20.1.1.10.0.0.1", IpAddress("10.0.0.1"));
  // Above the signed 32-bit range, so a value encoded as signed would show up as negative.
  add("1.3.6.1.2.1.2.2.1.10.1", Counter32(4000000000UL));
  add("1.3.6.1.2.1.2.2.1.5.1", Gauge32(55));
  add("1.3.6.1.2.1.1.3.0", TimeTicks(8640001));
  add("1.3.6.1.2.1.1.2.0", Oid("1.3.6.1.4.1.232.1.2"));
  // SNMPv1 has no Counter64, so these bindings go only into the SNMPv2c trap.
  if (v2) {
    // High word first: 1 * 4294967296 + 5 is the 4294967301 expected in the log.
    add("1.3.6.1.2.1.31.1.1.1.6.1", Counter64(1, 5));
    add("1.3.6.1.2.1.31.1.1.1.10.1", Counter64(0xFFFFFFFFUL, 0xFFFFFFFFUL));
    add("1.3.6.1.4.1.232.99.4294967295", Oid("1.3.6.1.4.1.4294967295"));
    add("1.3.6.1.4.1.232.99.2", SnmpUInt32(4294967295UL));
    pdu += Vb(Oid("1.3.6.1.4.1.232.99.3"));  // no value: NULL
  }
}

// The tilde is the separator set in the receiver's format. TimeTicks are hundredths of a second:
// 8640001 is 86400.01 s, one day and 0.01 s.
const char* kCommonBindings =
    ".1.3.6.1.2.1.1.5.0 = STRING: \"esx-host-7\""
    "~.1.3.6.1.4.1.232.11.2.11.1.0 = INTEGER: -8"
    "~.1.3.6.1.2.1.2.2.1.6.2 = Hex-STRING: 00 50 56 01 FE "
    "~.1.3.6.1.2.1.4.20.1.1.10.0.0.1 = IpAddress: 10.0.0.1"
    "~.1.3.6.1.2.1.2.2.1.10.1 = Counter32: 4000000000"
    "~.1.3.6.1.2.1.2.2.1.5.1 = Gauge32: 55"
    "~.1.3.6.1.2.1.1.3.0 = Timeticks: (8640001) 1 day, 0:00:00.01"
    "~.1.3.6.1.2.1.1.2.0 = OID: .1.3.6.1.4.1.232.1.2";

TEST(Interop, TrapReceiverDecodesVersion1AndVersion2cTraps) {
  TrapReceiver rx;
  ASSERT_TRUE(rx.ready()) << rx.dir.read("traps.log") << rx.dir.read("stdout.log");
  // Fills the agent address field of SNMPv1 traps. An SNMPv2c trap has no such field, so its log
  // line shows 0.0.0.0. The setting is global and is cleared at the end of the test.
  set_host_agent_address("10.1.2.3");
  int status = 0;
  Snmp snmp(status);
  ASSERT_EQ(status, 0);

  Pdu v1;
  // In the SNMPv1 form this id is split: the last arc becomes the specific number 11003 with
  // generic 6, and the 0 before it is dropped, leaving 1.3.6.1.4.1.232 as the enterprise.
  v1.set_trap_id(Oid("1.3.6.1.4.1.232.0.11003"));
  v1.set_timestamp(TimeTicks(123400));
  AddBindings(v1, false);
  CTarget t1 = Loop(rx.port, 0, "public");
  ASSERT_EQ(snmp.send_trap(v1, t1), 0);

  Pdu v2;
  // The same id as above, but SNMPv2c carries it whole: time stamp and trap id travel as the first
  // two bindings, ahead of those added here.
  v2.set_trap_id(Oid("1.3.6.1.4.1.232.0.11003"));
  v2.set_timestamp(TimeTicks(500));
  AddBindings(v2, true);
  CTarget t2 = Loop(rx.port, 1, "private");
  ASSERT_EQ(snmp.send_trap(v2, t2), 0);

  // A standard trap: enterprise snmpTraps when no snmpTrapEnterprise.0 is given.
  Pdu cold;
  cold.set_trap_id(Oid("1.3.6.1.6.3.1.1.5.1"));
  cold.set_timestamp(TimeTicks(700));
  ASSERT_EQ(snmp.send_trap(cold, t1), 0);

  auto lines = rx.wait_traps(3);
  ASSERT_EQ(lines.size(), 3u) << rx.dir.read("traps.log");
  EXPECT_EQ(lines[0], std::string("TRAP|.1.3.6.1.4.1.232|10.1.2.3|6|.11003|123400|TRAP, SNMP v1, community public|") +
                          kCommonBindings);
  EXPECT_EQ(lines[1], std::string("TRAP|.|0.0.0.0|0|0|0|TRAP2, SNMP v2c, community private|"
                                  ".1.3.6.1.2.1.1.3.0 = Timeticks: (500) 0:00:05.00"
                                  "~.1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.232.0.11003~") +
                          kCommonBindings +
                          "~.1.3.6.1.2.1.31.1.1.1.6.1 = Counter64: 4294967301"
                          "~.1.3.6.1.2.1.31.1.1.1.10.1 = Counter64: 18446744073709551615"
                          "~.1.3.6.1.4.1.232.99.4294967295 = OID: .1.3.6.1.4.1.4294967295"
                          "~.1.3.6.1.4.1.232.99.2 = 4294967295"
                          "~.1.3.6.1.4.1.232.99.3 = NULL");
  // The last arc 1 of the trap id gives generic number 0, and the rest of the id is the
  // enterprise. Nothing follows the last bar because no bindings were added.
  EXPECT_EQ(lines[2], "TRAP|.1.3.6.1.6.3.1.1.5|10.1.2.3|0|0|700|TRAP, SNMP v1, community public|");
  set_host_agent_address("");
}

// As in TrapReceiver, the process is declared after the directory so that it stops first.
struct Agentd {
  TempDir dir;
  uint16_t port = FreeUdpPort();
  std::unique_ptr<Process> proc;
  Agentd() {
    // The system values are set here because the requests below compare them word for word.
    dir.write("snmpd.conf",
              "rocommunity public 127.0.0.1\n"
                  "sysdescr wqsdv session test agent\n"
                  "syscontact ops@example.invalid\n"
                  "syslocation rack 7\n");
    proc = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-Lf", dir.file("snmpd.log"), "-C", "-c",
                                 dir.file("snmpd.conf"), "-M", dir.path, "-m", "", "-I", "-smux",
                                 "udp:127.0.0.1:" + std::to_string(port)},
        SnmpEnv(dir), dir.file("stdout.log"));
  }
};

// A request names the object and carries no value; the session calls below put the answer into the
// same PDU.
Pdu OnePdu(const char* oid) {
  Pdu pdu;
  pdu += Vb(Oid(oid));
  return pdu;
}

TEST(Interop, AgentAnswersGetAndGetNext) {
  Agentd agent;
  ASSERT_TRUE(WaitForText(agent.dir, "snmpd.log", "NET-SNMP version")) << agent.dir.read("snmpd.log");
  int status = 0;
  Snmp snmp(status);
  CTarget v2 = Loop(agent.port, 1, "public");
  v2.set_timeout(100);
  v2.set_retries(3);

  Pdu get = OnePdu("1.3.6.1.2.1.1.1.0");
  ASSERT_EQ(snmp.get(get, v2), 0) << agent.dir.read("snmpd.log");
  Vb vb;
  ASSERT_TRUE(get.get_vb(vb, 0));
  EXPECT_STREQ(vb.name_text(), "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(vb.get_syntax(), 4u);
  EXPECT_EQ(std::string(vb.value_text()), "wqsdv session test agent");
  // 162 is 0xA2, the tag of a response PDU, so the request has been replaced by its answer.
  EXPECT_EQ(get.get_type(), 162);

  // The name lacks the instance .0, so the next object in order is the instance itself.
  Pdu next = OnePdu("1.3.6.1.2.1.1.1");
  ASSERT_EQ(snmp.get_next(next, v2), 0);
  ASSERT_TRUE(next.get_vb(vb, 0));
  EXPECT_STREQ(vb.name_text(), "1.3.6.1.2.1.1.1.0");

  Pdu two;
  two += Vb(Oid("1.3.6.1.2.1.1.4.0"));
  two += Vb(Oid("1.3.6.1.2.1.1.6.0"));
  ASSERT_EQ(snmp.get(two, v2), 0);
  ASSERT_EQ(two.vb_count(), 2);
  ASSERT_TRUE(two.get_vb(vb, 0));
  EXPECT_EQ(std::string(vb.value_text()), "ops@example.invalid");
  ASSERT_TRUE(two.get_vb(vb, 1));
  EXPECT_EQ(std::string(vb.value_text()), "rack 7");

  Pdu bulk = OnePdu("1.3.6.1.2.1.1");
  // With no non-repeaters and three repetitions, one name yields three bindings.
  ASSERT_EQ(snmp.get_bulk(bulk, v2, 0, 3), 0);
  EXPECT_EQ(bulk.vb_count(), 3);

  // No such object: an exception under SNMPv2c, noSuchName (2) under SNMPv1.
  Pdu missing = OnePdu("1.3.6.1.2.1.1.99.0");
  ASSERT_EQ(snmp.get(missing, v2), 0);
  ASSERT_TRUE(missing.get_vb(vb, 0));
  // 128 is 0x80, the noSuchObject mark. The call itself still returns 0, so a caller has to look
  // at each binding.
  EXPECT_EQ(vb.get_syntax(), 128u);
  CTarget v1 = Loop(agent.port, 0, "public");
  v1.set_retries(3);
  Pdu missing1 = OnePdu("1.3.6.1.2.1.1.99.0");
  EXPECT_EQ(snmp.get(missing1, v1), 2);

  // A community the agent does not know: no answer.
  CTarget wrong = Loop(agent.port, 1, "nosuchcommunity");
  // Every attempt here runs to its time-out, so a short one without retries keeps the test quick.
  wrong.set_timeout(20);
  wrong.set_retries(0);
  Pdu w = OnePdu("1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(snmp.get(w, wrong), -5);
}

// The lists run in parallel: the same index in each belongs to the same notification.
struct Heard {
  std::vector<int> reasons;
  std::vector<std::string> senders;
  std::vector<std::string> communities;
  std::vector<std::string> trap_ids;
  std::vector<int> counts;
  std::vector<std::vector<std::string>> bindings;  // "name syntax value" per binding
};

void OnNotify(int reason, Snmp*, Pdu& pdu, SnmpTarget& from, void* data) {
  auto* h = static_cast<Heard*>(data);
  h->reasons.push_back(reason);
  GenAddress a;
  from.get_address(a);
  h->senders.push_back(a.to_text());
  // The cast relies on the sender being a community target, which fits the SNMPv1 and SNMPv2c
  // traps sent here.
  h->communities.push_back(static_cast<CTarget&>(from).read_community_text());
  Oid id;
  pdu.get_trap_id(id);
  h->trap_ids.push_back(id.to_text());
  h->counts.push_back(pdu.vb_count());
  std::vector<std::string> vbs;
  for (int i = 0; i < pdu.vb_count(); ++i) {
    Vb vb;
    pdu.get_vb(vb, i);
    std::string value = vb.value_text();
    // Hex makes the comparison exact for text and binary alike, whatever the display form does
    // with unprintable bytes.
    if (vb.get_syntax() == sNMP_SYNTAX_OCTETS) {  // the bytes, in hex
      unsigned char bytes[256];
      unsigned long n = 0;
      vb.get_value(bytes, n, sizeof bytes);
      value.clear();
      for (unsigned long k = 0; k < n; ++k) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", bytes[k]);
        value += hex;
      }
    }
    vbs.push_back(std::string(vb.name_text()) + " " + std::to_string(vb.get_syntax()) + " " + value);
  }
  h->bindings.push_back(vbs);
}

// Does nothing: its timer exists only to end a wait.
void Wake(void*, uint64_t) {}

// Runs the event loop until the callbacks saw `n` notifications (real time bounded).
void WaitHeard(const Heard& h, size_t n) {
  // At most 40 rounds of about 50 ms, so a lost notification ends in a failed check after some two
  // seconds instead of a hang. A timer that is still pending when the notification arrives only
  // wakes a later wait.
  for (int i = 0; i < 40 && h.reasons.size() < n; ++i) {
    add_user_timer_event(50, Wake, nullptr);
    wait_events();
  }
}

// Runs snmptrap with its options, the destination after the community.
int SendTrap(const TempDir& dir, uint16_t port, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/snmptrap", "-m", ""};
  for (size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i]);
    // snmptrap wants the destination after its options and before the trap's own arguments. With
    // "-c public 42" the line becomes "-c public", the address and port, then 42. The inner step
    // skips the community so that it is not added twice.
    if (args[i] == "-c" && i + 1 < args.size()) {
      argv.push_back(args[++i]);
      argv.push_back("127.0.0.1:" + std::to_string(port));
    }
  }
  // A status of 0 says only that the trap was sent; whether it arrived has to be seen in the
  // callbacks.
  return RunTool(argv, SnmpEnv(dir), dir.file("snmptrap.log"));
}

TEST(Interop, RegisteredSessionsReceiveFilteredNotifications) {
  TempDir dir;
  uint16_t port = FreeUdpPort();
  CNotifyEventQueue::set_listen_address(0x7F000001, port);
  int status = 0;
  Snmp all(status), cold(status), sender(status);
  Heard hAll, hCold, hSender;
  OidCollection noIds, coldOnly;
  coldOnly.append(Oid("1.3.6.1.6.3.1.1.5.1"));
  TargetCollection noTargets, fromLoopPublic;
  fromLoopPublic.append(CTarget{GenAddress("127.0.0.1"), "public", "public"});
  fromLoopPublic.append(CTarget{GenAddress("127.0.0.2"), "private", "private"});
  // Empty collections filter nothing, so this session hears every notification and serves as the
  // measure for the other two.
  ASSERT_EQ(all.notify_register_basic(noIds, noTargets, OnNotify, &hAll), 0);
  int fd = notify_queue()->trap_socket();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(cold.notify_register_basic(coldOnly, noTargets, OnNotify, &hCold), 0);
  ASSERT_EQ(sender.notify_register_basic(noIds, fromLoopPublic, OnNotify, &hSender), 0);
  EXPECT_EQ(notify_queue()->trap_socket(), fd);  // shared
  EXPECT_EQ(notify_queue()->entry_count(), 3);

  ASSERT_EQ(SendTrap(dir, port, {"-v", "2c", "-c", "public", "42", "1.3.6.1.6.3.1.1.5.1"}), 0)
      << dir.read("snmptrap.log");
  // Waiting after each send keeps the arrival order fixed, so the indexes used below are certain.
  WaitHeard(hAll, 1);
  ASSERT_EQ(SendTrap(dir, port,
                     {"-v", "2c", "-c", "private", "42", "1.3.6.1.6.3.1.1.5.3",
                      "1.3.6.1.2.1.2.2.1.1.2", "i", "-2",
                      "1.3.6.1.2.1.1.5.0", "s", "esx-host-7",
                      "1.3.6.1.2.1.2.2.1.6.2", "x", "00505601FE",
                      "1.3.6.1.2.1.4.20.1.1.10.0.0.1", "a", "10.0.0.1",
                      "1.3.6.1.2.1.2.2.1.10.1", "c", "4294967295",
                      "1.3.6.1.2.1.2.2.1.5.1", "u", "55",
                      "1.3.6.1.2.1.1.3.0", "t", "8640001",
                      "1.3.6.1.2.1.1.2.0", "o", "1.3.6.1.4.1.4294967295",
                      "1.3.6.1.4.1.232.99.4294967295", "C", "18446744073709551615"}),
            0)
      << dir.read("snmptrap.log");
  WaitHeard(hAll, 2);
  // Generic number 0 is coldStart, which arrives under the SNMPv2 id ending in 5.1, so the trap-id
  // filter matches it as well.
  ASSERT_EQ(SendTrap(dir, port, {"-v", "1", "-c", "public", "1.3.6.1.4.1.232", "10.1.2.3", "0", "0", "42"}), 0);
  WaitHeard(hAll, 3);

  // Stops the test if a notification is missing, before the lists are indexed.
  ASSERT_EQ(hAll.reasons, (std::vector<int>{-7, -7, -7}));
  EXPECT_EQ(hAll.senders, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
  EXPECT_EQ(hAll.communities, (std::vector<std::string>{"public", "private", "public"}));
  EXPECT_EQ(hAll.trap_ids[0], "1.3.6.1.6.3.1.1.5.1");
  EXPECT_EQ(hAll.trap_ids[1], "1.3.6.1.6.3.1.1.5.3");
  EXPECT_EQ(hAll.trap_ids[2], "1.3.6.1.6.3.1.1.5.1");  // v1 coldStart
  // What arrived, value for value, after sysUpTime.0 (42) and snmpTrapOID.0.
  EXPECT_EQ(hAll.bindings[1],
            (std::vector<std::string>{
                "1.3.6.1.2.1.1.3.0 67 0:00:00.42",
                "1.3.6.1.6.3.1.1.4.1.0 6 1.3.6.1.6.3.1.1.5.3",
                "1.3.6.1.2.1.2.2.1.1.2 2 -2",
                "1.3.6.1.2.1.1.5.0 4 6573782D686F73742D37",
                "1.3.6.1.2.1.2.2.1.6.2 4 00505601FE",
                "1.3.6.1.2.1.4.20.1.1.10.0.0.1 64 10.0.0.1",
                "1.3.6.1.2.1.2.2.1.10.1 65 4294967295",
                "1.3.6.1.2.1.2.2.1.5.1 66 55",
                "1.3.6.1.2.1.1.3.0 67 1 day 0:00:00.01",
                "1.3.6.1.2.1.1.2.0 6 1.3.6.1.4.1.4294967295",
                "1.3.6.1.4.1.232.99.4294967295 70 0xFFFFFFFFFFFFFFFF",
            }));
  // Trap-id filter: the two coldStarts, not linkDown.
  EXPECT_EQ(hCold.reasons.size(), 2u);
  // Sender filter: 127.0.0.1 with public only (127.0.0.2/private never sends).
  EXPECT_EQ(hSender.communities, (std::vector<std::string>{"public", "public"}));

  // A session registered without a callback receives nothing and does not fail.
  Snmp mute(status);
  ASSERT_EQ(mute.notify_register_basic(noIds, noTargets, nullptr, nullptr), 0);
  OidCollection gotIds;
  TargetCollection gotTargets;
  // Gives back the filter as registered: the single coldStart id.
  EXPECT_EQ(cold.get_notify_filter(gotIds, gotTargets), 0);
  EXPECT_EQ(gotIds.size(), 1);

  all.notify_unregister();
  cold.notify_unregister();
  sender.notify_unregister();
  // The mute session is still registered, which keeps the shared socket open.
  EXPECT_GE(notify_queue()->trap_socket(), 0);
  mute.notify_unregister();
  EXPECT_EQ(notify_queue()->trap_socket(), -1);  // closed with the last registration

  // The port held by someone else: -21.
  LoopSocket holder(port);
  ASSERT_TRUE(holder.ok());
  // Captures the error text, so that the failed bind can be checked by name and does not clutter
  // the test output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(all.notify_register_basic(noIds, noTargets, OnNotify, &hAll), -21);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bind"), std::string::npos) << err;
  // A failed registration must leave no socket behind, or the later attempt would take it for an
  // open one.
  EXPECT_EQ(notify_queue()->trap_socket(), -1);
  // Freed again: a later registration opens a new socket.
  ::close(holder.fd);
  // The number just closed may be given to the new trap socket; without this, the holder's
  // destructor could close that one.
  holder.fd = -1;
  EXPECT_EQ(all.notify_register_basic(noIds, noTargets, OnNotify, &hAll), 0);
  EXPECT_GE(notify_queue()->trap_socket(), 0);
  all.notify_unregister();
  EXPECT_EQ(notify_queue()->trap_socket(), -1);
  // The listen address is shared by the whole program, so later tests would otherwise inherit this
  // port.
  CNotifyEventQueue::set_listen_address(0, 162);
}

TEST(Interop, CollectionBlocks) {
  OidCollection c;
  // The last arc equals the index, so an element read from the wrong place is recognised by its
  // text.
  for (int i = 0; i < 31; ++i) c.append(Oid(("1.3.6.1." + std::to_string(i)).c_str()));
  EXPECT_EQ(c.size(), 31);
  // Blocks hold 25 elements: index 30 is 1 * 25 + 5, so block 1, position 5, and 31 elements need
  // two blocks.
  EXPECT_EQ(OidCollection::block_of(30), 1);
  EXPECT_EQ(OidCollection::position_of(30), 5);
  EXPECT_EQ(c.block_count(), 2);
  Oid o;
  ASSERT_EQ(c.get_element(o, 30), 1);
  EXPECT_STREQ(o.to_text(), "1.3.6.1.30");
  // The index one past the end returns 0, where a found element returns 1.
  EXPECT_EQ(c.get_element(o, 31), 0);
  OidCollection copy(c);
  EXPECT_EQ(copy.size(), 31);
}

}  // namespace
