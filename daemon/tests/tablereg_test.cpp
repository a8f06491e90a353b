// The table registration every module uses: the registration, its
// container and cache as the library holds them, the reload of a periodic
// check, and a failed step's line.
#include <string>

#include <gtest/gtest.h>

#include "../../common/tests/log_capture.h"
#include "tablereg.h"
#include "wqsd.h"

namespace {

int g_loads = 0;
int Load(netsnmp_cache*, void*) {
  ++g_loads;
  return 0;
}
void Free(netsnmp_cache*, void*) {}
int Handler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info*, netsnmp_request_info*) {
  return SNMP_ERR_NOERROR;
}

const oid kTable[] = {1, 3, 6, 1, 4, 1, 232, 99, 1, 1};

class TableReg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_CONNECTION_WARNINGS, 1);
    init_agent("wqsdtest");
    wqsd_enable_snmp_log();
  }
  CachedTableSpec Spec(const char* name) {
    CachedTableSpec s{name, kTable, OID_LENGTH(kTable), 2, 7, 120, 0x1f, Handler, Load, Free};
    return s;
  }
  LogCapture log;
};

TEST_F(TableReg, RegistersContainerAndCacheAndReloadsByOid) {
  netsnmp_container* c = register_cached_table(Spec("xrtTestTable"));
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->container_name, "xrtTestTable container");
  netsnmp_cache* cache = netsnmp_cache_find_by_oid(kTable, OID_LENGTH(kTable));
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->timeout, 120);
  EXPECT_EQ(cache->flags, 0x1fu);
  EXPECT_EQ(cache->magic, c);
  int before = g_loads;
  EXPECT_TRUE(reload_cached_table(kTable, OID_LENGTH(kTable)));
  EXPECT_EQ(g_loads, before + 1);
  const oid other[] = {1, 3, 6, 1, 4, 1, 232, 99, 2};
  EXPECT_FALSE(reload_cached_table(other, OID_LENGTH(other)));

  // The same table again: the registration step fails, the table is absent
  // and the line names it.
  EXPECT_EQ(register_cached_table(Spec("xrtTestTable")), nullptr);
  EXPECT_TRUE(log.Has("error registering table handler for xrtTestTable\n"));
}

}  // namespace
