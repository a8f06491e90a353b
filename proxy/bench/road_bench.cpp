// Benchmark: walks of the process table (hrSWRunTable) against net-snmp's
// own peers, side by side, the repetitions interleaved. Both sides walk the
// same table with the same rows: the emulated hosts hold a few hundred
// worlds, and the peer sub-agent runs in a PID namespace of its own holding
// as many processes as wqsdv's table has rows.
// - direct: snmpwalk and snmpbulkwalk through an snmpd master with wqsdv as
//   its AgentX sub-agent, against the same through an snmpd master with
//   snmpd as its AgentX sub-agent;
// - road: the whole road of a controller before the newest (the
//   controller's snmpd, the emulated controller's proxy service on its
//   channel devices, rvldv, wqsdv), and the newest controller's road over
//   the controller's WebSocket, each against a proxy chain (a front snmpd
//   whose proxy line forwards to that master with the snmpd sub-agent);
// - CPU per object of rvldv and wqsdv (every thread and child, from /proc)
//   on the road against the snmpd sub-agent's on the chain, both walked by a
//   manager that sends its requests at one rate for both;
// - a concurrency curve: 1, 5, 20 and 50 managers walking together, total
//   objects per second, for both roads, the chain and the direct path, with
//   each process's CPU per object at 20 managers;
// - then each daemon's CPU over an idle period and its proportional set size.
// Ends with one "ratio NAME VALUE" line per figure, each the quotient of the
// two medians it follows from. Each single walk's rate is taken less its
// manager's start (the time of walking an OID no agent serves).
// The whole run is in a network namespace of its own (the WebSocket on its
// loopback).
// --one-cpu runs every process of the run on one CPU (the figures' names end
// in "_one_cpu", no curve): no wake-up crosses CPUs, so the figures weigh
// each process's own work.
// --profile DIR: one more round of walks with strace -c (and perf record when
// the machine has perf) attached to the daemons, reported per object.
// --wqsdv PATH, --rvldv PATH: other builds of the two programs.
// Usage: proxy_road_bench [--reps N] [--idle-seconds S] [--one-cpu] [--no-curve] [--profile DIR]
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
#include <thread>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "../../snmpobj/tests/peers.h"
#include "benchhost.h"
#include "benchratio.h"
#include "emuaccounts.h"
#include "emublob.h"
#include "emukep.h"
#include "emuproxy.h"
#include "emuredfish.h"
#include "emuws.h"
#include "hostbed.h"
#include "progrun.h"
#include "snmpmaster.h"
#include "swtpm.h"

namespace {

using sessiontest::Process;
using sessiontest::TempDir;

// The process table, walked by every path; its first two columns, walked
// by each manager of the curve.
const std::vector<std::string> kRunTable = {"1.3.6.1.2.1.25.4.2"};
const std::string kRunEntry = "1.3.6.1.2.1.25.4.2.1", kRunIndexes = kRunEntry + ".1", kRunNames = kRunEntry + ".2",
                  kRunCurveEnd = kRunEntry + ".3";
constexpr int kWorlds = 500, kPackages = 200;
constexpr int kCurve[] = {1, 5, 20, 50};
// The modules of an snmpd that leaves the host MIB to its sub-agent.
const char* kMasterOnly = "agentx,snmpv3mibs,vacm_conf,vacm_vars";

void WaitFor(const std::string& path) {
  for (int i = 0; i < 3000 && access(path.c_str(), F_OK) != 0; ++i) usleep(10000);
}

// One emulated host with its controller: of the generation before the
// newest (channel devices), or of the newest (the WebSocket endpoint, its
// Redfish service for rvldv's login and a TPM for its token store).
struct Host {
  TempDir dir;
  std::string root = dir.file("root");
  bool newest = false;
  std::unique_ptr<testbed::EmuKep> kep;
  std::unique_ptr<testbed::EmuProxy> proxy;
  std::unique_ptr<testbed::EmuRedfishStack> redfish;
  std::unique_ptr<testbed::EmuAppAccounts> accounts;
  std::unique_ptr<testbed::SwTpm> tpm;
  std::unique_ptr<testbed::EmuWs> ws;
  int wsPort = 0;
  std::vector<std::unique_ptr<Process>> procs;

  Host(const std::string& proxyMaster, bool newestController = false) : newest(newestController) {
    std::string mk = std::string(WQSDV_SOURCE_DIR) + "/testbed/emuhost/mkroot.sh " + root + " > /dev/null";
    if (std::system(mk.c_str()) != 0) throw std::runtime_error("mkroot failed");
    testbed::HostDesc desc;
    std::string err;
    if (!desc.Load(testbed::DefaultHostDescPath(), &err)) throw std::runtime_error(err);
    if (!newest) testbed::UseOlderController(desc);
    testbed::GrowHost(desc, kWorlds, kPackages);
    if (!testbed::ApplyHostDesc(desc, root, &err)) throw std::runtime_error(err);
    testbed::EmuKepConfig c;
    c.generation = newest ? 7 : 6;
    c.security = 0;
    c.driverNode = !newest;
    kep = std::make_unique<testbed::EmuKep>(root, c);
    if (newest) {
      redfish = testbed::InstallEmuRedfish(*kep, root);
      accounts = std::make_unique<testbed::EmuAppAccounts>(*redfish->service);
      desc.Doc()["kep"]["redfish_port"].SetInt(redfish->port);
      if (!testbed::ApplyHostDesc(desc, root, &err)) throw std::runtime_error(err);
    }
    kep->Start();
    testbed::EmuProxyConfig pc;
    pc.agentxMaster = proxyMaster;
    proxy = std::make_unique<testbed::EmuProxy>(*kep, pc);
    if (newest) {
      tpm = std::make_unique<testbed::SwTpm>(root);
      testbed::EmuWsConfig wc;
      wc.sessionCheck = testbed::EmuWsSessionsOf(*redfish->service);
      ws = std::make_unique<testbed::EmuWs>(*kep, wc);
      wsPort = ws->Start(redfish->tls.certFile, redfish->tls.keyFile);
    }
    mkdir(dir.file("snmp").c_str(), 0700);
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"WQSDV_HOST_ROOT=" + root, "WQSDV_CLOCK_SCALE=1",
                                    "SNMP_PERSISTENT_DIR=" + dir.file("snmp"), "SNMPCONFPATH=" + dir.file("snmp"),
                                    "MIBS=", "MIBDIRS=" + dir.path};
    if (newest)
      env.insert(env.end(), {"WQSDV_VNIC_SERVICE_ADDRESS=127.0.0.1", "WQSDV_VNIC_SERVICE_PORT=" + std::to_string(wsPort),
                             "WQSDV_VNIC_HOST_ADDRESS=127.0.0.1"});
    return env;
  }
  pid_t Run(const std::string& name, const std::vector<std::string>& argv) {
    procs.push_back(std::make_unique<Process>(argv, Env(), dir.file(name + ".out")));
    return procs.back()->pid;
  }
  // rvldv serving the AgentX socket: on the newest controller after the
  // controller's credentials were handed to it and it logged in.
  pid_t StartRvldv(const std::string& rvldv, const std::string& cli) {
    pid_t pid = Run("rvldv", {rvldv});
    if (newest) {
      WaitFor(root + "/var/run/wqs-rvld-regular");
      sessiontest::RunTool({cli, "set", "-u", "Administrator", "-p", "emu-Passw0rd"}, Env(), dir.file("cli.out"));
      // The session token pipe's reader (the health-log daemon on a host).
      WaitFor(root + "/opt/wqsdv/tmp/.wqsdp");
      Run("token-reader", {"/bin/cat", root + "/opt/wqsdv/tmp/.wqsdp"});
    }
    WaitFor(root + "/opt/wqsdv/sockets/agentx/bmc");
    return pid;
  }
  ~Host() {
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) it->reset();
    ws.reset();
    proxy.reset();
    accounts.reset();
    redfish.reset();
    tpm.reset();
    kep.reset();
  }
};

// snmpd instances of the run, each answering on a UNIX socket of its own
// (never on the machine's ports), with their files in one directory.
struct Snmpds {
  TempDir dir;
  std::vector<std::unique_ptr<testbed::Snmpd>> procs;
  // Starts it; its socket path (the address less "unix:").
  std::string Start(testbed::SnmpdConfig config, int waitMs = 10000) {
    procs.push_back(std::make_unique<testbed::Snmpd>(std::move(config)));
    if (!procs.back()->Start(waitMs)) throw std::runtime_error("snmpd " + procs.back()->File("") + " did not start");
    const std::string& address = procs.back()->Address();
    return address.rfind("unix:", 0) == 0 ? address.substr(5) : address;
  }
  pid_t LastPid() const { return procs.back()->Pid(); }
  // An AgentX master on agentxSocket.
  std::string Master(const std::string& name, const std::string& agentxSocket, pid_t* pid) {
    testbed::SnmpdConfig c = testbed::MasterConfig(dir.path, agentxSocket, kMasterOnly);
    c.name = name;
    std::string sock = Start(c);
    *pid = LastPid();
    return sock;
  }
  ~Snmpds() {
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) it->reset();
  }
};

// The objects in a walk's output: its lines that start with a numeric OID.
long Objects(const std::string& path) {
  long n = 0;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) n += l.rfind(".1.3.6.1.", 0) == 0;
  return n;
}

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
    n += int(Objects(out));
  }
  return {n, s};
}

// managers walking [from, end) together with snmpwalk: the objects they
// returned and the seconds from the first start to the last end.
std::pair<long, double> WalkTogether(const TempDir& dir, const std::string& sock, int managers,
                                     const std::string& from, const std::string& end) {
  std::vector<pid_t> pids;
  auto t0 = std::chrono::steady_clock::now();
  for (int m = 0; m < managers; ++m) {
    std::string out = dir.file("together." + std::to_string(m));
    unlink(out.c_str());
    pids.push_back(testbed::StartProgram({"/usr/bin/snmpwalk", "-v2c", "-c", "public", "-On", "-m", "", "-t", "10",
                                          "-r", "0", "-CE", end, "unix:" + sock, from},
                                         sessiontest::SnmpEnv(dir), out));
  }
  for (pid_t p : pids) {
    int st;
    waitpid(p, &st, 0);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long n = 0;
  for (int m = 0; m < managers; ++m) n += Objects(dir.file("together." + std::to_string(m)));
  return {n, s};
}

std::vector<oid> Oid(const std::string& dotted) {
  std::vector<oid> v;
  std::istringstream in(dotted);
  for (std::string part; std::getline(in, part, '.');)
    if (!part.empty()) v.push_back(oid(std::stoul(part)));
  return v;
}

// A manager that walks the subtree with one GetNext at a time, sending the
// i-th request at start + i / rate (at once when late); the objects inside
// the subtree it got.
long PacedWalk(const std::string& sock, const std::string& subtree, double rate) {
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_VERSION_2c;
  std::string community = "public", peer = "unix:" + sock;
  s.community = reinterpret_cast<u_char*>(community.data());
  s.community_len = community.size();
  s.peername = peer.data();
  s.timeout = 10000000;
  s.retries = 0;
  void* ss = snmp_sess_open(&s);
  if (!ss) return 0;
  std::vector<oid> root = Oid(subtree), cur = root;
  long n = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(double(n) / rate));
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
    snmp_add_null_var(pdu, cur.data(), cur.size());
    netsnmp_pdu* rsp = nullptr;
    bool more = snmp_sess_synch_response(ss, pdu, &rsp) == STAT_SUCCESS && rsp && rsp->errstat == SNMP_ERR_NOERROR &&
                rsp->variables && rsp->variables->type != SNMP_ENDOFMIBVIEW &&
                rsp->variables->name_length > root.size() &&
                std::equal(root.begin(), root.end(), rsp->variables->name);
    if (more) cur.assign(rsp->variables->name, rsp->variables->name + rsp->variables->name_length);
    if (rsp) snmp_free_pdu(rsp);
    if (!more) break;
    ++n;
  }
  snmp_sess_close(ss);
  return n;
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

// The process and every descendant of it.
std::vector<pid_t> Tree(pid_t top) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (struct dirent* e = readdir(d)) {
      pid_t p = std::atoi(e->d_name);
      if (p > 0) parent[p] = pid_t(Field(testbed::ReadText(std::string("/proc/") + e->d_name + "/stat"), 4));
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
      std::istringstream in(testbed::ReadText(task + "/" + e->d_name + "/schedstat"));
      double ns = 0;
      if (in >> ns) s += ns / 1e9;
    }
    if (d) closedir(d);
  }
  return s;
}

// Proportional set size in kB.
long PssKb(pid_t pid) {
  std::istringstream in(testbed::ReadText("/proc/" + std::to_string(pid) + "/smaps_rollup"));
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
        std::istringstream in(testbed::ReadText(out + "/" + FileName(c->what, p) + ".strace"));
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
  bool oneCpu = false, curve = true;
  std::string profile, bin = WQSDV_BINARY_DIR;
  std::string wqsdv = bin + "/daemon/wqsdv", rvldv = bin + "/proxy/rvldv", cli = bin + "/tools/wqsdCli";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--reps" && more) reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle-seconds" && more) idleSeconds = std::max(0, std::atoi(argv[++i]));
    else if (a == "--one-cpu") oneCpu = true;
    else if (a == "--no-curve") curve = false;
    else if (a == "--profile" && more) profile = argv[++i];
    else if (a == "--wqsdv" && more) wqsdv = argv[++i];
    else if (a == "--rvldv" && more) rvldv = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: proxy_road_bench [--reps N] [--idle-seconds S] [--one-cpu] [--no-curve] [--profile DIR] "
                   "[--wqsdv PATH] [--rvldv PATH]\n");
      return 2;
    }
  }
  if (oneCpu) {
    curve = false;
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
  std::string privateNet = testbed::EnterPrivateNetwork();
  if (!privateNet.empty()) {
    std::fprintf(stderr, "proxy_road_bench: no network namespace of its own (%s)\n", privateNet.c_str());
    return 1;
  }
  try {
    // The roads: the controllers' snmpd behind the emulated controllers.
    Snmpds snmpds;
    // The paced manager's library keeps its files there.
    for (auto [k, v] : {std::pair{"SNMP_PERSISTENT_DIR", snmpds.dir.file("persist")}, {"SNMPCONFPATH", snmpds.dir.path},
                        {"MIBS", std::string()}, {"MIBDIRS", snmpds.dir.path}})
      ::setenv(k, v.c_str(), 1);
    std::string masterSock = snmpds.dir.file("kep-agentx"), wsMasterSock = snmpds.dir.file("kep-ws-agentx");
    Host road(masterSock), wsRoad(wsMasterSock, true);
    pid_t kepSnmpdPid = 0, wsKepSnmpdPid = 0;
    std::string roadSnmp = snmpds.Master("kep-snmpd", masterSock, &kepSnmpdPid);
    std::string wsRoadSnmp = snmpds.Master("kep-ws-snmpd", wsMasterSock, &wsKepSnmpdPid);
    // The children rvldv has before wqsdv connects: its session keeper
    // (newest controller), not a relay child.
    pid_t rvldvPid = road.StartRvldv(rvldv, cli);
    std::vector<pid_t> keepers = Tree(rvldvPid);
    pid_t roadWqsdvPid = road.Run("wqsdv", {wqsdv});
    pid_t wsRvldvPid = wsRoad.StartRvldv(rvldv, cli);
    for (pid_t p : Tree(wsRvldvPid)) keepers.push_back(p);
    pid_t wsRoadWqsdvPid = wsRoad.Run("wqsdv", {wqsdv});
    // Direct: snmpd with wqsdv as its own sub-agent.
    Host direct("");
    pid_t directMasterPid = 0;
    std::string directSnmp = snmpds.Master("snmpd", direct.root + "/opt/wqsdv/sockets/agentx/bmc", &directMasterPid);
    pid_t directWqsdvPid = direct.Run("wqsdv", {wqsdv});
    auto ready = [](const TempDir& dir, const std::string& sock) {
      for (int i = 0; i < 600 && Walk(dir, "snmpwalk", sock, kRunTable).first < 10; ++i) usleep(100000);
    };
    ready(direct.dir, directSnmp);
    int rows = Walk(direct.dir, "snmpwalk", directSnmp, {kRunIndexes}).first;
    // The peers: snmpd as AgentX sub-agent with its own process table (as
    // many processes as wqsdv's table has rows) behind a master like the one
    // above, and a front snmpd whose proxy line forwards to that master.
    std::string peerAgentx = snmpds.dir.file("peer-agentx");
    pid_t peerMasterPid = 0, subPid = 0, frontPid = 0;
    std::string peerSnmp = snmpds.Master("peer-master", peerAgentx, &peerMasterPid);
    // The sub-agent in a PID namespace of its own holding as many processes
    // (snmpd and sleepers) as wqsdv's table has rows.
    testbed::SnmpdConfig subConfig = testbed::SubagentConfig(snmpds.dir.path, "peer-subagent", peerAgentx, "-smux");
    subConfig.listen = "unix:" + snmpds.dir.file("peer-subagent.sock");
    subConfig.wrapper = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh", "-c",
                         "i=1; while [ $i -lt " + std::to_string(rows) +
                             " ]; do sleep 1000000 & i=$((i+1)); done; exec \"$@\"",
                         "sh"};
    snmpds.Start(subConfig, 0);
    subPid = snmpds.LastPid();
    testbed::SnmpdConfig frontConfig;
    frontConfig.dir = snmpds.dir.path;
    frontConfig.name = "front";
    frontConfig.extra = "proxy -v 2c -c public unix:" + peerSnmp + " .1.3.6.1.2.1.25\n";
    frontConfig.modules = "proxy,snmpv3mibs,vacm_conf,vacm_vars";
    std::string frontSnmp = snmpds.Start(frontConfig);
    frontPid = snmpds.LastPid();

    Counted product{"rvldv+wqsdv (road)", {rvldvPid, roadWqsdvPid}};
    Counted roadRvldv{"rvldv (road)", {rvldvPid}}, roadWqsdv{"wqsdv (road)", {roadWqsdvPid}};
    Counted wsProduct{"rvldv+wqsdv (ws road)", {wsRvldvPid, wsRoadWqsdvPid}};
    Counted wsRvldv{"rvldv (ws road)", {wsRvldvPid}}, wsWqsdv{"wqsdv (ws road)", {wsRoadWqsdvPid}};
    Counted sub{"snmpd sub-agent", {subPid}};
    Counted directWqsdv{"wqsdv (direct)", {directWqsdvPid}};
    Counted kepSnmpd{"controller's snmpd", {kepSnmpdPid}}, wsKepSnmpd{"controller's snmpd (ws)", {wsKepSnmpdPid}};
    Counted testBed{"test bed threads", {getpid()}, getpid()}, wsTestBed{"test bed threads (ws)", {getpid()}, getpid()};
    Counted directMaster{"snmpd master (direct)", {directMasterPid}};
    Counted peerMaster{"snmpd master (peer)", {peerMasterPid}};
    Counted front{"front snmpd (proxy)", {frontPid}};
    std::vector<Path> paths = {
        {"road (controller's snmpd, controller, rvldv, wqsdv)", &road.dir, roadSnmp, kRunTable,
         {&product, &roadRvldv, &roadWqsdv, &kepSnmpd, &testBed}, {}, {}, {}},
        {"road over the WebSocket (newest controller)", &wsRoad.dir, wsRoadSnmp, kRunTable,
         {&wsProduct, &wsRvldv, &wsWqsdv, &wsKepSnmpd, &wsTestBed}, {}, {}, {}},
        {"direct (snmpd master, wqsdv)", &direct.dir, directSnmp, kRunTable, {&directWqsdv, &directMaster}, {}, {}, {}},
        {"proxy chain (front snmpd, snmpd master, snmpd sub-agent)", &snmpds.dir, frontSnmp, kRunTable,
         {&sub, &front, &peerMaster}, {}, {}, {}},
        {"sub-agent (snmpd master, snmpd sub-agent)", &snmpds.dir, peerSnmp, kRunTable, {&sub, &peerMaster}, {}, {},
         {}},
    };
    Path &roadPath = paths[0], &wsPath = paths[1], &directPath = paths[2], &chainPath = paths[3], &subPath = paths[4];
    // Every sub-agent registered, and the caches filled by a first walk.
    for (Path& p : paths) {
      ready(*p.dir, p.sock);
      Walk(*p.dir, "snmpwalk", p.sock, p.oids);
    }
    std::printf("process table rows: %d (wqsdv's), %d (the peer sub-agent's)\n", rows,
                Walk(snmpds.dir, "snmpwalk", peerSnmp, {kRunIndexes}).first);
    const char* tools[] = {"snmpwalk", "snmpbulkwalk"};
    // Each walk's rate is taken less one empty walk (an OID no agent serves),
    // so that the figure is the agents' per-object cost.
    const std::vector<std::string> none = {"1.3.6.1.4.1.99999.1"};
    for (int r = 0; r < reps; ++r)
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
    std::printf("%d interleaved repetitions, objects per second (median; less the managers' starts, then with "
                "them)%s; the machine is shared:\n",
                reps, oneCpu ? ", every process on one CPU" : "");
    for (Path& p : paths)
      for (const char* tool : tools)
        std::printf("  %-58s %-12s %6d objects  %9.0f %9.0f\n", p.what.c_str(), tool, p.objects[tool],
                    testbed::Median(p.rates[tool]), testbed::Median(p.rawRates[tool]));
    auto perObject = [](const Counted& c) { return c.objects ? c.cpu / double(c.objects) : 0; };
    std::printf("CPU per object (microseconds, over every walk it served):\n");
    for (Counted* c : {&product, &roadRvldv, &roadWqsdv, &wsProduct, &wsRvldv, &wsWqsdv, &sub, &directWqsdv,
                       &kepSnmpd, &wsKepSnmpd, &testBed, &wsTestBed, &directMaster, &peerMaster, &front})
      std::printf("  %-26s %8.1f\n", c->what.c_str(), 1e6 * perObject(*c));

    // The product's CPU against the sub-agent's at one request rate: the
    // road and the chain walked by a paced manager, each repetition
    // interleaved, at 60 % of the slower one's rate.
    double paced = 0.6 * std::min(testbed::Median(roadPath.rawRates["snmpwalk"]),
                                  testbed::Median(chainPath.rawRates["snmpwalk"]));
    std::vector<double> productPaced, subPaced;
    for (int r = 0; r < std::max(3, reps / 2) && paced > 0; ++r) {
      for (auto [path, set, out] : {std::tuple{&roadPath, &product, &productPaced}, {&chainPath, &sub, &subPaced}}) {
        double c0 = set->Now();
        long n = PacedWalk(path->sock, kRunNames, paced);
        if (n > 0) out->push_back((set->Now() - c0) / double(n));
      }
    }
    double productCpu = testbed::Median(productPaced), subCpu = testbed::Median(subPaced);
    std::printf("CPU per object at one request rate (%.0f objects/s, a paced manager walking hrSWRunName; median "
                "of %zu repetitions, microseconds): %s %.1f, %s %.1f\n",
                paced, productPaced.size(), product.what.c_str(), 1e6 * productCpu, sub.what.c_str(), 1e6 * subCpu);

    // Quotient of the medians printed above.
    auto ratio = [](const Path& ours, const Path& peer, const char* tool) {
      double b = testbed::Median(peer.rates.at(tool));
      return b > 0 ? testbed::Median(ours.rates.at(tool)) / b : 0;
    };
    auto name = [&](const std::string& n) { return oneCpu ? n + "_one_cpu" : n; };
    if (!profile.empty()) Profile(profile, paths, {&roadRvldv, &roadWqsdv, &wsRvldv, &wsWqsdv, &directWqsdv, &sub, &kepSnmpd});

    // The concurrency curve: managers walking the table's first two columns
    // together, each point's paths interleaved; total objects per second.
    struct CurvePath {
      const char* what;
      const Path* path;
      std::vector<Counted*> counted;
      std::map<int, std::vector<double>> totals;
    };
    std::vector<CurvePath> curves = {
        {"road (channel devices)", &roadPath, {&roadRvldv, &roadWqsdv, &kepSnmpd, &testBed}, {}},
        {"road (WebSocket)", &wsPath, {&wsRvldv, &wsWqsdv, &wsKepSnmpd, &wsTestBed}, {}},
        {"proxy chain", &chainPath, {&front, &peerMaster, &sub}, {}},
        {"direct (wqsdv behind a master)", &directPath, {&directMaster, &directWqsdv}, {}},
    };
    const int curveReps = 3;
    std::map<const Counted*, std::pair<double, long>> at20;  // CPU seconds and objects at 20 managers
    if (curve) {
      for (int managers : kCurve)
        for (int r = 0; r < curveReps; ++r)
          for (CurvePath& c : curves) {
            std::vector<double> before;
            for (Counted* k : c.counted) before.push_back(k->Now());
            auto [n, s] = WalkTogether(*c.path->dir, c.path->sock, managers, kRunEntry, kRunCurveEnd);
            c.totals[managers].push_back(s > 0 ? double(n) / s : 0);
            if (managers == 20)
              for (size_t i = 0; i < c.counted.size(); ++i) {
                at20[c.counted[i]].first += c.counted[i]->Now() - before[i];
                at20[c.counted[i]].second += n;
              }
          }
      std::printf("concurrency: managers walking hrSWRunIndex and hrSWRunName together (%d objects each), total "
                  "objects per second (median of %d):\n  %-34s",
                  2 * rows, curveReps, "managers");
      for (int m : kCurve) std::printf(" %9d", m);
      std::printf("\n");
      for (CurvePath& c : curves) {
        std::printf("  %-34s", c.what);
        for (int m : kCurve) std::printf(" %9.0f", testbed::Median(c.totals[m]));
        std::printf("\n");
      }
      std::printf("CPU per object at 20 managers (microseconds):\n");
      for (CurvePath& c : curves)
        for (Counted* k : c.counted) {
          auto [cpu, n] = at20[k];
          std::printf("  %-34s %-26s %8.1f\n", c.what, k->what.c_str(), n ? 1e6 * cpu / double(n) : 0);
        }
    }

    if (idleSeconds > 0) {
      struct Idle {
        const char* what;
        pid_t pid;
        double cpu = 0;
      } idle[] = {{"wqsdv (road)", roadWqsdvPid}, {"wqsdv (ws road)", wsRoadWqsdvPid}, {"wqsdv (direct)", directWqsdvPid},
                  {"rvldv", rvldvPid}, {"rvldv (ws road)", wsRvldvPid}, {"snmpd sub-agent", subPid}};
      std::vector<Idle> all(std::begin(idle), std::end(idle));
      for (pid_t top : {rvldvPid, wsRvldvPid})
        for (pid_t p : Tree(top))
          if (p != top && std::find(keepers.begin(), keepers.end(), p) != keepers.end())
            all.push_back({top == rvldvPid ? "rvldv session keeper" : "ws session keeper", p});
          else if (p != top)
            all.push_back({top == rvldvPid ? "rvldv relay child" : "ws relay child", p});
      for (Idle& i : all) i.cpu = CpuSeconds({i.pid});
      sleep(unsigned(idleSeconds));
      std::printf("idle over %d s (goals: under 0.1 %% CPU, under 8 MB PSS):\n", idleSeconds);
      for (Idle& i : all)
        std::printf("  %-20s pid %-7d cpu %.3f %%  pss %6.1f MB\n", i.what, int(i.pid),
                    100 * (CpuSeconds({i.pid}) - i.cpu) / idleSeconds, PssKb(i.pid) / 1024.0);
    }
    testbed::PrintRatio(name("direct_vs_subagent_walk").c_str(), ratio(directPath, subPath, "snmpwalk"));
    testbed::PrintRatio(name("direct_vs_subagent_bulkwalk").c_str(), ratio(directPath, subPath, "snmpbulkwalk"));
    testbed::PrintRatio(name("road_vs_proxy_chain_walk").c_str(), ratio(roadPath, chainPath, "snmpwalk"));
    testbed::PrintRatio(name("road_vs_proxy_chain_bulkwalk").c_str(), ratio(roadPath, chainPath, "snmpbulkwalk"));
    testbed::PrintRatio(name("road_ws_vs_proxy_chain_walk").c_str(), ratio(wsPath, chainPath, "snmpwalk"));
    testbed::PrintRatio(name("road_ws_vs_proxy_chain_bulkwalk").c_str(), ratio(wsPath, chainPath, "snmpbulkwalk"));
    testbed::PrintRatio(name("road_product_cpu_vs_subagent_cpu").c_str(), subCpu > 0 ? productCpu / subCpu : 0);
    if (curve) {
      double chain20 = testbed::Median(curves[2].totals[20]);
      testbed::PrintRatio("road_ws_total20_vs_proxy_chain_total20",
                          chain20 > 0 ? testbed::Median(curves[1].totals[20]) / chain20 : 0);
      testbed::PrintRatio("road_channel_total20_vs_proxy_chain_total20",
                          chain20 > 0 ? testbed::Median(curves[0].totals[20]) / chain20 : 0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_road_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
