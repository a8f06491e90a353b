// Benchmark: a walk of the whole host MIB through snmpd (AgentX master) and
// the host module on an emulated host of 2,000 worlds and 500 packages,
// against a walk of snmpd's own HOST-RESOURCES tables (hrSWRunTable,
// hrStorageTable) in the same run; then the sub-agent's resident memory and
// CPU while idle. Usage: xrthost_walk_bench [--reps N] [--idle-seconds S]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agentbed.h"
#include "hostdesc.h"

namespace {

constexpr int kWorlds = 2000;
constexpr int kPackages = 500;

rapidjson::Value& List(testbed::HostDesc& desc, const char* section, const char* list) {
  auto& doc = desc.Doc();
  auto& a = doc.GetAllocator();
  if (!doc.HasMember(section)) doc.AddMember(rapidjson::StringRef(section), rapidjson::Value(rapidjson::kObjectType), a);
  auto& s = doc[section];
  if (!s.HasMember(list)) s.AddMember(rapidjson::StringRef(list), rapidjson::Value(rapidjson::kArrayType), a);
  return s[list];
}

// The default host grown to kWorlds worlds and kPackages packages.
void Grow(testbed::HostDesc& desc) {
  auto& a = desc.Doc().GetAllocator();
  auto& worlds = List(desc, "processes", "list");
  for (int i = int(worlds.Size()); i < kWorlds; ++i) {
    rapidjson::Value w(rapidjson::kObjectType);
    int cartel = 600000 + (i / 4) * 4;  // four worlds to a cartel
    char name[64], args[128];
    std::snprintf(name, sizeof name, "vmx-vcpu-%d:vm%d", i % 4, i / 4);
    std::snprintf(args, sizeof args, "-s sched.group=host/vm/pool%d /vmfs/volumes/datastore1/vm%d/vm%d.vmx", i % 7,
                  i / 4, i / 4);
    w.AddMember("wid", 600000 + i, a);
    w.AddMember("cid", cartel, a);
    w.AddMember("name", rapidjson::Value(name, a), a);
    w.AddMember("command", "/bin/vmx", a);
    w.AddMember("args", rapidjson::Value(args, a), a);
    worlds.PushBack(w, a);
  }
  auto& pkgs = List(desc, "software", "components");
  for (int i = int(pkgs.Size()); i < kPackages; ++i) {
    rapidjson::Value c(rapidjson::kObjectType);
    char name[64], version[64], date[64];
    std::snprintf(name, sizeof name, "%s-component-%03d", i % 5 ? "vendor" : "wqsd", i);
    std::snprintf(version, sizeof version, "%d.%d.%d-1OEM.703.0.0", 1 + i % 9, i % 13, i);
    std::snprintf(date, sizeof date, "20%02d-%02d-%02dT%02d:00:00", 18 + i % 6, 1 + i % 12, 1 + i % 28, i % 24);
    c.AddMember("name", rapidjson::Value(name, a), a);
    c.AddMember("version", rapidjson::Value(version, a), a);
    c.AddMember("vendor", rapidjson::StringRef(i % 5 ? "Other Corp" : "ZEV"), a);
    c.AddMember("summary", "Component of the benchmark host", a);
    c.AddMember("description", "A component that the benchmark host lists", a);
    c.AddMember("release_date", rapidjson::Value(date, a), a);
    pkgs.PushBack(c, a);
  }
  auto& modules = List(desc, "modules", "list");
  for (int i = 0; i < 100; ++i) {
    rapidjson::Value m(rapidjson::kObjectType);
    char name[64];
    std::snprintf(name, sizeof name, "component-%03d", i * 5 + 1);
    m.AddMember("name", rapidjson::Value(name, a), a);
    m.AddMember("loaded", i % 3 != 0, a);
    modules.PushBack(m, a);
  }
}

size_t Objects(const std::string& walk) {
  size_t n = 0;
  for (size_t at = 0; at < walk.size();) {
    if (walk[at] == '.') ++n;
    size_t nl = walk.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

struct Walk {
  size_t objects = 0;
  std::vector<double> seconds;
  double Median() {
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
  }
};

void Time(xrthost_test::AgentBed& bed, const std::string& agent, const std::vector<const char*>& roots, Walk* w) {
  auto t0 = std::chrono::steady_clock::now();
  size_t objects = 0;
  for (const char* r : roots) objects += Objects(bed.ManagerAt({"snmpwalk", r}, agent));
  w->seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  w->objects = objects;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5, idleSeconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--idle-seconds") && i + 1 < argc) idleSeconds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strncmp(argv[i], "--benchmark", 11)) continue;  // options of the other benchmarks
    else {
      std::fprintf(stderr, "usage: xrthost_walk_bench [--reps N] [--idle-seconds S]\n");
      return 2;
    }
  }
  xrthost_test::AgentBed bed;
  testbed::HostDesc desc;
  std::string err;
  if (!desc.Load(testbed::DefaultHostDescPath(), &err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
  Grow(desc);
  if (!testbed::ApplyHostDesc(desc, bed.Root().Path(), &err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;

  pid_t agent = fork();
  if (agent == 0) {
    std::string prog = std::string(WQSDV_BINARY_DIR) + "/daemon/xrtHost/xrthost_bench_agent";
    execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = bed.Manager({"snmpget", "1.3.6.1.4.1.232.11.1.1.0"}).find("INTEGER: 1") != std::string::npos;
    if (!up) usleep(50000);
  }
  if (!up) {
    std::fprintf(stderr, "xrthost_walk_bench: the host module did not register\n");
    kill(agent, SIGTERM);
    waitpid(agent, nullptr, 0);
    return 1;
  }
  std::string peer = bed.StartPeer();
  const std::vector<const char*> hostMib = {"1.3.6.1.4.1.232.11", "1.3.6.1.2.1.25.1", "1.3.6.1.2.1.25.4.2",
                                            "1.3.6.1.2.1.25.6.3"};
  const std::vector<const char*> hostResources = {"1.3.6.1.2.1.25.4.2", "1.3.6.1.2.1.25.2.3"};
  Walk daemon, snmpd;
  // The first round fills both agents' caches and is not counted.
  for (const char* r : hostMib) bed.Manager({"snmpwalk", r});
  for (const char* r : hostResources) bed.ManagerAt({"snmpwalk", r}, peer);
  for (int i = 0; i < reps; ++i) {
    Time(bed, bed.MasterAddress(), hostMib, &daemon);
    Time(bed, peer, hostResources, &snmpd);
  }
  double dRate = daemon.objects / daemon.Median(), pRate = snmpd.objects / snmpd.Median();
  std::printf("host MIB walk (snmpd + host module, %d worlds, %d packages): %zu objects, median %.1f ms, %.0f objects/s\n",
              kWorlds, kPackages, daemon.objects, daemon.Median() * 1000, dRate);
  std::printf("snmpd's own hrSWRunTable + hrStorageTable walk: %zu objects, median %.1f ms, %.0f objects/s\n",
              snmpd.objects, snmpd.Median() * 1000, pRate);
  std::printf("ratio (host module / snmpd's own, objects per second): %.2f\n", dRate / pRate);
  std::fflush(stdout);

  std::string cmd = "'" + std::string(WQSDV_SOURCE_DIR) + "/scripts/idle-usage.sh' " + std::to_string(agent) + " " +
                    std::to_string(idleSeconds);
  std::printf("host module sub-agent idle over %d s: ", idleSeconds);
  std::fflush(stdout);
  int rc = std::system(cmd.c_str());
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  return rc == 0 ? 0 : 1;
}
