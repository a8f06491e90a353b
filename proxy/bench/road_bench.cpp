// Benchmark: walks of the host MIB against net-snmp's own peers, side by
// side, the repetitions interleaved:
// - direct: snmpwalk and snmpbulkwalk through an snmpd master with wqsdv as
//   its AgentX sub-agent, against the same through an snmpd master with
//   snmpd as its AgentX sub-agent serving its own HOST-RESOURCES tables
//   (hrSWRunTable and hrStorageTable);
// - road: the whole road (the controller's snmpd, the emulated controller's
//   proxy service, rvldv, wqsdv) against a proxy chain (a front snmpd whose
//   proxy line forwards to that master with the snmpd sub-agent);
// - CPU per object of rvldv and wqsdv (every thread and child, from /proc)
//   on the road against the snmpd sub-agent's on its walks;
// - then each daemon's CPU over an idle period and its proportional set size.
// The emulated hosts are the default one grown to 500 worlds and 200
// packages; the host MIB is what wqsdv serves: its enterprise subtree,
// hrSystemUptime, hrSWRunTable and hrSWInstalledTable. Ends with one
// "ratio NAME VALUE" line per figure. Each walk's rate is taken less its
// manager's start (the time of walking an OID no agent serves).
// --one-cpu runs every process of the run on one CPU (the figures' names end
// in "_one_cpu"): no wake-up crosses CPUs, so the figures weigh each
// process's own work.
// --profile DIR: one more round of walks with strace -c (and perf record when
// the machine has perf) attached to the daemons, reported per object.
// --wqsdv PATH, --rvldv PATH: other builds of the two programs.
// Usage: proxy_road_bench [--reps N] [--idle-seconds S] [--one-cpu] [--profile DIR]
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../snmpobj/tests/peers.h"
#include "benchhost.h"
#include "benchratio.h"
#include "emukep.h"
#include "emuproxy.h"

namespace {

using sessiontest::Process;
using sessiontest::TempDir;

const std::vector<std::string> kHostMib = {"1.3.6.1.4.1.232.11", "1.3.6.1.2.1.25.1", "1.3.6.1.2.1.25.4.2",
                                           "1.3.6.1.2.1.25.6.3"};
const std::vector<std::string> kOwnTables = {"1.3.6.1.2.1.25.4.2", "1.3.6.1.2.1.25.2.3"};
constexpr int kWorlds = 500, kPackages = 200;
// The modules of an snmpd that leaves the host MIB to its sub-agent.
const char* kMasterOnly = "agentx,snmpv3mibs,vacm_conf,vacm_vars";
const char* kAccess =
    "com2secunix local default public\ngroup g v2c local\nview all included .1\n"
    "access g \"\" any noauth exact all all none\n";

void WaitFor(const std::string& path) {
  for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i) usleep(10000);
}

// One emulated host of the generation before the newest, with its controller.
struct Host {
  TempDir dir;
  std::string root = dir.file("root");
  std::unique_ptr<testbed::EmuKep> kep;
  std::unique_ptr<testbed::EmuProxy> proxy;
  std::vector<std::unique_ptr<Process>> procs;

  explicit Host(const std::string& proxyMaster) {
    std::string mk = std::string(WQSDV_SOURCE_DIR) + "/testbed/emuhost/mkroot.sh " + root + " > /dev/null";
    if (std::system(mk.c_str()) != 0) throw std::runtime_error("mkroot failed");
    testbed::HostDesc desc;
    std::string err;
    if (!desc.Load(testbed::DefaultHostDescPath(), &err)) throw std::runtime_error(err);
    testbed::UseOlderController(desc);
    testbed::GrowHost(desc, kWorlds, kPackages);
    if (!testbed::ApplyHostDesc(desc, root, &err)) throw std::runtime_error(err);
    testbed::EmuKepConfig c;
    c.generation = 6;
    c.security = 0;
    kep = std::make_unique<testbed::EmuKep>(root, c);
    kep->Start();
    testbed::EmuProxyConfig pc;
    pc.agentxMaster = proxyMaster;
    proxy = std::make_unique<testbed::EmuProxy>(*kep, pc);
    mkdir(dir.file("snmp").c_str(), 0700);
  }
  std::vector<std::string> Env() const {
    return {"WQSDV_HOST_ROOT=" + root, "WQSDV_CLOCK_SCALE=1", "SNMP_PERSISTENT_DIR=" + dir.file("snmp"),
            "SNMPCONFPATH=" + dir.file("snmp"), "MIBS=", "MIBDIRS=" + dir.path};
  }
  pid_t Run(const std::string& name, const std::vector<std::string>& argv) {
    procs.push_back(std::make_unique<Process>(argv, Env(), dir.file(name + ".out")));
    return procs.back()->pid;
  }
  ~Host() {
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) it->reset();
    proxy.reset();
    kep.reset();
  }
};

// snmpd instances of the run, each answering on a UNIX socket of its own
// (never on the machine's ports).
struct Snmpds {
  TempDir dir;
  std::vector<std::unique_ptr<Process>> procs;
  // The socket it answers on; *pid its process.
  std::string Start(const std::string& name, const std::string& conf, const std::string& modules, pid_t* pid,
                    bool subagent = false) {
    std::string sock = dir.file(name + ".sock");
    dir.write(name + ".conf", "agentaddress unix:" + sock + "\n" + conf);
    std::vector<std::string> argv = {"/usr/sbin/snmpd", "-f", "-Lf", dir.file(name + ".log"), "-C", "-c",
                                     dir.file(name + ".conf")};
    if (subagent) argv.push_back("-X");
    if (!modules.empty()) argv.insert(argv.end(), {"-I", modules});
    procs.push_back(std::make_unique<Process>(argv, sessiontest::SnmpEnv(dir), dir.file(name + ".out")));
    if (pid) *pid = procs.back()->pid;
    return sock;
  }
  // An AgentX master on agentxSocket.
  std::string Master(const std::string& name, const std::string& agentxSocket, pid_t* pid = nullptr) {
    std::string sock = Start(name, std::string("master agentx\nagentXSocket ") + agentxSocket + "\n" + kAccess,
                             kMasterOnly, pid);
    WaitFor(agentxSocket);
    return sock;
  }
  ~Snmpds() {
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) it->reset();
  }
};

// One walk of each subtree with the tool; the number of objects they
// returned and the seconds they took.
std::pair<int, double> Walk(const TempDir& dir, const std::string& tool, const std::string& sock,
                            const std::vector<std::string>& oids) {
  std::string out = dir.file("walk.out");
  int n = 0;
  double s = 0;
  for (const std::string& oid : oids) {
    unlink(out.c_str());
    auto t0 = std::chrono::steady_clock::now();
    sessiontest::RunTool({"/usr/bin/" + tool, "-v2c", "-c", "public", "-On", "-m", "", "-t", "5", "-r", "0",
                          "unix:" + sock, oid},
                         sessiontest::SnmpEnv(dir), out);
    s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) n += l.rfind(".1.3.6.1.", 0) == 0;
  }
  return {n, s};
}

long Field(const std::string& statLine, int n) {
  // Fields after the command name, which may hold blanks: field 3 is the state.
  size_t at = statLine.rfind(')');
  std::istringstream in(at == std::string::npos ? "" : statLine.substr(at + 2));
  std::string f;
  for (int i = 3; i <= n && in >> f; ++i)
    if (i == n) return std::atol(f.c_str());
  return 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process and every descendant of it.
std::vector<pid_t> Tree(pid_t top) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (struct dirent* e = readdir(d)) {
      pid_t p = std::atoi(e->d_name);
      if (p > 0) parent[p] = pid_t(Field(ReadFile(std::string("/proc/") + e->d_name + "/stat"), 4));
    }
    closedir(d);
  }
  std::vector<pid_t> out = {top};
  for (size_t i = 0; i < out.size(); ++i)
    for (auto& [p, pp] : parent)
      if (pp == out[i]) out.push_back(p);
  return out;
}

// CPU seconds of every thread of the processes (schedstat: nanoseconds on a CPU).
double CpuSeconds(const std::vector<pid_t>& pids, pid_t skipThread = 0) {
  double s = 0;
  for (pid_t p : pids) {
    std::string task = "/proc/" + std::to_string(p) + "/task";
    DIR* d = opendir(task.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
      pid_t t = std::atoi(e->d_name);
      if (t <= 0 || t == skipThread) continue;
      std::istringstream in(ReadFile(task + "/" + e->d_name + "/schedstat"));
      double ns = 0;
      if (in >> ns) s += ns / 1e9;
    }
    if (d) closedir(d);
  }
  return s;
}

// Proportional set size in kB.
long PssKb(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string l; std::getline(in, l);)
    if (l.rfind("Pss:", 0) == 0) return std::atol(l.c_str() + 4);
  return 0;
}

// A set of processes whose CPU is counted: a daemon and its children.
struct Counted {
  std::string what;
  std::vector<pid_t> tops;
  pid_t skipThread = 0;  // a thread left out; set for this process, whose children are not counted
  double cpu = 0;
  long objects = 0;
  std::vector<pid_t> Pids() const {
    if (skipThread) return tops;
    std::vector<pid_t> all;
    for (pid_t t : tops)
      for (pid_t p : Tree(t)) all.push_back(p);
    return all;
  }
  double Now() const { return CpuSeconds(Pids(), skipThread); }
};

// One way of walking: the agent asked, the subtrees, and the CPU it adds.
struct Path {
  std::string what;
  const TempDir* dir;
  std::string sock;
  std::vector<std::string> oids;
  std::vector<Counted*> counted;
  std::map<std::string, std::vector<double>> rates;     // less the managers' starts
  std::map<std::string, std::vector<double>> rawRates;  // with them
  std::map<std::string, int> objects;
};

// A file name for the set's processes.
std::string FileName(const std::string& what, pid_t pid) {
  std::string f;
  for (char c : what) f += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return f + "." + std::to_string(pid);
}

// Attaches strace -c (and perf record) to every process of the sets for one
// round of walks of the paths; prints system calls per object.
void Profile(const std::string& out, std::vector<Path>& paths, std::vector<Counted*> sets) {
  mkdir(out.c_str(), 0755);
  bool perf = access("/usr/bin/perf", X_OK) == 0;
  for (int pass = 0; pass < (perf ? 2 : 1); ++pass) {
    std::vector<std::pair<std::string, pid_t>> tracers;
    for (Counted* c : sets)
      for (pid_t p : c->Pids()) {
        std::string name = out + "/" + FileName(c->what, p) + (pass ? ".perf" : ".strace");
        std::vector<std::string> argv;
        if (pass)
          argv = {"/usr/bin/perf", "record", "-q", "-g", "-o", name, "-p", std::to_string(p)};
        else
          argv = {"/usr/bin/strace", "-c", "-f", "-o", name, "-p", std::to_string(p)};
        tracers.push_back({c->what, testbed::StartProgram(argv, {}, name + ".log")});
      }
    usleep(500000);
    std::map<std::string, long> objects;
    for (Path& p : paths)
      for (const char* tool : {"snmpwalk", "snmpbulkwalk"}) {
        long n = Walk(*p.dir, tool, p.sock, p.oids).first;
        for (Counted* c : p.counted) objects[c->what] += n;
      }
    for (auto& [what, pid] : tracers) {
      kill(pid, SIGINT);
      int st;
      waitpid(pid, &st, 0);
    }
    if (pass) {
      std::printf("perf records of one round in %s/*.perf\n", out.c_str());
      continue;
    }
    std::printf("system calls per object over one round of walks and bulk walks (strace -c -f; tables in %s):\n",
                out.c_str());
    for (Counted* c : sets) {
      long calls = 0;
      for (pid_t p : c->Pids()) {
        std::istringstream in(ReadFile(out + "/" + FileName(c->what, p) + ".strace"));
        for (std::string l; std::getline(in, l);)
          if (l.find(" total") != std::string::npos) {
            std::istringstream f(l);
            std::string pct, secs, usecs;
            long n = 0;
            f >> pct >> secs >> usecs >> n;
            calls += n;
          }
      }
      std::printf("  %-26s %9ld calls  %7ld objects  %6.2f per object\n", c->what.c_str(), calls, objects[c->what],
                  objects[c->what] ? double(calls) / double(objects[c->what]) : 0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7, idleSeconds = 60;
  bool oneCpu = false;
  std::string profile, bin = WQSDV_BINARY_DIR;
  std::string wqsdv = bin + "/daemon/wqsdv", rvldv = bin + "/proxy/rvldv";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--reps" && more) reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle-seconds" && more) idleSeconds = std::max(0, std::atoi(argv[++i]));
    else if (a == "--one-cpu") oneCpu = true;
    else if (a == "--profile" && more) profile = argv[++i];
    else if (a == "--wqsdv" && more) wqsdv = argv[++i];
    else if (a == "--rvldv" && more) rvldv = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: proxy_road_bench [--reps N] [--idle-seconds S] [--one-cpu] [--profile DIR] "
                   "[--wqsdv PATH] [--rvldv PATH]\n");
      return 2;
    }
  }
  if (oneCpu) {
    // The first CPU this process may use; every process it starts inherits it.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
      CPU_ZERO(&set);
      CPU_SET(first, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    // The road: the controller's snmpd behind the emulated controller.
    Snmpds snmpds;
    std::string masterSock = snmpds.dir.file("kep-agentx");
    Host road(masterSock);
    pid_t kepSnmpdPid = 0;
    std::string roadSnmp = snmpds.Master("kep-snmpd", masterSock, &kepSnmpdPid);
    pid_t rvldvPid = road.Run("rvldv", {rvldv});
    WaitFor(road.root + "/opt/wqsdv/sockets/agentx/bmc");
    pid_t roadWqsdvPid = road.Run("wqsdv", {wqsdv});
    // Direct: snmpd with wqsdv as its own sub-agent.
    Host direct("");
    pid_t directMasterPid = 0;
    std::string directSnmp = snmpds.Master("snmpd", direct.root + "/opt/wqsdv/sockets/agentx/bmc", &directMasterPid);
    pid_t directWqsdvPid = direct.Run("wqsdv", {wqsdv});
    // The peers: snmpd as AgentX sub-agent with its own tables behind a master
    // like the one above, and a front snmpd whose proxy line forwards to that
    // master.
    std::string peerAgentx = snmpds.dir.file("peer-agentx");
    pid_t peerMasterPid = 0, subPid = 0, frontPid = 0;
    std::string peerSnmp = snmpds.Master("peer-master", peerAgentx, &peerMasterPid);
    snmpds.Start("peer-subagent", "agentXSocket " + peerAgentx + "\n", "-smux", &subPid, true);
    std::string frontSnmp = snmpds.Start(
        "front", std::string(kAccess) + "proxy -v 2c -c public unix:" + peerSnmp + " .1.3.6.1.2.1.25\n",
        "proxy,snmpv3mibs,vacm_conf,vacm_vars", &frontPid);

    Counted product{"rvldv+wqsdv (road)", {rvldvPid, roadWqsdvPid}};
    Counted roadRvldv{"rvldv (road)", {rvldvPid}}, roadWqsdv{"wqsdv (road)", {roadWqsdvPid}};
    Counted sub{"snmpd sub-agent", {subPid}};
    Counted directWqsdv{"wqsdv (direct)", {directWqsdvPid}};
    Counted kepSnmpd{"controller's snmpd", {kepSnmpdPid}};
    Counted testBed{"test bed threads", {getpid()}, getpid()};
    Counted directMaster{"snmpd master (direct)", {directMasterPid}};
    Counted peerMaster{"snmpd master (peer)", {peerMasterPid}};
    Counted front{"front snmpd (proxy)", {frontPid}};
    std::vector<Path> paths = {
        {"road (controller's snmpd, controller, rvldv, wqsdv)", &road.dir, roadSnmp, kHostMib,
         {&product, &roadRvldv, &roadWqsdv, &kepSnmpd, &testBed}, {}, {}, {}},
        {"direct (snmpd master, wqsdv)", &direct.dir, directSnmp, kHostMib, {&directWqsdv, &directMaster}, {}, {}, {}},
        {"proxy chain (front snmpd, snmpd master, snmpd sub-agent)", &snmpds.dir, frontSnmp, kOwnTables,
         {&sub, &front, &peerMaster}, {}, {}, {}},
        {"sub-agent (snmpd master, snmpd sub-agent)", &snmpds.dir, peerSnmp, kOwnTables, {&sub, &peerMaster}, {}, {},
         {}},
    };
    // Every sub-agent registered, and the caches filled by a first walk.
    for (Path& p : paths) {
      std::vector<std::string> first = {p.oids[0]};
      for (int i = 0; i < 300 && Walk(*p.dir, "snmpwalk", p.sock, first).first < 10; ++i) usleep(100000);
      Walk(*p.dir, "snmpwalk", p.sock, p.oids);
    }
    const char* tools[] = {"snmpwalk", "snmpbulkwalk"};
    // Per repetition, the product's CPU per object over the sub-agent's.
    std::vector<double> cpuRatios;
    auto perObject = [](const Counted& c) { return c.objects ? c.cpu / double(c.objects) : 0; };
    // The paths walk different numbers of subtrees, one manager each: each
    // walk's rate is taken less one empty walk (an OID no agent serves) per
    // subtree, so that the figure is the agents' per-object cost.
    const std::vector<std::string> none = {"1.3.6.1.4.1.99999.1"};
    for (int r = 0; r < reps; ++r) {
      Counted p0 = product, s0 = sub;
      for (const char* tool : tools)
        for (Path& p : paths) {
          double empty = Walk(*p.dir, tool, p.sock, none).second * double(p.oids.size());
          std::vector<double> before;
          for (Counted* c : p.counted) before.push_back(c->Now());
          auto [n, s] = Walk(*p.dir, tool, p.sock, p.oids);
          for (size_t i = 0; i < p.counted.size(); ++i) {
            p.counted[i]->cpu += p.counted[i]->Now() - before[i];
            p.counted[i]->objects += n;
          }
          p.objects[tool] = n;
          p.rawRates[tool].push_back(s > 0 ? n / s : 0);
          p.rates[tool].push_back(n / std::max(1e-6, s - empty));
        }
      Counted pr = product, sr = sub;
      pr.cpu -= p0.cpu, pr.objects -= p0.objects, sr.cpu -= s0.cpu, sr.objects -= s0.objects;
      if (perObject(sr) > 0) cpuRatios.push_back(perObject(pr) / perObject(sr));
    }
    std::printf("%d interleaved repetitions, objects per second (median; less the managers' starts, then with "
                "them)%s; the machine is shared:\n",
                reps, oneCpu ? ", every process on one CPU" : "");
    for (Path& p : paths)
      for (const char* tool : tools)
        std::printf("  %-58s %-12s %6d objects  %9.0f %9.0f\n", p.what.c_str(), tool, p.objects[tool],
                    testbed::Median(p.rates[tool]), testbed::Median(p.rawRates[tool]));
    std::printf("CPU per object (microseconds, over every walk it served; the figure is the median of the "
                "repetitions' ratios):\n");
    for (Counted* c : {&product, &roadRvldv, &roadWqsdv, &sub, &directWqsdv, &kepSnmpd, &testBed, &directMaster,
                       &peerMaster, &front})
      std::printf("  %-26s %8.1f\n", c->what.c_str(), 1e6 * perObject(*c));

    // Ratio of the medians of the per-repetition rate ratios.
    auto ratio = [&](const Path& ours, const Path& peer, const char* tool) {
      std::vector<double> r;
      const auto &a = ours.rates.at(tool), &b = peer.rates.at(tool);
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
      return testbed::Median(r);
    };
    auto name = [&](const std::string& n) { return oneCpu ? n + "_one_cpu" : n; };
    if (!profile.empty()) Profile(profile, paths, {&roadRvldv, &roadWqsdv, &directWqsdv, &sub, &kepSnmpd});

    if (idleSeconds > 0) {
      struct Idle {
        const char* what;
        pid_t pid;
        double cpu = 0;
      } idle[] = {{"wqsdv (road)", roadWqsdvPid}, {"wqsdv (direct)", directWqsdvPid}, {"rvldv", rvldvPid},
                  {"snmpd sub-agent", subPid}};
      std::vector<Idle> all(std::begin(idle), std::end(idle));
      for (pid_t p : Tree(rvldvPid))
        if (p != rvldvPid) all.push_back({"rvldv relay child", p});
      for (Idle& i : all) i.cpu = CpuSeconds({i.pid});
      sleep(unsigned(idleSeconds));
      std::printf("idle over %d s (goals: under 0.1 %% CPU, under 8 MB PSS):\n", idleSeconds);
      for (Idle& i : all)
        std::printf("  %-20s pid %-7d cpu %.3f %%  pss %6.1f MB\n", i.what, int(i.pid),
                    100 * (CpuSeconds({i.pid}) - i.cpu) / idleSeconds, PssKb(i.pid) / 1024.0);
    }
    testbed::PrintRatio(name("direct_vs_subagent_walk").c_str(), ratio(paths[1], paths[3], "snmpwalk"));
    testbed::PrintRatio(name("direct_vs_subagent_bulkwalk").c_str(), ratio(paths[1], paths[3], "snmpbulkwalk"));
    testbed::PrintRatio(name("road_vs_proxy_chain_walk").c_str(), ratio(paths[0], paths[2], "snmpwalk"));
    testbed::PrintRatio(name("road_vs_proxy_chain_bulkwalk").c_str(), ratio(paths[0], paths[2], "snmpbulkwalk"));
    testbed::PrintRatio(name("road_product_cpu_vs_subagent_cpu").c_str(), testbed::Median(cpuRatios));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_road_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
