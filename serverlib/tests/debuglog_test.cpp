// The library debug log: enabling, environment settings, levels, tags, the
// banner and line layout, and the safe opening of its file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/debuglog.h"
#include "base/qvbuffer.h"
#include "hostbed.h"
#include "platform/hostroot.h"

namespace {

// A file that is missing or can't be opened gives an empty string, so a comparison with "" does
// not tell an absent file from an empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when text matches pattern, where '9' stands for any digit.
bool MatchesDigits(const std::string& text, const std::string& pattern) {
  // The pattern is matched as a prefix: text that is longer still passes, and text that is shorter
  // fails here, before the loop could read past its end.
  if (text.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // The cast keeps bytes above 127 from reaching isdigit as negative values, for which its
    // behaviour is undefined.
    if (pattern[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// Lines of the log after the banner, with the time stamps removed.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  // The stamp is 24 characters wide, its closing blank included, and cutting exactly that many
  // leaves the bare message.
  const std::string stamp = "9999/99/99 99:99:99.999 ";
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Lines that don't begin with a stamp are dropped silently. That covers the banner, blank
    // lines and text that was in the file beforehand, so tests of those parts look at the raw text
    // instead.
    if (MatchesDigits(line, stamp)) out.push_back(line.substr(stamp.size()));
  }
  return out;
}

// The log's state and the environment belong to the whole process, so each test starts and ends by
// resetting both. Paths are mapped into root_, a private host tree, and the fixture checks after
// each test that the real log in /tmp was neither created, removed nor modified.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables inherited from the calling shell would otherwise change the levels and file names
    // the tests expect.
    for (const char* v : {"ZEVDEBUGLOG", "ZEVDEBUGLEVEL", "ABCDEBUGLOG", "ABCDEBUGLEVEL"}) unsetenv(v);
    DebugLogInit();
    DebugLogReset();
    struct stat st;
    // With lstat a dangling symbolic link counts as existing too, because the link itself is
    // examined and not its target.
    realLogExisted_ = ::lstat("/tmp/server.debug.log", &st) == 0;
    if (realLogExisted_) realLogMtime_ = st.st_mtime;
  }
  void TearDown() override {
    // The log is reset while root_ still exists, since members are destroyed after TearDown, and
    // before the real file is examined below.
    DebugLogInit();
    DebugLogReset();
    for (const char* v : {"ZEVDEBUGLOG", "ZEVDEBUGLEVEL", "ABCDEBUGLOG", "ABCDEBUGLEVEL"}) unsetenv(v);
    struct stat st;
    bool exists = ::lstat("/tmp/server.debug.log", &st) == 0;
    EXPECT_EQ(exists, realLogExisted_) << "a test reached the real /tmp/server.debug.log";
    if (exists && realLogExisted_) {
      EXPECT_EQ(st.st_mtime, realLogMtime_);
    }
  }
  // Gives the place inside the private tree where the log lands when neither an argument nor a
  // variable names a file.
  std::string DefaultLog() const { return root_("/tmp/server.debug.log"); }

  testbed::HostRoot root_;
  bool realLogExisted_ = false;
  time_t realLogMtime_ = 0;
};

}  // namespace

TEST_F(DebugLogTest, NothingWithoutEnable) {
  setenv("ZEVDEBUGLEVEL", "15", 1);
  // Both variables hold usable values here, which shows that settings alone don't start the log:
  // it takes a call of DebugLogEnable.
  setenv("ZEVDEBUGLOG", root_("/tmp/explicit.log").c_str(), 1);
  for (unsigned level = 0; level < 16; ++level) EXPECT_FALSE(DebugPrintEnabled(level));
  DebugPrint("never %d\n", 1);
  QV_DBG_START("Nothing");
  DebugHexDump(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_FALSE(::access(DefaultLog().c_str(), F_OK) == 0);
  EXPECT_FALSE(::access(root_("/tmp/explicit.log").c_str(), F_OK) == 0);
}

TEST_F(DebugLogTest, DefaultFileBannerAndLines) {
  // The arguments are the prefix, the log path and the banner title. Null selects the defaults:
  // the ZEV variables, the file in /tmp and the title "Debug Log".
  DebugLogEnable(nullptr, nullptr, nullptr);
  for (unsigned level = 0; level < 16; ++level) EXPECT_TRUE(DebugPrintEnabled(level)) << level;
  QV_DBG_START("FormatAddress");
  DebugPrint("value %d\n", 42);
  {
    // The inner block ends the scope object's life before the reset, so its "end" line is still
    // written while the log is open.
    DebugScope scope("Scoped");
  }
  // The reset closes the stream, so the whole text is in the file before it is read.
  DebugLogReset();

  std::string text = ReadAll(DefaultLog());
  std::string rule(79, '-');
  std::string head = rule + "\n\n\t\tDebug Log - Libqvsrv Version 3.6.0\n\n\t\t";
  // An assertion is needed because the offsets below count from the end of head; on a shorter text
  // substr would throw.
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  // The ctime form, "Www Mmm dd hh:mm:ss yyyy\n", then the closing rule.
  std::string when = text.substr(head.size(), 25);
  // The first 10 characters hold the weekday, the month and a day that may be padded with a blank,
  // so the digit pattern covers just the remaining 15 of 25.
  EXPECT_TRUE(MatchesDigits(when.substr(10), " 99:99:99 9999\n")) << when;
  // The 3 extra characters are the line end before the rule and the two after it: 79 + 3 = 82.
  EXPECT_EQ(text.substr(head.size() + 25, rule.size() + 3), "\n" + rule + "\n\n");
  std::vector<std::string> m = Messages(text);
  ASSERT_EQ(m.size(), 4u) << text;
  EXPECT_EQ(m[0], "FormatAddress() start");
  EXPECT_EQ(m[1], "value 42");
  EXPECT_EQ(m[2], "Scoped() start");
  EXPECT_EQ(m[3], "Scoped() end");
  // The reset writes a final line end.
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

  struct stat st;
  ASSERT_EQ(::stat(DefaultLog().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLogTest, LevelSettings) {
  // Letters work in either case, and digits are read up to the first other character, so "8x"
  // gives 8. Numbers wrap to four bits, so "16" gives 0. Unknown words, the empty text and a
  // number too large for 64 bits leave the full level 15.
  struct Case {
    const char* value;
    unsigned level;
  } cases[] = {{"w", 4}, {"W", 4}, {"e", 2}, {"T", 6}, {"i", 8}, {"S", 10}, {"16", 0}, {"8x", 8},
               {"3", 3}, {"q", 15}, {"ww", 15}, {"", 15}, {"99999999999999999999", 15}};
  for (const Case& c : cases) {
    setenv("ZEVDEBUGLEVEL", c.value, 1);
    DebugLogEnable(nullptr, root_("/tmp/levels.log").c_str(), nullptr);
    // The level is an inclusive limit: "w" gives 4, so levels 0 to 4 are on and 5 to 15 are off.
    for (unsigned level = 0; level < 16; ++level)
      EXPECT_EQ(DebugPrintEnabled(level), level <= c.level) << "'" << c.value << "' level " << level;
    // Each round closes its session, so the next enable starts afresh with the next value.
    DebugLogReset();
  }
}

TEST_F(DebugLogTest, LogSettingSilencesOrRedirects) {
  for (const char* off : {"NULL", "null", "None", "nul", "/dev/null", "/DEV/NULL"}) {
    setenv("ZEVDEBUGLOG", off, 1);
    DebugLogEnable(nullptr, nullptr, nullptr);
    // Level 0 passes any limit, as "16" shows in the level test, so finding it off means the log
    // is silenced and not merely set low.
    EXPECT_FALSE(DebugPrintEnabled(0)) << off;
    DebugPrint("silenced\n");
    DebugLogReset();
  }
  EXPECT_NE(::access(DefaultLog().c_str(), F_OK), 0);

  std::string redirected = root_("/tmp/redirected.log");
  setenv("ZEVDEBUGLOG", redirected.c_str(), 1);
  // The variable wins over the path passed in: the text must land in redirected.log, and
  // passed.log must not even be created. The title argument still takes effect.
  DebugLogEnable(nullptr, root_("/tmp/passed.log").c_str(), "Title");
  DebugPrint("redirected\n");
  DebugLogReset();
  EXPECT_NE(::access(root_("/tmp/passed.log").c_str(), F_OK), 0);
  std::string text = ReadAll(redirected);
  EXPECT_NE(text.find("\t\tTitle - Libqvsrv Version 3.6.0\n"), std::string::npos);
  EXPECT_EQ(Messages(text), std::vector<std::string>{"redirected"});
}

TEST_F(DebugLogTest, KeepsItsOwnCopiesOfTheEnableTexts) {
  {
    std::string prefix = "ABC";
    std::string title = "Short-lived Title";
    DebugLogEnable(prefix.c_str(), nullptr, title.c_str());
    // Overwriting both strings, and then leaving the block, would spoil the tag and the banner if
    // the log had kept the pointers. The print comes afterwards because the banner is written with
    // the first message.
    prefix.assign(40, 'x');
    title.assign(40, 'y');
  }
  DebugPrint("after\n");
  DebugLogReset();
  std::string text = ReadAll(DefaultLog());
  EXPECT_NE(text.find("\t\tShort-lived Title - Libqvsrv Version 3.6.0\n"), std::string::npos);
  EXPECT_EQ(Messages(text), std::vector<std::string>{"<ABC> after"});
}

TEST_F(DebugLogTest, OtherPrefixReadsItsVariablesAndTagsTheSharedFile) {
  setenv("ZEVDEBUGLEVEL", "2", 1);  // not read with another prefix
  setenv("ABCDEBUGLEVEL", "4", 1);
  DebugLogEnable("ABC", nullptr, nullptr);
  // Levels 4 and 5 tell the two variables apart: with ZEVDEBUGLEVEL's value of 2, level 4 would be
  // off.
  EXPECT_TRUE(DebugPrintEnabled(4));
  EXPECT_FALSE(DebugPrintEnabled(5));
  DebugPrint("tagged\n");
  DebugLogReset();
  // In the shared default file the prefix marks whose line it is. A file named by the prefix's own
  // variable needs no such mark, as the next session shows.
  EXPECT_EQ(Messages(ReadAll(DefaultLog())), std::vector<std::string>{"<ABC> tagged"});

  std::string own = root_("/tmp/abc.log");
  setenv("ABCDEBUGLOG", own.c_str(), 1);
  DebugLogEnable("ABC", nullptr, nullptr);
  DebugPrint("untagged\n");
  DebugLogReset();
  EXPECT_EQ(Messages(ReadAll(own)), std::vector<std::string>{"untagged"});

  // A prefix too long for the variable names reads no variable.
  std::string longPrefix(60, 'P');
  // The name is 60 + 8 = 68 characters long. Its value would silence the log if it were read, so
  // level 15 being on proves that it was ignored.
  setenv((longPrefix + "DEBUGLOG").c_str(), "null", 1);
  DebugLogEnable(longPrefix.c_str(), root_("/tmp/long.log").c_str(), nullptr);
  EXPECT_TRUE(DebugPrintEnabled(15));
  DebugLogReset();
  // TearDown clears four fixed names, so this one has to be removed here.
  unsetenv((longPrefix + "DEBUGLOG").c_str());
}

TEST_F(DebugLogTest, SetLevelPerCategory) {
  DebugLogEnable(nullptr, root_("/tmp/cat.log").c_str(), nullptr);
  // The bits from 8 up select the category and the low four bits carry the level, so 0x503 is
  // level 3 in category 5. The call returns the category's previous level, here the default 15.
  EXPECT_EQ(DebugSetLevel(0x500, 3), 15u);
  EXPECT_TRUE(DebugPrintEnabled(0x503));
  EXPECT_FALSE(DebugPrintEnabled(0x504));
  EXPECT_TRUE(DebugPrintEnabled(0x404));
  EXPECT_TRUE(DebugPrintEnabled(0x00F));
  // The low byte of the first argument has no effect, so 0x5FF is again category 5. The new level
  // is 0x17 & 0xF = 7, and the result 3 is the level set before.
  EXPECT_EQ(DebugSetLevel(0x5FF, 0x17), 3u);  // level masked to 4 bits
  EXPECT_TRUE(DebugPrintEnabled(0x507));
  EXPECT_FALSE(DebugPrintEnabled(0x508));
  // A category of -1 sets every category at once and returns 0, there being no single earlier
  // level. Category 5 drops from 7 to 2, so 0x503 is refused below.
  EXPECT_EQ(DebugSetLevel(-1, 2), 0u);
  EXPECT_TRUE(DebugPrintEnabled(0x3F02));
  EXPECT_FALSE(DebugPrintEnabled(0x3F03));
  EXPECT_FALSE(DebugPrintEnabled(0x503));
  DebugLogReset();
}

TEST_F(DebugLogTest, LongMessagesAreCut) {
  std::string big(3000, 'm');
  DebugLogEnable(nullptr, nullptr, nullptr);
  DebugPrint("%s\n", big.c_str());
  DebugLogReset();
  std::vector<std::string> m = Messages(ReadAll(DefaultLog()));
  ASSERT_EQ(m.size(), 1u);
  // A message keeps at most 1023 characters. The cut also takes the format's own line end, which
  // stood behind the 3000 letters.
  EXPECT_EQ(m[0], std::string(1023, 'm'));

  DebugLogEnable("ABC", nullptr, nullptr);
  DebugPrint("%s\n", big.c_str());
  DebugLogReset();
  m = Messages(ReadAll(DefaultLog()));
  // The second session appends to the same file, so the first session's line is still there as
  // m[0].
  ASSERT_EQ(m.size(), 2u);
  // The tag counts toward the limit: "<ABC> " takes 6 characters and leaves 1017 for the message.
  EXPECT_EQ(m[1], "<ABC> " + std::string(1023 - 6, 'm'));
}

TEST_F(DebugLogTest, HexDump) {
  DebugLogEnable(nullptr, nullptr, nullptr);
  uint8_t bytes[18];
  // The values run from 0x61 to 0x72, printable throughout. Eighteen of them fill one row of 16
  // and leave a second row of 2.
  for (int i = 0; i < 18; ++i) bytes[i] = static_cast<uint8_t>('a' + i);
  DebugHexDump(bytes, 18);
  DebugLogReset();
  std::vector<std::string> m = Messages(ReadAll(DefaultLog()));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "0000:  61 62 63 64 65 66 67 68-69 6A 6B 6C 6D 6E 6F 70  abcdefghijklmnop");
  // The 14 absent bytes are filled with three blanks each in the hex part and one each in the text
  // part, so the columns of a short row stay aligned. The offset 0010 is hexadecimal for 16.
  EXPECT_EQ(m[1], "0010:  71 72" + std::string(14 * 3, ' ') + "  qr" + std::string(14, ' '));
}

TEST_F(DebugLogTest, UnopenableFileReportsOnce) {
  // The parent directory does not exist, so creating the file fails whatever the user's rights
  // are.
  std::string bad = root_("/no/such/dir/x.log");
  setenv("ZEVDEBUGLOG", bad.c_str(), 1);
  DebugLogEnable(nullptr, nullptr, nullptr);
  // Capturing begins after the enable call. The report is still caught, which shows that the file
  // is opened by the first print.
  testing::internal::CaptureStderr();
  DebugPrint("one\n");
  DebugPrint("two\n");
  std::string err = testing::internal::GetCapturedStderr();
  // Exact equality also proves that the second print neither reports again nor writes its message
  // to stderr.
  EXPECT_EQ(err, "Failed to open log file: " + bad + "\n");
  DebugLogReset();
}

TEST_F(DebugLogTest, DoesNotFollowLinksOrForeignFiles) {
  // A symbolic link planted at the log path.
  std::string target = root_("/etc/victim");
  root_.WriteFile("/etc/victim", "keep\n");
  ASSERT_EQ(::symlink(target.c_str(), DefaultLog().c_str()), 0);
  DebugLogEnable(nullptr, nullptr, nullptr);
  testing::internal::CaptureStderr();
  DebugPrint("through a link\n");
  std::string err = testing::internal::GetCapturedStderr();
  DebugLogReset();
  EXPECT_EQ(ReadAll(target), "keep\n");
  // The report shows the default path as the library knows it, without the private tree's prefix.
  // DefaultLog() would therefore not match.
  EXPECT_NE(err.find("Failed to open log file: /tmp/server.debug.log"), std::string::npos);
  ::unlink(DefaultLog().c_str());

  // A second name of another file (hard link).
  ASSERT_EQ(::link(target.c_str(), DefaultLog().c_str()), 0);
  // A hard link is a regular file of the same owner, so the checks that stop a symbolic link don't
  // catch it; its link count is what sets it apart.
  DebugLogEnable(nullptr, nullptr, nullptr);
  testing::internal::CaptureStderr();
  DebugPrint("through a hard link\n");
  // The captured text is thrown away; capturing just keeps the expected report out of the test
  // output.
  testing::internal::GetCapturedStderr();
  DebugLogReset();
  EXPECT_EQ(ReadAll(target), "keep\n");
  ::unlink(DefaultLog().c_str());

  // A file that belongs to another user.
  root_.WriteFile("/tmp/server.debug.log", "");
  // Giving a file to another user takes privilege on Linux, so this assertion fails when the test
  // runs as an ordinary user.
  ASSERT_EQ(::chown(DefaultLog().c_str(), geteuid() + 4242, getegid()), 0);
  DebugLogEnable(nullptr, nullptr, nullptr);
  testing::internal::CaptureStderr();
  DebugPrint("foreign\n");
  testing::internal::GetCapturedStderr();
  DebugLogReset();
  EXPECT_EQ(ReadAll(DefaultLog()), "");
  ::unlink(DefaultLog().c_str());

  // An existing own log file is appended to.
  root_.WriteFile("/tmp/server.debug.log", "earlier\n", 0600);
  DebugLogEnable(nullptr, nullptr, nullptr);
  DebugPrint("appended\n");
  DebugLogReset();
  std::string text = ReadAll(DefaultLog());
  EXPECT_EQ(text.substr(0, 8), "earlier\n");
  // The line "earlier" has no time stamp, so Messages leaves it out; the check above covers it.
  EXPECT_EQ(Messages(text), std::vector<std::string>{"appended"});
}

TEST_F(DebugLogTest, ExistingFileOpenToOthersIsNarrowed) {
  // The modes cover extra rights for group and others, an execute bit for the owner (0700) and a
  // missing write bit (0400). Each must end as exactly 0600, so rights are added as well as
  // removed.
  for (mode_t mode : {0644, 0666, 0604, 0700, 0400}) {
    root_.WriteFile("/tmp/server.debug.log", "earlier\n", mode);
    // The mode given at creation may be reduced by the umask, so it is set again explicitly.
    ASSERT_EQ(::chmod(DefaultLog().c_str(), mode), 0);
    DebugLogEnable(nullptr, nullptr, nullptr);
    DebugPrint("appended\n");
    DebugLogReset();
    struct stat st;
    ASSERT_EQ(::stat(DefaultLog().c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, so these must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mode;
    std::string text = ReadAll(DefaultLog());
    EXPECT_EQ(text.substr(0, 8), "earlier\n");
    EXPECT_EQ(Messages(text), std::vector<std::string>{"appended"});
    ::unlink(DefaultLog().c_str());
  }
}

TEST_F(DebugLogTest, ResetWhilePendingDoesNothing) {
  DebugLogEnable(nullptr, nullptr, nullptr);
  DebugPrint("first\n");
  DebugLogReset();  // closes
  DebugLogReset();  // pending: nothing
  DebugLogEnable(nullptr, nullptr, nullptr);
  DebugPrint("second\n");
  DebugLogReset();
  std::string text = ReadAll(DefaultLog());
  EXPECT_EQ(Messages(text), (std::vector<std::string>{"first", "second"}));
  // Two banners: the stream is opened again after the reset.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), 8);
}

TEST_F(DebugLogTest, LibraryTraceLines) {
  DebugLogEnable(nullptr, nullptr, nullptr);
  String out;
  const uint8_t v4[4] = {1, 2, 3, 4};
  FormatAddress(out, 1, v4);
  LogHexBytes({0xAB, 0x01, 0xFF});
  JSAllocator a;
  // Growing from nothing allocates, and the next call with a new size of 0 frees the block. That
  // call returns by another path, hence the "nullptr end" line in the expected list.
  void* p = a.Realloc(nullptr, 0, 8);
  a.Realloc(p, 8, 0);
  DebugLog(DBG_ERROR, "error %d\n", 5);
  // From here on the limit is the warning level in every category, so both ways of printing an
  // info message are dropped while the warning still passes.
  DebugSetLevel(-1, DBG_WARNING);
  DebugLog(DBG_INFO, "hidden\n");
  QV_DBG_INFO("hidden too\n");
  QV_DBG_WARN("warned\n");
  DebugLogReset();
  EXPECT_EQ(Messages(ReadAll(DefaultLog())),
            (std::vector<std::string>{"FormatAddress() start", "FormatAddress() end", "AB01FF",
                                      "JSAllocator::Realloc() start", "JSAllocator::Realloc() end",
                                      "JSAllocator::Realloc() start", "JSAllocator::Realloc() nullptr end",
                                      "error 5", "warned"}));
}
