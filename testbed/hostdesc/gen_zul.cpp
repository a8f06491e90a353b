// The host commands the health-log daemon reads, as ESXi prints them, from
// the areas "processes", "modules", "filesystems" and "healthlog" (load,
// memory, CPU usage, platform UUID and file times).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>

#include "hostdesc.h"

namespace testbed {
namespace {

std::string Line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* fmt, ...) {
  char b[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  return b;
}

std::string FileTime(const HostDesc& desc, const std::string& path) {
  const auto& hl = desc.Section("healthlog");
  const auto& times = hl.HasMember("file_times") && hl["file_times"].IsObject() ? hl["file_times"] : hl;
  std::string t = DescStr(times, path.c_str());
  return t.empty() ? DescStr(hl, "default_file_time", "2022-08-31 02:13:45.000000000 +0000") : t;
}

void Stat(const HostDesc& desc, const std::string& root, const std::string& path, std::set<std::string>& done) {
  if (path.empty() || !done.insert(path).second) return;
  WriteCommandFixture(root, "stat", {"-c", "%y", path}, FileTime(desc, path) + "\n");
}

void Processes(const HostDesc& desc, const std::string& root, std::set<std::string>& stats) {
  std::string full = "WID      CID      World Name                                Command\n";
  std::string worlds = "WID      CID      World Name\n";
  std::string cartels = "CID      Cartel Name\n";
  for (const auto& w : DescArray(desc.Section("processes"), "list").GetArray()) {
    long long wid = DescInt(w, "wid"), cid = DescInt(w, "cid");
    std::string name = DescStr(w, "name"), cmd = DescStr(w, "command"), args = DescStr(w, "args");
    std::string line = cmd + (args.empty() ? "" : " " + args);
    full += Line("%-8lld %-8lld %-41s %s\n", wid, cid, name.c_str(), line.c_str());
    worlds += Line("%-8lld %-8lld %s\n", wid, cid, name.c_str());
    if (cid != 0 && cid == wid) cartels += Line("%-8lld %s\n", cid, name.c_str());
    if (cmd.find('/') != std::string::npos) Stat(desc, root, cmd, stats);
    else if (!cmd.empty()) Stat(desc, root, "/bin/" + cmd, stats);
  }
  WriteCommandFixture(root, "ps", {"-Ccu"}, full);
  WriteCommandFixture(root, "ps", {"-C"}, cartels);
  WriteCommandFixture(root, "ps", {}, worlds);
}

void Modules(const HostDesc& desc, const std::string& root, std::set<std::string>& stats) {
  std::string list =
      "Name                           Is Loaded  Is Enabled\n"
      "-----------------------------  ---------  ----------\n";
  for (const auto& m : DescArray(desc.Section("modules"), "list").GetArray()) {
    std::string name = DescStr(m, "name");
    list += Line("%-29s  %9s  %10s\n", name.c_str(), DescBool(m, "loaded", true) ? "true" : "false",
                 DescBool(m, "enabled", true) ? "true" : "false");
    std::string file = DescStr(m, "file", "/usr/lib/vmware/vmkmod/" + name);
    std::string get = "   Module: " + name + "\n";
    if (!DescBool(m, "no_file")) get += "   Module File: " + file + "\n";
    get += "   License: " + DescStr(m, "license", "VMware") + "\n";
    get += "   Version: " + DescStr(m, "version", "7.0.3-0.0.20328353") + "\n";
    get += "   Build Type: release\n   Provided Namespaces:\n   Required Namespaces: com.vmware.vmkapi@v2_6_0_0\n";
    get += "   Contains Debug Info: false\n   Load Address: 0x420023800000\n";
    WriteCommandFixture(root, "localcli", {"system", "module", "get", "-m", name}, get);
    if (!DescBool(m, "no_file")) Stat(desc, root, file, stats);
  }
  WriteCommandFixture(root, "localcli", {"system", "module", "list"}, list);
}

void Filesystems(const HostDesc& desc, const std::string& root) {
  struct Row {
    std::string mount, name, uuid, mounted, type, size, free;
  };
  std::vector<Row> rows;
  std::string df = "Filesystem         Bytes         Used    Available Use% Mounted on\n";
  for (const auto& f : DescArray(desc.Section("filesystems"), "list").GetArray()) {
    uint64_t size = DescU64(f, "size"), used = DescU64(f, "used");
    std::string mount = DescStr(f, "mount");
    std::string name = DescStr(f, "name", mount.substr(mount.rfind('/') + 1));
    std::string uuid = DescStr(f, "uuid");
    rows.push_back({"/vmfs/volumes/" + (uuid.empty() ? name : uuid), name, uuid, "true", DescStr(f, "type"),
                    std::to_string(size), std::to_string(size - used)});
    unsigned pct = size ? unsigned((used * 100 + size - 1) / size) : 0;
    df += Line("%-10s %14llu %12llu %12llu %3u%% %s\n", DescStr(f, "type").c_str(),
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(used),
               static_cast<unsigned long long>(size - used), pct, mount.c_str());
  }
  const char* head[] = {"Mount Point", "Volume Name", "UUID", "Mounted", "Type", "Size", "Free"};
  size_t width[7];
  for (int c = 0; c < 7; ++c) width[c] = std::string(head[c]).size();
  for (const Row& r : rows) {
    const std::string* v[] = {&r.mount, &r.name, &r.uuid, &r.mounted, &r.type, &r.size, &r.free};
    for (int c = 0; c < 7; ++c) width[c] = std::max(width[c], v[c]->size());
  }
  auto line = [&](const std::string* v[7]) {
    std::string s;
    for (int c = 0; c < 7; ++c) {
      std::string cell = *v[c];
      if (c < 6) cell.resize(width[c] + 2, ' ');
      s += cell;
    }
    return s + "\n";
  };
  std::string h[7], d[7];
  const std::string* hp[7];
  const std::string* dp[7];
  for (int c = 0; c < 7; ++c) h[c] = head[c], d[c] = std::string(width[c], '-'), hp[c] = &h[c], dp[c] = &d[c];
  std::string out = line(hp) + line(dp);
  for (const Row& r : rows) {
    const std::string* v[] = {&r.mount, &r.name, &r.uuid, &r.mounted, &r.type, &r.size, &r.free};
    out += line(v);
  }
  WriteCommandFixture(root, "localcli", {"storage", "filesystem", "list"}, out);
  WriteCommandFixture(root, "df", {"-u"}, df);
}

void Usage(const HostDesc& desc, const std::string& root) {
  const auto& hl = desc.Section("healthlog");
  const auto& load = hl.HasMember("load") ? hl["load"] : hl;
  WriteCommandFixture(root, "localcli", {"system", "process", "stats", "load", "get"},
                      "Load Average:\n   Load 1 Minute: " + DescStr(load, "one", "0.25") +
                          "\n   Load 15 Minutes: " + DescStr(load, "fifteen", "0.18") +
                          "\n   Load 5 Minutes: " + DescStr(load, "five", "1.05") + "\n");
  const auto& mem = hl.HasMember("memory") ? hl["memory"] : hl;
  auto kb = [&](const char* k, uint64_t def) { return std::to_string(DescU64(mem, k, def)); };
  WriteCommandFixture(root, "vsish", {"-e", "get", "/memory/comprehensive"},
                      "Comprehensive {\n   Physical memory estimate:" + kb("physical_kb", 134181480) +
                          " KB\n   Given to VMM:" + kb("vmm_kb", 20971520) + " KB\n   Free:" + kb("free_kb", 98123456) +
                          " KB\n   Kernel reserved:" + kb("kernel_kb", 1048576) + " KB\n}\n");
  WriteCommandFixture(root, "vsish", {"-e", "cat", "/sched/globalStats/memory/memStats"},
                      "memStats {\n   reserved-memory:" + kb("reserved_kb", 36058024) +
                          " KB\n   available-memory:" + kb("available_kb", 98123456) +
                          " KB\n   overhead:1024 KB\n}\n");
  const auto& cpus = DescArray(hl, "cpu_usage");
  std::string list;
  std::string head = "\"(PDH-CSV 4.0) (UTC)(0)\"", data = "\"12/26/2026 20:00:00\"";
  for (rapidjson::SizeType i = 0; i < cpus.Size(); ++i) {
    list += Line("CPU:%u\n   Id: %u\n   Package Id: 0\n   Family: 6\n   Brand: Emulated CPU\n", i, i);
    head += Line(",\"\\\\esxi-host\\Physical Cpu(%u)\\%% Processor Time\"", i);
    data += ",\"" + DescStr(cpus[i], "used", "0.00") + "\"";
  }
  head += ",\"\\\\esxi-host\\Physical Cpu(_Total)\\% Processor Time\"";
  data += ",\"1.00\"";
  for (rapidjson::SizeType i = 0; i < cpus.Size(); ++i) {
    head += Line(",\"\\\\esxi-host\\Physical Cpu(%u)\\%% Util Time\"", i);
    data += ",\"" + DescStr(cpus[i], "util", "0.00") + "\"";
  }
  WriteCommandFixture(root, "localcli", {"hardware", "cpu", "list"}, list);
  WriteCommandFixture(root, "esxtop", {"-c", "/opt/wqsdv/data/esxtoprc", "-b", "-n", "1"}, head + "\n" + data + "\n");
  std::string uuid = DescStr(hl, "platform_uuid", "0x30 0x31 0x32 0x33 0x34 0x35 0x36 0x37 0x38 0x39 0x41 0x42 0x43 0x44 0x45 0x46");
  WriteCommandFixture(root, "esxcli", {"hardware", "platform", "get"},
                      "Platform Information\n   UUID: " + uuid + "\n   Product Name: " +
                          DescStr(hl, "product", "Emulated Server Gen11") + "\n   Vendor Name: " +
                          DescStr(hl, "vendor", "Emulated") + "\n");
}

}  // namespace

void GenHealthLog(const HostDesc& desc, const std::string& root) {
  std::set<std::string> stats;
  Processes(desc, root, stats);
  Modules(desc, root, stats);
  Filesystems(desc, root);
  Usage(desc, root);
}

}  // namespace testbed
