// The library's test program end to end against the emulated host and
// controller: host channel, status and firmware version, IPMI over KCS, then
// with --appaccount a Redfish login with credentials and the application
// account's whole life, with the token file changing as it should.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hostbed.h"
#include "hostdesc.h"
#include "progrun.h"
#include "swtpm.h"

namespace {

namespace fs = std::filesystem;

TEST(Kepinfo, ControllerAndApplicationAccountEndToEnd) {
  testbed::HostRoot root;
  testbed::SwTpm tpm(root.Path());
  // The controller program, as the main job runs it, with its Redfish service
  // on a loopback port of its choice.
  root.WriteFile("/kep.conf", "generation = 7\nsecurity = on\nsecurity_state = 3\nipmi = on\nredfish = on\n");
  pid_t kep = testbed::StartProgram({testbed::BinaryDir() + "/testbed/emukep/emukep", "--root", root.Path(),
                                     "--config", root.Path() + "/kep.conf"});
  ASSERT_GT(kep, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { testbed::StopProgram(pid, 20000); }
  } stop{kep};
  std::string port;
  for (int i = 0; i < 1000 && (port.empty() || !fs::exists(root("/vmfs/devices/char/vmkdriver/qvkep-d0ccb0"))); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = root.ReadFile("/.emuhost/redfish-port");
  }
  ASSERT_FALSE(port.empty()) << "the controller program serves Redfish";
  // The host's SMBIOS record points at that service.
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  desc.Doc()["kep"]["redfish_port"].SetInt(std::stoi(port));
  ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &err)) << err;
  const std::string creds = root.Path() + "/kep-credentials";
  root.WriteFile("/kep-credentials", "user=Administrator\npassword=emu-Passw0rd\n", 0600);

  testbed::ProgramRun run = testbed::RunProgram({testbed::BinaryDir() + "/serverlib/kepinfo", "--appaccount", creds});
  const std::string& out = run.out;
  EXPECT_EQ(run.status, 0) << out << run.err;
  for (const char* line : {
           "generation 7\n",
           "IPMI device id 0x20",
           "controller detection: ok (0)\ncontroller type 7, security state 0\n",
           "redfish login with credentials: ok (0)\n",
           "token file: 0 bytes, 0 application ids (0)\ncreate application account: ok (0)\n"
           "token file: 770 bytes, 1 application ids (0)\n",
           "application id in the token store: ok (0)\n",
           "registered on both sides: ok (0)\n",
           "redfish login with the application token: ok (0)\n",
           "reactivate application account: ok (0)\n",
           "redfish login with the new application token: ok (0)\n",
           "remove application account: ok (0)\n",
           "application id gone from the token store: ok (0)\ntoken file: 770 bytes, 0 application ids (0)\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- output:\n" << out;
  }
  EXPECT_EQ(out.find("emu-Passw0rd"), std::string::npos);
}

}  // namespace
