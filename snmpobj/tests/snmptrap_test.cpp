// Traps encoded by Debian's snmptrap, captured on a loopback socket and
// decoded field for field.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "asn1.h"
#include "msgcheck.h"
#include "snmpmsg.h"
#include "target.h"
#include "uxsnmp.h"

// Checks the decoders against messages from an independent encoder, the snmptrap program. A
// Capture binds a loopback port, runs the program towards it and hands over the datagram, which is
// then decoded and compared with kWant. The rows of kWant follow the bindings in kBindings, so the
// two tables have to change together. The version 1 test also looks at the raw record and sends
// the message through the library's own encoder and back. The binding limit is tested through
// udp_receive_notification, which reads the capture socket itself.
extern char** environ;

using namespace Quorvel;

namespace {

// The constructor reports failure through its fields: port stays 0 when the bind fails, which the
// tests check first, and dir stays empty when no directory could be made, which makes run() return
// -1.
struct Capture {
  int fd = -1;
  uint16_t port = 0;
  std::string dir;
  Capture() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/snmpcodec-XXXXXX";
    if (char* d = mkdtemp(tmpl)) dir = d;
    // SOCK_CLOEXEC keeps the spawned program from inheriting the capture socket.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname below reads back
    // which.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Capture() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  // Runs snmptrap with its configuration kept in the temporary directory.
  int run(std::vector<std::string> args) const {
    if (dir.empty()) return -1;  // no directory of its own to keep its state in
    std::vector<std::string> argv = {"/usr/bin/snmptrap", "-M", dir, "-m", "", "-Le"};
    argv.insert(argv.end(), args.begin(), args.end());
    // av holds pointers into the strings of argv, so argv must not change from here until the
    // spawn. The closing null pointer marks the end of the list; ev is built in the same way.
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    // This is the program's whole environment, not an addition to the test's own, so the
    // configuration and MIB settings of the user who runs the tests have no influence on the trap.
    std::vector<std::string> env = {"SNMPCONFPATH=" + dir, "SNMP_PERSISTENT_DIR=" + dir + "/persist", "MIBS=",
                                    "MIBDIRS=" + dir, "PATH=/usr/bin:/bin"};
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), ev.data()) != 0) return -1;
    int status = 0;
    // After this wait the program has finished, so a trap it sent is already queued in the socket
    // for receive().
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and gives -1, so comparing with 0 also catches
    // that case.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits up to 5 seconds. A time-out, an error and an empty datagram all give an empty vector.
  std::vector<unsigned char> receive() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    unsigned char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::vector<unsigned char>(buf, buf + n) : std::vector<unsigned char>{};
  }
  std::string to() const { return "127.0.0.1:" + std::to_string(port); }
};

// Groups of three as snmptrap takes them: name, type letter, value. The letters differ from row to
// row, so nine value types are covered.
const char* kBindings[] = {
    "1.3.6.1.2.1.1.5.0",           "s", "esx-host-7",
    "1.3.6.1.4.1.232.11.2.11.1.0", "i", "-8",
    "1.3.6.1.2.1.2.2.1.6.2",       "x", "00505601FE",
    "1.3.6.1.2.1.4.20.1.1.10.0.0.1", "a", "10.0.0.1",
    "1.3.6.1.2.1.2.2.1.10.1",      "c", "4000000000",
    "1.3.6.1.2.1.2.2.1.5.1",       "u", "55",
    "1.3.6.1.2.1.1.3.0",           "t", "8640001",
    "1.3.6.1.2.1.1.2.0",           "o", "1.3.6.1.4.1.232.1.2",
    "1.3.6.1.2.1.31.1.1.1.6.1",    "C", "4294967301",
};
// A null text means that the value is compared as bytes in CheckBindings. Two texts show the
// formatting: 8640001 hundredths are one day and 0.01 s, and 4294967301 is 2^32 + 5, printed as
// 0x100000005.
struct Want {
  const char* name;
  uint32_t syntax;
  const char* text;
} kWant[] = {
    {"1.3.6.1.2.1.1.5.0", 4, "esx-host-7"},
    {"1.3.6.1.4.1.232.11.2.11.1.0", 2, "-8"},
    {"1.3.6.1.2.1.2.2.1.6.2", 4, nullptr},
    {"1.3.6.1.2.1.4.20.1.1.10.0.0.1", 64, "10.0.0.1"},
    {"1.3.6.1.2.1.2.2.1.10.1", 65, "4000000000"},
    {"1.3.6.1.2.1.2.2.1.5.1", 66, "55"},
    {"1.3.6.1.2.1.1.3.0", 67, "1 day 0:00:00.01"},
    {"1.3.6.1.2.1.1.2.0", 6, "1.3.6.1.4.1.232.1.2"},
    {"1.3.6.1.2.1.31.1.1.1.6.1", 70, "0x100000005"},
};

// first is the number of bindings that precede those of kBindings: 0 for version 1, and 2 for
// version 2c, where sysUpTime.0 and snmpTrapOID.0 come first.
void CheckBindings(const Pdu& pdu, int first) {
  ASSERT_EQ(pdu.vb_count(), first + 9);
  for (int i = 0; i < 9; ++i) {
    Vb vb;
    ASSERT_EQ(pdu.get_vb(vb, first + i), 1);
    EXPECT_STREQ(vb.name_text(), kWant[i].name) << i;
    EXPECT_EQ(vb.get_syntax(), kWant[i].syntax) << i;
    if (kWant[i].text) {
      EXPECT_STREQ(vb.value_text(), kWant[i].text) << i;
    }
  }
  Vb mac;
  // Row 2 of the table, the hexadecimal value. It begins with a zero byte, so the length and the
  // bytes are compared instead of a text that could stop there.
  pdu.get_vb(mac, first + 2);
  unsigned char bytes[8];
  unsigned long n = 0;
  ASSERT_EQ(mac.get_value(bytes, n, sizeof bytes), 0);
  ASSERT_EQ(n, 5u);
  const unsigned char want[] = {0x00, 0x50, 0x56, 0x01, 0xFE};
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 5), std::vector<unsigned char>(want, want + 5));
}

}  // namespace

TEST(SnmptrapPeer, Version1TrapDecodesFieldForField) {
  Capture cap;
  ASSERT_NE(cap.port, 0);
  // After the address come enterprise, agent address, generic trap 6 (enterprise specific),
  // specific trap 11003 and the time stamp, the fields checked one by one below.
  std::vector<std::string> args = {"-v", "1", "-c", "public", cap.to(), "1.3.6.1.4.1.232", "10.1.2.3", "6",
                                   "11003", "123400"};
  for (const char* b : kBindings) args.push_back(b);
  ASSERT_EQ(cap.run(args), 0);
  std::vector<unsigned char> msg = cap.receive();
  ASSERT_FALSE(msg.empty());

  // The record layer: every Trap-PDU field.
  RawPdu* raw = raw_pdu_create(0);
  unsigned char community[256];
  // Holds the size of the buffer going in and the length of the community coming out; the string
  // below is built from that length and needs no terminator.
  uint32_t cl = sizeof community;
  int version = -1;
  ASSERT_EQ(snmp_decode_message(raw, msg.data(), community, &cl, &version, msg.size()), 0);
  EXPECT_EQ(version, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(community), cl), "public");
  EXPECT_EQ(raw->type, 0xA4);
  Oid enterprise(reinterpret_cast<const unsigned long*>(raw->enterprise), raw->enterprise_length);
  EXPECT_STREQ(enterprise.to_text(), "1.3.6.1.4.1.232");
  char agent[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &raw->agent_addr.sin_addr, agent, sizeof agent);
  EXPECT_STREQ(agent, "10.1.2.3");
  EXPECT_EQ(raw->generic_trap, 6);
  EXPECT_EQ(raw->specific_trap, 11003);
  EXPECT_EQ(raw->time_stamp, 123400u);
  raw_pdu_free(raw);

  // The message object.
  Pdu pdu;
  ASSERT_NO_FATAL_FAILURE(msgcheck::DecodeMessage(msg.data(), msg.size(), version1, "public", pdu));
  // A version 1 trap carries no trap OID. For generic trap 6 it is formed from the enterprise, a 0
  // and the specific number: 1.3.6.1.4.1.232, 0, 11003.
  msgcheck::ExpectTrap(pdu, 123400u, "1.3.6.1.4.1.232.0.11003");
  CheckBindings(pdu, 0);

  // Our own encoding of the same trap decodes to the same fields.
  set_host_agent_address("10.1.2.3");
  Pdu again = pdu;
  again.set_type(sNMP_PDU_V1TRAP);
  SnmpPacket mine;
  ASSERT_EQ(mine.encode(again, OctetStr("public"), version1), 0);
  // The address applies to the whole process, so it is changed back as soon as the encoding is
  // done.
  set_host_agent_address("");
  Pdu back;
  OctetStr comm;
  snmp_version v;
  // Decodes the message that encode left in the same packet object.
  ASSERT_EQ(mine.decode(back, comm, v), 0);
  CheckBindings(back, 0);
}

TEST(SnmptrapPeer, Version2cTrapDecodesFieldForField) {
  Capture cap;
  ASSERT_NE(cap.port, 0);
  // Version 2c has no enterprise or agent address: after the destination come the up time, 500,
  // and the trap OID, which travel as the first two bindings.
  std::vector<std::string> args = {"-v", "2c", "-c", "private", cap.to(), "500", "1.3.6.1.4.1.232.0.11003"};
  for (const char* b : kBindings) args.push_back(b);
  ASSERT_EQ(cap.run(args), 0);
  std::vector<unsigned char> msg = cap.receive();
  ASSERT_FALSE(msg.empty());

  Pdu pdu;
  ASSERT_NO_FATAL_FAILURE(msgcheck::DecodeMessage(msg.data(), msg.size(), version2c, "private", pdu));
  EXPECT_EQ(pdu.get_type(), 0xA7);
  EXPECT_NE(pdu.get_request_id(), 0u);
  Vb up, trap;
  ASSERT_EQ(pdu.get_vb(up, 0), 1);
  EXPECT_STREQ(up.name_text(), "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(up.get_syntax(), 67u);
  ASSERT_EQ(pdu.get_vb(trap, 1), 1);
  EXPECT_STREQ(trap.name_text(), "1.3.6.1.6.3.1.1.4.1.0");
  EXPECT_STREQ(trap.value_text(), "1.3.6.1.4.1.232.0.11003");
  msgcheck::ExpectTrap(pdu, 500u, "1.3.6.1.4.1.232.0.11003");
  CheckBindings(pdu, 2);
}

// snmptrap's version-2c trap at the binding limit (sysUpTime.0 and
// snmpTrapOID.0 counted) and one past it: the first is received whole, the
// second refused and counted, not dropped without a word.
TEST(SnmptrapPeer, Version2cBindingLimitCountsTheStandardBindings) {
  // With the two standard bindings these make 25, the limit, and 26.
  for (int own : {23, 24}) {
    Capture cap;
    ASSERT_NE(cap.port, 0);
    std::vector<std::string> args = {"-v", "2c", "-c", "public", cap.to(), "500", "1.3.6.1.4.1.232.0.11003"};
    for (int i = 0; i < own; ++i) {
      args.push_back("1.3.6.1.4.1.232.11.2.11." + std::to_string(i + 1) + ".0");
      args.push_back("i");
      args.push_back(std::to_string(i));
    }
    ASSERT_EQ(cap.run(args), 0);
    // Makes sure that a datagram is waiting, so a failure of the call below is due to the message
    // and not to an empty socket.
    pollfd p{cap.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    // A running total, so the value just before the call is kept and the difference is compared.
    uint64_t refused = udp_refused_messages();
    Pdu pdu;
    CTarget sender;
    int rc = udp_receive_notification(cap.fd, pdu, sender);
    if (own == 23) {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(pdu.vb_count(), 25);
      int last = -1;
      // Index 24 is the last binding. The program's own values run from 0 to 22 behind the two
      // standard ones, so reading 22 here shows that the end of the list was not cut.
      EXPECT_EQ(pdu.vb_at(24)->get_value(last), 0);
      EXPECT_EQ(last, 22);
      EXPECT_EQ(udp_refused_messages(), refused);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(udp_refused_messages(), refused + 1);
    }
  }
}
