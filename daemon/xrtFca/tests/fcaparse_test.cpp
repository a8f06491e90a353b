// The Fibre Channel data layer's pure steps: adapter text trimming, the
// host's adapter-list lines and the link correction, and the port state,
// status and condition tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fcaparse.h"

namespace {

TEST(FcaParse, TrimmedAdapterTexts) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"ZFC2130R0K   \t\x7f", "ZFC2130R0K"}, {"14.0   490  0 ", "14.0 490 0"}, {" ", " "}, {"", ""},
               {"a~~~", "a"}};
  for (const auto& c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    trim_hba_text(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  uint8_t wwn[8] = {0x20, 0, 0, 0x90, 0xfa, 0x8b, 0x12, 0x0};
  char text[17];
  fca_wwn_text(wwn, text);
  EXPECT_STREQ(text, "20000090fa8b1200");
}

TEST(FcaParse, AdapterListLinesAndLinkCorrection) {
  FcLinkLine l;
  ASSERT_TRUE(parse_fc_link_line("vmhba4    lpfc       link-up     fc.20000090fa8b1200:10000090fa8b1201  Second "
                                 "Level Lun ID  (0000:37:00.0) FC HBA",
                                 &l));
  EXPECT_STREQ(l.adapter, "vmhba4");
  EXPECT_STREQ(l.driver, "lpfc");
  EXPECT_STREQ(l.link, "link-up");
  EXPECT_STREQ(l.wwn, "10000090fa8b1201");
  ASSERT_TRUE(parse_fc_link_line("vmhba9 lpfc link-down fc.nocolon", &l));
  EXPECT_STREQ(l.wwn, "");  // names no port
  EXPECT_FALSE(parse_fc_link_line("vmhba9 lpfc link-up", &l));

  struct {
    uint32_t state;
    const char* link;
    uint32_t corrected;
  } cases[] = {{2, "link-up", 2}, {2, "link-down", 6}, {0, "link-up", 2}, {9, "up", 2},
               {0, "link-n/a", 6}, {6, "link-up", 6}, {7, "link-down", 7}};
  for (const auto& c : cases) EXPECT_EQ(fc_link_corrected_state(c.state, c.link), c.corrected) << c.state << c.link;
}

// A whole listing as check_OS_FC_link reads it: lines cut at 511
// characters, a carriage return ending its line, spaces and tabs between
// words, words cut to their fields, and only lines with a WWN.
TEST(FcaParse, AdapterListingPortLines) {
  const std::string longDriver(70, 'd');
  struct Case {
    const char* what;
    std::string listing;
    std::vector<std::string> lines;  // adapter driver link wwn
  } cases[] = {
      {"heading, non-FC and FC lines",
       "HBA Name  Driver  Link State  UID  Capabilities\n--------  ------  ----------\n"
       "vmhba0    vmw_ahci   link-n/a    sata.vmhba0   (0000:00:17.0) SATA\n"
       "vmhba4    lpfc       link-up     fc.20000090fa8b1200:10000090fa8b1201  (0000:37:00.0) FC\n"
       "vmhba5\tqlnativefc\tlink-down\tfc.2000000000000002:2100000000000002\n",
       {"vmhba4 lpfc link-up 10000090fa8b1201", "vmhba5 qlnativefc link-down 2100000000000002"}},
      {"a carriage return ends its line", "vmhba4 lpfc link-up\r fc.1:2\nvmhba6 lpfc link-up fc.1:3\r\n",
       {"vmhba6 lpfc link-up 3"}},
      {"a NUL ends its line", std::string("vmhba4 lpfc link-up fc.1:2", 26) + std::string("\0x fc.1:4\n", 10) +
                                  "vmhba7 lpfc \x0blink-up fc.1:5",
       {"vmhba4 lpfc link-up 2", "vmhba7 lpfc \x0blink-up 5"}},
      // The WWN starts at character 389: 122 of its 130 digits are left,
      // and the rest of the long line is no line of its own.
      {"the line is cut at 511 characters",
       std::string(370, 'a') + " lpfc link-up fc.1:" + std::string(130, '9') + " vmhba9 lpfc link-up fc.1:6\n",
       {std::string(63, 'a') + " lpfc link-up " + std::string(122, '9')}},
      {"words cut to their fields", "vmhba4 " + longDriver + " link-up fc.1:" + std::string(200, '7') + "\n",
       {"vmhba4 " + longDriver.substr(0, 63) + " link-up " + std::string(127, '7')}},
      {"no colon, too few words, empty lines", "vmhba4 lpfc link-up fc.nocolon\nvmhba4 lpfc link-up\n\n\n", {}},
      {"an empty listing", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const FcLinkLine& l : fc_link_lines(c.listing))
      got.push_back(std::string(l.adapter) + " " + l.driver + " " + l.link + " " + l.wwn);
    EXPECT_EQ(got, c.lines) << c.what;
  }
}

TEST(FcaParse, StatusAndCondition) {
  // port state -> status -> condition
  const long table[][3] = {{1, 1, 1}, {2, 2, 2}, {3, 5, 3}, {4, 5, 3}, {5, 5, 3},
                           {6, 7, 3}, {7, 3, 4}, {8, 0, 4}, {0, 0, 4}};
  for (const auto& row : table) {
    EXPECT_EQ(fc_port_status(row[0]), row[1]) << row[0];
    EXPECT_EQ(fc_status_condition(fc_port_status(row[0])), row[2]) << row[0];
  }
  EXPECT_EQ(fc_status_condition(4), 4);
  EXPECT_EQ(fc_status_condition(6), 4);
}

}  // namespace
