// The NIC data layer in this process on an emulated host, pass by pass (the
// clock moved on by each step, the host commands on real time): how link reads that fail, once or for good, and a NIC that
// leaves the host move the link state, the conditions and the link traps.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "describedhost.h"
#include "nicdata.h"
#include "nicdesc.h"
#include "nictrap.h"
#include "pcidb.h"
#include "platform/clock.h"
#include "smbiosrecords.h"

namespace xrtnic {
namespace {

using Trap = std::pair<int, int>;  // specific, NIC table index

struct NicHost {
  testbed::DescribedHost host;
  std::vector<Trap> traps;

  NicHost() {
    SmBiosInit();
    init_pci_library();
    ResetNicModuleForTesting();
    SetTrapSinkForTesting([this](int specific, const netsnmp_variable_list* vars) {
      // The third binding is the slot column of the NIC's row.
      const netsnmp_variable_list* slot = vars && vars->next_variable ? vars->next_variable->next_variable : nullptr;
      traps.push_back({specific, slot ? int(slot->name[slot->name_length - 1]) : -1});
    });
    Rebuild();  // the first scan
  }
  ~NicHost() {
    SetTrapSinkForTesting({});
    ResetNicModuleForTesting();
    deinit_pci_library();
    SmBiosDeinit();
  }
  // The periodic rebuild, a minute on.
  void Rebuild() {
    qvsrv::clk::AdvanceForTesting(60000);
    ASSERT_EQ(lock_mibvar_mutex(), 0);
    iGetLogicalInfo();
    unlock_mibvar_mutex();
  }
  // The periodic link check, 30 s on.
  void Check() {
    qvsrv::clk::AdvanceForTesting(30000);
    check_nic_link_status();
  }
  rapidjson::Value& Desc(int nic) { return host.desc.Doc()["nics"]["physical"][nic]; }
  void Fail(int nic, const char* ops) {
    auto& a = host.desc.Doc().GetAllocator();
    if (Desc(nic).HasMember("fail")) Desc(nic)["fail"].SetString(ops, a);
    else Desc(nic).AddMember("fail", rapidjson::Value(ops, a), a);
    host.Apply();
  }
  const IfPhys& Nic(int nic) { return get_NicMibVars().IfPhysArray.at(size_t(nic)); }
  std::vector<Trap> TakeTraps() { return std::exchange(traps, {}); }
};

TEST(NicData, OneFailedLinkReadKeepsTheLinkOneThatStaysTakesItDownOnce) {
  NicHost h;
  ASSERT_EQ(h.Nic(1).LinkStatus, 1);
  ASSERT_EQ(h.Nic(1).Condition, 2);
  // One failed read in a check, then readable: nothing changes.
  h.Fail(1, "1,10");
  h.Check();
  h.Fail(1, "");
  h.Check();
  EXPECT_EQ(h.Nic(1).LinkStatus, 1);
  // A failed read in the pass that vmnic0's loss forces: only vmnic0 traps.
  h.Fail(1, "1,10");
  testbed::SetNicLink(h.host.desc, "vmnic0", false);
  h.host.Apply();
  h.Check();
  EXPECT_EQ(h.TakeTraps(), (std::vector<Trap>{{18012, 1}}));
  EXPECT_EQ(h.Nic(1).LinkStatus, 1);
  EXPECT_EQ(h.Nic(1).Condition, 2);
  // Still unreadable at the next check: down, with its trap, once.
  h.Check();
  EXPECT_EQ(h.TakeTraps(), (std::vector<Trap>{{18012, 2}}));
  EXPECT_EQ(h.Nic(1).LinkStatus, 2);
  EXPECT_EQ(h.Nic(1).Condition, 4);
  EXPECT_EQ(h.Nic(1).Status, 4);
  EXPECT_EQ(get_NicMibVars().MibCondition, 4);
  for (int i = 0; i < 3; ++i) h.Check(), h.Rebuild();
  EXPECT_TRUE(h.TakeTraps().empty());
  EXPECT_EQ(get_NicMibVars().NumPhysNics, 4);
  // Readable again with its link up: restored.
  h.Fail(1, "");
  h.Check();
  EXPECT_EQ(h.TakeTraps(), (std::vector<Trap>{{18011, 2}}));
  EXPECT_EQ(h.Nic(1).Condition, 2);
}

TEST(NicData, ANicThatLeftTheListIsDownAtItsFirstFailedRead) {
  NicHost h;
  auto& nics = h.host.desc.Doc()["nics"]["physical"];
  nics.Erase(nics.Begin() + 1);
  h.host.Apply();
  // The rebuild finds vmnic1 gone from the list; the next check cannot read
  // it and takes it down at once.
  h.Rebuild();
  EXPECT_TRUE(h.TakeTraps().empty());
  h.Check();
  EXPECT_EQ(h.TakeTraps(), (std::vector<Trap>{{18012, 2}}));
  EXPECT_EQ(h.Nic(1).LinkStatus, 2);
  EXPECT_EQ(h.Nic(1).InterfaceName, "vmnic1");
  for (int i = 0; i < 2; ++i) h.Check(), h.Rebuild();
  EXPECT_TRUE(h.TakeTraps().empty());
  // A never-up NIC that leaves stays as it was: condition 1, no trap.
  nics.Erase(nics.Begin() + 2);  // vmnic3
  h.host.Apply();
  h.Rebuild();
  h.Check();
  EXPECT_TRUE(h.TakeTraps().empty());
  EXPECT_EQ(h.Nic(3).Condition, 1);
}

}  // namespace
}  // namespace xrtnic
