/*
 * Pins down how the host module's text parsers and classification rules treat well-formed, cut and
 * foreign input. Each test feeds a literal listing or a table of cases to one or two functions and
 * compares the returned rows or values; nothing is read from the host. The tests share no changing
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "hostparse.h"

using namespace xrthost;

namespace {

// Of the eight lines below the heading, three must not become rows: the empty one, the one with
// too few fields, and none besides; the sizes exceed 32 bits, so a narrower integer type would
// fail here.
TEST(HostParse, DfRowsInBytesWithHeadingAndShortLinesSkipped) {
  auto rows = ParseDf(
      "Filesystem Bytes Used Available Use% Mounted on\n"
      "VMFS-6 429228294144 1598029824 427630264320 1% /vmfs/volumes/datastore1\n"
      "\n"
      "broken 12 34\n"
      "NFS41 1099511627776 549755813888 549755813888 50% /vmfs/volumes/iso store\n"
      "VMFS-6 1 1 0 100% /vmfs/volumes/My Datastore 1 \n"
      "VMFS-6 1 1 0 100% /vmfs/volumes/My Datastore 2\n"
      "VMFS-6 1 1 0 100% /vmfs/volumes/two  blanks\t\r\n");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].description, "VMFS-6 on /vmfs/volumes/datastore1");
  EXPECT_EQ(rows[0].sizeBytes, 429228294144);
  EXPECT_EQ(rows[0].usedBytes, 1598029824);
  EXPECT_EQ(rows[0].percentUsed, 1);
  // A mount point with blanks is kept whole, without the blanks at the line end.
  EXPECT_EQ(rows[1].description, "NFS41 on /vmfs/volumes/iso store");
  EXPECT_EQ(rows[1].percentUsed, 50);
  EXPECT_EQ(rows[2].description, "VMFS-6 on /vmfs/volumes/My Datastore 1");
  EXPECT_EQ(rows[3].description, "VMFS-6 on /vmfs/volumes/My Datastore 2");
  EXPECT_EQ(rows[4].description, "VMFS-6 on /vmfs/volumes/two  blanks");

  // The full text would be 300 + 6 characters (" on /m" follows the name); the description is cut
  // to 254.
  std::string longFs(300, 'f');
  rows = ParseDf("h\n" + longFs + " 1 1 0 100% /m\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].description.size(), 254u);
}

const char* kPsHeading = "WID      CID      World Name                                Command\n";

// The heading decides where the command begins, so the blanks in these rows must stay lined up
// with kPsHeading. Names and commands may hold blanks themselves, which is why splitting at blanks
// alone is not enough.
TEST(HostParse, WorldsKeepCartelWorldsAndCutCommandAtTheColumn) {
  std::vector<WorldRow> rows;
  ASSERT_TRUE(ParseWorlds(std::string(kPsHeading) +
                              "1        0        idle0\n"                                           // no cartel
                              "524289   524289   init                                      /bin/init\n"
                              "526711   526711   hostd                                     hostd ++min=0 /etc/h.xml\n"
                              "527000   527000   padded                                    /bin/x -a b  trailing\n"
                              "527001   527001   short\n"                                          // ends before the column
                              "527002   527002   dbl                                       /bin/y  -z\n"
                              "abc      1        bad\n"
                              "\n",
                          &rows));
  // The five kept rows are init, hostd, padded, short and dbl; idle0 has cartel 0 and "abc" is no
  // world number.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].worldId, 524289);
  EXPECT_EQ(rows[0].name, "init");
  EXPECT_EQ(rows[0].path, "/bin/init");
  EXPECT_EQ(rows[0].params, "");
  // The first single blank divides path and parameters: "hostd ++min=0 /etc/h.xml" gives "hostd"
  // and the rest.
  EXPECT_EQ(rows[1].path, "hostd");
  EXPECT_EQ(rows[1].params, "++min=0 /etc/h.xml");
  EXPECT_EQ(rows[2].params, "-a b");  // up to the double blank
  EXPECT_EQ(rows[3].name, "short");
  EXPECT_EQ(rows[3].path, "");
  EXPECT_EQ(rows[3].params, "");
  EXPECT_EQ(rows[4].path, "/bin/y");
  EXPECT_EQ(rows[4].params, "");  // a double blank after the path: no parameters
}

// A foreign heading is a failure, while empty output is a success without rows, so a caller can
// tell a wrong command from an idle one.
TEST(HostParse, WorldsRefuseAListingWithoutWorldHeading) {
  std::vector<WorldRow> rows;
  EXPECT_FALSE(ParseWorlds("  PID TTY          TIME CMD\n    1 ?        00:00:01 init\n", &rows));
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(ParseWorlds("", &rows));  // no heading line at all: nothing listed
  EXPECT_TRUE(rows.empty());
  // Without a "Command" column the command starts at the line's start.
  ASSERT_TRUE(ParseWorlds("WID CID Name\n5 5 w\n", &rows));
  ASSERT_EQ(rows.size(), 1u);
  // With the command offset at 0, the line "5 5 w" yields its first word, the world number, as the
  // path.
  EXPECT_EQ(rows[0].path, "5");
}

// The "Is Loaded" column decides: elxnet says false and is dropped. A line without that column,
// such as "a" below, still counts as loaded.
TEST(HostParse, ModuleListSkipsHeadingsEmptyLinesAndUnloadedModules) {
  auto names = ParseModuleList(
      "Name                           Is Loaded  Is Enabled\n"
      "-----------------------------  ---------  ----------\n"
      "vmkernel                            true        true\n"
      "\n"
      "   \n"
      "elxnet                             false       false\n"
      "lpfc                                true        true\n");
  EXPECT_EQ(names, (std::vector<std::string>{"vmkernel", "lpfc"}));
  // A listing without a heading keeps its first line.
  EXPECT_EQ(ParseModuleList("a\nb true\n"), (std::vector<std::string>{"a", "b"}));
}

// The eight octets are the SNMP DateAndTime form: year in two octets, high one first, then month,
// day, hour, minute, second and tenths. 2023 is 0x07e7, that is 7 * 256 + 231. Missing or zero
// months and days become 1, because 0 is not valid there, while an unreadable year stays 0.
TEST(HostParse, ReleaseDatesBecomeValidDateAndTime) {
  struct Case {
    const char* text;
    std::array<uint8_t, 8> want;
  } cases[] = {
      {"2023-05-17T10:20:30.000Z", {0x07, 0xe7, 5, 17, 10, 20, 30, 0}},
      {"2023-05-17", {0x07, 0xe7, 5, 17, 0, 0, 0, 0}},  // no time part
      {"2023", {0x07, 0xe7, 1, 1, 0, 0, 0, 0}},         // month and day missing
      {"", {0, 0, 1, 1, 0, 0, 0, 0}},
      {"garbage", {0, 0, 1, 1, 0, 0, 0, 0}},
      {"2021-00-00T01:02:03", {0x07, 0xe5, 1, 1, 1, 2, 3, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReleaseDateToDateAndTime(c.text), c.want) << c.text;
  // A null pointer gives the same result as an empty text.
  EXPECT_EQ(ReleaseDateToDateAndTime(nullptr), (std::array<uint8_t, 8>{0, 0, 1, 1, 0, 0, 0, 0}));
}

// Status follows the vendor alone in these cases (2 for the two exact spellings, 3 for others),
// while category and path follow the name. That is why kep-helper from "ZEVX" keeps the driver
// path but gets status 3.
TEST(HostParse, SoftwareClassificationByVendorNameAndPathRules) {
  struct Case {
    const char* name;
    const char* vendor;
    long status, category;
    const char* path;
    long hrType;
  } cases[] = {
      {"lpfc", "Other Corp", 3, 2, "/usr/lib/vmware/vmkmod", 3},
      {"esx-plugin-x", "Other Corp", 3, 5, "/usr/lib64/vmware", 3},
      {"wqsdv-agents", "ZEV", 2, 3, "/opt/wqsdv/bin", 4},  // "wqsd" then the later "wqsdv" rule wins
      {"zev-utils", "ZEV", 2, 5, "/opt", 4},
      {"qvkepdrv", "ZEV", 2, 2, "/usr/lib/vmware/vmkmod", 3},
      {"zevcim-providers", "Zev Enterprise Company", 2, 3, "/usr/lib/vmware/cim/providers", 4},
      {"kep-helper", "ZEVX", 3, 2, "/usr/lib/vmware/vmkmod", 3},  // vendor must match exactly
  };
  for (const auto& c : cases) {
    // Both classifiers run on the same pair, so a change to a shared rule shows up in either
    // table; the name is printed to identify the failing case.
    SwVerClass k = ClassifySwVer(c.name, c.vendor);
    EXPECT_EQ(k.status, c.status) << c.name;
    EXPECT_EQ(k.category, c.category) << c.name;
    EXPECT_EQ(k.path, c.path) << c.name;
    EXPECT_EQ(HrSwInstalledType(c.name, c.vendor), c.hrType) << c.name;
  }
  // The exclusion looks at the name only, without the vendor.
  EXPECT_TRUE(IsExcludedFromSwVer("VMware-esx-base"));
  EXPECT_TRUE(IsExcludedFromSwVer("ne1000"));
  EXPECT_FALSE(IsExcludedFromSwVer("lpfc"));
}

}  // namespace
