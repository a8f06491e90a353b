// The logger: writers, the master and category switches, the trace dump.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "hostbed.h"
#include "log_capture.h"
#include "wqslog.h"

namespace {

// Checks the log writers, the file-based switches, the raw dump and the timestamp through captured
// lines. The switches are files under the test's host root: init_debug_switch reads the master,
// while category files are looked at as lines are written. The master file must therefore exist
// before that call. Switch states outlive a test, so TearDown resets them.
class Log : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetDebugSwitchForTesting();
    set_trace_switch(false);
  }
  // The owner is changed before the switch is read, because a later change would not be noticed.
  // Giving the file to uid 1000 needs root.
  void Master(bool rootOwned = true) {
    root.WriteFile("/tmp/wqsdebug.text", "");
    if (!rootOwned) {
      ASSERT_EQ(::chown(root("/tmp/wqsdebug.text").c_str(), 1000, 1000), 0);
    }
    init_debug_switch();
  }
  testbed::HostRoot root;
  LogCapture log;
};

TEST_F(Log, WritersPassValuesAsDataAndCutAt511) {
  // The percent signs are in the argument, not in the format, and must come out unchanged.
  info_message("value %s\n", "100% %s %n");
  syslog_message(LOG_ERR, "%s", "err");
  forced_message("forced %d", 7);
  std::string longText(700, 'x');
  info_message("%s", longText.c_str());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "value 100% %s %n\n");
  EXPECT_EQ(lines[0].level, LOG_INFO);
  EXPECT_EQ(lines[1].level, LOG_ERR);
  EXPECT_EQ(lines[2].text, "forced 7");
  EXPECT_EQ(lines[3].text, std::string(511, 'x'));
}

TEST_F(Log, DebugLinesFollowTheSwitches) {
  struct Case {
    const char* file;  // category file present (nullptr: none)
    const char* line;
    bool written;
  } cases[] = {
      {nullptr, "utils: anything\n", false},
      {"/tmp/wqsAll.text", "no tag at all\n", true},
      {"/tmp/xrtsepci.text", "xrtSePcie: pcie disk\n", true},  // "pci" is inside "pcie"
      {"/tmp/xrtsepci.text", "utils: nothing\n", false},
      {"/tmp/xrtide.text", "wqsd: hide and seek\n", true},     // "ide" anywhere
      {"/tmp/zul.text", "bbx: line\n", true},
      {"/tmp/zul.text", "zuld: line\n", true},
      {"/tmp/kep.text", "kepApi: call\n", true},
      {"/tmp/kep.text", "KEPAPI: call\n", false},              // case-sensitive
  };
  Master();
  ASSERT_TRUE(debug_switch_on());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The file appears after the master was read and still takes effect without another init call.
    if (c.file) root.WriteFile(c.file, "");
    log.Clear();
    debug_message("%s", c.line);
    EXPECT_EQ(log.Count(c.line), c.written ? 1 : 0);
    // Removed so that it cannot let the next case's line through.
    if (c.file) ::unlink(root(c.file).c_str());
  }
}

TEST_F(Log, UntrustedSwitchesCountForNothing) {
  // A master switch owned by another user leaves debugging off.
  root.WriteFile("/tmp/wqsAll.text", "");
  // The category file is present and owned by root, so only the master's owner keeps the line out.
  Master(false);
  EXPECT_FALSE(debug_switch_on());
  debug_message("utils: hidden\n");
  EXPECT_TRUE(log.Lines().empty());

  // A link at a switch path does not count, nor a category file of another user.
  ::unlink(root("/tmp/wqsdebug.text").c_str());
  root.WriteFile("/tmp/target", "");
  ASSERT_EQ(::symlink(root("/tmp/target").c_str(), root("/tmp/wqsdebug.text").c_str()), 0);
  init_debug_switch();
  EXPECT_FALSE(debug_switch_on());
  ::unlink(root("/tmp/wqsdebug.text").c_str());
  Master();
  ASSERT_TRUE(debug_switch_on());
  // Now the master counts and the category file is the one with the wrong owner.
  ASSERT_EQ(::chown(root("/tmp/wqsAll.text").c_str(), 1000, 1000), 0);
  debug_message("utils: still hidden\n");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Log, MasterSwitchIsReadOnce) {
  // No master file exists yet, so debugging is recorded as off. Creating the files afterwards
  // changes nothing without another init call.
  init_debug_switch();
  root.WriteFile("/tmp/wqsdebug.text", "");
  root.WriteFile("/tmp/wqsAll.text", "");
  debug_message("utils: before\n");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Log, DumpRawGoesThroughTheTraceSwitch) {
  uint8_t b[20];
  for (int i = 0; i < 20; ++i) b[i] = uint8_t(i);
  dump_raw(b, 20);
  EXPECT_TRUE(log.Lines().empty());
  set_trace_switch(true);
  dump_raw(b, 20);
  // 20 bytes split into 16 for full rows and 4 for the rest. A full row has two blanks between
  // groups of four; the short last row ends in a blank.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                             "dump_raw(): size of buf is [20], count1 [16], count2 [4]\n",
                             "00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f\n",
                             "10 11 12 13 \n",
                         }));
  log.Clear();
  dump_raw(b, 16);
  // With nothing left over, only the header and one row are written, with no empty last line.
  EXPECT_EQ(log.Texts().size(), 2u);
  EXPECT_EQ(log.Texts()[0], "dump_raw(): size of buf is [16], count1 [16], count2 [0]\n");
}

TEST_F(Log, TimestampHasMicroseconds) {
  std::string t = timestamp_text();
  // Guards the indexes below. Date and time to the second take 19 characters, so the colon at 19
  // starts the fraction, and 21 leaves room for at least one digit.
  ASSERT_GE(t.size(), 21u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[19], ':');
}

}  // namespace
