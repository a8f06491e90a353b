/*
 * Checks a description's path from loading to a command's answer, and how parsing treats bad input
 * and absent members.
 */
#include <gtest/gtest.h>

#include "hostbed.h"
#include "hostdesc.h"
#include "platform/cmdrun.h"

namespace {

TEST(HostDesc, DefaultDescriptionAnswersThroughTheCommandSeam) {
  testbed::HostRoot root;
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &err)) << err;
  qvsrv::cmd::Result r;
  ASSERT_EQ(qvsrv::cmd::Run({"/bin/vmware", "-r"}, r), 0);
  EXPECT_EQ(r.out, "VMware ESXi 7.0.3 build-20328353\n");
}

TEST(HostDesc, SyntaxErrorsAreReportedAndMissingFieldsDefault) {
  testbed::HostDesc desc;
  std::string err;
  EXPECT_FALSE(desc.Parse("{\"os\": ", &err));
  EXPECT_FALSE(err.empty());
  // Valid JSON, but the top level has to be an object.
  EXPECT_FALSE(desc.Parse("[1]", &err));
  ASSERT_TRUE(desc.Parse(R"({"os": {"version": 7}})", &err));
  // The version is a number here, not a text, so DescStr falls back to its default.
  EXPECT_EQ(testbed::DescStr(desc.Section("os"), "version", "x"), "x");
  EXPECT_EQ(testbed::DescArray(desc.Section("none"), "list").Size(), 0u);
}

}  // namespace
