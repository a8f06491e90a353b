// The table registration every module uses: the registration, its
// container and cache as the library holds them, the reload of a periodic
// check, a failed step's line, and the common GET handler's answers.
#include <string>

#include <gtest/gtest.h>

#include "../../common/tests/log_capture.h"
#include "platform/clock.h"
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

// A table's cache time-out is given in the daemon's seconds: under a fast
// test clock the library's cache expires as soon as the daemon's would.
TEST_F(TableReg, CacheTimeOutFollowsTheDaemonsClock) {
  struct Case {
    double scale;  // virtual milliseconds per real one
    int seconds;
    int real;
  } cases[] = {
      {1, 120, 120}, {1, 1200, 1200}, {10, 120, 12}, {10, 15, 2}, {60, 60, 1}, {1000, 300, 1}, {1000, 1, 1},
  };
  oid sub = 10;
  for (const Case& c : cases) {
    const oid root[] = {1, 3, 6, 1, 4, 1, 232, 99, 3, sub++};
    qvsrv::clk::SetScaleForTesting(c.scale);
    CachedTableSpec s{"xrtScaledTable", root, OID_LENGTH(root), 1, 2, c.seconds, kCacheNoInvalidateOnSet,
                      Handler, Load, Free};
    netsnmp_container* container = register_cached_table(s);
    qvsrv::clk::SetScaleForTesting(1);
    ASSERT_NE(container, nullptr);
    netsnmp_cache* cache = netsnmp_cache_find_by_oid(root, OID_LENGTH(root));
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->timeout, c.real) << c.seconds << " s at scale " << c.scale;
  }
}

struct TestRow {
  RowIndex<1> head;
  long value;
};

// One GET of a column of a row (none: no row) through the common handler:
// the type the request's binding ends with (an exception's tag on an error).
u_char GetColumn(TestRow* row, unsigned column, int missingRow) {
  const oid name[] = {1, 3, 6, 1, 4, 1, 232, 99, 1, 1, 1, column, 1};
  netsnmp_variable_list* vb = nullptr;
  snmp_varlist_add_variable(&vb, name, OID_LENGTH(name), ASN_NULL, nullptr, 0);
  netsnmp_request_info request{};
  request.requestvb = vb;
  netsnmp_table_request_info info{};
  info.colnum = column;
  netsnmp_request_add_list_data(&request, netsnmp_create_data_list(TABLE_HANDLER_NAME, &info, nullptr));
  if (row) netsnmp_request_add_list_data(&request, netsnmp_create_data_list(TABLE_CONTAINER_ROW, row, nullptr));
  netsnmp_agent_request_info reqinfo{};
  reqinfo.mode = MODE_GET;
  handle_table_get<TestRow>(
      "xrtTestTable", &reqinfo, &request,
      [](TestRow* r, unsigned col, ColumnAnswer& a) {
        switch (col) {
          case 1: a.Int(r->value); return true;
          case 2: return r->value ? (a.Int(r->value), true) : a.NoInstance();
          default: return false;
        }
      },
      missingRow);
  u_char type = vb->type;
  netsnmp_free_all_list_data(request.parent_data);
  snmp_free_varbind(vb);
  return type;
}

int g_fills = 0;
int FillFails(netsnmp_container*) {
  ++g_fills;
  return -1;
}
const TableCache kFailingCache{"xrtTestTable", FillFails, FreeRow<TestRow>};
const TableCache kZeroCache{"xrtTestTable", LoadAnswerZero<FillFails>, FreeRow<TestRow>};

TEST_F(TableReg, CacheCallbacksCheckTheContainerAndGiveTheLoadsAnswer) {
  auto hasError = [this](const char* text) {
    for (const auto& l : log.Lines())
      if (l.level == LOG_ERR && l.text == text) return true;
    return false;
  };
  // Without cache or container: the line at error level, no load, -1.
  netsnmp_cache cache{};
  EXPECT_EQ(table_cache_load<kFailingCache>(nullptr, nullptr), -1);
  EXPECT_EQ(table_cache_load<kZeroCache>(&cache, nullptr), -1);
  table_cache_free<kFailingCache>(&cache, nullptr);
  EXPECT_EQ(g_fills, 0);
  EXPECT_TRUE(hasError("invalid cache for xrtTestTable_cache_load\n"));
  EXPECT_TRUE(hasError("invalid cache in xrtTestTable_cache_free\n"));

  netsnmp_container* c = netsnmp_container_find("xrtCacheTestTable:table_container");
  ASSERT_NE(c, nullptr);
  cache.magic = c;
  EXPECT_EQ(table_cache_load<kFailingCache>(&cache, c), -1);
  EXPECT_EQ(table_cache_load<kZeroCache>(&cache, c), 0);
  EXPECT_EQ(g_fills, 2);
  // The free frees every row (the leak check sees one left behind).
  EXPECT_EQ(InsertRow(c, NewRow<TestRow>({1})), 0);
  EXPECT_EQ(InsertRow(c, NewRow<TestRow>({2})), 0);
  table_cache_free<kFailingCache>(&cache, c);
  EXPECT_EQ(CONTAINER_SIZE(c), 0u);
  CONTAINER_FREE(c);
}

TEST_F(TableReg, GetHandlerAnswersAColumnOrTheRequestsError) {
  TestRow row{};
  row.head.Set({1});
  struct Case {
    TestRow* row;
    long value;
    unsigned column;
    int missingRow;
    u_char type;
  } cases[] = {
      {&row, 7, 1, 0, ASN_INTEGER},
      {&row, 7, 9, 0, SNMP_NOSUCHOBJECT},    // a column the table lacks
      {&row, 7, 9, SNMP_NOSUCHINSTANCE, SNMP_NOSUCHOBJECT},
      {&row, 0, 2, 0, SNMP_NOSUCHINSTANCE},  // a column this row has no value in
      {&row, 3, 2, 0, ASN_INTEGER},
      {nullptr, 0, 1, 0, ASN_NULL},  // no row: an empty value
      {nullptr, 0, 1, SNMP_NOSUCHINSTANCE, SNMP_NOSUCHINSTANCE},
  };
  for (const Case& c : cases) {
    row.value = c.value;
    EXPECT_EQ(GetColumn(c.row, c.column, c.missingRow), c.type)
        << "column " << c.column << (c.row ? "" : " without row") << ", missingRow " << c.missingRow;
  }
  EXPECT_TRUE(log.Has("could not extract table entry or info for xrtTestTable\n"));
}

}  // namespace
