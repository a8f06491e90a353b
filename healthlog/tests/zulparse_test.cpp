// The command-output readers on the edge cases of their formats.
#include <gtest/gtest.h>

#include "zulparse.h"

namespace {

// The texts in a row follow the output's order of 1, 15 and 5 minutes, while the expected values
// run 1, 5, 15. In the second row 2.999 is rounded to 300 rather than cut to 299, and 12 without a
// decimal point gives 1200.
TEST(Parse, LoadAveragesAreHundredthsOfTheirOwnLine) {
  struct Row {
    const char* one;
    const char* fifteen;
    const char* five;
    uint32_t e1, e5, e15;
  } rows[] = {
      {"0.25", "0.07", "1.05", 25, 105, 7},
      {"1.5", "12", "2.999", 150, 300, 1200},
      {"abc", "", "1.5x", 0, 0, 0},  // no figure: 0, never the line before
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.one);
    std::string out = std::string("Load Average:\n   Load 1 Minute: ") + r.one + "\n   Load 15 Minutes: " + r.fifteen +
                      "\n   Load 5 Minutes: " + r.five + "\n";
    ZulLoad l = ZulLoadAverages(out);
    EXPECT_EQ(l.one, r.e1);
    EXPECT_EQ(l.five, r.e5);
    EXPECT_EQ(l.fifteen, r.e15);
  }
}

// ZulCountLess takes the given number of lines off a printed count: 5 less 2 is 3, and text that
// is no number gives 0. ZulCpuCount keeps failure apart from a count with -1, and caps large
// figures, so 2000 becomes 1024.
TEST(Parse, CountsAndNumbers) {
  EXPECT_EQ(ZulCountLess("5\n", 2), 3);
  EXPECT_EQ(ZulCountLess("2\n", 2), 0);
  EXPECT_EQ(ZulCountLess("x\n", 2), 0);
  EXPECT_EQ(ZulCpuCount("  12\n"), 12);
  EXPECT_EQ(ZulCpuCount("2000\n"), 1024);
  EXPECT_EQ(ZulCpuCount("error\n"), -1);
  uint64_t v = 7;
  EXPECT_TRUE(ZulKeyedNumber("   Free:3221225472000 KB\n", "Free:", &v));
  EXPECT_EQ(v, 3221225472000u);  // beyond 32 bits (hosts above 2 TiB)
  // A sign, letters glued to the digits or a missing key each make the read fail, while a unit
  // after a space, as in the line above, is accepted.
  EXPECT_FALSE(ZulKeyedNumber("   Free:-4 KB\n", "Free:", &v));
  EXPECT_FALSE(ZulKeyedNumber("   Free:12abc\n", "Free:", &v));
  EXPECT_FALSE(ZulKeyedNumber("   Total:12\n", "Free:", &v));
}

TEST(Parse, EsxtopColumnsAndValues) {
  std::string head =
      "\"(PDH-CSV 4.0) (UTC)(0)\",\"\\\\h\\Memory\\Free MBytes\",\"\\\\h\\Physical Cpu(0)\\% Processor Time\","
      "\"\\\\h\\Physical Cpu(1)\\% Processor Time\",\"\\\\h\\Physical Cpu(0)\\% Util Time\",\"\\\\h\\Physical Cpu(1)\\% Util Time\"";
  ZulCpuUsage u;
  // The quoted "1,024" holds a comma, so splitting at bare commas would shift every CPU column.
  // Values become hundredths of a percent, rounded: 12.345678 gives 1235 and 0.004 gives 0.
  ASSERT_TRUE(ZulEsxtopUsage(head + "\n\"t\",\"1,024\",\"12.5\",\"12.345678\",\"7\",\"0.004\"\n", 2, &u));
  EXPECT_EQ(u.used, (std::vector<uint32_t>{1250, 1235}));
  EXPECT_EQ(u.util, (std::vector<uint32_t>{700, 0}));
  // Hundredths become whole percent, halves going up: 1250 is 12.5 and gives 13. 20000 would be
  // 200 and is held at 100.
  EXPECT_EQ(ZulPercentByte(1250), 13);
  EXPECT_EQ(ZulPercentByte(20000), 100);
  EXPECT_FALSE(ZulEsxtopUsage(head + "\n\"t\",\"1\",\"12.5\",\"\",\"7\",\"1\"\n", 2, &u));  // missing value
  EXPECT_FALSE(ZulEsxtopUsage(head + "\n\"t\",\"1\",\"12.5\"\n", 2, &u));                 // short data line
  EXPECT_FALSE(ZulEsxtopUsage("\"a\",\"b\"\n\"1\",\"2\"\n", 1, &u));                      // no CPU columns
}

TEST(Parse, FilesystemListAndDf) {
  std::string out =
      "Mount Point          Volume Name  UUID       Mounted  Type    Size        Free\n"
      "-------------------  -----------  ---------  -------  ------  ----------  ----\n"
      "/vmfs/volumes/a      big one      aaaa-1111  true     VMFS-6  2147483648  1\n"
      "/vmfs/volumes/b      tiny         bbbb-2222  true     vfat    1048576     1\n"
      "/vmfs/volumes/c      nosize       cccc-3333  true     vfat    unknown     1\n";
  // A volume name may hold a space, so single spaces do not end a column. 2147483648 bytes divide
  // by 1048576 to 2048 MB, but a volume of exactly 1048576 stays in bytes. The row with an
  // unreadable size is kept, marked as not sized.
  auto v = ZulFilesystems(out);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].name, "big one");
  EXPECT_EQ(v[0].identifier, "aaaa-1111");
  EXPECT_EQ(v[0].capacity, 2048u);
  EXPECT_EQ(v[0].unit, "MB");
  EXPECT_EQ(v[1].capacity, 1048576u);
  EXPECT_EQ(v[1].unit, "Bytes");
  EXPECT_FALSE(v[2].sized);
  // Only the first data row survives: the heading, the x% figure and the short line are dropped.
  // The identifier is what follows /vmfs/volumes/ to the end of the line, its space included.
  auto df = ZulDfUsage(
      "Filesystem Bytes Used Available Use% Mounted on\n"
      "VMFS-6 100 50 50 50% /vmfs/volumes/big one\n"
      "vfat 100 1 99 x% /vmfs/volumes/bad\n"
      "short line\n");
  ASSERT_EQ(df.size(), 1u);
  EXPECT_EQ(df[0].identifier, "big one");
  EXPECT_EQ(df[0].utilization, 50);
}

TEST(Parse, ModulesProcessesAndTexts) {
  // "Build Version:" comes first and contains "Version:", so a plain search for the key would
  // return 9. The file path ends at its first space.
  auto m = ZulModuleGet("   Module: x\n   Module File: /a/b c\n   Build Version: 9\n   Version: 1.2\n");
  EXPECT_EQ(m.file, "/a/b");
  EXPECT_EQ(m.version, "1.2");
  // Two heading lines are skipped and the 2 is a limit on names: the blank line does not count
  // towards it, and gamma falls beyond it.
  EXPECT_EQ(ZulModuleNames("h1\nh2\nalpha x\n\nbeta\ngamma\n", 2), (std::vector<std::string>{"alpha", "beta"}));
  // A row with no command keeps its name and an empty file, one with no name is dropped, and of a
  // command with arguments only the first word is taken.
  auto ps = ZulProcesses("WID CID World Name Command\n1 0 idle0\n2 2\n3 3 hostd hostd ++x\n", 10);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].name, "idle0");
  EXPECT_EQ(ps[0].file, "");
  EXPECT_EQ(ps[1].file, "hostd");
  // Leading spaces and punctuation go, a single space inside stays, and the double space ends the
  // text.
  EXPECT_EQ(ZulTrimNonAlnum("  -data store1  rest"), "data store1");
  EXPECT_EQ(ZulStatTime("2022-08-31 02:13:45.000000000 +0000\nmore\n"), "2022-08-31 02:13:45.000000000 +0000");
}

}  // namespace
