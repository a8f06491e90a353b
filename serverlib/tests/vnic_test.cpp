// Virtual NIC service discovery in a private network namespace of the test
// process, so that the default service address (127.0.0.1:443 in this
// build) can be served and refused without touching the machine's network.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emuredfish.h"
#include "hostbed.h"
#include "hostdesc.h"
#include "http_fixture.h"
#include "platform/clock.h"
#include "base/qvsrvrc.h"
#include "redfish/redfishclient.h"
#include "token/smbiostable.h"
#include "redfish/vnic.h"

namespace {

// Set once before the first test. The fixture skips its tests while it is false, since they would
// otherwise use the machine's own port 443.
bool g_netns = false;

// GoogleTest runs this set-up once, before the first test. Entering the namespace gives back an
// error text, so an empty one means success; a failure leads to skipped tests, not failed ones.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    g_netns = testbed::EnterPrivateNetwork().empty();
    // TLS handshakes under the sanitizers need real time; the long searches
    // below switch to a faster clock.
    qvsrv::clk::SetScaleForTesting(20);
  }
};
// Registered during static initialisation, ahead of the test run. GoogleTest takes ownership of
// the object; the variable exists so that the call is made.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// A type 42 record: interface type, interface data (device type first), and
// protocol records (type, data).
std::string HostInterface(uint8_t interfaceType, std::vector<uint8_t> device,
                          std::vector<std::pair<uint8_t, std::vector<uint8_t>>> protocols, int count = -1) {
  // Both the device data and each protocol record are preceded by a length byte. A count of -1
  // writes the true number of records, while another value lets a test claim more than there are.
  std::vector<uint8_t> f = {interfaceType, uint8_t(device.size())};
  f.insert(f.end(), device.begin(), device.end());
  f.push_back(uint8_t(count < 0 ? protocols.size() : size_t(count)));
  for (auto& p : protocols) {
    f.push_back(p.first);
    f.push_back(uint8_t(p.second.size()));
    f.insert(f.end(), p.second.begin(), p.second.end());
  }
  // The SMBIOS header: type, length, and a two-byte handle. The length includes these 4 bytes and
  // must fit into one byte, so the data can be at most 251 bytes long.
  std::string r = {char(42), char(4 + f.size()), 0, 1};
  r.append(f.begin(), f.end());
  // An SMBIOS record ends with its strings; two zero bytes mean that it has none.
  return r + std::string(2, '\0');
}

// Builds the data of a Redfish over IP record, 91 fixed bytes and then the host name. Bytes left
// at zero are fields the tests do not need. A non-zero length pads or cuts the result to that
// size.
std::vector<uint8_t> RedfishOverIp(uint8_t serviceFormat, std::vector<uint8_t> ip, uint16_t port,
                                   const std::string& hostName, size_t length = 0) {
  std::vector<uint8_t> d(91 + hostName.size(), 0);
  d[17] = 1;
  d[18] = 16, d[19] = 1, d[20] = 15, d[21] = 2;
  d[51] = serviceFormat;
  std::copy(ip.begin(), ip.end(), d.begin() + 52);
  // The port is stored low byte first: 8443 is 0x20FB, so 0xFB goes to offset 84 and 0x20 to 85.
  d[84] = uint8_t(port & 0xFF);
  d[85] = uint8_t(port >> 8);
  d[90] = uint8_t(hostName.size());
  std::copy(hostName.begin(), hostName.end(), d.begin() + 91);
  if (length) d.resize(length, 0);
  return d;
}

// Usable device data: 9 bytes beginning with type 0x02. The cases below show that 7 bytes, or a
// first byte of 0x03, are refused.
const std::vector<uint8_t> kUsb = {0x02, 0xF0, 0x03, 0x04, 0x00, 0, 0, 0, 0};

// The discovery keeps its result for the whole process and reads two environment variables. Both
// are cleared before and after each test, so that the order of the tests does not matter.
class Vnic : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "no private network namespace";
    files = testbed::MakeEmuTlsFiles(root.Path());
    std::string error;
    ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &error)) << error;
    unsetenv("ZEV_VNIC_SERVICE_IP");
    unsetenv("ZEV_VNIC_SERVICE_PORT");
    VNIC::ResetForTesting();
  }
  void TearDown() override {
    unsetenv("ZEV_VNIC_SERVICE_IP");
    unsetenv("ZEV_VNIC_SERVICE_PORT");
    VNIC::ResetForTesting();
  }
  // The host's type 42 record points at this port.
  void ApplyRecordPort(int port) {
    // Changes the port in the host description and writes the description out again. The reset
    // that follows is needed, or the discovery would go on with what it found before.
    desc.Doc()["kep"]["redfish_port"].SetInt(port);
    std::string error;
    ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &error)) << error;
    VNIC::ResetForTesting();
  }
  // Replaces the SMBIOS table by a single record in memory. Tests reset the discovery first, so
  // that the new table is really looked at.
  void UseTable(const std::string& record) {
    ASSERT_TRUE(GetSmbios().LoadFromMemory(record.data(), record.size()));
  }

  testbed::HostRoot root;
  testbed::HostDesc desc;
  testbed::EmuTlsFiles files;
};

// Walks down the order of sources by taking away one at a time: the record's port is closed, then
// the server on 443 is stopped, then the environment names a closed port. The first server keeps
// running and later answers for the environment.
TEST_F(Vnic, SourcesInOrder) {
  testbed::EmuRedfish service;
  int port = service.StartHttps(files.certFile, files.keyFile);

  // 1. The host interface record.
  ApplyRecordPort(port);
  String address;
  uint32_t p = 0;
  ASSERT_EQ(VNIC::GetServiceAddress(address, p), 0);
  EXPECT_STREQ(address.c_str(), "127.0.0.1");
  EXPECT_EQ(p, uint32_t(port));
  EXPECT_STREQ(VNIC::GetFQDN().c_str(), "kep.local");
  EXPECT_STREQ(VNIC::GetHostAddress().c_str(), "16.1.15.2");
  {
    // The name "vnic:" makes the client ask the discovery for the address, so this checks the
    // whole way from record to HTTP answer.
    redfish::Client client("vnic:");
    ASSERT_EQ(client.lastResult, 0);
    EXPECT_EQ(client.m_VnicServer, 1);
    HttpResponse r;
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, r), 0);
  }

  // 2. The record names a port where nothing listens (a refused connection
  // is no service): the default address on 443 answers.
  ApplyRecordPort(httpfix::ClosedPort());
  testbed::EmuRedfishConfig cfg;
  cfg.port = 443;
  testbed::EmuRedfish standard(cfg);
  ASSERT_EQ(standard.StartHttps(files.certFile, files.keyFile), 443);
  ASSERT_EQ(VNIC::GetServiceAddress(address, p), 0);
  EXPECT_EQ(p, 443u);
  {
    redfish::Client client("vnic:");
    HttpResponse r;
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, r), 0);
    // The GET is the sole request the server saw, so finding the service sends no HTTP request of
    // its own.
    EXPECT_EQ(standard.Requests().size(), 1u);
  }
  // With the default address still answering, the environment would never be asked.
  standard.StopHttps();

  // 3. The environment.
  setenv("ZEV_VNIC_SERVICE_IP", "127.0.0.1", 1);
  setenv("ZEV_VNIC_SERVICE_PORT", std::to_string(port).c_str(), 1);
  ASSERT_EQ(VNIC::ReadyToUse(), 0);
  EXPECT_EQ(VNIC::GetServicePort(), uint32_t(port));
  EXPECT_STREQ(VNIC::GetIPAddress().c_str(), "127.0.0.1");

  // None answers: -50 after three tries per source, 10 s apart.
  setenv("ZEV_VNIC_SERVICE_PORT", std::to_string(httpfix::ClosedPort()).c_str(), 1);
  qvsrv::clk::SetScaleForTesting(1000);
  int64_t start = qvsrv::clk::MonoMs();
  EXPECT_EQ(VNIC::ReadyToUse(), QVSRV_RC_VnicConnectFailed);
  // Three tries have two waits of 10 s between them, so 20000 ms per source and 60000 ms for the
  // three. The test clock runs 1000 times faster, which makes about 60 ms of real time.
  EXPECT_GE(qvsrv::clk::MonoMs() - start, 3 * 20000);
  EXPECT_TRUE(VNIC::GetIPAddress().IsEmpty());
  EXPECT_EQ(VNIC::GetServicePort(), 443u);
  redfish::Client none;
  EXPECT_EQ(none.SetServerName("vnic:"), QVSRV_RC_InvalidServerName);
  // Succeeds although no service answers: the host interface record still exists, and that is
  // enough here. Without the record the call gives QVSRV_RC_NotFound.
  EXPECT_EQ(VNIC::ConfigureOSNetworkStack(), 0);
  // Back to the slower clock, since the TLS handshakes of later tests need the real time.
  qvsrv::clk::SetScaleForTesting(20);
}

TEST_F(Vnic, HostInterfaceRecordChecks) {
  const std::vector<uint8_t> lo = {127, 0, 0, 1};
  // The refused records differ from a usable one in the respect named. Two cases mark limits: 91
  // bytes of protocol data without a host name are too short while 92 with "h" pass, and a count
  // of 5 with one record present must stop at the record's end.
  struct Case {
    const char* name;
    std::string record;
    bool exists;
  } cases[] = {
      {"usable", HostInterface(0x40, kUsb, {{4, RedfishOverIp(1, lo, 8443, "kep.local")}}), true},
      {"data length 7", HostInterface(0x40, {0x02, 0, 0, 0, 0, 0, 0}, {{4, RedfishOverIp(1, lo, 0, "h")}}), false},
      {"not a network interface", HostInterface(0x41, kUsb, {{4, RedfishOverIp(1, lo, 0, "h")}}), false},
      {"not USB", HostInterface(0x40, {0x03, 0, 0, 0, 0, 0, 0, 0, 0}, {{4, RedfishOverIp(1, lo, 0, "h")}}), false},
      {"IPv6 service only", HostInterface(0x40, kUsb, {{4, RedfishOverIp(2, lo, 0, "h")}}), false},
      {"short protocol data", HostInterface(0x40, kUsb, {{4, RedfishOverIp(1, lo, 0, "", 91)}}), false},
      {"after another protocol",
       HostInterface(0x40, kUsb, {{2, {1, 2, 3}}, {4, RedfishOverIp(1, lo, 0, "h")}}), true},
      {"count beyond the record", HostInterface(0x40, kUsb, {{2, {1, 2, 3}}}, 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VNIC::ResetForTesting();
    UseTable(c.record);
    EXPECT_EQ(VNIC::Exists(), c.exists);
  }
  VNIC::ResetForTesting();
  UseTable(cases[0].record);
  VNICServiceDetails d;
  bool found = false;
  // The first argument picks the source: 0 is the host interface record, 2 the environment.
  VNIC::GetServiceDetails(0, d, found);
  EXPECT_TRUE(found);
  EXPECT_EQ(d.port, 8443);
  EXPECT_STREQ(VNIC::GetFQDN().c_str(), "kep.local");

  // A host name length beyond the protocol data is cut to it; port 0 is 443.
  auto data = RedfishOverIp(1, lo, 0, "abc");
  // The data is 91 + 3 = 94 bytes long, so a claimed length of 200 would run far past its end; the
  // name must stop after "abc".
  data[90] = 200;
  VNIC::ResetForTesting();
  UseTable(HostInterface(0x40, kUsb, {{4, data}}));
  EXPECT_STREQ(VNIC::GetFQDN().c_str(), "abc");
  VNIC::GetServiceDetails(0, d, found);
  EXPECT_EQ(d.port, 443);

  VNIC::ResetForTesting();
  // A bare type 1 record, so the table is valid but has no host interface. The length 4 is given
  // because the literal contains a zero byte.
  UseTable(std::string("\x01\x04\x00\x01", 4) + std::string(2, '\0'));
  EXPECT_FALSE(VNIC::Exists());
  EXPECT_EQ(VNIC::ConfigureOSNetworkStack(), QVSRV_RC_NotFound);
}

TEST_F(Vnic, EnvironmentAddressFormats) {
  // 1 stands for IPv4, 2 for IPv6 and 0 for neither. The check is strict: a leading zero as in 010
  // is refused, and IPv6 needs all eight groups, so the short form with :: is not accepted.
  const struct {
    const char* text;
    int format;
  } cases[] = {{"127.0.0.1", 1},
               {"255.255.255.255", 1},
               {"010.0.0.1", 0},
               {"1.2.3.4.5", 0},
               {"256.0.0.1", 0},
               {"fe80:0:0:0:0:0:0:1", 2},
               {"fe80::1", 0},
               {"", 0},
               {"localhost", 0}};
  for (const auto& c : cases) EXPECT_EQ(VNIC::GetIPFormat(String(c.text)), c.format) << c.text;

  setenv("ZEV_VNIC_SERVICE_IP", "127.0.0.1", 1);
  setenv("ZEV_VNIC_SERVICE_PORT", "http", 1);
  VNICServiceDetails d;
  bool found = false;
  VNIC::GetServiceDetails(2, d, found);
  EXPECT_TRUE(found);
  EXPECT_EQ(d.port, 0);  // letters: 0, which means 443
  unsetenv("ZEV_VNIC_SERVICE_PORT");
  VNIC::GetServiceDetails(2, d, found);
  // An unset port gives 443 right away, unlike the letters above, which give 0.
  EXPECT_EQ(d.port, 443);
  setenv("ZEV_VNIC_SERVICE_IP", "fe80::1", 1);
  VNIC::GetServiceDetails(2, d, found);
  // An address of format 0 makes the source count as absent, even though the variable is set.
  EXPECT_FALSE(found);
  // There is no source 7; the call reports not found and does not fail.
  VNIC::GetServiceDetails(7, d, found);
  EXPECT_FALSE(found);
}

TEST_F(Vnic, NotRootOpensNothing) {
  // Root rights are given up in a child, because the test process could not get them back and
  // later tests need them.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user id is changed, the process may no longer change its
    // group. Exit status 2 means this preparation failed, 1 a wrong return code.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(VNIC::ReadyToUse() == QVSRV_RC_InsufficientPrivileges ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // A child that was killed fails here as well, since the status counts only after a normal exit.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
