// Benchmark: a walk of ifTable and the vendor NIC tables through snmpd (AgentX
// master) and wqsdv on an emulated host of 64 NICs, against a walk of ifTable
// served by snmpd running as an AgentX sub-agent behind a master of the same
// configuration (one master cannot hold two ifTable registrations), in a
// network namespace with 64 interfaces (veth pairs) and its loopback (65
// rows, as the daemon's ifTable), per object, interleaved in one run; then
// the cost of one full NIC rebuild on that host.
// Usage: xrtnic_walk_bench [--reps N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemonbed.h"
#include "hostdesc.h"
#include "nicdata.h"
#include "nicdesc.h"
#include "pcidb.h"
#include "progrun.h"
#include "smbiosrecords.h"
#include "snmpmaster.h"

namespace {

using daemon_test::kReady;

constexpr int kNics = 64;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Walk(const std::string& agent, const std::string& oid) {
  return testbed::RunProgram({"/usr/bin/snmpwalk", "-v2c", "-c", "public", "-On", "-m", "", "-t", "5", "-r", "0",
                              agent, oid},
                             "", {"MIBS="})
      .out;
}

// The peer: a master of the bed's configuration without snmpd's own
// interface tables, and snmpd as its AgentX sub-agent serving ifTable.
struct Peer {
  std::unique_ptr<testbed::Snmpd> master, subagent;  // the sub-agent stops first
  std::string agent;
  bool Start(const std::string& dir) {
    testbed::SnmpdConfig m = testbed::MasterConfig(
        dir, dir + "/agentx", "-smux,hrSWRunTable,hrSWInstalledTable,hr_system,interfaces,ifTable,ipAddressTable,ip,entity");
    m.name = "master";
    master = std::make_unique<testbed::Snmpd>(m);
    if (!master->Start()) return false;
    // In a network namespace of its own with as many interfaces (veth pairs) as
    // the emulated host has NICs, so that both ifTables have the same rows.
    std::string links = "ip link set lo up && i=0 && while [ $i -lt " + std::to_string(kNics) +
                        " ]; do ip link add nic$i type veth peer name nic$((i+1)) && ip link set nic$i up && "
                        "ip link set nic$((i+1)) up || exit 1; i=$((i+2)); done";
    testbed::SnmpdConfig s = testbed::SubagentConfig(dir, "sub", m.agentx, "ifTable,interfaces");
    s.wrapper = {"/usr/bin/unshare", "-n", "/bin/sh", "-c", links + " && exec \"$0\" \"$@\""};
    s.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    subagent = std::make_unique<testbed::Snmpd>(s);
    if (!subagent->Start(0)) return false;
    agent = master->Address();
    return daemon_test::Eventually([&] { return daemon_test::WalkObjects(Walk(agent, "1.3.6.1.2.1.2.2")) > 0; }, 10000);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else return std::fprintf(stderr, "usage: xrtnic_walk_bench [--reps N]\n"), 2;
  }
  // wqsdv on the real clock, so that its caches keep their 60 s during the walks.
  daemon_test::BedOptions options;
  options.clockScale = 1;
  daemon_test::DaemonBed bed(options);
  testbed::HostDesc desc;
  std::string err;
  if (!desc.Load(testbed::DefaultHostDescPath(), &err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
  testbed::GrowNics(desc, kNics);
  if (!testbed::ApplyHostDesc(desc, bed.Root().Path(), &err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;

  if (!bed.StartDaemon() || !bed.WaitLine(kReady, 120000))
    return std::fprintf(stderr, "xrtnic_walk_bench: wqsdv did not start\n"), 1;
  Peer peer;
  if (!peer.Start(bed.Root().Path() + "/.peer")) return std::fprintf(stderr, "xrtnic_walk_bench: no peer\n"), 1;

  const std::vector<std::string> ours = {"1.3.6.1.2.1.2.2", "1.3.6.1.4.1.232.18.2.3", "1.3.6.1.4.1.232.18.2.2"};
  auto timeWalk = [](auto walk, const std::vector<std::string>& roots, size_t* objects) {
    auto t0 = std::chrono::steady_clock::now();
    size_t n = 0;
    for (const auto& r : roots) n += daemon_test::WalkObjects(walk(r));
    *objects = n;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto daemonWalk = [&](const std::string& oid) { return bed.Manager({"snmpwalk", oid}); };
  auto peerWalk = [&](const std::string& oid) { return Walk(peer.agent, oid); };
  // The daemon walks three tables, the peer one: each side's walk time less
  // its managers' starts (one empty walk, of an OID no agent serves, per
  // table), so that the figure is the agents' per-object cost.
  const std::string none = "1.3.6.1.4.1.99999.1";
  size_t ourObjects = 0, peerObjects = 0, unused = 0;
  timeWalk(daemonWalk, ours, &ourObjects);  // caches filled; not counted
  timeWalk(peerWalk, {"1.3.6.1.2.1.2.2"}, &peerObjects);
  std::vector<double> ourRate, peerRate, ourRaw, peerRaw;
  for (int i = 0; i < reps; ++i) {
    double ourEmpty = timeWalk(daemonWalk, {none}, &unused) * double(ours.size());
    double ourTime = timeWalk(daemonWalk, ours, &ourObjects);
    double peerEmpty = timeWalk(peerWalk, {none}, &unused);
    double peerTime = timeWalk(peerWalk, {"1.3.6.1.2.1.2.2"}, &peerObjects);
    ourRaw.push_back(ourObjects / ourTime);
    peerRaw.push_back(peerObjects / peerTime);
    ourRate.push_back(ourObjects / std::max(1e-6, ourTime - ourEmpty));
    peerRate.push_back(peerObjects / std::max(1e-6, peerTime - peerEmpty));
  }
  double o = Median(ourRate), p = Median(peerRate);
  std::printf("ifTable + vendor NIC tables (snmpd + wqsdv, %d NICs): %zu objects, %.0f objects/s "
              "(%.0f with the manager's start)\n",
              kNics, ourObjects, o, Median(ourRaw));
  std::printf("ifTable of snmpd as AgentX sub-agent: %zu objects, %.0f objects/s (%.0f with the manager's start)\n",
              peerObjects, p, Median(peerRaw));
  bed.Signal(SIGTERM);

  // One full rebuild of the NIC picture of that host, in this process.
  SmBiosInit();
  init_pci_library();
  std::vector<double> rebuild;
  for (int i = 0; i < reps + 1; ++i) {
    if (xrtnic::lock_mibvar_mutex() != 0) return 1;
    xrtnic::get_NicMibVars().NextRecache = 0;
    auto t0 = std::chrono::steady_clock::now();
    xrtnic::iGetLogicalInfo();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t nics = xrtnic::get_NicMibVars().IfPhysArray.size();
    xrtnic::unlock_mibvar_mutex();
    if (nics != size_t(kNics)) return std::fprintf(stderr, "xrtnic_walk_bench: %zu NICs rebuilt\n", nics), 1;
    if (i > 0) rebuild.push_back(s);  // the first also reads the NIC list
  }
  std::printf("full NIC rebuild (%d NICs): median %.1f ms\n", kNics, Median(rebuild) * 1000);
  std::printf("ratio nic_walk_vs_subagent_walk %.2f\n", o / p);
  std::printf("ratio nic_rebuild_seconds %.3f\n", Median(rebuild));
  return 0;
}
