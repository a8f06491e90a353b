// The esxcli plug-ins run as programs against the emulated host root and the
// emulated controller's NVRAM over IPMI: exact standard output, exit status,
// NVRAM and flag files after each run.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emukep.h"
#include "esxclixml.h"
#include "hostbed.h"
#include "progrun.h"

namespace {

// Each fixture test presets NVRAM variables and host files, runs a plug-in as its own process,
// then reads the same places back to see what the run changed. State lives as long as the test, so
// a later run starts from what earlier ones left, and flag files are unlinked wherever an old one
// could satisfy a new check. Expected output is built by Doc, which joins the items without
// escaping them. One test calls the printer in-process and compares it with Doc, which grounds the
// expectations of all the others.
std::string Doc(std::vector<std::string> items) {
  std::string s = "<?xml version=\"1.0\"?><output xmlns:esxcli=\"foo\">\n<list type=\"string\">\n";
  for (auto& i : items) s += "<string>" + i + "</string>";
  return s + "</list>\n</output>\n";
}

// Least significant byte first, the layout in which the interval variables are preset and
// compared: 604800 is 0x00093A80 and becomes {0x80, 0x3A, 0x09, 0x00}.
std::vector<uint8_t> U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// These are paths as the plug-ins know them; a test has to pass them through root() before
// touching the file system itself. Only the presence of a flag is checked, not its content.
const char* kRunning = "/opt/wqsdv/tmp/rvlrevrunning.text";
const char* kWqsStop = "/opt/wqsdv/tmp/rvlrevwqsstop.text";
const char* kBmcStop = "/opt/wqsdv/tmp/rvlrevbmcstop.text";
const char* kRvlRestart = "/opt/wqsdv/tmp/rvlrevrestart.text";
const char* kWqsdRestart = "/opt/wqsdv/tmp/wqsdrestart.text";
const char* kZuldRestart = "/opt/wqsdv/tmp/zuldrestart.text";

class Plugin : public ::testing::Test {
 protected:
  // The status file and the started emulator must both be in place before any run, because the
  // plug-ins refuse to work when the file names an older controller.
  void SetUp() override {
    root.WriteFile("/opt/wqsdv/tmp/kepstatus", "Kep6\r\n");
    testbed::EmuKepConfig c;
    c.generation = 6;
    c.security = 0;
    emu = std::make_unique<testbed::EmuKep>(root.Path(), c);
    emu->Start();
  }
  // The arguments are taken by value, so putting the program path in front leaves the caller's
  // case table untouched. The clock scale shortens the tool's pauses and retries.
  testbed::ProgramRun Run(const std::string& prog, std::vector<std::string> args) {
    args.insert(args.begin(), testbed::BuildProgram("tools/" + prog));
    return testbed::RunProgram(args, "", {"WQSDV_CLOCK_SCALE=1000"});
  }
  bool Exists(const char* fixed) { return access(root(fixed).c_str(), F_OK) == 0; }
  // An absent variable gives an empty vector, which differs from a stored zero: a check against
  // {0} therefore also proves that the variable exists.
  std::vector<uint8_t> Ev(const char* name) {
    auto nv = emu->Nvram();
    auto it = nv.find(name);
    return it == nv.end() ? std::vector<uint8_t>{} : it->second;
  }
  void Host(bool snmpOn) {
    root.WriteFile("/etc/vmware/snmp.xml", std::string("<config><snmpSettings><enable>") +
                                               (snmpOn ? "true" : "false") + "</enable></snmpSettings></config>\n");
  }
  testbed::HostRoot root;
  // Created in SetUp because it needs the root's path, and declared after root so that it is
  // destroyed first, while the directory object still exists.
  std::unique_ptr<testbed::EmuKep> emu;
};

// A null argument drops its item, while an empty string still yields an empty element. A null in
// the middle does not end the list: "A", null, "C" gives two items. The last case passes Doc text
// that is already escaped, since the escaping under test belongs to the printer.
TEST(EsxcliXml, DocumentsByteForByteAndEscaped) {
  struct Case {
    const char *a, *b, *c;
    std::string want;
  } cases[] = {
      {"A", nullptr, nullptr, Doc({"A"})},
      {"A", "", nullptr, Doc({"A", ""})},
      {"A", nullptr, "C", Doc({"A", "C"})},
      {"\nA\n", "B", "C", Doc({"\nA\n", "B", "C"})},
      {"x<y & z>", nullptr, nullptr, Doc({"x&lt;y &amp; z&gt;"})},
  };
  for (auto& c : cases) {
    testing::internal::CaptureStdout();
    print_esxcli_result(c.a, c.b, c.c);
    // Text still held in the stdio buffer has to reach the captured descriptor before it is read
    // back.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
  }
}

// The exit status of -C is the mode itself, so 1 means enabled and is no error. The second item
// follows the running flag, not the mode.
TEST_F(Plugin, ReverseModeStatus) {
  emu->SetNvram("JTHVM6", {1});
  root.WriteFile(kRunning, "");
  auto r = Run("rvldvrevesxcli", {"-C"});
  EXPECT_EQ(r.out, Doc({"RVL Reverse Mode is Enabled", "\nRVL Reverse Proxy Service is running.\n"}));
  EXPECT_EQ(r.status, 1);
  emu->SetNvram("JTHVM6", {0});
  root.WriteFile(kRunning, "");
  unlink(root(kRunning).c_str());
  r = Run("rvldvrevesxcli", {"-C"});
  EXPECT_EQ(r.out, Doc({"RVL Reverse Mode is Disabled", "\nRVL Reverse Proxy Service is not running.\n"}));
  EXPECT_EQ(r.status, 0);
}

TEST_F(Plugin, ReverseModeDisable) {
  // Already off, running flag present: the stop is requested, the flag goes.
  emu->SetNvram("JTHVM6", {0});
  root.WriteFile(kRunning, "");
  auto r = Run("rvldvrevesxcli", {"-D"});
  EXPECT_EQ(r.out, Doc({"Stopping RVL Reverse Proxy Service...", "\nRVL Reverse Mode is already disabled.\n"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Exists(kWqsStop) && Exists(kBmcStop));
  EXPECT_FALSE(Exists(kRunning));

  // On, no running flag (the listener pauses): both sides are still told to stop.
  unlink(root(kWqsStop).c_str());
  unlink(root(kBmcStop).c_str());
  emu->SetNvram("JTHVM6", {1});
  r = Run("rvldvrevesxcli", {"-D"});
  EXPECT_EQ(r.out, Doc({"RVL Reverse Proxy Service is Not Running", "\nDisabling RVL Reverse Mode...",
                        "\nRVL Reverse Mode is now disabled.\n"}));
  EXPECT_TRUE(Exists(kWqsStop) && Exists(kBmcStop));
  EXPECT_EQ(Ev("JTHVM6"), std::vector<uint8_t>{0});
  // Turning the mode off asks for a stop only; a restart request here would be a change of
  // behaviour.
  EXPECT_FALSE(Exists(kRvlRestart));
}

TEST_F(Plugin, ReverseModeDisableFailsAfterThreeTries) {
  // The stored 1 makes the answer telling: "already disabled" can then only stem from the failed
  // read, not from the variable.
  emu->SetNvram("JTHVM6", {1});
  testbed::EmuIpmiFault f;
  f.kind = testbed::IpmiFault::Completion;
  f.value = 0xC0;
  f.count = -1;
  emu->AddIpmiFault(f);
  // Every NVRAM request fails: the mode reads as 0 after its retries.
  auto r = Run("rvldvrevesxcli", {"-D"});
  EXPECT_EQ(r.out, Doc({"RVL Reverse Proxy Service is Not Running", "\nRVL Reverse Mode is already disabled.\n"}));
}

// The steps build on each other: the 1 written by the second run is the starting mode of the third
// and fourth, which set no preset of their own.
TEST_F(Plugin, ReverseModeEnable) {
  // Off and host SNMP disabled: nothing is written, one item.
  emu->SetNvram("JTHVM6", {0});
  Host(false);
  auto r = Run("rvldvrevesxcli", {"-E"});
  EXPECT_EQ(r.out, Doc({"ESXi Host SNMP disabled. Cannot enable and run RVL Reverse Proxy."}));
  EXPECT_EQ(Ev("JTHVM6"), std::vector<uint8_t>{0});
  EXPECT_FALSE(Exists(kRvlRestart));

  // Off, host SNMP on: the mode is written and the restart announced; -C follows.
  Host(true);
  // Options are handled in order within one process, each printing a whole document. -C already
  // reads the new mode, and its 1 becomes the exit status; the service is still down because the
  // restart has only been requested.
  r = Run("rvldvrevesxcli", {"-E", "-C"});
  EXPECT_EQ(r.out, Doc({"Enabling RVL Reverse Mode...",
                        "\nWQS will be restarted within 2 minutes to start RVL Reverse Proxy Service...\n"}) +
                       Doc({"RVL Reverse Mode is Enabled", "\nRVL Reverse Proxy Service is not running.\n"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Ev("JTHVM6"), std::vector<uint8_t>{1});
  EXPECT_TRUE(Exists(kRvlRestart));

  // On and not running: restart announced without an NVRAM write.
  unlink(root(kRvlRestart).c_str());
  // Drops the requests of the earlier runs, among them the real write of the previous step, so
  // that the loop below judges this run alone.
  emu->ClearRequests();
  r = Run("rvldvrevesxcli", {"-E"});
  EXPECT_EQ(r.out, Doc({"RVL Reverse Mode is already enabled",
                        "\nWQS will be restarted within 2 minutes to start RVL Reverse Proxy Service...\n"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Exists(kRvlRestart));
  // Reading the mode is still allowed; only requests whose first data byte is 5 count as writes.
  // The empty test guards the access to data[0].
  for (auto& q : emu->IpmiRequests()) EXPECT_FALSE(q.netFn == 0x36 && !q.data.empty() && q.data[0] == 5);

  // On and running.
  root.WriteFile(kRunning, "");
  r = Run("rvldvrevesxcli", {"-E"});
  EXPECT_EQ(r.out, Doc({"RVL Reverse Mode is already enabled", "\nRVL Reverse Proxy Service is already running.\n"}));
}

TEST_F(Plugin, OptionsOutsideTheListAndUnsupportedServer) {
  auto r = Run("rvldvrevesxcli", {"-x"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("invalid option"), std::string::npos);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Run("wqsdvesxcli", {}).out, "");

  // The emulated controller stays at generation 6, so it is this file that brings about the
  // refusal.
  root.WriteFile("/opt/wqsdv/tmp/kepstatus", "Kep5\r\n");
  r = Run("rvldvrevesxcli", {"-C"});
  EXPECT_EQ(r.out, Doc({"RVL is not supported on this system."}));
  EXPECT_EQ(r.status, 0);
  r = Run("wqsdvesxcli", {"-s"});
  EXPECT_EQ(r.out, Doc({"WQS ESXCLI for Vyr11 is not supported on this system."}));
}

TEST_F(Plugin, IntervalCases) {
  const std::string range = "Invalid interval value.  Valid range is from 30 seconds to 7 days.\n";
  const std::string cpuInvalid =
      "Invalid interval value. Valid values are 1 ( 1 minute ), 2 ( 10 minutes ) and 3 ( 1 hour ).\n";
  const std::string diskInvalid =
      "Invalid interval value. Valid values are 1 ( 5 minutes ), 2 ( 30 minutes ) and 3 ( 1 hour ).\n";
  // Limits are tested from both sides: 7 days is 7 * 86400 = 604800 seconds and is accepted, 8
  // days is refused, as are 29 seconds and a number too large for 32 bits. Units are
  // case-sensitive, and a missing unit gets the range message rather than the units one. Minutes
  // are shown rounded down, so 90 seconds prints as [1].
  struct Case {
    std::vector<std::string> args;
    const char* ev;       // variable preset and checked
    uint32_t before;      // preset value
    std::string out;      // exact standard output
    // Refused input ends with 255, which is how an exit code of -1 appears in eight bits.
    int status;
    // Equal to the preset wherever the run refuses, only reports or finds nothing to change.
    uint32_t after;       // value after the run
    const char* restart;  // restart flag created, or null for none
  } cases[] = {
      {{"-e", "30", "S"}, "JTHVM8", 0,
       Doc({"Periodic Test Trap has been Enabled with interval of [30 second(s)] ",
            "WQS will be restarted within 2 minutes.\n"}),
       0, 30, kWqsdRestart},
      {{"-e", "29", "S"}, "JTHVM8", 0, Doc({range}), 255, 0, nullptr},
      {{"-e", "7", "D"}, "JTHVM8", 0,
       Doc({"Periodic Test Trap has been Enabled with interval of [7 day(s)] ",
            "or [604800 second(s)].  WQS will be restarted within 2 minutes.\n"}),
       0, 604800, kWqsdRestart},
      {{"-e", "8", "D"}, "JTHVM8", 0, Doc({range}), 255, 0, nullptr},
      {{"-e", "2", "M"}, "JTHVM8", 0,
       Doc({"Periodic Test Trap has been Enabled with interval of [2 minute(s)] ",
            "or [120 second(s)].  WQS will be restarted within 2 minutes.\n"}),
       0, 120, kWqsdRestart},
      {{"-e", "2", "m"}, "JTHVM8", 0, Doc({"Invalid units."}), 255, 0, nullptr},
      {{"-e", "120", "S"}, "JTHVM8", 120,
       Doc({"Periodic Test Trap is already Enabled with the same Interval [120 second(s)].\n"}), 0, 120, nullptr},
      {{"-e", "99999999999", "D"}, "JTHVM8", 0, Doc({range}), 255, 0, nullptr},
      {{"-e", "-1", "H"}, "JTHVM8", 0, Doc({range}), 255, 0, nullptr},
      {{"-e"}, "JTHVM8", 0, Doc({range}), 255, 0, nullptr},
      {{"-e", "30"}, "JTHVM8", 0, Doc({range}), 255, 0, nullptr},
      {{"-d"}, "JTHVM8", 0, Doc({"Periodic Test Trap is already Disabled.\n"}), 0, 0, nullptr},
      {{"-d"}, "JTHVM8", 300,
       Doc({"Periodic Test Trap has been Disabled", "\nWQS will be restarted within 2 minutes.\n"}), 0, 0,
       kWqsdRestart},
      {{"-s"}, "JTHVM8", 300,
       Doc({"Current Periodic Test Trap Interval is [300] seconds", "\nPeriodic Test Trap is Enabled.\n"}), 0, 300,
       nullptr},
      {{"-n", "2"}, "JTHVM9", 600,
       Doc({"CPU and Memory Usage periodic logging to ZUL is already Enabled with the same Interval [600 second(s)].\n"}),
       0, 600, nullptr},
      {{"-n", "3"}, "JTHVM9", 600,
       Doc({"CPU and Memory Usage periodic logging to ZUL has been Enabled with interval of [3600 ] seconds",
            "\nWQS zuld will be restarted within 2 minutes.\n"}),
       0, 3600, kZuldRestart},
      {{"-n"}, "JTHVM9", 0, Doc({cpuInvalid}), 255, 0, nullptr},
      {{"-m", "0"}, "JTHVMA", 0, Doc({diskInvalid}), 255, 0, nullptr},
      {{"-m", "4"}, "JTHVMA", 0, Doc({diskInvalid}), 255, 0, nullptr},
      {{"-m", "1"}, "JTHVMA", 0,
       Doc({"Logical Disk Usage periodic logging to ZUL has been Enabled with interval of [300 ] seconds",
            "\nWQS zuld will be restarted within 2 minutes.\n"}),
       0, 300, kZuldRestart},
      {{"-z"}, "JTHVM9", 90,
       Doc({"Current CPU and Memory Usage periodic logging interval to ZUL is [1] minute(s)",
            "\nCPU and Memory Usage periodic logging to ZUL is Enabled.\n"}),
       0, 90, nullptr},
      {{"-x"}, "JTHVM9", 0, Doc({"CPU and Memory Usage periodic logging to ZUL is already Disabled.\n"}), 0, 0,
       nullptr},
      {{"-b"}, "JTHVMA", 1800,
       Doc({"Logical Disk Usage periodic logging to ZUL has been Disabled",
            "\nWQS zuld will be restarted within 2 minutes.\n"}),
       0, 0, kZuldRestart},
      {{"-s", "-c"}, "JTHVMA", 0,
       Doc({"Current Periodic Test Trap Interval is [0] seconds", "\nPeriodic Test Trap is Disabled.\n"}) +
           Doc({"Current Logical Disk Usage periodic logging interval to ZUL is [0] minute(s)",
                "\nLogical Disk Usage periodic logging to ZUL is Disabled.\n"}),
       0, 0, nullptr},
  };
  for (auto& c : cases) {
    std::string name;
    for (auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    for (const char* f : {kWqsdRestart, kZuldRestart}) unlink(root(f).c_str());
    // The last row runs -s while its own variable is JTHVMA, so without this reset it would report
    // the 300 left by an earlier row. It must come before the row's preset, which would otherwise
    // be wiped for JTHVM8 rows.
    emu->SetNvram("JTHVM8", U32(0));
    emu->SetNvram(c.ev, U32(c.before));
    auto r = Run("wqsdvesxcli", c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Ev(c.ev), U32(c.after));
    // Comparing pointers is enough because the table and this list use the same constants. A null
    // matches neither, so such a row demands that both flags are absent, and a row with one flag
    // also rules out the other.
    for (const char* f : {kWqsdRestart, kZuldRestart}) EXPECT_EQ(Exists(f), c.restart == f) << f;
  }
}

TEST_F(Plugin, IntervalWriteFailureCarriesTheCodeToTheExitStatus) {
  // The requested 3600 differs from both this 60 and the 0 that a failed read yields, so the run
  // gets as far as the write in either case.
  emu->SetNvram("JTHVM9", U32(60));
  testbed::EmuIpmiFault f;
  f.kind = testbed::IpmiFault::Completion;
  f.value = 0xC1;
  f.count = -1;
  // Narrows the fault to the function the NVRAM requests use.
  f.netFn = 0x36;
  emu->AddIpmiFault(f);
  // The read reports 0 and the write fails: no answer document, the code
  // leaves as the exit status, no restart flag.
  auto r = Run("wqsdvesxcli", {"-n", "3"});
  // Looks for the document's opening rather than for empty output, so a plain error text is
  // allowed.
  EXPECT_EQ(r.out.find("<?xml"), std::string::npos);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Exists(kZuldRestart));
  // -x reads 0 and answers "already Disabled".
  r = Run("wqsdvesxcli", {"-x"});
  EXPECT_EQ(r.out, Doc({"CPU and Memory Usage periodic logging to ZUL is already Disabled.\n"}));
}

}  // namespace
