// Benchmark: a walk of the host MIB through the whole road (snmpwalk, the
// controller's snmpd, the emulated controller's proxy service, rvldv, wqsdv)
// against the same walk from an snmpd that has wqsdv as its direct
// sub-agent, and against a walk of an snmpd's own HOST-RESOURCES tables
// (hrSWRunTable and hrStorageTable), in the same run. The emulated host is
// the default one grown to 500 worlds and 200 packages; the host MIB is
// what wqsdv serves: its enterprise subtree, hrSystemUptime, hrSWRunTable
// and hrSWInstalledTable. Prints objects per second of each (median of the
// repetitions) and the ratios.
// --one-cpu runs every process of the run on one CPU: each hop of the road
// then costs a context switch rather than a wake-up on another CPU.
// Usage: proxy_road_bench [--reps N] [--one-cpu]
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../snmpobj/tests/peers.h"
#include "emukep.h"
#include "emuproxy.h"
#include "benchhost.h"

namespace {

using sessiontest::Process;
using sessiontest::TempDir;

const std::vector<std::string> kHostMib = {"1.3.6.1.4.1.232.11", "1.3.6.1.2.1.25.1", "1.3.6.1.2.1.25.4.2",
                                           "1.3.6.1.2.1.25.6.3"};
const std::vector<std::string> kOwnTables = {"1.3.6.1.2.1.25.4.2", "1.3.6.1.2.1.25.2.3"};
constexpr int kWorlds = 500, kPackages = 200;
// The modules of an snmpd that leaves the host MIB to its sub-agent.
const char* kMasterOnly = "agentx,snmpv3mibs,vacm_conf,vacm_vars";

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
  void Run(const std::string& name, const std::vector<std::string>& argv) {
    procs.push_back(std::make_unique<Process>(argv, Env(), dir.file(name + ".out")));
  }
  // snmpd as AgentX master on the socket, answering on a UNIX socket of its own.
  std::string Snmpd(const std::string& name, const std::string& agentxSocket, const std::string& modules) {
    std::string sock = dir.file(name + ".sock");
    dir.write(name + ".conf", "master agentx\nagentXSocket " + agentxSocket + "\nagentaddress unix:" + sock +
                                  "\ncom2secunix local default public\ngroup g v2c local\nview all included .1\n"
                                  "access g \"\" any noauth exact all all none\n");
    std::vector<std::string> argv = {"/usr/sbin/snmpd", "-f", "-Lf", dir.file(name + ".log"), "-C", "-c",
                                     dir.file(name + ".conf")};
    if (!modules.empty()) argv.insert(argv.end(), {"-I", modules});
    procs.push_back(std::make_unique<Process>(argv, sessiontest::SnmpEnv(dir), dir.file(name + ".out")));
    for (int i = 0; i < 500 && access(agentxSocket.c_str(), F_OK) != 0; ++i) usleep(10000);
    return sock;
  }
  ~Host() {
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) it->reset();
    proxy.reset();
    kep.reset();
  }
};

// One walk of each subtree; the number of objects they returned and the
// seconds they took.
std::pair<int, double> Walk(const TempDir& dir, const std::string& sock, const std::vector<std::string>& oids) {
  std::string out = dir.file("walk.out");
  int n = 0;
  double s = 0;
  for (const std::string& oid : oids) {
    unlink(out.c_str());
    auto t0 = std::chrono::steady_clock::now();
    sessiontest::RunTool({"/usr/bin/snmpwalk", "-v2c", "-c", "public", "-On", "-m", "", "-t", "5", "-r", "0",
                          "unix:" + sock, oid},
                         sessiontest::SnmpEnv(dir), out);
    s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) n += l.rfind(".1.3.6.1.", 0) == 0;
  }
  return {n, s};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  bool oneCpu = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    if (a == "--one-cpu") oneCpu = true;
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
  std::string bin = WQSDV_BINARY_DIR;
  try {
    // The road: the controller's snmpd behind the emulated controller.
    TempDir masterDir;
    std::string masterSock = masterDir.file("master.sock");
    Host road(masterSock);
    std::string roadSnmp = road.Snmpd("kep-snmpd", masterSock, kMasterOnly);
    road.Run("rvldv", {bin + "/proxy/rvldv"});
    std::string bmc = road.root + "/opt/wqsdv/sockets/agentx/bmc";
    for (int i = 0; i < 500 && access(bmc.c_str(), F_OK) != 0; ++i) usleep(10000);
    road.Run("wqsdv", {bin + "/daemon/wqsdv"});
    // Direct: snmpd with wqsdv as its own sub-agent; and an snmpd with all its
    // own modules (this machine's HOST-RESOURCES tables; no SMUX listener).
    Host direct("");
    std::string directSnmp = direct.Snmpd("snmpd", direct.root + "/opt/wqsdv/sockets/agentx/bmc", kMasterOnly);
    direct.Run("wqsdv", {bin + "/daemon/wqsdv"});
    std::string ownSnmp = direct.Snmpd("own-snmpd", direct.dir.file("own-agentx"), "-smux");

    struct Walked {
      const char* what;
      const TempDir* dir;
      std::string sock;
      std::vector<std::string> oids;
      std::vector<double> rates, netRates;
      int objects = 0;
    } walks[] = {
        {"host MIB through the road (snmpd, controller, rvldv, wqsdv)", &road.dir, roadSnmp, kHostMib, {}, {}, 0},
        {"host MIB from snmpd with wqsdv as direct sub-agent", &direct.dir, directSnmp, kHostMib, {}, {}, 0},
        {"snmpd's own hrSWRunTable and hrStorageTable", &direct.dir, ownSnmp, kOwnTables, {}, {}, 0},
    };
    // Both daemons registered, and their caches filled by a first walk.
    for (int w = 0; w < 2; ++w) {
      std::vector<std::string> first = {kHostMib[0]};
      for (int i = 0; i < 300 && Walk(*walks[w].dir, walks[w].sock, first).first < 10; ++i) usleep(100000);
    }
    for (auto& w : walks) Walk(*w.dir, w.sock, w.oids);
    // What one snmpwalk costs besides its objects (start, a request and an
    // answer): a walk of a subtree with nothing in it, on the same agent.
    const std::vector<std::string> empty = {"1.3.6.1.4.1.99999.1"};
    for (int r = 0; r < reps; ++r)
      for (auto& w : walks) {
        auto [n, s] = Walk(*w.dir, w.sock, w.oids);
        double start = Walk(*w.dir, w.sock, empty).second * double(w.oids.size());
        w.objects = n;
        w.rates.push_back(s > 0 ? n / s : 0);
        w.netRates.push_back(s > start ? n / (s - start) : 0);
      }
    std::printf("walks of %d repetitions, objects per second (median; as walked, and net of each snmpwalk's own "
                "start)%s:\n",
                reps, oneCpu ? ", every process on one CPU" : "");
    for (auto& w : walks)
      std::printf("  %-62s %6d objects  %9.0f  %9.0f\n", w.what, w.objects, Median(w.rates), Median(w.netRates));
    auto ratios = [&](const char* how, int k) {
      auto rate = [&](int w) { return Median(k ? walks[w].netRates : walks[w].rates); };
      double road = rate(0), directRate = rate(1), own = rate(2);
      std::printf("%s:\n", how);
      std::printf("  ratio road / direct sub-agent:        %.2f\n", directRate > 0 ? road / directRate : 0);
      std::printf("  ratio road / snmpd's own tables:      %.2f (target at least 0.50)\n", own > 0 ? road / own : 0);
      std::printf("  ratio direct / snmpd's own tables:    %.2f\n", own > 0 ? directRate / own : 0);
    };
    ratios("as walked", 0);
    ratios("net of snmpwalk's start", 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_road_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
