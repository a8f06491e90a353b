// Targets: defaults, validity from the address, export, comparison.
#include <gtest/gtest.h>

#include "noresolver.h"
#include "target.h"

using namespace Quorvel;

namespace {

// Checks how a CTarget gets its settings, when it counts as valid and what its comparison looks
// at. Defaults are static and are taken over at construction, so a test that changes them must
// restore them. Validity depends on the address alone, and an invalid target exports nothing.
TEST(CTarget, DefaultsAndChangedDefaults) {
  CTarget t;
  EXPECT_FALSE(t.is_valid());
  EXPECT_STREQ(t.read_community_text(), "public");
  EXPECT_STREQ(t.write_community_text(), "public");
  EXPECT_EQ(t.get_version(), 0u);
  EXPECT_EQ(t.get_timeout(), 100u);
  EXPECT_EQ(t.get_retries(), 1);

  SnmpTarget::set_default_timeout(300);
  SnmpTarget::set_default_retries(3);
  CTarget::set_default_community("site");
  CTarget later;
  EXPECT_EQ(later.get_timeout(), 300u);
  EXPECT_EQ(later.get_retries(), 3);
  EXPECT_STREQ(later.read_community_text(), "site");
  EXPECT_EQ(t.get_timeout(), 100u);
  EXPECT_EQ(t.get_retries(), 1);
  // Restored because later tests, and targets built in them, rely on these values.
  SnmpTarget::set_default_timeout(100);
  SnmpTarget::set_default_retries(1);
  CTarget::set_default_community("public");
}

TEST(CTarget, ValidityFollowsTheAddress) {
  CTarget t;
  t.set_read_community("c1");
  EXPECT_FALSE(t.is_valid());  // communities never change validity
  EXPECT_EQ(t.set_address(GenAddress("10.0.0.1")), 1);
  EXPECT_TRUE(t.is_valid());
  GenAddress out;
  EXPECT_EQ(t.get_address(out), 1);
  EXPECT_STREQ(out.to_text(), "10.0.0.1");
  // A failed set_address does not keep the previous good address: the target becomes invalid.
  EXPECT_EQ(t.set_address(GenAddress("no such address text")), 0);
  EXPECT_FALSE(t.is_valid());

  CTarget fromAddr{IpAddress("10.0.0.2"), "r", "w"};
  EXPECT_TRUE(fromAddr.is_valid());
  EXPECT_STREQ(fromAddr.read_community_text(), "r");
  EXPECT_STREQ(fromAddr.write_community_text(), "w");
  CTarget bad{IpAddress("10.1.2")};
  EXPECT_FALSE(bad.is_valid());
}

TEST(CTarget, ExportValues) {
  // Values that the export could not produce by accident, so an untouched output is recognisable
  // after the call on the invalid target.
  OctetStr r("keep"), w("keep");
  GenAddress a("10.9.9.9");
  uint64_t timeout = 7;
  int retries = 7;
  unsigned char version = 7;
  CTarget invalid;
  EXPECT_EQ(invalid.export_values(r, w, a, timeout, retries, version), 0);
  EXPECT_STREQ(r.to_text(), "keep");
  EXPECT_EQ(timeout, 7u);
  EXPECT_EQ(version, 7);

  CTarget t{GenAddress("10.0.0.1/1162"), "rc", "wc"};
  t.set_version(1);
  t.set_timeout(250);
  t.set_retries(4);
  EXPECT_EQ(t.export_values(r, w, a, timeout, retries, version), 1);
  EXPECT_STREQ(r.to_text(), "rc");
  EXPECT_STREQ(w.to_text(), "wc");
  EXPECT_STREQ(a.to_text(), "10.0.0.1/1162");
  EXPECT_EQ(timeout, 250u);
  EXPECT_EQ(retries, 4);
  EXPECT_EQ(version, 1);
  t.set_version(0);
  t.export_values(r, w, a, timeout, retries, version);
  EXPECT_EQ(version, 0);
}

TEST(CTarget, CopiesAndComparison) {
  CTarget a{GenAddress("10.0.0.1"), "pub", "pub"};
  CTarget b(a);
  b.set_version(1);
  EXPECT_TRUE(a == b);  // the version is not compared
  EXPECT_EQ(b.get_version(), 1u);
  CTarget c{GenAddress("10.0.0.1"), "public", "pub"};
  EXPECT_FALSE(a == c);  // a community that only begins the same differs
  CTarget d;
  d = a;
  EXPECT_TRUE(d == a);
  EXPECT_TRUE(d.is_valid());
  // Unlike the version, the time-out takes part in the comparison.
  d.set_timeout(5);
  EXPECT_FALSE(d == a);
  // The caller owns the duplicate. It comes back as the base type, so it is cast to CTarget to
  // reach the full comparison.
  std::unique_ptr<SnmpTarget> dup(a.duplicate());
  EXPECT_TRUE(dup->is_valid());
  EXPECT_TRUE(*static_cast<CTarget*>(dup.get()) == a);
  CTarget e{GenAddress("10.0.0.3"), "pub", "pub"};
  EXPECT_FALSE(a == e);
}

}  // namespace
