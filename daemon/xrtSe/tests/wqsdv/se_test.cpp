// The system expansion MIB as wqsdv serves it: the daemon on the emulated
// host, Debian's snmpd as AgentX master and snmptrapd for the traps.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "daemonbed.h"
#include "hostdesc.h"
#include "pcifunc.h"
#include "storagedesc.h"

namespace {

using daemon_test::BedOptions;
using daemon_test::ByOid;
using daemon_test::Count;
using daemon_test::DaemonBed;
using daemon_test::Eventually;
using daemon_test::kReady;

constexpr int kWait = 60000;
const std::string kSe = ".1.3.6.1.4.1.232.1.2.";
const std::string kColdStart = ".1.3.6.1.6.3.1.1.5.1";

std::string Trap(int code) { return ".1.3.6.1.4.1.232.0." + std::to_string(code); }

// Every walked instance answers a GET with the walk's value.
void ExpectGetsAgree(DaemonBed& bed, const std::map<std::string, std::string>& walk) {
  auto got = daemon_test::GetEach(bed, walk);
  for (const auto& [oid, value] : walk) EXPECT_EQ(got[oid], value) << oid;
}

BedOptions Options(std::function<void(testbed::HostDesc&)> change = {}) {
  BedOptions o;
  o.change = std::move(change);
  return o;
}

// A heartbeat every 10 s (100 ms at the bed's clock) keeps the main loop's
// job rotation turning while no manager asks.
void Start(DaemonBed& bed) {
  bed.Kep().SetNvram("JTHVM8", {10, 0, 0, 0});
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait)) << bed.Output();
}

TEST(WqsdvSe, PciSlotAndFunctionTablesMatchTheDescription) {
  DaemonBed bed;
  ASSERT_NO_FATAL_FAILURE(Start(bed));
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  size_t functions = 0, slots = 0;
  for (const auto& f : testbed::DescPciFunctions(desc)) {
    int base = f.classCode >> 8, sub = f.classCode & 0xFF;
    if (base == 6 || base == 0) continue;
    ++functions;
    slots += f.function == 0 || sub == 6;
  }
  size_t empty = testbed::DescArray(desc.Section("smbios"), "empty_slots").Size();

  auto walk = ByOid(bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.1.2.13"}));
  EXPECT_EQ(Count(walk, kSe + "13.2.1.1."), functions);
  EXPECT_EQ(Count(walk, kSe + "13.1.1.1."), slots + empty);
  // The NVMe drive at 0000:c1:00.0 in slot 12 (type 0xB8, width 0x0B).
  const std::string fn = ".0.193.0.0", slot = ".0.193.0.0.12";
  EXPECT_EQ(walk[kSe + "13.2.1.4" + fn], "Hex-STRING: 02 08 01 ");
  EXPECT_EQ(walk[kSe + "13.2.1.5" + fn], "STRING: \"SSD Controller\"");
  EXPECT_EQ(walk[kSe + "13.2.1.6" + fn], "INTEGER: 43044");
  EXPECT_EQ(walk[kSe + "13.2.1.7" + fn], "INTEGER: 5197");
  EXPECT_EQ(walk[kSe + "13.2.1.10" + fn], "INTEGER: 2");
  EXPECT_EQ(walk[kSe + "13.1.1.3" + slot], "INTEGER: 12");
  EXPECT_EQ(walk[kSe + "13.1.1.4" + slot], "STRING: \"144DA824\"");
  EXPECT_EQ(walk[kSe + "13.1.1.6" + slot], "INTEGER: 2");  // "NVMe Drive Port 1" names no slot kind
  EXPECT_EQ(walk[kSe + "13.1.1.6.0.18.0.0.1"], "INTEGER: 11");  // "PCI-E Slot 1", x16
  EXPECT_EQ(walk[kSe + "13.1.1.9" + slot], "INTEGER: 6");
  EXPECT_EQ(walk[kSe + "13.1.1.12" + slot], "INTEGER: -1");
  EXPECT_EQ(Count(walk, kSe + "13.1.1.7."), 0u);
  // The empty slot 3: segment group 0xFFFF, bus and device/function 0xFF.
  const std::string emptySlot = ".65535.2147418367.31.7.3";
  EXPECT_EQ(walk[kSe + "13.1.1.5" + emptySlot], "STRING: \"(Empty)\"");
  EXPECT_EQ(walk[kSe + "13.1.1.4" + emptySlot], "Hex-STRING: FF FF FF FF FF FF FF FF ");
  EXPECT_EQ(walk[kSe + "13.1.1.8" + emptySlot], "INTEGER: 2");
  EXPECT_EQ(walk[kSe + "13.1.1.1" + emptySlot], "INTEGER: -65281");

  ExpectGetsAgree(bed, walk);
  for (const std::string& o : {"13.1.1.7" + slot, "13.1.1.14" + slot, "13.2.1.11" + fn}) {
    std::string got = bed.Manager({"snmpget", kSe + o});
    EXPECT_NE(got.find("No Such Object"), std::string::npos) << o << got;
  }
  std::string set = bed.Manager({"snmpset", kSe + "13.1.1.3" + slot, "i", "5"});
  EXPECT_EQ(set.find("INTEGER: 5"), std::string::npos) << set;
  EXPECT_EQ(ByOid(bed.Manager({"snmpget", kSe + "13.1.1.3" + slot}))[kSe + "13.1.1.3" + slot], "INTEGER: 12");
}

// A disk of the description's nvme list, as the NVMe stand-in reports it.
rapidjson::Value& Disk(testbed::HostDesc& d, const std::string& pci) {
  for (auto& x : d.Doc()["disks"]["list"].GetArray())
    if (x.HasMember("pci") && pci == x["pci"].GetString()) return x;
  throw std::runtime_error("no disk at " + pci);
}

void Set(testbed::HostDesc& d, rapidjson::Value& obj, const char* key, rapidjson::Value v) {
  obj.RemoveMember(key);
  obj.AddMember(rapidjson::Value(key, d.Doc().GetAllocator()), v, d.Doc().GetAllocator());
}

void AddNvme(testbed::HostDesc& d, const char* adapter, const char* serial, std::vector<std::string> fail) {
  auto& a = d.Doc().GetAllocator();
  rapidjson::Value disk(rapidjson::kObjectType);
  disk.AddMember("kind", "nvme", a);
  disk.AddMember("adapter", rapidjson::Value(adapter, a), a);
  disk.AddMember("name", rapidjson::Value((std::string("t10.NVMe_") + serial).c_str(), a), a);
  disk.AddMember("serial", rapidjson::Value(serial, a), a);
  disk.AddMember("model", "ZN0800NVMEU3", a);
  disk.AddMember("firmware", "ZV01", a);
  disk.AddMember("sectors", 195312500, a);
  disk.AddMember("sector_size", 4096, a);
  disk.AddMember("temperature", 40, a);
  rapidjson::Value f(rapidjson::kArrayType);
  for (const auto& x : fail) f.PushBack(rapidjson::Value(x.c_str(), a), a);
  disk.AddMember("fail", f, a);
  d.Doc()["disks"]["list"].PushBack(disk, a);
}

int NvmePass(DaemonBed& bed) {
  std::ifstream in(bed.Root()("/.emuhost/nvme.pass"));
  int n = 0;
  in >> n;
  return n;
}

TEST(WqsdvSe, PcieDiskTableAndNvmeTrapsAcrossPasses) {
  auto change = [](testbed::HostDesc& d) {
    auto& a = d.Doc().GetAllocator();
    // Disk 1: 65, then 71 (over 70: 1015), 72 (nothing), 70 (back: 1016).
    auto& one = Disk(d, "0000:c1:00.0");
    Set(d, one, "temperature", rapidjson::Value(65));
    rapidjson::Value passes(rapidjson::kArrayType);
    for (auto [pass, t] : std::vector<std::pair<int, int>>{{2, 71}, {3, 72}, {4, 70}}) {
      rapidjson::Value p(rapidjson::kObjectType);
      p.AddMember("pass", pass, a);
      p.AddMember("temperature", t, a);
      passes.PushBack(p, a);
    }
    Set(d, one, "passes", std::move(passes));
    // Disk 2: a critical warning from the first pass (1017 at start-up), worn
    // to 95 % from pass 3 (wear 4: 1018).
    auto& two = Disk(d, "0000:c2:00.0");
    Set(d, two, "critical_warning", rapidjson::Value(1));
    rapidjson::Value worn(rapidjson::kArrayType);
    rapidjson::Value p(rapidjson::kObjectType);
    p.AddMember("pass", 3, a);
    p.AddMember("endurance_used", 95, a);
    worn.PushBack(p, a);
    Set(d, two, "passes", std::move(worn));
    // Two adapters the adapter list does not show, and one whose threshold
    // cannot be read.
    AddNvme(d, "vmhba9", "UNKNOWN0009", {});
    AddNvme(d, "vmhba10", "UNKNOWN0010", {});
    AddNvme(d, "vmhba11", "NOTHRESH0011", {"threshold"});
  };
  DaemonBed bed(Options(change));
  ASSERT_NO_FATAL_FAILURE(Start(bed));
  ASSERT_TRUE(Eventually([&] { return bed.CountTraps(Trap(1016)) >= 1 && bed.CountTraps(Trap(1018)) >= 1; }, kWait))
      << bed.Traps();
  int pass = NvmePass(bed);
  ASSERT_TRUE(Eventually([&] { return NvmePass(bed) >= pass + 2; }, kWait));
  EXPECT_EQ(bed.CountTraps(Trap(1015)), 1);
  EXPECT_EQ(bed.CountTraps(Trap(1016)), 1);
  EXPECT_EQ(bed.CountTraps(Trap(1017)), 3);  // disk 2 at start-up; disk 1 over and back under 70
  EXPECT_EQ(bed.CountTraps(Trap(1018)), 1);
  std::string traps = bed.Traps();
  size_t cold = traps.find(kColdStart), failed = traps.find(Trap(1017));
  ASSERT_NE(cold, std::string::npos) << traps;
  EXPECT_LT(cold, failed);  // raised while starting, sent after coldStart
  EXPECT_NE(traps.find(kSe + "23.1.1.9.0.193.0.0 = INTEGER: 71"), std::string::npos) << traps;
  EXPECT_NE(traps.find(kSe + "23.1.1.10.0.193.0.0 = INTEGER: 70"), std::string::npos);
  EXPECT_NE(traps.find(kSe + "23.1.1.11.0.193.0.0 = STRING: \"Box 1 Bay 1\""), std::string::npos);

  auto walk = ByOid(bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.1.2.23"}));
  EXPECT_EQ(Count(walk, kSe + "23.1.1.1."), 5u);
  EXPECT_EQ(walk[kSe + "23.1.1.4.0.193.0.0"], "STRING: \"ZN1600NVMEU3\"");
  EXPECT_EQ(walk[kSe + "23.1.1.6.0.193.0.0"], "STRING: \"S6AMNA0T100001\"");
  EXPECT_EQ(walk[kSe + "23.1.1.7.0.193.0.0"], "Gauge32: " + std::to_string(3125627568ull * 512 / 1048576));
  EXPECT_EQ(walk[kSe + "23.1.1.12.0.193.0.0"], "STRING: \"vmhba2\"");
  EXPECT_EQ(walk[kSe + "23.1.1.8.0.194.0.0"], "INTEGER: 3");
  EXPECT_EQ(walk[kSe + "23.1.1.13.0.194.0.0"], "INTEGER: 4");
  // Unknown addresses keep rows of their own; a 4096-byte format counts whole.
  EXPECT_EQ(walk[kSe + "23.1.1.6.65535.255.255.9"], "STRING: \"UNKNOWN0009\"");
  EXPECT_EQ(walk[kSe + "23.1.1.6.65535.255.255.10"], "STRING: \"UNKNOWN0010\"");
  EXPECT_EQ(walk[kSe + "23.1.1.7.65535.255.255.9"], "Gauge32: " + std::to_string(195312500ull * 4096 / 1048576));
  // Their bus, device and function columns are 0 (no PCI function); a
  // disk on a known function serves its own.
  for (const char* column : {"1", "2", "3"})
    for (const char* key : {".65535.255.255.9", ".65535.255.255.10"})
      EXPECT_EQ(walk[kSe + "23.1.1." + column + key], "INTEGER: 0") << column << key;
  EXPECT_EQ(walk[kSe + "23.1.1.1.0.193.0.0"], "INTEGER: 193");
  EXPECT_EQ(walk[kSe + "23.1.1.3.0.193.0.0"], "INTEGER: 0");
  // No threshold read: not a failed disk.
  EXPECT_EQ(walk[kSe + "23.1.1.8.65535.255.255.11"], "INTEGER: 2");
  EXPECT_EQ(walk[kSe + "23.2.2.0"], "INTEGER: 3");
  ExpectGetsAgree(bed, walk);

  // Two disks go at once: both rows go in one pass.
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  change(desc);
  auto& list = desc.Doc()["disks"]["list"];
  for (rapidjson::SizeType i = list.Size(); i-- > 0;)
    if (list[i].HasMember("adapter") && std::string(list[i]["adapter"].GetString()) != "vmhba11") list.Erase(&list[i]);
  ASSERT_TRUE(testbed::ApplyHostDesc(desc, bed.Root().Path(), &err)) << err;
  ASSERT_TRUE(Eventually([&] {
    return Count(ByOid(bed.Manager({"snmpwalk", kSe + "23.1.1.1"})), kSe + "23.1.1.1.") == 3;
  }, kWait));
}

TEST(WqsdvSe, BootModuleRowTrapsAndNoDuplicateAfterRestart) {
  testbed::HostDesc desc;
  auto change = [](testbed::HostDesc& d) {
    auto& ev = d.Doc()["boot_module"]["events"];
    ev.PushBack("2026:12:20:08:10:00:1:Redundancy lost SD1 failed SD0 active", d.Doc().GetAllocator());
  };
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  change(desc);
  DaemonBed bed(Options(change));
  ASSERT_NO_FATAL_FAILURE(Start(bed));
  ASSERT_TRUE(Eventually([&] { return bed.CountTraps(Trap(1012)) == 1; }, kWait)) << bed.Traps();
  std::string traps = bed.Traps();
  EXPECT_LT(traps.find(kColdStart), traps.find(Trap(1012)));
  EXPECT_NE(traps.find(kSe + "15.1.1.19.1 = INTEGER: 2"), std::string::npos) << traps;
  EXPECT_NE(traps.find(kSe + "15.1.1.8.1 = STRING: \"QV Dual MicroSD\""), std::string::npos);

  const std::string row = kSe + "15.1.1.";
  auto walk = ByOid(bed.Manager({"snmpwalk", "1.3.6.1.4.1.232.1.2.15"}));
  EXPECT_EQ(Count(walk, row + "1."), 1u);
  EXPECT_EQ(walk[row + "5.1"], "STRING: \"/vmfs/devices/disks/mpx.vmhba33:C0:T0:L0\"");
  EXPECT_EQ(walk[row + "6.1"], "INTEGER: 7600");
  EXPECT_EQ(walk[row + "7.1"], "STRING: \"QV\"");
  EXPECT_EQ(walk[row + "8.1"], "STRING: \"QV Dual MicroSD\"");
  EXPECT_EQ(walk[row + "9.1"], "STRING: \"1.36\"");
  EXPECT_EQ(walk[row + "10.1"], "STRING: \"000002660A01\"");
  EXPECT_EQ(walk[row + "11.1"], "STRING: \"867437-001\"");
  EXPECT_EQ(walk[row + "12.1"], "INTEGER: 2");
  EXPECT_EQ(walk[row + "13.1"], "Hex-STRING: 00 01 ");
  EXPECT_EQ(walk[row + "15.1"], "STRING: \"dd\"");  // read limits 100 = 'd'
  EXPECT_EQ(walk[row + "17.1"], "INTEGER: 3");
  EXPECT_EQ(walk[row + "19.1"], "INTEGER: 2");
  EXPECT_EQ(walk[row + "21.1"], "INTEGER: 3");
  EXPECT_EQ(walk[row + "22.1"], "Hex-STRING: 01 01 ");
  ExpectGetsAgree(bed, walk);

  const std::string root = bed.Root().Path();
  testbed::AppendBootModuleEvent(root, desc, "2026:12:20:09:00:00:1:Transfer Error on [1] Write = 2 Read = 4");
  testbed::AppendBootModuleEvent(root, desc, "2026:12:20:09:00:10:1:Redundancy regained");
  ASSERT_TRUE(Eventually([&] { return bed.CountTraps(Trap(1013)) == 1; }, kWait)) << bed.Traps();
  EXPECT_EQ(bed.CountTraps(Trap(1010)), 1);
  EXPECT_EQ(bed.CountTraps(Trap(1011)), 1);
  traps = bed.Traps();
  EXPECT_LT(traps.find(Trap(1010)), traps.find(Trap(1013)));  // oldest first
  EXPECT_NE(traps.find(row + "13.1 = Hex-STRING: 00 04"), std::string::npos) << traps;

  // A restart reads the whole log again: nothing is reported twice.
  bed.Signal(SIGTERM);
  ASSERT_EQ(bed.WaitExit(kWait), 0);
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(Eventually([&] { return bed.CountLine(kReady) == 2; }, kWait));
  testbed::AppendBootModuleEvent(root, desc, "2026:12:20:09:05:00:1:Card Sync Failed");
  ASSERT_TRUE(Eventually([&] { return bed.CountTraps(Trap(1014)) == 1; }, kWait)) << bed.Traps();
  EXPECT_EQ(bed.CountTraps(Trap(1012)), 1);
  EXPECT_EQ(bed.CountTraps(Trap(1010)), 1);
  EXPECT_EQ(bed.CountTraps(Trap(1013)), 1);
  auto after = ByOid(bed.Manager({"snmpget", row + "17.1", row + "13.1"}));
  EXPECT_EQ(after[row + "17.1"], "INTEGER: 2");
  EXPECT_EQ(after[row + "13.1"], "Hex-STRING: 00 04 ");
}

// `count` boot module events from `first` on, one a second, each a trap 1014.
void AddSyncFailures(testbed::HostDesc& d, int first, int count) {
  auto& ev = d.Doc()["boot_module"]["events"];
  for (int i = first; i < first + count; ++i) {
    char e[64];
    std::snprintf(e, sizeof e, "2026:12:20:%02d:%02d:%02d:1:Card Sync Failed", 9 + i / 3600, i / 60 % 60, i % 60);
    ev.PushBack(rapidjson::Value(e, d.Doc().GetAllocator()), d.Doc().GetAllocator());
  }
}

// The log LUN rewritten in one step: a scan never reads half of it.
void RewriteBootModuleLog(const std::string& root, const testbed::HostDesc& d) {
  std::string path = root + testbed::BootModuleLogPath(d);
  {
    std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
    out << testbed::BootModuleLog(d.Section("boot_module"));
  }
  std::filesystem::rename(path + ".new", path);
}

TEST(WqsdvSe, BootModuleEventBurstsReachTheTrapReceiverWhileGetsAnswer) {
  // Far more traps at once than the AgentX socket holds unread both ways:
  // the start-up scan fills the event table (with the module's seven
  // start-up events) and its traps wait for coldStart; then one scan while
  // running finds the rest.
  constexpr int kAtStart = 512 - 7, kTotal = 600;
  testbed::HostDesc desc = daemon_test::BedDesc();
  AddSyncFailures(desc, 0, kAtStart);
  DaemonBed bed(Options([](testbed::HostDesc& d) { AddSyncFailures(d, 0, kAtStart); }));
  ASSERT_NO_FATAL_FAILURE(Start(bed));
  const std::string model = kSe + "15.1.1.8.1";
  auto answers = [&] { return ByOid(bed.Manager({"snmpget", model}))[model] == "STRING: \"QV Dual MicroSD\""; };
  // Each GET must answer while the traps are on their way.
  auto burstDone = [&](int want) {
    return Eventually([&] {
      EXPECT_TRUE(answers()) << bed.CountTraps(Trap(1014)) << " traps so far";
      return bed.CountTraps(Trap(1014)) >= want;
    }, kWait);
  };
  ASSERT_TRUE(burstDone(kAtStart)) << bed.CountTraps(Trap(1014));

  AddSyncFailures(desc, kAtStart, kTotal - kAtStart);
  RewriteBootModuleLog(bed.Root().Path(), desc);
  ASSERT_TRUE(burstDone(kTotal)) << bed.CountTraps(Trap(1014));
  EXPECT_TRUE(answers());
  EXPECT_EQ(bed.CountTraps(Trap(1014)), kTotal);

  bed.Signal(SIGTERM);
  EXPECT_EQ(bed.WaitExit(kWait), 0);
}

// The daemon's end of its AgentX connection, shared with the test; -1 when
// not found.
int DaemonAgentXSocket(const DaemonBed& bed) {
  int pidfd = int(::syscall(SYS_pidfd_open, bed.DaemonPid(), 0));
  if (pidfd < 0) return -1;
  int found = -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(bed.DaemonPid()) + "/fd", ec)) {
    int fd = int(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(e.path().filename().string()), 0));
    if (fd < 0) continue;
    int type = 0;
    socklen_t typeLen = sizeof type;
    struct sockaddr_un peer = {};
    socklen_t peerLen = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 && peer.sun_family == AF_UNIX &&
        bed.AgentXPath() == peer.sun_path) {
      found = fd;
      break;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return found;
}

TEST(WqsdvSe, SigtermEndsTheDaemonWhileAMasterThatReadsNoMoreHoldsABurst) {
  DaemonBed bed;
  ASSERT_NO_FATAL_FAILURE(Start(bed));
  int agentx = DaemonAgentXSocket(bed);
  ASSERT_GE(agentx, 0);
  bed.SignalMaster(SIGSTOP);
  testbed::HostDesc desc = daemon_test::BedDesc();
  AddSyncFailures(desc, 0, 500);
  RewriteBootModuleLog(bed.Root().Path(), desc);
  // The burst fills the daemon's end until the socket takes no more.
  ASSERT_TRUE(Eventually([&] {
    struct pollfd p = {agentx, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }, kWait));
  bed.Signal(SIGTERM);
  EXPECT_EQ(bed.WaitExit(kWait), 0);
  ::close(agentx);
  bed.SignalMaster(SIGCONT);
}

}  // namespace
