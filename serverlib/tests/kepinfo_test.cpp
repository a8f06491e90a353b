// The library's test program end to end against the emulated host and
// controller: host channel, status and firmware version, IPMI over KCS, then
// with --appaccount a Redfish login with credentials and the application
// account's whole life, with the token file changing as it should.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hostbed.h"
#include "hostdesc.h"
#include "swtpm.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the program; its standard output and exit status.
int RunProgram(const std::vector<std::string>& args, std::string& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Kepinfo, ControllerAndApplicationAccountEndToEnd) {
  testbed::HostRoot root;
  testbed::SwTpm tpm(root.Path());
  // The controller program, as the main job runs it, with its Redfish service
  // on a loopback port of its choice.
  root.WriteFile("/kep.conf", "generation = 7\nsecurity = on\nsecurity_state = 3\nipmi = on\nredfish = on\n");
  std::vector<std::string> emuArgs = {testbed::BinaryDir() + "/testbed/emukep/emukep", "--root", root.Path(),
                                      "--config", root.Path() + "/kep.conf"};
  std::vector<char*> emuArgv;
  for (auto& a : emuArgs) emuArgv.push_back(a.data());
  emuArgv.push_back(nullptr);
  pid_t kep = -1;
  ASSERT_EQ(posix_spawn(&kep, emuArgv[0], nullptr, nullptr, emuArgv.data(), environ), 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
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

  std::string out;
  int rc = RunProgram({testbed::BinaryDir() + "/serverlib/kepinfo", "--appaccount", creds}, out);
  EXPECT_EQ(rc, 0) << out;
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
