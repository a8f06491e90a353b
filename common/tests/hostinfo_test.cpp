// Host information against the emulated host: identity through the version
// library stand-in, "uname -a" and "vmware -r"; memory and uptime from vsish;
// the software inventory from the image database; the field cutters.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <vector>

#include "describedhost.h"
#include "hostinfo.h"

namespace {

// Checks host identity, memory, uptime, the text cutters and the software inventory against a
// described host whose files and command output the tests can change. This helper drops the
// identity kept from an earlier test, fills the struct with 0x55 so that a field left unwritten
// shows, and then calls getDistro. A DescribedHost must exist before that, because only the first
// call after a reset asks the host. The inventory has its own order: the table is built, searched
// and then released.
DistroInfo Distro() {
  ResetDistroForTesting();
  DistroInfo d;
  std::memset(&d, 0x55, sizeof d);
  getDistro(&d);
  return d;
}

TEST(HostInfo, IdentityFromTheEmulatedHost) {
  testbed::DescribedHost host;
  DistroInfo d = Distro();
  EXPECT_STREQ(d.product, "VMware ESXi");
  EXPECT_STREQ(d.osName, "VMware ESXi 7.0.3 Build-20328353 Update 3 Patch 95");
  EXPECT_STREQ(d.osDescription, d.osName);
  EXPECT_STREQ(d.versionText, "7.0.3 Build-20328353 Update 3 Patch 95");
  EXPECT_STREQ(d.systemKind, "Server");
  EXPECT_STREQ(d.distroId, "Server_3");
  EXPECT_EQ(d.build, 20328353u);
  // The OR is 0 only when all three numbers are 0, so the release is found in the texts and not
  // here.
  EXPECT_EQ(d.major | d.minor | d.reserved, 0u);
  EXPECT_STREQ(d.sysDescr,
               "VMkernel esxi-host 7.0.3 #1 SMP Release build-20328353 Wed Aug 31 2022 02:00:00 UTC x86_64 x86_64 "
               "x86_64 ESXi\n");
  EXPECT_EQ(get_distro(), '7');

  // Kept: a second call copies without asking the host again.
  size_t before = host.root.Commands().size();
  DistroInfo again;
  getDistro(&again);
  // The second struct is not initialised, so equal bytes, padding included, mean that the whole
  // kept record is copied.
  EXPECT_EQ(std::memcmp(&again, &d, sizeof d), 0);
  EXPECT_EQ(host.root.Commands().size(), before);
}

// For releases 6 to 8 the text is put together from version and build, with update and patch added
// only when not 0. For release 9 the "vmware -r" line is used: the long text loses trailing
// non-alphanumerics, and the short one loses the "VMware ESXi " prefix if it is there.
TEST(HostInfo, VersionTextsByRelease) {
  struct Case {
    const char* version;
    int update, patch;
    const char* vmwareR;
    const char* longText;
    const char* shortText;
  } cases[] = {
      {"6.7.0", 0, 0, "", "VMware ESXi 6.7.0 Build-20328353", "6.7.0 Build-20328353"},
      {"7.0.3", 0, 2, "", "VMware ESXi 7.0.3 Build-20328353 Patch 2", "7.0.3 Build-20328353 Patch 2"},
      {"8.0.3", 3, 0, "", "VMware ESXi 8.0.3 Build-20328353 Update 3", "8.0.3 Build-20328353 Update 3"},
      {"9.0.0", 0, 0, "VMware ESXi 9.0.0 build-24755229 GA", "VMware ESXi 9.0.0 build-24755229 GA",
       "9.0.0 build-24755229 GA"},
      {"9.1.0", 0, 0, "Hypervisor 9.1 ~ ", "Hypervisor 9.1", "Hypervisor 9.1 ~ "},
  };
  for (const auto& c : cases) {
    testbed::DescribedHost host([&](rapidjson::Document& d) {
      auto& os = d["os"];
      auto& a = d.GetAllocator();
      os["version"].SetString(c.version, a);
      os["update"].SetInt(c.update);
      os["patch"].SetInt(c.patch);
      // The member is added only for cases with a line of their own; the others leave the
      // description as it is.
      if (*c.vmwareR) os.AddMember("vmware_r", rapidjson::Value(c.vmwareR, a), a);
    });
    DistroInfo d = Distro();
    EXPECT_STREQ(d.osName, c.longText) << c.version;
    EXPECT_STREQ(d.versionText, c.shortText) << c.version;
    EXPECT_EQ(get_distro(), c.version[0]);
  }
}

TEST(HostInfo, MemoryAndUptime) {
  testbed::DescribedHost host([](rapidjson::Document& d) {
    d["memory"]["physical_kb"].SetInt64(6442450944LL);  // 6 TiB: more KB than an int holds
  });
  MemInfo m{};
  get_vsish_mem_info(&m);
  // Results are in MB: 6442450944 / 1024 = 6291456. Cut to 32 bits, the input would be 2147483648
  // and the result 2097152.
  EXPECT_EQ(m.totalPhys, 6291456u);
  EXPECT_EQ(m.freePhys, 119823908u / 1024);
  EXPECT_EQ(m.totalVirt, 5347212u / 1024);
  EXPECT_EQ(m.freeVirt, 125680432u / 1024);
  EXPECT_EQ(get_uptime_ticks(), 86400000ul);

  host.root.SetCommandOutput("vsish", "-e get /memory/comprehensive", "Comprehensive {\n   Physical memory estimate:2048 KB\n}");
  get_vsish_mem_info(&m);
  EXPECT_EQ(m.totalPhys, 2u);
  // The new output has no line for free memory, and the struct still holds the earlier value, so 0
  // shows that it is reset.
  EXPECT_EQ(m.freePhys, 0u);
  // A null pointer must be tolerated; only a crash would fail here.
  get_vsish_mem_info(nullptr);
}

TEST(HostInfo, FieldCutters) {
  // Leading non-alphanumerics go, a single blank inside stays ("A B C"), and two blanks end the
  // text ("ABC"). The length limits what is looked at: three characters of "  xy" leave "x".
  struct Case {
    const char* in;
    int length;
    const char* trimmed;
  } cases[] = {{"  ABC  DEF  ", 12, "ABC"}, {"--", 2, ""},           {"S5A1NE0R900001      ", 20, "S5A1NE0R900001"},
               {"#A B C#", 7, "A B C"},     {"AB", 2, "AB"},           {"  xy", 3, "x"}};
  for (const auto& c : cases) {
    char buf[80] = {};
    std::strcpy(buf, c.in);
    trim_non_alnum(buf, c.length);
    EXPECT_STREQ(buf, c.trimmed) << '"' << c.in << '"';
  }
  char a[] = "vmnic0:1", b[] = "Name (rev 2)", c[] = "Name (x)";
  cut_at_non_alnum(a, 8);
  cut_at_paren(b, 12);
  // The parenthesis is at index 5, beyond the given length of 3, so the text stays whole. In the
  // call before, the cut leaves the blank in front of it.
  cut_at_paren(c, 3);
  EXPECT_STREQ(a, "vmnic0");
  EXPECT_STREQ(b, "Name ");
  EXPECT_STREQ(c, "Name (x)");
}

TEST(HostInfo, SoftwareInventory) {
  testbed::DescribedHost host;
  host.root.WriteFile("/var/db/esximg/bulletins/.hidden.xml", "<componentNameSpec name=\"Hidden\"/>\n");
  host.root.WriteFile("/var/db/esximg/bulletins/Old-unstable.xml", "<componentNameSpec name=\"Unstable\"/>\n");
  host.root.WriteFile("/var/db/esximg/bulletins/Z-bare.xml", "<componentNameSpec name=\"Bare\" version=\"1\n");
  init_sw_installed_table();
  int n = 0;
  SwInstalledEntry* t = get_software_installed_table(&n);
  ASSERT_TRUE(t);
  // Of the three files added above, the hidden and the unstable one are left out, while the
  // damaged one still gives an entry.
  ASSERT_EQ(n, 5);
  EXPECT_STREQ(t[0].name, "Broadcom-ntg3");  // alphabetical by file name
  EXPECT_STREQ(t[3].name, "Bare");
  EXPECT_STREQ(t[3].version, "");  // no closing quote
  SwInstalledEntry e;
  ASSERT_EQ(find_sw_installed_entry("Zev-wqsdv", &e), 1);
  EXPECT_STREQ(e.version, "7.0.3.12.0-1");
  EXPECT_STREQ(e.vendor, "ZEV");
  EXPECT_STREQ(e.summary, "Host management agents");
  EXPECT_STREQ(e.releaseDate, "2023-05-01T00:00:00");
  // Names are compared with case: "zev" does not find "Zev".
  EXPECT_EQ(find_sw_installed_entry("zev-wqsdv", &e), 0);
  EXPECT_EQ(find_sw_installed_entry("Hidden", &e), 0);
  EXPECT_EQ(find_sw_installed_entry("Unstable", &e), 0);
  // A rebuild under the table lock can still look entries up.
  ASSERT_EQ(lock_sw_table(), 0);
  // The same thread holds the lock, so a lookup that waited for it would hang the test.
  EXPECT_EQ(find_sw_installed_entry("ESXi", &e), 1);
  EXPECT_EQ(unlock_sw_table(), 0);
  deinit_sw_installed_table();
  // After the release a lookup finds nothing instead of reading the old table.
  EXPECT_EQ(find_sw_installed_entry("ESXi", &e), 0);
}

TEST(HostInfo, PackageFilesGiveTheirKindAndDates) {
  testbed::DescribedHost host;
  host.root.WriteFile("/var/db/esximg/vibs/Intel-i40en.xml.orig", "<name>Orig</name>\n");
  struct dirent** list = nullptr;
  // No filter is given, so the list also holds the ".xml.orig" file and the directory entries;
  // parse_bulletin_files has to skip them. Its length is therefore an upper bound for the output
  // array.
  int n = scandir(host.root("/var/db/esximg/vibs/").c_str(), &list, nullptr, alphasort);
  ASSERT_GT(n, 0);
  std::vector<SwInstalledEntry> out(static_cast<size_t>(n));
  std::memset(out.data(), 0, out.size() * sizeof out[0]);
  int parsed = parse_bulletin_files(list, n, out.data(), "/var/db/esximg/vibs/");
  // scandir allocates each entry and the array itself, so both are freed, and only after the
  // parser has read the names.
  for (int i = 0; i < n; ++i) free(list[i]);
  free(list);
  ASSERT_EQ(parsed, 4);
  EXPECT_STREQ(out[2].name, "Intel-i40en");
  EXPECT_STREQ(out[2].kind, "module");
  EXPECT_STREQ(out[2].acceptanceLevel, "certified");
  EXPECT_STREQ(out[2].installDate, "2022-03-01T00:00:00");
}

}  // namespace
