// The HBA API wrapper against the test bed's vendor library and Debian's
// libhbalinux: the configuration reader, the trust checks on the file and
// the libraries, handles and dispatch.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hbaapi.h"
#include "hostbed.h"
#include "wqslog.h"

namespace {

namespace fs = std::filesystem;

const std::string kEmuHba = std::string(WQSDV_BINARY_DIR) + "/testbed/emuhba/libemuhba.so";
constexpr const char* kHbaLinux = "/usr/lib/libhbalinux.so.2";

// Two adapters of the test bed's library: the first with two ports, the
// second one whose open fails.
const char* kAdapters = R"({"adapters": [
  {"name": "zfc-a", "serial": "SN-A", "node_wwn": "2000000000000a00", "driver": "zfc",
   "ports": [{"wwn": "1000000000000a01", "state": 2}, {"wwn": "1000000000000a02", "state": 6}]},
  {"name": "zfc-b", "serial": "SN-B", "node_wwn": "2000000000000b00", "driver": "zfc",
   "ports": [{"wwn": "1000000000000b01", "state": 2}]},
  {"name": "zfc-c", "open_fails": true, "ports": [{"wwn": "1000000000000c01"}]}
]})";

struct Bed {
  testbed::HostRoot root;
  Bed() {
    root.WriteFile("/.emuhost/fc.json", kAdapters);
    Link("/usr/lib/hba/libemuhba.so", kEmuHba);
  }
  ~Bed() { HBA_FreeLibrary(); }
  void Link(const std::string& fixed, const std::string& target) {
    fs::create_directories(fs::path(root(fixed)).parent_path());
    fs::remove(root(fixed));
    fs::create_symlink(target, root(fixed));
  }
  void Conf(const std::string& text, int mode = 0644) { root.WriteFile("/opt/wqsdv/tmp/hba.conf", text, mode); }
};

TEST(HbaApi, ConfigurationLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    const char* path;
  } cases[] = {
      {"zfc\t\t /usr/lib/libzfc.so\n", true, "zfc", "/usr/lib/libzfc.so"},
      {"zfc /usr/lib/libzfc.so;rm -rf /\n", true, "zfc", "/usr/lib/libzfc.so"},
      {"my lib\t/usr/lib/a.so", true, "my lib", "/usr/lib/a.so"},  // a TAB ends the name before a blank
      {"zfc-only-a-name\n", false, "", ""},
      {"# zfc\t/usr/lib/libzfc.so\n", false, "", ""},
      {"\n", false, "", ""},
      {"\t/usr/lib/libzfc.so\n", false, "", ""},
      {"zfc\t\n", false, "", ""},
      {"zfc\t$(reboot)\n", false, "", ""},
  };
  for (const auto& c : cases) {
    char name[64], path[256];
    EXPECT_EQ(hba_parse_conf_line(c.line, name, path), c.ok) << c.line;
    EXPECT_STREQ(name, c.name) << c.line;
    EXPECT_STREQ(path, c.path) << c.line;
  }
  char name[64], path[256];
  EXPECT_FALSE(hba_parse_conf_line((std::string(64, 'n') + "\t/a.so").c_str(), name, path));  // never cut
  EXPECT_TRUE(hba_parse_conf_line((std::string(63, 'n') + "\t/a.so").c_str(), name, path));
  // A whole file: a line too long to read is skipped whole, not read in pieces.
  std::string text = "a\t/x" + std::string(600, 'x') + "\nb\t/lib/b.so\r\n\nc /lib/c.so";
  HbaConfEntry entries[kHbaMaxLibraries];
  ASSERT_EQ(hba_parse_conf(text.data(), text.size(), entries), 2);
  EXPECT_STREQ(entries[0].path, "/lib/b.so");
  EXPECT_STREQ(entries[1].name, "c");
}

TEST(HbaApi, LoadsListedLibrariesIntoSlots) {
  Bed bed;
  bed.Conf("# vendors\nbroken\nmissing /usr/lib/hba/none.so\nrelative\tlibemuhba.so\n"
           "zfc\t/usr/lib/hba/libemuhba.so\n");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  ASSERT_EQ(hba_library_count(), 3);      // the line without separator uses no slot
  EXPECT_EQ(hba_library(0)->status, 0u);  // a library that cannot be loaded keeps its slot
  EXPECT_EQ(hba_library(1)->status, 0u);  // relative paths are never searched for
  EXPECT_EQ(hba_library(2)->status, 1u);
  EXPECT_STREQ(hba_library(2)->name, "zfc");
  bed.Conf("zfc\t/usr/lib/hba/libemuhba.so\n");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(hba_library(0)->status, 1u);
  EXPECT_STREQ(hba_library(0)->path, "/usr/lib/hba/libemuhba.so");
}

TEST(HbaApi, OnlyRootOwnedFilesClosedToOthersAreTrusted) {
  Bed bed;
  const std::string line = "zfc\t/usr/lib/hba/libemuhba.so\n";
  bed.Conf(line, 0666);
  EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_ERROR);
  EXPECT_EQ(hba_library_count(), 0);
  bed.Conf(line, 0644);
  ASSERT_EQ(::chown(bed.root("/opt/wqsdv/tmp/hba.conf").c_str(), 1, 1), 0);
  EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_ERROR);
  bed.Conf(line, 0644);
  ASSERT_EQ(::chown(bed.root("/opt/wqsdv/tmp/hba.conf").c_str(), 0, 0), 0);
  EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(hba_library(0)->status, 1u);
  // A library others may write, or owned by another user, is not loaded.
  fs::copy_file(kEmuHba, bed.root("/usr/lib/hba/copy.so"));
  bed.Conf("zfc\t/usr/lib/hba/copy.so\n");
  for (int mode : {0775, 0757}) {
    ::chmod(bed.root("/usr/lib/hba/copy.so").c_str(), mode_t(mode));
    ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
    EXPECT_EQ(hba_library(0)->status, 0u) << mode;
    EXPECT_EQ(hba_library(0)->dlHandle, nullptr);
  }
  ::chmod(bed.root("/usr/lib/hba/copy.so").c_str(), 0755);
  ASSERT_EQ(::chown(bed.root("/usr/lib/hba/copy.so").c_str(), 1, 1), 0);
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(hba_library(0)->status, 0u);
  // No file at all.
  fs::remove(bed.root("/opt/wqsdv/tmp/hba.conf"));
  EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_ERROR);
}

// Each refused file gives one line naming it and the reason; a trusted
// configuration and library give none, and a missing configuration is no
// refusal.
TEST(HbaApi, RefusedFilesAreLoggedWithTheirReason) {
  Bed bed;
  std::vector<std::string> lines;
  SetLogSinkForTesting([&](int, const char* text) {
    if (std::strstr(text, "refused")) lines.push_back(text);
  });
  fs::copy_file(kEmuHba, bed.root("/usr/lib/hba/copy.so"));
  const std::string conf = "/opt/wqsdv/tmp/hba.conf", lib = "/usr/lib/hba/copy.so";
  struct Case {
    std::string file;
    int mode;
    uid_t owner;
    const char* line;  // "" for none
  } cases[] = {
      {conf, 0666, 0, "fcahc: HBA configuration /opt/wqsdv/tmp/hba.conf refused: group or others may write it\n"},
      {conf, 0644, 1, "fcahc: HBA configuration /opt/wqsdv/tmp/hba.conf refused: it is not owned by root\n"},
      {lib, 0775, 0, "fcahc: HBA vendor library /usr/lib/hba/copy.so refused: group or others may write it\n"},
      {lib, 0755, 1, "fcahc: HBA vendor library /usr/lib/hba/copy.so refused: it is not owned by root\n"},
      {lib, 0755, 0, ""},
  };
  for (const auto& c : cases) {
    bed.Conf("zfc\t/usr/lib/hba/copy.so\n");
    ::chmod(bed.root(c.file).c_str(), mode_t(c.mode));
    ASSERT_EQ(::chown(bed.root(c.file).c_str(), c.owner, c.owner), 0);
    lines.clear();
    HBA_LoadLibrary();
    ASSERT_EQ(lines.size(), c.line[0] ? 1u : 0u) << c.file << " " << c.mode;
    if (c.line[0]) {
      EXPECT_EQ(lines[0], c.line);
    }
    ::chmod(bed.root(c.file).c_str(), 0755);
    ASSERT_EQ(::chown(bed.root(c.file).c_str(), 0, 0), 0);
  }
  fs::remove(bed.root(conf));
  fs::create_symlink(bed.root("/usr/lib/hba/copy.so"), bed.root(conf));
  lines.clear();
  EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_ERROR);
  EXPECT_EQ(lines, std::vector<std::string>{"fcahc: HBA configuration /opt/wqsdv/tmp/hba.conf refused: it is a symbolic link\n"});
  fs::remove(bed.root(conf));
  lines.clear();
  EXPECT_EQ(HBA_LoadLibrary(), HBA_STATUS_ERROR);
  EXPECT_TRUE(lines.empty());
  SetLogSinkForTesting(nullptr);
}

TEST(HbaApi, HandlesAndDispatch) {
  Bed bed;
  // Debian's libhbalinux in slot 0 (a real vendor library: no adapter on
  // this machine), the test bed's library in slot 1.
  ASSERT_TRUE(fs::exists(kHbaLinux)) << "scripts/setup.sh installs libhbalinux2";
  bed.Link("/usr/lib/hba/libhbalinux.so.2", kHbaLinux);
  bed.Conf("hbalinux\t/usr/lib/hba/libhbalinux.so.2\nzfc\t/usr/lib/hba/libemuhba.so\n");
  ASSERT_EQ(HBA_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(hba_library(0)->status, 1u);
  EXPECT_EQ(hba_library(1)->status, 1u);
  ASSERT_EQ(HBA_GetNumberOfAdapters(), 3u);
  char name[256];
  EXPECT_EQ(HBA_GetAdapterName(3, name), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  ASSERT_EQ(HBA_GetAdapterName(0, name), HBA_STATUS_OK);
  EXPECT_STREQ(name, "zfc-a");

  HBA_HANDLE a = HBA_OpenAdapter("zfc-a");
  EXPECT_EQ(a, 0x10500u);
  EXPECT_EQ(HBA_OpenAdapter("zfc-c"), 0u);  // the vendor's failure is no handle
  EXPECT_EQ(HBA_OpenAdapter("zfc"), 0u);    // names match exactly
  HBA_ADAPTERATTRIBUTES attr{};
  ASSERT_EQ(HBA_GetAdapterAttributes(a, &attr), HBA_STATUS_OK);
  EXPECT_STREQ(attr.SerialNumber, "SN-A");
  EXPECT_EQ(attr.NumberOfPorts, 2u);
  HBA_PORTATTRIBUTES port{};
  ASSERT_EQ(HBA_GetAdapterPortAttributes(a, 1, &port), HBA_STATUS_OK);
  EXPECT_EQ(port.PortState, 6u);
  EXPECT_EQ(port.PortWWN.wwn[7], 0x02);
  // An entry the vendor lacks is not supported, never a silent success.
  HBA_PORTATTRIBUTES untouched{};
  EXPECT_EQ(HBA_GetDiscoveredPortAttributes(a, 0, 0, &untouched), HBA_STATUS_ERROR_NOT_SUPPORTED);
  // One vendor handle per library: after opening the second adapter the
  // first adapter's handle reaches the second one.
  HBA_HANDLE b = HBA_OpenAdapter("zfc-b");
  EXPECT_EQ(b, 0x10501u);
  ASSERT_EQ(HBA_GetAdapterAttributes(a, &attr), HBA_STATUS_OK);
  EXPECT_STREQ(attr.SerialNumber, "SN-B");
  char path[256];
  HBA_UINT32 vendor = 0;
  EXPECT_EQ(HBA_GetLibraryPath(0, path, &vendor), hba_library(1)->dlHandle);
  EXPECT_STREQ(path, "/usr/lib/hba/libemuhba.so");
  EXPECT_EQ(vendor, 0x501u);
  EXPECT_EQ(HBA_GetLibraryPath(3, path, &vendor), nullptr);
  // Handles of no library, of no open adapter, or of a freed library.
  EXPECT_EQ(HBA_GetAdapterAttributes(32u << 16 | 1, &attr), HBA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(HBA_GetAdapterAttributes(0, &attr), HBA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(HBA_GetAdapterAttributes(2u << 16 | 1, &attr), HBA_STATUS_ERROR);
  EXPECT_EQ(HBA_FreeLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(hba_library(1)->status, 2u);
  EXPECT_EQ(HBA_GetAdapterAttributes(a, &attr), HBA_STATUS_ERROR);
  EXPECT_EQ(HBA_GetNumberOfAdapters(), 0u);
}

}  // namespace
