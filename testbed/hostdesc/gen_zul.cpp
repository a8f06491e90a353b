// Area "healthlog": what the health-log daemon reads that no other area
// holds: the load averages, the per-CPU usage that "esxtop -b" prints, the
// time stamps "stat -c %y" gives for the module files and process commands,
// and the platform UUID of "esxcli hardware platform get" (the SMBIOS
// system UUID).
#include <cstdarg>
#include <cstdio>
#include <set>

#include "hostdesc.h"

namespace testbed {

// Defined in another source file. The declaration has to stay outside the unnamed namespace, or it
// would name a different function local to this file.
std::string ModuleFile(const rapidjson::Value& m);

namespace {

// The attribute lets the compiler check arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this position on a definition.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  // Longer results are cut to 1023 characters, so text of unbounded length should be appended
  // outside this function.
  char b[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  return b;
}

// Collects paths in a set, so a command run by several processes gets one fixture.
void FileTimes(const HostDesc& desc, const std::string& root) {
  const auto& hl = desc.Section("healthlog");
  std::set<std::string> paths;
  for (const auto& w : DescArray(desc.Section("processes"), "list").GetArray()) {
    std::string cmd = DescStr(w, "command");
    // A bare name is looked for in /bin, so "foo" becomes "/bin/foo"; a command containing a slash
    // is kept unchanged.
    if (!cmd.empty()) paths.insert(cmd.find('/') == std::string::npos ? "/bin/" + cmd : cmd);
  }
  for (const auto& m : DescArray(desc.Section("modules"), "list").GetArray())
    if (!DescBool(m, "no_file")) paths.insert(ModuleFile(m));
  const rapidjson::Value& times = hl.HasMember("file_times") ? hl["file_times"] : hl;
  for (const std::string& p : paths) {
    // The path's own entry wins, then "default_file_time", then the built-in stamp.
    std::string t = DescStr(times, p.c_str(), DescStr(hl, "default_file_time", "2022-08-31 02:13:45.000000000 +0000"));
    WriteCommandFixture(root, "stat", {"-c", "%y", p}, t + "\n");
  }
}

// Header and data row grow side by side, and columns match only by position, so each addition to
// one needs its counterpart in the other. Two CPUs give: time stamp, used 0, used 1, total, util
// 0, util 1.
void Cpus(const HostDesc& desc, const std::string& root) {
  const auto& cpus = DescArray(desc.Section("healthlog"), "cpu_usage");
  std::string list, head = "\"(PDH-CSV 4.0) (UTC)(0)\"", data = "\"12/26/2026 20:00:00\"", util;
  std::string host = DescStr(desc.Section("os"), "hostname", "esxi-host");
  for (rapidjson::SizeType i = 0; i < cpus.Size(); ++i) {
    list += Format("CPU:%u\n   Id: %u\n   Package Id: 0\n   Family: 6\n   Brand: Emulated CPU\n", i, i);
    // After C escaping and formatting, the column reads \\HOST\Physical Cpu(0)\% Processor Time,
    // in quotes.
    head += Format(",\"\\\\%s\\Physical Cpu(%u)\\%% Processor Time\"", host.c_str(), i);
    data += ",\"" + DescStr(cpus[i], "used", "0.00") + "\"";
  }
  head += Format(",\"\\\\%s\\Physical Cpu(_Total)\\%% Processor Time\"", host.c_str());
  data += ",\"1.00\"";
  for (rapidjson::SizeType i = 0; i < cpus.Size(); ++i) {
    head += Format(",\"\\\\%s\\Physical Cpu(%u)\\%% Util Time\"", host.c_str(), i);
    data += ",\"" + DescStr(cpus[i], "util", "0.00") + "\"";
  }
  WriteCommandFixture(root, "localcli", {"hardware", "cpu", "list"}, list);
  // The arguments select the fixture, so they must match the command line of the caller exactly,
  // including the path of the settings file.
  WriteCommandFixture(root, "esxtop", {"-c", "/opt/wqsdv/data/esxtoprc", "-b", "-n", "1"}, head + "\n" + data + "\n");
}

}  // namespace

void GenHealthLog(const HostDesc& desc, const std::string& root) {
  const auto& hl = desc.Section("healthlog");
  const rapidjson::Value& load = hl.HasMember("load") ? hl["load"] : hl;
  WriteCommandFixture(root, "localcli", {"system", "process", "stats", "load", "get"},
                      "Load Average:\n   Load 1 Minute: " + DescStr(load, "one", "0.25") +
                          "\n   Load 15 Minutes: " + DescStr(load, "fifteen", "0.18") +
                          "\n   Load 5 Minutes: " + DescStr(load, "five", "1.05") + "\n");
  FileTimes(desc, root);
  Cpus(desc, root);
  // The UUID as esxcli prints it: one "0x.." word per byte, in text order.
  const auto& sys = desc.Section("smbios").HasMember("system") ? desc.Section("smbios")["system"] : hl;
  std::string text = DescStr(sys, "uuid", "00000000-0000-0000-0000-000000000000"), words;
  // Takes two characters at a time and skips dashes: "4c4c-45" gives "0x4c 0x4c 0x45". The extra
  // increment steps over the pair's second character, and the loop bound drops a single character
  // left at the end.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '-') continue;
    words += (words.empty() ? "0x" : " 0x") + text.substr(i, 2);
    ++i;
  }
  WriteCommandFixture(root, "esxcli", {"hardware", "platform", "get"},
                      "Platform Information\n   UUID: " + words + "\n   Product Name: " + DescStr(sys, "product") +
                          "\n   Vendor Name: " + DescStr(sys, "manufacturer") + "\n   Serial Number: " +
                          DescStr(sys, "serial") + "\n");
}

}  // namespace testbed
