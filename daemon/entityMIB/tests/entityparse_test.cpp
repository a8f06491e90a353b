// The host SNMP configuration, agent address and BIOS date readers.
#include <gtest/gtest.h>

#include "entityparse.h"

namespace {

// Builds the command's output with one element a line, which the line-by-line parser depends on;
// users and communities are spliced in as they are, so each entry must bring its own line end. The
// "remoteusers" list always has an entry, to stand beside a "users" list that may be empty.
std::string Config(bool enable, const std::string& users,
                   const std::string& communities = "         <string>s3cret</string>\n") {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<output>\n<root>\n<structure typeName=\"SnmpAgent\">\n"
                     "   <field name=\"communities\">\n      <list type=\"string\">\n") +
         communities + "      </list>\n   </field>\n   <field name=\"enable\">\n      <boolean>" +
         (enable ? "true" : "false") +
         "</boolean>\n   </field>\n   <field name=\"engineid\">\n      <string>00000063000000a10a000005</string>\n"
         "   </field>\n   <field name=\"remoteusers\">\n      <list type=\"string\">\n         <string>x</string>\n"
         "      </list>\n   </field>\n   <field name=\"users\">\n      <list type=\"string\">\n" +
         users + "      </list>\n   </field>\n</structure>\n</root>\n</output>\n";
}

TEST(EntityParse, SnmpAgentConfiguration) {
  auto c = entity::ParseSnmpAgentConfig(Config(true, "         <string>admin/sha1/aes128/priv</string>\n"));
  EXPECT_TRUE(c.xml);
  EXPECT_TRUE(c.communityFound);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.engineId, "00000063000000a10a000005");
  EXPECT_TRUE(c.usersExist);
  // "remoteusers" is not the users list; an empty users list has no users.
  c = entity::ParseSnmpAgentConfig(Config(true, ""));
  EXPECT_TRUE(c.enabled);
  // The parser searches for "users" with both quotes, which name="remoteusers" does not contain.
  // The second line after the real field is then the closing list tag, not a string.
  EXPECT_FALSE(c.usersExist);
  c = entity::ParseSnmpAgentConfig(Config(false, "         <string>admin</string>\n"));
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.engineId, "");  // not read while disabled
  // The first line alone decides whether the text is XML, so an error message ahead of a good
  // document leaves every field at its default.
  EXPECT_FALSE(entity::ParseSnmpAgentConfig("Error: not running\n" + Config(true, "")).xml);
  EXPECT_FALSE(entity::ParseSnmpAgentConfig("").xml);
}

// Communities that hold "enable" (and "true") say nothing of the enable field.
TEST(EntityParse, EnableIsReadFromItsOwnField) {
  // The third row is the sharpest: the parser consumes "public" as the first community, and a
  // search for a bare "enable" would then stop at the second one and take "true-rw" on the next
  // line for the setting.
  struct Case {
    const char* communities;
    bool enable;
  } cases[] = {
      {"         <string>enabled-ro</string>\n", true},
      {"         <string>enabled-ro</string>\n", false},
      {"         <string>public</string>\n         <string>enable</string>\n         <string>true-rw</string>\n", false},
      {"         <string>public</string>\n         <string>enable</string>\n         <string>true-rw</string>\n", true},
      {"         <string>enable</string>\n         <string>true</string>\n", false},
  };
  for (const auto& k : cases) {
    auto c = entity::ParseSnmpAgentConfig(Config(k.enable, "         <string>admin</string>\n", k.communities));
    EXPECT_TRUE(c.communityFound) << k.communities;
    EXPECT_EQ(c.enabled, k.enable) << k.communities;
    // The parser returns as soon as it finds the agent disabled, so the engine ID and the users
    // are filled only when enable is true.
    EXPECT_EQ(c.engineId, k.enable ? "00000063000000a10a000005" : "") << k.communities;
    EXPECT_EQ(c.usersExist, k.enable) << k.communities;
  }
}

TEST(EntityParse, AgentAddress) {
  struct Case {
    const char* out;
    bool found, ipv6;
    const char* address;
  } cases[] = {
      {"Interface: vmk0\nIPv4: {u'Address': u'10.0.0.5', u'Netmask': u'255.255.255.0'}\nIPv6: []\n", true, false,
       "10.0.0.5"},
      {"IPv4: {}\nIPv6: [{u'Address': u'fe80::250:56ff:fe01:2', u'Prefix': 64}, {u'Address': u'2001:db8::5', "
       "u'Prefix': 64}]\n",
       true, true, "2001:db8::5"},
      {"IPv4: {}\nIPv6: [{u'Address': u'fe80::1', u'Prefix': 64}]\n", false, false, ""},  // link-local only
      {"IPv4: {}\nIPv6: [{u'Prefix': 64}]\n", false, false, ""},
      {"IPv4: {}\nsomething else\n", false, false, ""},
      {"no address here\n", false, false, ""},
  };
  for (const auto& c : cases) {
    auto a = entity::ParseAgentAddress(c.out);
    EXPECT_EQ(a.found, c.found) << c.out;
    EXPECT_EQ(a.ipv6, c.ipv6) << c.out;
    EXPECT_EQ(a.address, c.address) << c.out;
  }
}

TEST(EntityParse, BiosDate) {
  using D = std::array<uint8_t, 8>;
  // The year is stored high octet first: 2019 is 7 * 256 + 227, hence 0x07, 0xE3.
  EXPECT_EQ(entity::BiosDateToDateAndTime("12/05/2019"), (D{0x07, 0xE3, 0x0C, 0x05, 0, 0, 0, 0}));
  EXPECT_EQ(entity::BiosDateToDateAndTime("06/01/2023"), (D{0x07, 0xE7, 6, 1, 0, 0, 0, 0}));
  // The texts fail at different checks: three are shorter than ten characters, one has no slash at
  // the third place, one has month 13, and the last has its slashes right but letters for digits.
  for (const char* bad : {"", "2019-12-05", "13/05/2019", "1/5/2019", "12/05/19", "ab/cd/efgh"})
    EXPECT_EQ(entity::BiosDateToDateAndTime(bad), D{}) << bad;
}

}  // namespace
