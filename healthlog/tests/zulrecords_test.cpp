// Every record kind built from the host description and read back by the
// test bed's reader, which decodes from the uploaded descriptors.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bblib.h"
#include "hostdesc.h"
#include "platform/clock.h"
#include "zulrecords.h"
#include "zulreg.h"
#include "zultest_helpers.h"

namespace {

// The reader's text without the time stamps of the record lines.
std::string Timeless(const std::string& text) {
  // Walks the text line by line, keeping each newline, and rewrites just the lines that begin with
  // a record number, so the rest can be compared byte for byte with the expected texts.
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is taken up to the end of the text; pos then becomes
    // text.size() and the loop ends.
    if (end == std::string::npos) end = text.size() - 1;
    std::string l = text.substr(pos, end - pos + 1);
    if (l[0] == '#') {
      // The stamp is two words, so b is the third space of the line: in "#1 DATE TIME WQS code 1"
      // a is 2, and the text from b on, " WQS code 1", is put after "#1 T".
      size_t a = l.find(' '), b = l.find(' ', l.find(' ', a + 1) + 1);
      l = l.substr(0, a) + " T" + l.substr(b);
    }
    out += l;
    pos = end + 1;
  }
  return out;
}

// Byte counts include the zero after each text: the init service is 2 bytes of flags + 5 + 10 + 4
// + 36 + 7 = 64. Within a series of Software, Service or Driver records the flags are 4, plus 1 on
// the first and 2 on the last. Changing a text in the host description or in SetUp therefore
// changes the counts here too.
const char* kOneTime = R"(#1 T WQS code 1 "OS Boot" level 3, 0 bytes
#2 T WQS code 3 "OS Info" level 5, 48 bytes
    Name: 5
    Vendor: 5
    Bits: 64
    Version-Major: 0
    Version-Minor: 0
    Build Number: 12193
    Patch Level: 0
    Service Pack: 0
    OS Version: "VMware ESXi"
    Kernel Version: "7.0.3 build-20328353"
#3 T WQS code 7 "Software" level 5, 51 bytes
    Flags: 5
    Vendor: "Quandrel"
    Name: "qvs-wqsdv"
    Version: "11.2.0-1"
    Timestamp: "2026-12-01"
    Software: "qvs-wqsdv"
#4 T WQS code 7 "Software" level 5, 44 bytes
    Flags: 6
    Vendor: "Broadwing"
    Name: "lpfc"
    Version: "14.0.543.0"
    Timestamp: "2023-01-20"
    Software: "lpfc"
#5 T WQS code 6 "Service" level 5, 21 bytes
    Flags: 5
    Name: "idle0"
    File: ""
    Version: "N/A"
    Timestamp: ""
    Vendor: "VMware"
#6 T WQS code 6 "Service" level 5, 64 bytes
    Flags: 4
    Name: "init"
    File: "/bin/init"
    Version: "N/A"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "VMware"
#7 T WQS code 6 "Service" level 5, 71 bytes
    Flags: 4
    Name: "vmsyslogd"
    File: "/bin/python"
    Version: "N/A"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "VMware"
#8 T WQS code 6 "Service" level 5, 61 bytes
    Flags: 4
    Name: "hostd"
    File: "hostd"
    Version: "N/A"
    Timestamp: "2023-04-15 10:20:30.123456789 +0000"
    Vendor: "VMware"
#9 T WQS code 6 "Service" level 5, 68 bytes
    Flags: 4
    Name: "hostd-worker"
    File: "hostd"
    Version: "N/A"
    Timestamp: "2023-04-15 10:20:30.123456789 +0000"
    Vendor: "VMware"
#10 T WQS code 6 "Service" level 5, 84 bytes
    Flags: 4
    Name: "vpxa"
    File: "/usr/lib/vmware/vpxa/bin/vpxa"
    Version: "N/A"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "VMware"
#11 T WQS code 6 "Service" level 5, 75 bytes
    Flags: 4
    Name: "sfcb-ZEV_prov"
    File: "/sbin/sfcbd"
    Version: "N/A"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "VMware"
#12 T WQS code 6 "Service" level 5, 78 bytes
    Flags: 4
    Name: "wqsdv"
    File: "/opt/wqsdv/bin/wqsdv"
    Version: "N/A"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "Quandrel"
#13 T WQS code 6 "Service" level 5, 78 bytes
    Flags: 6
    Name: "rvldv"
    File: "/opt/wqsdv/bin/rvldv"
    Version: "N/A"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "Quandrel"
#14 T WQS code 5 "Driver" level 5, 154 bytes
    Flags: 5
    Name: "nmlx5_core"
    Filename: "/usr/lib/vmware/vmkmod/nmlx5_core"
    Version: "4.21.71.101-1OEM.702.0.0.17473468"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "VMware"
    PCI Devices: "0000:12:00:00 0000:12:00:01"
#15 T WQS code 5 "Driver" level 5, 130 bytes
    Flags: 4
    Name: "lpfc"
    Filename: "/usr/lib/vmware/vmkmod/lpfc"
    Version: "14.0.543.0-1OEM.703.0.0.18644231"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "Broadwing"
    PCI Devices: "0000:5e:00:00"
#16 T WQS code 5 "Driver" level 5, 117 bytes
    Flags: 4
    Name: "qvkepdrv"
    Filename: "/usr/lib/vmware/vmkmod/qvkepdrv"
    Version: "7.2.1-1OEM.700.1.0.15843807"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "VMware"
    PCI Devices: ""
#17 T WQS code 5 "Driver" level 5, 104 bytes
    Flags: 4
    Name: "elxnet"
    Filename: "/usr/lib/vmware/vmkmod/elxnet"
    Version: "7.0.3-0.0.20328353"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "VMware"
    PCI Devices: ""
#18 T WQS code 5 "Driver" level 5, 119 bytes
    Flags: 6
    Name: "vmw_ahci"
    Filename: "/usr/lib/vmware/vmkmod/vmw_ahci"
    Version: "2.0.11-2vmw.703.0.20.19193900"
    Timestamp: "2022-08-31 02:13:45.000000000 +0000"
    Vendor: "VMware"
    PCI Devices: ""
)";

// Follows the order of the six writer calls in UsageRecordsFromTheHost. The processor record has
// one byte for each field: 4 processors with 2 fields make 8 bytes. A volume's usage record is its
// identifier's length plus 66: 35 + 66 = 101 for the first four volumes, 20 + 66 = 86 for the iso
// store.
const char* kUsage = R"(#1 T WQS code 11 "OS Usage" level 4, 24 bytes
    Cartel Count: 8
    World Count: 10
    Handle Count: 0
    Load Avg (1 min): 25
    Load Avg (5 min): 150
    Load Avg (15 min): 7
#2 T WQS code 12 "Memory Usage" level 4, 32 bytes
    Physical Memory Used: 130965
    Physical Memory Free: 117015
    Virtual Memory Used: 5221
    Virtual Memory Free: 122734
#3 T WQS code 13 "Processor Usage" level 4, 8 bytes
    PCPU 0 USED %: 13
    PCPU 0 UTIL %: 20
    PCPU 1 USED %: 3
    PCPU 1 UTIL %: 5
    PCPU 2 USED %: 100
    PCPU 2 UTIL %: 100
    PCPU 3 USED %: 0
    PCPU 3 UTIL %: 0
#4 T WQS code 21 "OS Logical Disk" level 5, 60 bytes
    Index: 0
    Maximum Capacity: 409344
    Volume Identifier: "6303a1c0-5d8f4e2a-0b3c-98f2b3e4d5c6"
    Volume Name: "datastore1"
    Capacity Unit: "MB"
#5 T WQS code 21 "OS Logical Disk" level 5, 65 bytes
    Index: 1
    Maximum Capacity: 122624
    Volume Identifier: "6303a1c0-2b8e7a10-4c1d-98f2b3e4d5c6"
    Volume Name: "OSDATA-6303a1c0"
    Capacity Unit: "MB"
#6 T WQS code 21 "OS Logical Disk" level 5, 59 bytes
    Index: 2
    Maximum Capacity: 4094
    Volume Identifier: "6303a1b8-1a2b3c4d-5e6f-98f2b3e4d5c6"
    Volume Name: "BOOTBANK1"
    Capacity Unit: "MB"
#7 T WQS code 21 "OS Logical Disk" level 5, 59 bytes
    Index: 3
    Maximum Capacity: 4094
    Volume Identifier: "6303a1b8-7e8f9a0b-1c2d-98f2b3e4d5c6"
    Volume Name: "BOOTBANK2"
    Capacity Unit: "MB"
#8 T WQS code 21 "OS Logical Disk" level 5, 44 bytes
    Index: 4
    Maximum Capacity: 1048576
    Volume Identifier: "10.0.0.5:/export/iso"
    Volume Name: "iso store"
    Capacity Unit: "MB"
#9 T WQS code 22 "OS Logical Disk Usage" level 4 instance 0, 101 bytes
    Volume Utilization: 1
    Volume Identifier: "6303a1c0-5d8f4e2a-0b3c-98f2b3e4d5c6"
#10 T WQS code 22 "OS Logical Disk Usage" level 4 instance 1, 101 bytes
    Volume Utilization: 3
    Volume Identifier: "6303a1c0-2b8e7a10-4c1d-98f2b3e4d5c6"
#11 T WQS code 22 "OS Logical Disk Usage" level 4 instance 2, 101 bytes
    Volume Utilization: 5
    Volume Identifier: "6303a1b8-1a2b3c4d-5e6f-98f2b3e4d5c6"
#12 T WQS code 22 "OS Logical Disk Usage" level 4 instance 3, 101 bytes
    Volume Utilization: 1
    Volume Identifier: "6303a1b8-7e8f9a0b-1c2d-98f2b3e4d5c6"
#13 T WQS code 22 "OS Logical Disk Usage" level 4 instance 4, 86 bytes
    Volume Utilization: 50
    Volume Identifier: "10.0.0.5:/export/iso"
#14 T WQS code 2 "OS Shutdown" level 3, 0 bytes
)";

// Joins the emulated controller with an editable host description. A test changes desc, calls
// Apply to bring the change to the bed's root, runs a writer and then checks the requests, the
// reader's text or the service messages.
class Records : public ::testing::Test {
 protected:
  // Runs after the bed's constructor, which sets the scale to 50, so the scale of 1 set here is
  // the one in force during the test body.
  void SetUp() override {
    // The records wait on host commands and exchanges: on the real clock
    // their time limits hold on a loaded machine. The bed's own waits (the
    // channel's close) stay fast.
    qvsrv::clk::SetScaleForTesting(1);
    std::string error;
    ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &error)) << error;
    Apply();
    FakeServices& s = bed.services;
    s.distro.product = "VMware ESXi";                       // 11 characters
    s.distro.version = "7.0.3 build-20328353";              // 20 characters
    s.distro.build = 20328353;
    // The order here is the order of the Software records in kOneTime. The lpfc entry's vendor is
    // also the one expected in the lpfc driver record.
    s.software = {{"qvs-wqsdv", "11.2.0-1", "2026-12-01", "Quandrel"},
                  {"lpfc", "14.0.543.0", "2023-01-20", "Broadwing"}};
    // Two functions share nmlx5_core, so its driver record lists both addresses, "0000:12:00:00
    // 0000:12:00:01"; a driver with no function here gets an empty PCI Devices text.
    s.pci = {{0, 0x12, 0, 0, "nmlx5_core"}, {0, 0x12, 0, 1, "nmlx5_core"}, {0, 0x5e, 0, 0, "lpfc"}};
  }
  // TearDown runs before the members are destroyed, so the bed's destructor closes its channel on
  // the fast clock again.
  void TearDown() override { qvsrv::clk::SetScaleForTesting(50); }
  // Must be called again after each edit of desc, as the writers see the root and not the
  // document. A failed assertion leaves just this helper; the calling test goes on.
  void Apply() {
    std::string error;
    ASSERT_TRUE(testbed::ApplyHostDesc(desc, bed.root.Path(), &error)) << error;
  }
  // The data of every Log request of the class's code (selected before it).
  std::vector<Bytes> RecordsOf(int code) {
    // A Log request does not name its code, so the walk remembers the code of the latest select
    // request (function 3, code at offset 28) and gives functions 6 to 9 to it. Log requests
    // before the first select belong to no code, which matters after ClearRequests: a writer has
    // to select again for its records to be found.
    std::vector<Bytes> out;
    int current = -1;
    for (auto& q : bed.Requests()) {
      if (U32(q, 8) != 2) continue;
      uint32_t fn = U32(q, 12);
      if (fn == 3) current = int(U32(q, 28));
      if ((fn >= 6 && fn <= 9) && current == code) out.push_back(LogData(q));
    }
    return out;
  }
  ZulBed bed;
  testbed::HostDesc desc;
};

// Runs all five one-time writers without registering first, then checks three views of the result:
// the decoded text, the completion messages in writing order, and the raw bytes of single records.
TEST_F(Records, OneTimeRecordsFromTheHost) {
  log_one_time_records();
  EXPECT_EQ(Timeless(bed.Reader()), kOneTime);
  EXPECT_EQ(bed.services.messages,
            (std::vector<std::string>{"LOG_OS_BOOT: Completed logging successfully.\n",
                                      "LOG_OS_INFO: Completed logging successfully.\n",
                                      "LOG_SOFTWARE: Successfully logged [2] out of [2] software packages.\n",
                                      "LOG_SERVICE: Successfully logged [9] out of [9] processes.\n",
                                      "LOG_DRIVERS: Successfully logged [5] out of [5] drivers.\n"}));
  // OS Info of an 11- and a 20-character text: 48 bytes.
  auto info = RecordsOf(3);
  ASSERT_EQ(info.size(), 1u);
  // 14 fixed bytes, 11 + 1 and 20 + 1 for the two texts with their zeros, and one more zero byte
  // at the end: 48.
  EXPECT_EQ(info[0].size(), 48u);
  // The build number keeps just the low 16 bits: 20328353 is 0x1362FA1, so the record holds A1 2F,
  // which the reader shows as 12193.
  EXPECT_EQ(Bytes(info[0].begin(), info[0].begin() + 14),
            (Bytes{5, 5, 64, 0, 0, 0, 0, 0, 0xA1, 0x2F, 0, 0, 0, 0}));
  EXPECT_EQ(info[0].back(), 0);
  // The driver record ends with two zero bytes after its texts.
  auto drivers = RecordsOf(5);
  ASSERT_EQ(drivers.size(), 5u);
  // This is the lpfc record: flags 2, name 5, file 28, version 33, time 36, vendor 10 and PCI
  // address 14 make 128 bytes, so the two extra zeros are at 128 and 129.
  EXPECT_EQ(drivers[1].size(), 130u);
  EXPECT_EQ(drivers[1][128], 0);
  EXPECT_EQ(drivers[1][129], 0);

  // The marker keeps the next start from a second OS Boot record; without
  // it the next start writes one and sets it again.
  struct stat st;
  EXPECT_EQ(::stat(bed.root(kZulBootMarker).c_str(), &st), 0);
  log_os_boot();
  EXPECT_EQ(RecordsOf(1).size(), 1u);
  ::unlink(bed.root(kZulBootMarker).c_str());
  log_os_boot();
  EXPECT_EQ(RecordsOf(1).size(), 2u);
  EXPECT_EQ(::stat(bed.root(kZulBootMarker).c_str(), &st), 0);
}

// The driver series' first and last marks fall on the records written:
// modules without a file are no part of it, and a record over the size
// limit ends it at the record before.
TEST_F(Records, DriverSeriesMarksCountTheWrittenRecords) {
  // Long enough to take a driver record over the size limit. The case table keeps a pointer into
  // this string, so it has to outlive the table.
  const std::string huge(900, 'v');
  struct Module {
    const char* name;
    bool file;
    const char* version;
  };
  const struct {
    std::vector<Module> modules;
    // Expected flags of the records written: 5 first, 4 between, 6 last, and 7 when one record is
    // both first and last. In the "big" case b already carries 6, so the writer must find the
    // oversized record before it sends b; c is not written at all.
    std::vector<int> flags;
    const char* last;  // the writer's last message
  } cases[] = {
      {{{"one", true, "1"}}, {7}, "LOG_DRIVERS: Successfully logged [1] out of [1] drivers.\n"},
      {{{"a", true, "1"}, {"b", true, "1"}, {"c", true, "1"}}, {5, 4, 6},
       "LOG_DRIVERS: Successfully logged [3] out of [3] drivers.\n"},
      {{{"vmkernel", false, "1"}, {"a", true, "1"}, {"b", true, "1"}, {"tail", false, "1"}}, {5, 6},
       "LOG_DRIVERS: Successfully logged [2] out of [2] drivers.\n"},
      {{{"vmkernel", false, "1"}, {"only", true, "1"}}, {7}, "LOG_DRIVERS: Successfully logged [1] out of [1] drivers.\n"},
      {{{"a", true, "1"}, {"b", true, "1"}, {"big", true, huge.c_str()}, {"c", true, "1"}}, {5, 6},
       "LOG_DRIVER: blob_sz exceeded Max Blob Size\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modules[0].name + std::string(" and ") + std::to_string(c.modules.size() - 1) + " more");
    auto& a = desc.Doc().GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    for (const Module& m : c.modules) {
      rapidjson::Value v(rapidjson::kObjectType);
      v.AddMember("name", rapidjson::Value(m.name, a), a);
      v.AddMember("version", rapidjson::Value(m.version, a), a);
      if (!m.file) v.AddMember("no_file", true, a);
      list.PushBack(v, a);
    }
    // Assignment in rapidjson moves the value, so list is null afterwards; each case builds a new
    // one.
    desc.Doc()["modules"]["list"] = list;
    Apply();
    // The bed keeps the requests of the earlier cases, so the records of this case start at this
    // index.
    size_t before = RecordsOf(5).size();
    log_drivers();
    auto records = RecordsOf(5);
    std::vector<int> flags;
    // The flags are the first two bytes of the record, low byte first.
    for (size_t i = before; i < records.size(); ++i) flags.push_back(records[i][0] | records[i][1] << 8);
    EXPECT_EQ(flags, c.flags);
    ASSERT_FALSE(bed.services.messages.empty());
    EXPECT_EQ(bed.services.messages.back(), c.last);
  }
}

// The marker may be set only once the record is accepted; otherwise a failed write would suppress
// the boot record at later starts. The fault answers the Log request with 22, and the second call,
// which succeeds, sets the marker.
TEST_F(Records, FailedBootRecordLeavesNoMarker) {
  testbed::EmuHealthFault f;
  f.function = 6;
  f.result = 22;
  bed.health->AddFault(f);
  log_os_boot();
  EXPECT_TRUE(bed.services.Logged("LOG_OS_BOOT: bb_log Failed [22]"));
  struct stat st;
  EXPECT_NE(::stat(bed.root(kZulBootMarker).c_str(), &st), 0);
  log_os_boot();
  EXPECT_EQ(::stat(bed.root(kZulBootMarker).c_str(), &st), 0);
}

TEST_F(Records, UsageRecordsFromTheHost) {
  // The bed starts with a fresh usage state, and an interval of 0 turns the processor writer off,
  // so the intervals are set before any writer runs.
  ZulUsage().cpuInterval = 60;
  ZulUsage().diskInterval = 60;
  log_os_usage();
  log_memory_usage();
  log_proc_usage();
  log_vol_info();
  log_vol_usage();
  log_os_shutdown();
  EXPECT_EQ(Timeless(bed.Reader()), kUsage);
  // The logical-disk record is its five fields and nothing else.
  auto disk = RecordsOf(21);
  ASSERT_EQ(disk.size(), 5u);
  // Index 4 in two bytes, then the capacity 0x100000 = 1048576 in eight, low byte first. With the
  // three texts and their zeros this is 10 + 21 + 10 + 3 = 44 bytes.
  Bytes iso = {4, 0, 0, 0, 0x10, 0, 0, 0, 0, 0};
  for (const char* t : {"10.0.0.5:/export/iso", "iso store", "MB"}) {
    for (const char* c = t; *c; ++c) iso.push_back(uint8_t(*c));
    iso.push_back(0);
  }
  EXPECT_EQ(disk[4], iso);
  EXPECT_EQ(RecordsOf(22)[0].size(), 35u + 66u);

  // Same volume count: no information record, but a changed utilisation is
  // written again.
  bed.health->ClearRequests();
  // Half of the size makes the utilisation of this one volume 50; the others keep their values, so
  // a single usage record is expected.
  auto& fs = desc.Doc()["filesystems"]["list"][1];
  fs["used"].SetUint64(fs["size"].GetUint64() / 2);
  Apply();
  log_vol_info();
  log_vol_usage();
  EXPECT_TRUE(RecordsOf(21).empty());
  auto usage = RecordsOf(22);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0][0], 50);

  // Both usage intervals off: the processor writer reads nothing.
  ZulUsage().cpuInterval = 0;
  // Just cpuInterval is cleared; diskInterval is still 60, so the processor writer goes by its own
  // interval.
  log_proc_usage();
  EXPECT_TRUE(bed.services.Logged("Proc Usage periodic logging disabled"));
}

// With 600 processors the record would need 1200 bytes. The field descriptions still go out, and
// then the write fails with -1.
TEST_F(Records, ProcessorRecordAboveTheLimitIsRefused) {
  auto& cpus = desc.Doc()["healthlog"]["cpu_usage"];
  auto& a = desc.Doc().GetAllocator();
  while (cpus.Size() < 600) {
    rapidjson::Value v(rapidjson::kObjectType);
    v.AddMember("used", "1.0", a);
    v.AddMember("util", "2.0", a);
    cpus.PushBack(v, a);
  }
  Apply();
  ZulUsage().cpuInterval = 60;
  log_proc_usage();
  EXPECT_TRUE(bed.services.Logged("LOG_PROC_USAGE: bb_log Failed [-1]"));
  // 1200 field descriptors went out in pieces of ten.
  EXPECT_EQ(OfFunction(bed.Requests(), 4).size(), 1u + 120u);
}

}  // namespace
