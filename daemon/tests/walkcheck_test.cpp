// Every subtree wqsdv serves, walked end to end through Debian's snmpd as
// AgentX master on the default emulated host. The subtrees are the
// sub-agent's entries in the master's registration table, so a module that
// registers more is walked without a change here. For every instance the
// daemon serves: the walk's names strictly increase, bulk walks return the
// same bindings, a walk of each registration alone returns its part of the
// whole walk, a GET of the name answers the walk's type and value (counters
// and time ticks may move between requests: their types only), and a GET of
// a name next to it that the walk did not return answers no value and a
// GETNEXT of that name the next instance the walks returned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemonbed.h"
#include "modules.h"

namespace {

using daemon_test::DaemonBed;
using daemon_test::kReady;

constexpr int kWait = 60000;
// nsModuleName of the master's registration table, indexed by context,
// subtree and priority.
constexpr const char* kRegistrationNames = ".1.3.6.1.4.1.8072.1.2.1.1.4";
constexpr const char* kSubAgent = "AgentX subagent ";
constexpr const char* kEnterprise = ".1.3.6.1.4.1.232";
constexpr size_t kGetBatch = 20;
// The manager's time limit for one request (a table's first load answers it).
const std::vector<std::string> kPatience = {"-t", "15"};

// The module (by its name in the daemon's module table) that serves a
// subtree; the longest prefix wins.
struct Owner {
  const char* prefix;
  const char* module;
};
constexpr Owner kOwners[] = {
    {".1.3.6.1.4.1.232.11", "xrtHost"},     {".1.3.6.1.2.1.25", "xrtHost"},
    {".1.3.6.1.4.1.232.18", "xrtNic"},      {".1.3.6.1.2.1.2", "xrtNic"},
    {".1.3.6.1.2.1.4", "xrtNic"},           {".1.3.6.1.2.1.55", "xrtNic"},
    {".1.3.6.1.4.1.232.16", "xrtFca"},      {".1.3.6.1.4.1.232.14", "xrtIde"},
    {".1.3.6.1.4.1.232.1.2.13", "xrtStdPci"}, {".1.3.6.1.4.1.232.1.2.23", "xrtStdPci"},
    {".1.3.6.1.4.1.232.1.2.15", "xrtSeUSB"}, {".1.3.6.1.4.1.232.169", "xrtiScsi"},
    {".1.3.6.1.2.1.47", "entityMIB"},
};
constexpr const char* kUnknownModule = "a module this test does not know";

// Types whose values may move between two requests.
const std::set<std::string> kMoving = {"Counter32", "Counter64", "Timeticks"};

using Arcs = std::vector<uint32_t>;

Arcs ParseOid(const std::string& text) {
  Arcs arcs;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '.');)
    if (!part.empty()) arcs.push_back(uint32_t(std::stoul(part)));
  return arcs;
}

std::string OidText(const Arcs& arcs) {
  std::string s;
  for (uint32_t a : arcs) s += "." + std::to_string(a);
  return s;
}

bool HasPrefix(const Arcs& oid, const Arcs& prefix) {
  return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

struct Binding {
  Arcs oid;
  std::string name;   // the OID as the tool printed it
  std::string type;   // "INTEGER", "STRING", ...; "" for an empty string
  std::string value;  // the rest, continuation lines included
};

// The tool's bindings ("-On" output): a line that begins with a name starts
// one, other lines continue its value (strings with line breaks, long hex).
std::vector<Binding> ParseBindings(const std::string& out) {
  static const std::set<std::string> kTypes = {
      "INTEGER",   "STRING",    "Hex-STRING", "OID",     "Timeticks", "Gauge32", "Counter32",
      "Counter64", "IpAddress", "Opaque",     "BITS",    "UInteger32", "Network Address"};
  std::vector<Binding> list;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find(" = ");
    if (line.rfind(".", 0) == 0 && eq != std::string::npos) {
      Binding b;
      b.name = line.substr(0, eq);
      b.oid = ParseOid(b.name);
      std::string rest = line.substr(eq + 3);
      size_t colon = rest.find(": ");
      if (colon != std::string::npos && kTypes.count(rest.substr(0, colon))) {
        b.type = rest.substr(0, colon);
        b.value = rest.substr(colon + 2);
      } else {
        b.value = rest;
      }
      list.push_back(b);
    } else if (!list.empty()) {
      list.back().value += "\n" + line;
    }
  }
  return list;
}

// "No Such Object ...", "No Such Instance ...", "No more variables ...".
bool IsException(const Binding& b) { return b.type.empty() && b.value.rfind("No ", 0) == 0; }

std::string Shown(const Binding& b) { return b.type.empty() ? b.value : b.type + ": " + b.value; }

bool SameAnswer(const Binding& a, const Binding& b) {
  return a.type == b.type && (kMoving.count(a.type) || a.value == b.value);
}

struct Registration {
  Arcs subtree;
  int priority;
  bool subAgent;
};

// The master's registrations of the default context, from the names of its
// registration table.
std::vector<Registration> Registrations(const std::vector<Binding>& names) {
  const Arcs column = ParseOid(kRegistrationNames);
  std::vector<Registration> list;
  for (const Binding& b : names) {
    if (!HasPrefix(b.oid, column)) continue;
    Arcs index(b.oid.begin() + long(column.size()), b.oid.end());
    if (index.empty() || index[0] != 0 || index.size() < 3) continue;  // another context
    size_t len = index[1];
    if (index.size() != 2 + len + 1) continue;
    Registration r;
    r.subtree.assign(index.begin() + 2, index.begin() + 2 + long(len));
    r.priority = int(index.back());
    r.subAgent = b.value.find(kSubAgent) != std::string::npos;
    list.push_back(r);
  }
  return list;
}

// The registration that answers for an instance: the longest subtree that
// holds it, of those the one of lowest priority value.
const Registration* Answerer(const std::vector<Registration>& regs, const Arcs& oid) {
  const Registration* best = nullptr;
  for (const Registration& r : regs) {
    if (!HasPrefix(oid, r.subtree)) continue;
    if (!best || r.subtree.size() > best->subtree.size() ||
        (r.subtree.size() == best->subtree.size() && r.priority < best->priority))
      best = &r;
  }
  return best;
}

std::string ModuleOf(const Arcs& oid) {
  const Owner* best = nullptr;
  size_t bestLen = 0;
  for (const Owner& o : kOwners) {
    Arcs p = ParseOid(o.prefix);
    if (HasPrefix(oid, p) && p.size() > bestLen) {
      best = &o;
      bestLen = p.size();
    }
  }
  return best ? best->module : kUnknownModule;
}

// The subtrees to walk: the enterprise root for the sub-agent's vendor
// subtrees, each other registration of it on its own, none inside another.
std::vector<Arcs> WalkRoots(const std::vector<Registration>& regs) {
  const Arcs enterprise = ParseOid(kEnterprise);
  std::set<Arcs> roots;
  for (const Registration& r : regs)
    if (r.subAgent) roots.insert(HasPrefix(r.subtree, enterprise) ? enterprise : r.subtree);
  std::vector<Arcs> out;
  for (const Arcs& r : roots) {
    bool inner = false;
    for (const Arcs& o : roots)
      if (o != r && HasPrefix(r, o)) inner = true;
    if (!inner) out.push_back(r);
  }
  return out;
}

// Findings by module; those of a module still being built are printed only.
class Findings {
 public:
  void Add(const Arcs& oid, const std::string& text) { byModule_[ModuleOf(oid)].push_back(text); }
  void Report() const {
    for (const auto& [module, list] : byModule_) {
      std::string text;
      for (const std::string& f : list) text += "  " + f + "\n";
      ADD_FAILURE() << "module " << module << ", " << list.size() << " findings:\n" << text;
    }
  }

 private:
  std::map<std::string, std::vector<std::string>> byModule_;
};

class Walker {
 public:
  Walker(const DaemonBed& bed, const std::vector<Registration>& regs, Findings& found)
      : bed_(bed), regs_(regs), found_(found) {}

  // The tool's walk of a subtree, checked for strictly increasing names;
  // the bindings that the sub-agent answers.
  std::vector<Binding> Walk(const std::vector<std::string>& tool, const Arcs& root) {
    std::vector<std::string> argv = tool;
    argv.insert(argv.begin() + 1, kPatience.begin(), kPatience.end());
    argv.push_back(OidText(root));
    testbed::ProgramRun run = bed_.ManagerRun(argv);
    std::string what = argv[0] + " " + (tool.size() > 1 ? tool[1] + " " : "") + OidText(root);
    if (run.status != 0) found_.Add(root, what + " failed: " + run.err);
    std::vector<Binding> all = ParseBindings(run.out), mine;
    for (const Binding& b : all)
      if (!IsException(b)) walked_.insert(b.oid);
    for (size_t i = 0; i < all.size(); ++i) {
      if (i > 0 && !(all[i - 1].oid < all[i].oid))
        found_.Add(all[i].oid, what + ": " + all[i].name + " follows " + all[i - 1].name);
      const Registration* r = Answerer(regs_, all[i].oid);
      if (r && r->subAgent && !IsException(all[i])) mine.push_back(all[i]);
    }
    return mine;
  }

  // The same bindings in both lists (names, types and values).
  void Agree(const std::string& what, const std::vector<Binding>& expected, const std::vector<Binding>& got) {
    std::map<Arcs, const Binding*> by;
    for (const Binding& x : got) by[x.oid] = &x;
    std::set<Arcs> seen;
    for (const Binding& x : expected) {
      seen.insert(x.oid);
      auto it = by.find(x.oid);
      if (it == by.end())
        found_.Add(x.oid, x.name + ": walked, missing from the " + what);
      else if (!SameAnswer(x, *it->second))
        found_.Add(x.oid, x.name + ": walk " + Shown(x) + ", " + what + " " + Shown(*it->second));
    }
    for (const Binding& x : got)
      if (!seen.count(x.oid)) found_.Add(x.oid, x.name + ": in the " + what + " only (" + Shown(x) + ")");
  }

  // GETs (or GETNEXTs) of the names, a batch to a request; a request that
  // fails as a whole is asked again name by name to find the one.
  // check(index, answer or nullptr) sees each name's binding.
  template <class Check>
  void Get(const std::vector<Arcs>& names, Check check, const std::string& tool = "snmpget") {
    for (size_t at = 0; at < names.size(); at += kGetBatch) {
      size_t end = std::min(names.size(), at + kGetBatch);
      std::vector<std::string> argv = {tool, kPatience[0], kPatience[1]};
      for (size_t i = at; i < end; ++i) argv.push_back(OidText(names[i]));
      testbed::ProgramRun get = bed_.ManagerRun(argv);
      std::vector<Binding> answer = ParseBindings(get.out);
      if (get.status == 0 && answer.size() == end - at) {
        for (size_t i = at; i < end; ++i) check(i, &answer[i - at]);
        continue;
      }
      for (size_t i = at; i < end; ++i) {
        testbed::ProgramRun one = bed_.ManagerRun({tool, kPatience[0], kPatience[1], OidText(names[i])});
        std::vector<Binding> a = ParseBindings(one.out);
        if (one.status != 0 || a.size() != 1)
          found_.Add(names[i], OidText(names[i]) + ": " + tool + " failed: " + one.out + one.err);
        else
          check(i, &a[0]);
      }
    }
  }

  // Every name any walk returned, in order.
  std::vector<Arcs> Walked() const { return {walked_.begin(), walked_.end()}; }

 private:
  const DaemonBed& bed_;
  std::set<Arcs> walked_;
  const std::vector<Registration>& regs_;
  Findings& found_;
};

TEST(WqsdvWalk, EveryServedInstanceWalksBulkWalksAndGetsAlike) {
  // The daemon's clock at real speed: no table's cache runs out and no
  // periodic check runs while the walks and their GETs compare answers.
  daemon_test::BedOptions options;
  options.clockScale = 1;
  DaemonBed bed(options);
  ASSERT_TRUE(bed.StartDaemon());
  ASSERT_TRUE(bed.WaitLine(kReady, kWait));

  testbed::ProgramRun table = bed.ManagerRun({"snmpwalk", kRegistrationNames});
  ASSERT_EQ(table.status, 0) << table.err;
  std::vector<Registration> regs = Registrations(ParseBindings(table.out));
  std::set<std::string> tableModules;
  size_t count = 0;
  const MibModule* rows = mib_modules(&count);
  for (size_t i = 0; i < count; ++i) tableModules.insert(rows[i].name);

  // Every module of the daemon's table registers something, and every
  // registration belongs to a module of the table.
  std::map<std::string, int> regsOf;
  for (const Registration& r : regs)
    if (r.subAgent) ++regsOf[ModuleOf(r.subtree)];
  for (const std::string& m : tableModules) EXPECT_GT(regsOf[m], 0) << m << " registered no subtree";
  for (const auto& [module, n] : regsOf)
    EXPECT_TRUE(tableModules.count(module)) << n << " registrations of " << module << ", which is not in the module table";

  Findings found;
  Walker walker(bed, regs, found);
  std::vector<Binding> ours;
  const std::vector<Arcs> roots = WalkRoots(regs);
  for (const Arcs& root : roots) {
    std::vector<Binding> walk = walker.Walk({"snmpwalk"}, root);
    walker.Agree("bulk walk", walk, walker.Walk({"snmpbulkwalk"}, root));
    walker.Agree("bulk walk of 64 repetitions", walk, walker.Walk({"snmpbulkwalk", "-Cr64"}, root));
    ours.insert(ours.end(), walk.begin(), walk.end());
  }
  for (const Registration& r : regs) {
    if (!r.subAgent) continue;
    std::vector<Binding> part;
    for (const Binding& x : ours)
      if (HasPrefix(x.oid, r.subtree)) part.push_back(x);
    walker.Agree("walk of " + OidText(r.subtree), part, walker.Walk({"snmpwalk"}, r.subtree));
  }

  std::vector<Arcs> names;
  for (const Binding& x : ours) names.push_back(x.oid);
  walker.Get(names, [&](size_t i, const Binding* got) {
    const Binding& walked = ours[i];
    if (got->oid != walked.oid) got = nullptr;
    if (!got)
      found.Add(walked.oid, walked.name + ": GET gave no binding (walk " + Shown(walked) + ")");
    else if (!SameAnswer(walked, *got))
      found.Add(walked.oid, walked.name + ": GET " + Shown(*got) + ", walk " + Shown(walked));
  });

  // Next to each instance: the name with one more arc, its parent and its
  // last arc plus one, where the walk returned none of them.
  std::set<Arcs> walked(names.begin(), names.end()), asked;
  std::vector<Arcs> near;
  for (const Arcs& n : names) {
    Arcs longer = n, parent(n.begin(), n.end() - 1), after = n;
    longer.push_back(0);
    ++after.back();
    for (const Arcs& c : {longer, parent, after})
      if (!walked.count(c) && asked.insert(c).second) near.push_back(c);
  }
  walker.Get(near, [&](size_t i, const Binding* got) {
    if (got->oid == near[i] && !IsException(*got))
      found.Add(near[i], got->name + ": GET answers " + Shown(*got) + ", the walk has no such instance");
  });
  // Their GETNEXT: the first instance past them of all walks, a name outside
  // the walked subtrees before it, or the end of the view past them all.
  std::vector<Arcs> known = walker.Walked();
  auto inWalked = [&](const Arcs& oid) {
    for (const Arcs& root : roots)
      if (HasPrefix(oid, root)) return true;
    return false;
  };
  walker.Get(near, [&](size_t i, const Binding* got) {
    auto next = std::upper_bound(known.begin(), known.end(), near[i]);
    bool right = next != known.end() && got->oid == *next;
    bool outside = !IsException(*got) && near[i] < got->oid && (next == known.end() || got->oid < *next) &&
                   !inWalked(got->oid);
    bool end = next == known.end() && IsException(*got);
    if (!right && !outside && !end)
      found.Add(near[i], OidText(near[i]) + ": GETNEXT gives " + got->name + ", the walks " +
                             (next == known.end() ? std::string("nothing after it") : OidText(*next)));
  }, "snmpgetnext");

  // Each module that registered something serves instances.
  std::map<std::string, size_t> served;
  for (const Binding& x : ours) ++served[ModuleOf(x.oid)];
  for (const auto& [module, n] : regsOf) EXPECT_GT(served[module], 0u) << module << " served no instance";
  found.Report();
  // A request that outlasts the master's AgentX time-out makes it close the
  // daemon's session, and every later request finds nothing.
  for (const std::string& line : bed.Log())
    EXPECT_EQ(line.find("AgentX master disconnected us"), std::string::npos)
        << line << "the findings after this follow from the closed session";
  for (const auto& [module, n] : served) std::printf("module %s: %zu instances checked\n", module.c_str(), n);
}

}  // namespace
