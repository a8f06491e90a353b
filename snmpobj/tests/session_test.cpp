// The session against scripted loopback peers: traps, requests, response
// matching, retries and time-outs, asynchronous callbacks.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <set>
#include <thread>

#include "noresolver.h"
#include "berlite.h"
#include "eventlist.h"
#include "msgqueue.h"
#include "peers.h"
#include "platform/clock.h"
#include "hostbed.h"
#include "snmpmsg.h"
#include "target.h"
#include "uxsnmp.h"

using namespace Quorvel;
using sessiontest::LoopSocket;

namespace {

// Drives an Snmp session over loopback sockets and checks both what reaches the peer and what
// comes back. A test sends either to a passive LoopSocket, which keeps the datagrams for reading,
// or to an Agent, whose thread parses requests and sends scripted answers. Results are read from
// return codes, from the Pdu that the session updates in place, or from callbacks gathered in
// Calls. Outstanding requests sit in message_queue(), which the sessions share, so a test must let
// its requests finish or cancel them. Time-out tests put the shared clock seam in manual mode and
// have to switch it back.
const std::vector<uint32_t> kSysDescr{1, 3, 6, 1, 2, 1, 1, 1, 0};

// The peers live on a loopback of the test program's own: the fixed trap
// port below is never bound on the machine's network.
std::string g_private = "not set up";
// g_private is empty once the private network is up and otherwise holds the reason it is not. Its
// starting text is not empty, so a test that needs the network also skips when SetUp has not run.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { g_private = testbed::EnterPrivateNetwork(); }
};
// Registration happens during static initialisation, so SetUp runs before the first test.
// GoogleTest owns the object and deletes it; the pointer is just a way to run the call at
// namespace scope.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

CTarget LoopTarget(uint16_t port, int version = 1, const char* read = "public", const char* write = "private") {
  std::string text = "127.0.0.1/" + std::to_string(port);
  CTarget t{GenAddress(text.c_str())};
  t.set_read_community(read);
  t.set_write_community(write);
  t.set_version(uint32_t(version));
  return t;
}

// Asks for the same object that kSysDescr names, so a scripted answer carries the requested name.
// The binding has no value, as a read request needs none.
Pdu GetPdu() {
  Pdu pdu;
  Vb vb(Oid("1.3.6.1.2.1.1.1.0"));
  pdu += vb;
  return pdu;
}

std::string FirstValueText(Pdu& pdu) {
  Vb vb;
  if (!pdu.get_vb(vb, 0)) return "<none>";
  return vb.value_text();
}

// Zero and negative codes are the library's own results; positive ones are the agent's error
// status. Each range has its own fallback text: -9 and -24 have no entry, and 19 is one past the
// last known status, 18.
TEST(Session, ErrorTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {-5, "Quorvel++: SNMP request timed out"},
      {-9, "Unknown error code"},
      {-13, "Quorvel++: Invalid (null) Callback Function"},
      {-23, "Quorvel++: Blocked Mode Shutdown"},
      {-24, "Unknown error code"},
      {1, "SNMP: Response PDU Too Big"},
      {2, "SNMP: Variable does not exist"},
      {18, "SNMP: Cannot create variable, Inconsistent Name"},
      {19, "SNMP: Unknown Error Status"},
  };
  for (const Case& c : cases) EXPECT_STREQ(Snmp::error_msg(c.code), c.text) << c.code;
}

// Each call removes the fault found by the one before, so the three codes show the order of the
// checks: Pdu, target, then the kind of address.
TEST(Session, TrapChecksComeInOrder) {
  // Starts at a value other than 0, so the assertion below shows that the constructor really wrote
  // the status.
  int status = 1;
  Snmp snmp(status);
  ASSERT_EQ(status, 0);
  Vb many[26];
  for (Vb& v : many) v.set_oid(Oid("1.3.6.1.2.1.1.5.0"));
  // One binding over the limit of 25. Given to the constructor, the excess makes the whole Pdu
  // invalid; added with +=, it would be dropped and counted instead.
  Pdu invalid(many, 26);
  ASSERT_FALSE(invalid.is_valid());
  CTarget none;
  EXPECT_EQ(snmp.send_trap(invalid, none), -11);  // the Pdu before the target
  Pdu pdu;
  pdu.set_trap_id(Oid("1.3.6.1.6.3.1.1.5.1"));
  EXPECT_EQ(snmp.send_trap(pdu, none), -12);
  // A MAC address parses as a valid GenAddress, so this target passes the validity check and fails
  // just because traps cannot go to that kind of address.
  CTarget mac{GenAddress("00:0e:7f:aa:bb:cc")};
  ASSERT_TRUE(mac.is_valid());
  EXPECT_EQ(snmp.send_trap(pdu, mac), -20);
}

// Sends one trap to a capture socket and parses the datagram.
berlite::Bytes TrapTo(const CTarget& target, LoopSocket& sink, Pdu& pdu, int* rc) {
  // The session lives for this one call. The datagram is already queued at the sink when it is
  // read, and an empty result means that nothing arrived within the wait.
  int status = 0;
  Snmp snmp(status);
  *rc = snmp.send_trap(pdu, target);
  return sink.receive(2000);
}

TEST(Session, TrapTypeFollowsVersionAndUsesReadCommunity) {
  LoopSocket sink;
  ASSERT_TRUE(sink.ok());
  for (int version : {0, 1}) {
    Pdu pdu;
    pdu.set_trap_id(Oid("1.3.6.1.4.1.232.0.11003"));
    pdu.set_timestamp(TimeTicks(500));
    Vb vb(Oid("1.3.6.1.2.1.1.5.0"));
    vb.set_value("host1");
    pdu += vb;
    CTarget t = LoopTarget(sink.port, version, "trapread", "trapwrite");
    // A value the session does not return in these tests, so a call that left rc untouched would
    // be noticed.
    int rc = -99;
    berlite::Bytes got = TrapTo(t, sink, pdu, &rc);
    ASSERT_EQ(rc, 0) << version;
    ASSERT_FALSE(got.empty()) << version;
    // The readers nest: top covers the datagram, seq the content of its outer SEQUENCE, and f one
    // field at a time in wire order: version, community, PDU. Skipping a Next would shift the
    // later checks.
    berlite::Reader top(got), seq(nullptr, 0), f(nullptr, 0);
    unsigned char tag;
    ASSERT_TRUE(top.Next(tag, seq));
    ASSERT_TRUE(seq.Next(tag, f));
    EXPECT_EQ(f.AsInt(), version);
    ASSERT_TRUE(seq.Next(tag, f));
    EXPECT_EQ(f.AsString(), "trapread");
    ASSERT_TRUE(seq.Next(tag, f));
    EXPECT_EQ(tag, version == 0 ? 0xA4 : 0xA7);
    // 164 and 167 are 0xA4 and 0xA7 again: send_trap writes the wire type and the new request id
    // back into the caller's Pdu.
    EXPECT_EQ(pdu.get_type(), version == 0 ? 164 : 167);
    EXPECT_NE(pdu.get_request_id(), 0u);
  }
}

TEST(Session, TrapPortDefaultsTo162) {
  // Needs 127.0.0.1:162 of the private network for a capture socket.
  if (!g_private.empty()) GTEST_SKIP() << "no private network: " << g_private;
  LoopSocket sink(162);
  if (!sink.ok()) GTEST_SKIP() << "127.0.0.1:162 is in use";
  Pdu pdu;
  pdu.set_trap_id(Oid("1.3.6.1.6.3.1.1.5.1"));
  // A missing port and an explicit port 0 both have to end at 162. The same Pdu serves for both
  // sends.
  for (const char* addr : {"127.0.0.1", "127.0.0.1/0"}) {
    // A plain IP address, and a UDP address with port 0.
    CTarget t = std::string(addr).find('/') == std::string::npos ? CTarget{IpAddress(addr)} : CTarget{UdpAddress(addr)};
    ASSERT_TRUE(t.is_valid()) << addr;
    int rc = -99;
    EXPECT_FALSE(TrapTo(t, sink, pdu, &rc).empty()) << addr;
    EXPECT_EQ(rc, 0) << addr;
  }
}

TEST(Session, OversizedTrapIsRefusedNotSent) {
  LoopSocket sink;
  int status = 0;
  Snmp snmp(status);
  CTarget t = LoopTarget(sink.port, 1);
  Pdu pdu;
  pdu.set_trap_id(Oid("1.3.6.1.4.1.232.0.5"));
  // Twenty bindings stay below the count limit of 25, but their values alone take 20 * 100 = 2000
  // bytes, so the refusal comes from the size of the message and not from the number of bindings.
  for (int i = 0; i < 20; ++i) {
    Vb vb(Oid("1.3.6.1.4.1.232.99.1"));
    vb.set_value(std::string(100, 'a' + i % 26).c_str());
    pdu += vb;
  }
  EXPECT_EQ(snmp.send_trap(pdu, t), SNMP_PACKET_ENCODE_ERR);
  EXPECT_TRUE(sink.receive(200).empty());
  // A binding over the Pdu's limit is ignored and counted; the Pdu is sent.
  Pdu full;
  full.set_trap_id(Oid("1.3.6.1.4.1.232.0.5"));
  for (int i = 0; i < 26; ++i) full += Vb(Oid("1.3.6.1.4.1.232.99.2"));
  EXPECT_EQ(full.dropped_vbs(), 1);
  EXPECT_EQ(snmp.send_trap(full, t), 0);
  EXPECT_FALSE(sink.receive(200).empty());
}

// Values the wire cannot carry are refused before sending, never cut.
TEST(Session, ValuesBeyondTheWireAreRefusedNotSent) {
  LoopSocket sink;
  int status = 0;
  Snmp snmp(status);
  for (int version : {0, 1}) {
    CTarget t = LoopTarget(sink.port, version);
    // The last sub-identifier is 2^32, one more than 32 bits hold. The array constructor takes it,
    // while the same number given as text would be refused at once; that is how the value gets as
    // far as the encoder.
    const unsigned long wideId[] = {1, 3, 6, 1, 4, 1, 232, 4294967296UL};
    Pdu name;
    name.set_trap_id(Oid("1.3.6.1.4.1.232.0.5"));
    Vb vb(Oid(wideId, 8));
    vb.set_value(1);
    name += vb;
    EXPECT_EQ(snmp.send_trap(name, t), SNMP_PACKET_ENCODE_ERR) << version;
    Pdu value;
    value.set_trap_id(Oid("1.3.6.1.4.1.232.0.5"));
    Vb ov(Oid("1.3.6.1.2.1.1.2.0"));
    ov.set_value(Oid(wideId, 8));
    value += ov;
    EXPECT_EQ(snmp.send_trap(value, t), SNMP_PACKET_ENCODE_ERR) << version;
    Pdu ticks;
    ticks.set_trap_id(Oid("1.3.6.1.4.1.232.0.5"));
    // TimeTicks refuses 2^32 when it is built, so the Pdu receives an invalid value and the result
    // is -3, not the encoder's error as in the two cases above.
    ticks.set_timestamp(TimeTicks(4294967296UL));
    EXPECT_EQ(snmp.send_trap(ticks, t), -3) << version;
    Pdu trapId;
    trapId.set_trap_id(Oid(wideId, 8));
    // Just a failure is required here; the test leaves the exact code open.
    EXPECT_NE(snmp.send_trap(trapId, t), 0) << version;
  }
  // One read at the end covers the eight sends, since a datagram from any of them would still be
  // waiting in the socket.
  EXPECT_TRUE(sink.receive(200).empty());
}

// A binding whose name is not an OID the wire can carry is refused as a
// refused value is (-3), in traps and requests, and nothing is sent: text
// that does not parse, a sub-identifier above 32 bits given as text, one
// sub-identifier (which would go out as 0.0).
TEST(Session, BindingNamesThatAreNoOidAreRefusedNotSent) {
  LoopSocket sink;
  int status = 0;
  Snmp snmp(status);
  for (const char* bad : {"1.3.x", "1.3.6.1.4.1.232.4294967296", "", "5"}) {
    for (int version : {0, 1}) {
      SCOPED_TRACE(std::string(bad) + " v" + std::to_string(version));
      CTarget t = LoopTarget(sink.port, version);
      Pdu trap;
      trap.set_trap_id(Oid("1.3.6.1.4.1.232.0.5"));
      // A good binding comes first, so the check has to look beyond the first one to find the bad
      // name.
      trap += Vb(Oid("1.3.6.1.4.1.232.11.2.1.0"));
      // The braces matter: Vb vb(Oid(bad)) would be read as the declaration of a function with a
      // parameter named bad.
      Vb vb{Oid(bad)};
      vb.set_value("text");
      trap += vb;
      EXPECT_EQ(snmp.send_trap(trap, t), -3);
      Pdu get;
      get += Vb(Oid(bad));
      EXPECT_EQ(snmp.get(get, t), -3);
    }
  }
  EXPECT_TRUE(sink.receive(200).empty());
}

TEST(Session, FailedSocketIsReported) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit none = old;
  // A soft limit of 0 makes new descriptors fail while those already open keep working. The hard
  // limit is left alone, so the old soft limit can be restored.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  int status = 0;
  auto* snmp = new Snmp(status);
  // Restored before the first check, because GoogleTest and the code below may need descriptors of
  // their own.
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(status, -22);
  Pdu pdu;
  pdu.set_trap_id(Oid("1.3.6.1.6.3.1.1.5.1"));
  CTarget t = LoopTarget(9);
  // The session keeps its failure: sending still gives -22 although a socket could be opened again
  // by now.
  EXPECT_EQ(snmp->send_trap(pdu, t), -22);
  delete snmp;
}

// A scripted agent on its own thread: for each request it sends the
// datagrams that `answer` builds (from the socket given, to the requester).
struct Agent {
  LoopSocket sock;
  LoopSocket other;  // a second local port for answers from the wrong port
  std::thread th;
  std::atomic<int> requests{0};
  // Filled by the agent's thread without a lock, so a test has to join th before it reads this.
  std::vector<berlite::Parsed> seen;
  // Called on the agent's thread. In each pair, 0 sends from sock and any other number from other.
  // Set this and stop_after before start(), since the thread reads both without a lock.
  std::function<std::vector<std::pair<int, berlite::Bytes>>(const berlite::Parsed&)> answer;
  int stop_after = 1;

  void start() {
    th = std::thread([this] {
      for (int i = 0; i < stop_after; ++i) {
        sockaddr_in from{};
        // The wait is bounded so that a request that never comes ends the thread through the empty
        // result below; otherwise the join in the destructor would hang.
        berlite::Bytes req = sock.receive(5000, &from);
        if (req.empty()) return;
        berlite::Parsed p = berlite::Parse(req);
        seen.push_back(p);
        ++requests;
        for (auto& [which, bytes] : answer(p)) (which == 0 ? sock : other).send_to(bytes, from);
      }
    });
  }
  // Destroying a joinable std::thread ends the program, and the thread uses the members, so it is
  // joined here, before they are destroyed.
  ~Agent() {
    if (th.joinable()) th.join();
  }
};

// The defaults mean "as in the request", so a scripted answer can differ from a correct one in a
// single field. An error status also sets the error index to 1: status 2 goes out as status 2,
// index 1.
berlite::Bytes Answer(const berlite::Parsed& p, const std::string& text, int version = -1,
                      const std::string& community = "", int64_t id = -1, int64_t status = 0) {
  return berlite::Message(version < 0 ? int(p.version) : version, community.empty() ? p.community : community, 0xA2,
                          id < 0 ? p.id : id, status, status ? 1 : 0, {{kSysDescr, berlite::Str(text)}});
}

TEST(Session, SyncGetTakesOnlyTheMatchingAnswer) {
  Agent agent;
  ASSERT_TRUE(agent.sock.ok());
  agent.answer = [](const berlite::Parsed& p) {
    // The rejected answers come first and each breaks one matching rule, so get has to discard
    // them and go on waiting without a new send. The duplicate arrives after the request has ended
    // and must not disturb anything.
    return std::vector<std::pair<int, berlite::Bytes>>{
        {1, Answer(p, "wrong port")},
        {0, Answer(p, "wrong community", -1, "guess")},
        {0, Answer(p, "wrong version", p.version == 1 ? 0 : 1)},
        {0, Answer(p, "wrong id", -1, "", p.id + 1)},
        {0, Answer(p, std::string(1600, 'x'))},  // over 1500 bytes: refused
        {0, Answer(p, "good")},
        {0, Answer(p, "late duplicate")},
    };
  };
  agent.start();
  int status = 0;
  Snmp snmp(status);
  CTarget t = LoopTarget(agent.sock.port, 1, "readme", "writeme");
  // Times are in hundredths of a second, so this is 5 seconds. With no retries the agent sees a
  // single request, which is what its default stop_after of 1 expects.
  t.set_timeout(500);
  t.set_retries(0);
  Pdu pdu = GetPdu();
  ASSERT_EQ(snmp.get(pdu, t), 0);
  EXPECT_EQ(FirstValueText(pdu), "good");
  EXPECT_EQ(message_queue()->entry_count(), 0);
  agent.th.join();
  ASSERT_EQ(agent.seen.size(), 1u);
  EXPECT_EQ(agent.seen[0].type, 0xA0);
  EXPECT_EQ(agent.seen[0].community, "readme");
  EXPECT_EQ(agent.seen[0].version, 1);
  // Binding values of a get go out as NULL.
  ASSERT_EQ(agent.seen[0].vbs.size(), 1u);
  EXPECT_EQ(agent.seen[0].vbs[0].second.first, 0x05);
  // Drain what is left on the session's socket.
  poll_events();
}

TEST(Session, CommunityAndWireTypePerRequest) {
  Agent agent;
  // Must equal the number of requests below: a lower number leaves the last one unanswered, and a
  // higher one holds up the join until the agent's wait runs out.
  agent.stop_after = 4;
  agent.answer = [](const berlite::Parsed& p) {
    return std::vector<std::pair<int, berlite::Bytes>>{{0, Answer(p, "ok")}};
  };
  agent.start();
  int status = 0;
  Snmp snmp(status);
  CTarget v2 = LoopTarget(agent.sock.port, 1, "readme", "writeme");
  CTarget v1 = LoopTarget(agent.sock.port, 0, "readme", "writeme");
  Pdu a = GetPdu();
  EXPECT_EQ(snmp.get_next(a, v2), 0);
  EXPECT_EQ(a.get_type(), sNMP_PDU_RESPONSE);  // the answer replaces the request
  Pdu b = GetPdu();
  EXPECT_EQ(snmp.set(b, v2), 0);
  Pdu c = GetPdu();
  // 1 and 7 are the non-repeaters and max-repetitions, which a get-bulk carries in the places of
  // error status and error index. The checks on agent.seen[2] read them there.
  EXPECT_EQ(snmp.get_bulk(c, v2, 1, 7), 0);
  Pdu d = GetPdu();
  EXPECT_EQ(snmp.get_bulk(d, v1, 1, 7), 0);  // SNMPv1 has no get-bulk
  agent.th.join();
  ASSERT_EQ(agent.seen.size(), 4u);
  EXPECT_EQ(agent.seen[0].type, 0xA1);
  EXPECT_EQ(agent.seen[0].community, "readme");
  EXPECT_EQ(agent.seen[1].type, 0xA3);
  EXPECT_EQ(agent.seen[1].community, "writeme");
  EXPECT_EQ(agent.seen[2].type, 0xA5);
  EXPECT_EQ(agent.seen[2].status, 1);
  EXPECT_EQ(agent.seen[2].index, 7);
  EXPECT_EQ(agent.seen[3].type, 0xA1);
  EXPECT_EQ(agent.seen[3].version, 0);
  EXPECT_EQ(agent.seen[3].index, 0);
}

TEST(Session, AgentErrorStatusIsTheResult) {
  Agent agent;
  agent.answer = [](const berlite::Parsed& p) {
    // Status 2 is positive and so cannot be confused with the session's own negative codes; get
    // returns it and also leaves it in the Pdu.
    return std::vector<std::pair<int, berlite::Bytes>>{{0, Answer(p, "", -1, "", -1, 2)}};
  };
  agent.start();
  int status = 0;
  Snmp snmp(status);
  CTarget t = LoopTarget(agent.sock.port, 0);
  Pdu pdu = GetPdu();
  EXPECT_EQ(snmp.get(pdu, t), 2);
  EXPECT_EQ(pdu.get_error_status(), 2u);
}

TEST(Session, SilentAgentRetriesThenTimesOut) {
  LoopSocket silent;
  ASSERT_TRUE(silent.ok());
  // Set before the request is made, so that its due times and the measurement below use the same
  // clock.
  qvsrv::clk::SetManualForTesting(true);
  int status = 0;
  Snmp snmp(status);
  CTarget t = LoopTarget(silent.port);  // time-out 100, one retry
  ASSERT_EQ(t.get_timeout(), 100u);
  ASSERT_EQ(t.get_retries(), 1);
  Pdu pdu = GetPdu();
  int64_t start = qvsrv::clk::MonoMs();
  EXPECT_EQ(snmp.get(pdu, t), -5);
  int64_t took = qvsrv::clk::MonoMs() - start;
  qvsrv::clk::SetManualForTesting(false);
  // The wait slept in the clock seam's poll until each due time.
  EXPECT_GE(took, 1990);
  // Two waits of 1000 ms, one after each send, make 2000 ms; the bounds leave a little room on
  // both sides.
  EXPECT_LE(took, 2100);
  berlite::Bytes first = silent.receive(500), second = silent.receive(500), third = silent.receive(100);
  EXPECT_FALSE(first.empty());
  // Equal bytes include the request id, so an answer to either send would match the request.
  EXPECT_EQ(first, second);  // the same message resent
  EXPECT_TRUE(third.empty());
  EXPECT_EQ(message_queue()->entry_count(), 0);
}

// The three vectors run in parallel: entry i of each belongs to the same callback.
struct Calls {
  std::vector<int> reasons;
  std::vector<std::string> values;
  std::vector<uint64_t> ids;
};

// The data pointer is the Calls object given with the request, so that object has to outlive the
// request. Type, value and id are copied out rather than keeping a reference to the Pdu.
void Record(int reason, Snmp*, Pdu& pdu, SnmpTarget&, void* data) {
  auto* c = static_cast<Calls*>(data);
  c->reasons.push_back(reason);
  c->values.push_back(FirstValueText(pdu));
  c->ids.push_back(pdu.get_request_id());
}

TEST(Session, AsyncRequestsCallbacksCancelAndClose) {
  int status = 0;
  auto* snmp = new Snmp(status);
  LoopSocket silent;
  CTarget t = LoopTarget(silent.port);
  Pdu pdu = GetPdu();
  // Refused before anything is queued, as the count of 3 further down confirms.
  EXPECT_EQ(snmp->get_async(pdu, t, nullptr, nullptr), -13);
  EXPECT_EQ(snmp->cancel(12345), -14);

  Calls calls;
  // Cancelled: its callback never runs.
  ASSERT_EQ(snmp->get_async(pdu, t, Record, &calls), 0);
  // The caller's Pdu has its type, 160 or 0xA0, and its request id as soon as the call returns;
  // cancel needs that id.
  EXPECT_EQ(pdu.get_type(), 160);
  EXPECT_EQ(snmp->cancel(pdu.get_request_id()), 0);
  EXPECT_EQ(snmp->cancel(pdu.get_request_id()), -14);

  // Two outstanding at destruction: both end with -8.
  Pdu p1 = GetPdu(), p2 = GetPdu();
  ASSERT_EQ(snmp->get_next_async(p1, t, Record, &calls), 0);
  ASSERT_EQ(snmp->set_async(p2, t, Record, &calls), 0);
  Snmp keep(status);
  Calls kept;
  Pdu p3 = GetPdu();
  ASSERT_EQ(keep.get_async(p3, t, Record, &kept), 0);
  EXPECT_EQ(message_queue()->entry_count(), 3);
  // The callbacks run inside the destructor, before delete returns, so calls has to be alive here.
  delete snmp;
  EXPECT_EQ(calls.reasons, (std::vector<int>{-8, -8}));
  EXPECT_EQ(message_queue()->entry_count(), 1);  // the other session's request stays
  EXPECT_TRUE(kept.reasons.empty());
  // Needed before the scope ends: kept is declared after keep and so is destroyed first, and a
  // request still open would then call back into a dead object.
  EXPECT_EQ(keep.cancel(p3.get_request_id()), 0);

  // An answered one gets -6 with the response; a silent one -5.
  Agent agent;
  agent.answer = [](const berlite::Parsed& p) {
    return std::vector<std::pair<int, berlite::Bytes>>{{0, Answer(p, "async answer")}};
  };
  agent.start();
  Snmp s2(status);
  calls = Calls{};
  Pdu q = GetPdu();
  CTarget at = LoopTarget(agent.sock.port);
  ASSERT_EQ(s2.get_async(q, at, Record, &calls), 0);
  // A wait may return without having completed this request, so it is repeated, with a bound that
  // keeps a failure from hanging the test.
  for (int i = 0; i < 100 && calls.reasons.empty(); ++i) wait_events();
  ASSERT_EQ(calls.reasons, (std::vector<int>{-6}));
  EXPECT_EQ(calls.values[0], "async answer");
  EXPECT_EQ(calls.ids[0], q.get_request_id());

  qvsrv::clk::SetManualForTesting(true);
  Pdu r = GetPdu();
  // With no retry, one time-out is enough to end the request with -5.
  t.set_retries(0);
  ASSERT_EQ(s2.get_async(r, t, Record, &calls), 0);
  for (int i = 0; i < 10 && calls.reasons.size() < 2; ++i) wait_events();
  qvsrv::clk::SetManualForTesting(false);
  EXPECT_EQ(calls.reasons, (std::vector<int>{-6, -5}));
  EXPECT_EQ(message_queue()->entry_count(), 0);
}

TEST(Session, RetryOneTimeOutAfterTheFirstSendAndTimeOutAfterTheSecond) {
  qvsrv::clk::SetManualForTesting(true);
  LoopSocket silent;
  int status = 0;
  Snmp snmp(status);
  CTarget t = LoopTarget(silent.port);  // time-out 100 (1 s), one retry
  Calls calls;
  Pdu pdu = GetPdu();
  ASSERT_EQ(snmp.get_async(pdu, t, Record, &calls), 0);
  EXPECT_FALSE(silent.receive(500).empty());
  // Stops 10 ms before the due time of 1000 ms, to show that the retry is not early; the next 10
  // ms reach it exactly.
  qvsrv::clk::AdvanceForTesting(990);
  poll_events();
  EXPECT_TRUE(silent.receive(50).empty());
  qvsrv::clk::AdvanceForTesting(10);
  poll_events();
  EXPECT_FALSE(silent.receive(500).empty());  // the retry, one second after the send
  // The second period counts from the retry, so the request ends 2000 ms after the first send.
  qvsrv::clk::AdvanceForTesting(990);
  poll_events();
  EXPECT_TRUE(calls.reasons.empty());
  qvsrv::clk::AdvanceForTesting(10);
  poll_events();
  EXPECT_EQ(calls.reasons, (std::vector<int>{-5}));
  EXPECT_EQ(calls.ids, (std::vector<uint64_t>{pdu.get_request_id()}));
  EXPECT_TRUE(silent.receive(50).empty());
  EXPECT_EQ(message_queue()->entry_count(), 0);
  qvsrv::clk::SetManualForTesting(false);
}

TEST(Session, RequestIdsAreNotSequential) {
  int status = 0;
  Snmp snmp(status);
  LoopSocket silent;
  CTarget t = LoopTarget(silent.port);
  Calls calls;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    Pdu pdu = GetPdu();
    ASSERT_EQ(snmp.get_async(pdu, t, Record, &calls), 0);
    ids.push_back(pdu.get_request_id());
  }
  std::set<uint64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  // Counts the neighbours that differ by one among 7 pairs. A few are tolerated because ids that
  // follow no sequence can still be adjacent by chance.
  int steps = 0;
  for (size_t i = 1; i < ids.size(); ++i) steps += ids[i] == ids[i - 1] + 1;
  EXPECT_LT(steps, 3);
  for (uint64_t id : ids) {
    EXPECT_GE(id, 1u);
    // The request id is a signed 32-bit INTEGER on the wire, so this is the largest positive
    // value.
    EXPECT_LE(id, 0x7FFFFFFFu);
    // Also leaves no request behind to call back into calls, which is destroyed before the
    // session.
    EXPECT_EQ(snmp.cancel(id), 0);
  }
}

TEST(Session, InformNeedsSnmpV2c) {
  int status = 0;
  Snmp snmp(status);
  LoopSocket silent;
  CTarget v1 = LoopTarget(silent.port, 0);
  Pdu pdu = GetPdu();
  EXPECT_EQ(snmp.inform(pdu, v1), -16);
  // Both the callback and the version are wrong here, and -13 shows that the callback is checked
  // first.
  EXPECT_EQ(snmp.inform_async(pdu, v1, nullptr, nullptr), -13);
  Calls calls;
  CTarget v2 = LoopTarget(silent.port, 1, "r", "w");
  pdu.set_trap_id(Oid("1.3.6.1.4.1.232.0.5"));
  ASSERT_EQ(snmp.inform_async(pdu, v2, Record, &calls), 0);
  berlite::Parsed p = berlite::Parse(silent.receive(2000));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.type, 0xA6);
  EXPECT_EQ(p.community, "w");
  // The session puts sysUpTime.0 and snmpTrapOID.0 in front of the one binding that GetPdu made.
  ASSERT_EQ(p.vbs.size(), 3u);
  EXPECT_EQ(p.vbs[0].first, "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(p.vbs[1].first, "1.3.6.1.6.3.1.1.4.1.0");
  EXPECT_EQ(snmp.cancel(pdu.get_request_id()), 0);
}

}  // namespace
