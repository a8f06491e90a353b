// Benchmark: a walk of the whole host MIB through snmpd (AgentX master) and
// wqsdv on an emulated host of 2,000 worlds and 500 packages, against a walk
// of snmpd's own HOST-RESOURCES tables (hrSWRunTable, hrStorageTable) in the
// same run; then the daemon's resident memory and CPU while idle.
// Usage: xrthost_walk_bench [--reps N] [--idle-seconds S]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemonbed.h"
#include "benchhost.h"
#include "progrun.h"
#include "snmpmaster.h"

namespace {

constexpr int kWorlds = 2000;
constexpr int kPackages = 500;

// Timings of one agent's walks. The object count is that of the latest round, not a sum over the
// rounds.
struct Walk {
  size_t objects = 0;
  std::vector<double> seconds;
  // Sorts the samples in place and needs at least one. With an even count it takes the upper of
  // the two middle values: of 4 samples, index 2, the third smallest.
  double Median() {
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
  }
};

// A manager tool's output; the agent address goes first.
std::string Run(const std::string& tool, const std::string& agent, const char* oid) {
  // No retries and a 5 s timeout, so a lost reply is not hidden as a slow walk. The empty -m and
  // MIBS keep the tool from loading MIB files, which would add to the time measured.
  return testbed::RunProgram({"/usr/bin/" + tool, "-v2c", "-c", "public", "-On", "-m", "", "-t", "5", "-r", "0", agent, oid},
                             "", {"MIBS="})
      .out;
}

// Walks the roots one after another inside a single timed span, so each sample includes starting
// the manager tool once per root and counting its output. Both agents bear the same kind of
// overhead.
template <class Walker>
void Time(Walker walk, const std::vector<const char*>& roots, Walk* w) {
  auto t0 = std::chrono::steady_clock::now();
  size_t objects = 0;
  for (const char* r : roots) objects += daemon_test::WalkObjects(walk(r));
  w->seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  w->objects = objects;
}

// The daemon: this process's child named wqsdv.
pid_t DaemonPid() {
  DIR* d = opendir("/proc");
  pid_t found = -1;
  // A failed opendir ends the loop at once and leaves -1. Entries that are not processes drop out
  // because their stat file does not open or does not parse.
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (stat >> pid >> comm >> state >> ppid && comm == "(wqsdv)" && ppid == getpid()) found = std::atoi(pid.c_str());
  }
  if (d) closedir(d);
  return found;
}

}  // namespace

// Exits with 2 for bad arguments and 1 when a step fails. The walks come first and the idle
// measurement last, on the same daemon process.
int main(int argc, char** argv) {
  int reps = 5, idleSeconds = 60;
  for (int i = 1; i < argc; ++i) {
    // A flag without a value falls through to the usage message. Text that atoi reads as 0 is
    // raised to 1, which also keeps Median from seeing an empty list.
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--idle-seconds") && i + 1 < argc) idleSeconds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: xrthost_walk_bench [--reps N] [--idle-seconds S]\n");
      return 2;
    }
  }
  daemon_test::DaemonBed bed;
  testbed::HostDesc desc;
  std::string err;
  if (!desc.Load(testbed::DefaultHostDescPath(), &err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
  // The description is grown and applied before the daemon starts, so its first load already sees
  // the large host.
  testbed::GrowHost(desc, kWorlds, kPackages);
  if (!testbed::ApplyHostDesc(desc, bed.Root().Path(), &err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
  if (!bed.StartDaemon() || !bed.WaitLine("---- wqsd done with initialize...\n", 60000)) {
    std::fprintf(stderr, "xrthost_walk_bench: wqsdv did not start\n%s\n", bed.Output().c_str());
    return 1;
  }
  // The peer: snmpd with all its own modules (this machine's host-resources tables).
  testbed::SnmpdConfig peerConfig;
  peerConfig.dir = bed.Root().Path() + "/.peer";
  peerConfig.name = "peer";
  peerConfig.readOnly = true;
  // In snmpd's module list a leading minus leaves out the named module and keeps the others.
  peerConfig.modules = "-smux";
  auto peerSnmpd = std::make_unique<testbed::Snmpd>(peerConfig);
  if (!peerSnmpd->Start()) return std::fprintf(stderr, "xrthost_walk_bench: no peer\n"), 1;
  std::string peer = peerSnmpd->Address();
  auto daemonWalk = [&](const char* oid) { return bed.Manager({"snmpwalk", oid}); };
  auto peerWalk = [&](const char* oid) { return Run("snmpwalk", peer, oid); };
  const std::vector<const char*> hostMib = {"1.3.6.1.4.1.232.11", "1.3.6.1.2.1.25.1", "1.3.6.1.2.1.25.4.2",
                                            "1.3.6.1.2.1.25.6.3"};
  const std::vector<const char*> hostResources = {"1.3.6.1.2.1.25.4.2", "1.3.6.1.2.1.25.2.3"};
  Walk daemon, snmpd;
  // The first round fills both agents' caches and is not counted.
  Time(daemonWalk, hostMib, &daemon);
  Time(peerWalk, hostResources, &snmpd);
  daemon.seconds.clear();
  snmpd.seconds.clear();
  // The two walks alternate within each round, so a change in machine load during the run affects
  // both medians alike.
  for (int i = 0; i < reps; ++i) {
    Time(daemonWalk, hostMib, &daemon);
    Time(peerWalk, hostResources, &snmpd);
  }
  // Objects per second from the last round's count and the median time: 12,000 objects at a median
  // of 0.5 s would give 24,000.
  double dRate = daemon.objects / daemon.Median(), pRate = snmpd.objects / snmpd.Median();
  std::printf("host MIB walk (snmpd + wqsdv, %d worlds, %d packages): %zu objects, median %.1f ms, %.0f objects/s\n",
              kWorlds, kPackages, daemon.objects, daemon.Median() * 1000, dRate);
  std::printf("snmpd's own hrSWRunTable + hrStorageTable walk: %zu objects, median %.1f ms, %.0f objects/s\n",
              snmpd.objects, snmpd.Median() * 1000, pRate);
  std::printf("ratio (wqsdv's host MIB / snmpd's own, objects per second): %.2f\n", dRate / pRate);
  // The peer object is destroyed before the idle period, since only wqsdv is measured from here
  // on.
  peerSnmpd.reset();

  pid_t pid = DaemonPid();
  if (pid <= 0) return std::fprintf(stderr, "xrthost_walk_bench: no wqsdv process\n"), 1;
  // The single quotes keep a source path with blanks as one word for the shell.
  std::string cmd = "'" + std::string(WQSDV_SOURCE_DIR) + "/scripts/idle-usage.sh' " + std::to_string(pid) + " " +
                    std::to_string(idleSeconds);
  std::printf("wqsdv idle over %d s: ", idleSeconds);
  // The script writes to the same stdout; without the flush its output could appear ahead of this
  // buffered label.
  std::fflush(stdout);
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
