// The modules' command listings on the emulated host: which runs give a
// listing, a command killed at its time limit giving none (and logged once
// while it keeps hanging), and the caller's text kept when there is none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../common/tests/log_capture.h"
#include "hostbed.h"
#include "listing.h"

namespace {

const std::string kCut = "Name    Driver\n------  ------\nvmnic0  ixgben\n";
// Has to match the logged message in full, with the quoted command line and the newline, because
// the tests count it with this exact text.
const std::string kHangLine = "listing: \"/sbin/localcli network nic list\" killed at its time limit, its output ignored\n";

// Changes only the time limit; the other options keep their defaults.
qvsrv::cmd::Options Limit(int ms) {
  qvsrv::cmd::Options o;
  o.timeoutMs = ms;
  return o;
}

// Each row sets up one run and says whether it lists. The hanging row has status 0 and accepts any
// exit, so only the time limit can make it fail.
TEST(Listing, WhichRunsGiveAListing) {
  testbed::HostRoot root;
  LogCapture log;
  struct Case {
    const char* what;
    int rc;
    bool hang;
    listing::Exit exit;
    std::vector<std::string> argv;
    bool listed;
  } cases[] = {
      {"whole", 0, false, listing::Exit::kAny, {"/sbin/localcli", "network", "nic", "list"}, true},
      {"failed, printed", 1, false, listing::Exit::kAny, {"/sbin/localcli", "network", "nic", "list"}, true},
      {"failed, status asked", 1, false, listing::Exit::kZero, {"/sbin/localcli", "network", "nic", "list"}, false},
      {"whole, status asked", 0, false, listing::Exit::kZero, {"/sbin/localcli", "network", "nic", "list"}, true},
      {"cut at the limit", 0, true, listing::Exit::kAny, {"/sbin/localcli", "network", "nic", "list"}, false},
      {"not started", 0, false, listing::Exit::kAny, {"/sbin/nosuchcli", "network", "nic", "list"}, false},
  };
  for (const auto& c : cases) {
    root.SetCommandOutput("localcli", "network nic list", kCut, c.rc);
    // Set for every row, not just the hanging one, so the hang does not carry over into the row
    // after it.
    root.SetCommandHang("localcli", "network nic list", c.hang);
    std::string out = "kept";
    // A short limit only where the command hangs: a loaded machine never cuts the others.
    bool listed = listing::Run(c.argv, &out, c.exit, c.hang ? Limit(300) : qvsrv::cmd::Options{});
    EXPECT_EQ(listed, c.listed) << c.what;
    // The "kept" marker shows that a run without a listing leaves the caller's string untouched,
    // neither emptied nor partly filled.
    EXPECT_EQ(out, c.listed ? kCut : "kept") << c.what;
    EXPECT_EQ(log.Count(kHangLine), c.hang ? 1 : 0) << c.what;
    // Cleared so that the next row counts only its own lines.
    log.Clear();
  }
  // The shell form: a pipeline whose first command hangs.
  root.SetCommandHang("localcli", "network nic list", true);
  std::string out = "kept";
  // Any exit status is accepted here, so the refusal comes from the time limit and not from what
  // grep returns.
  EXPECT_FALSE(listing::RunShell("localcli network nic list | grep vmnic", &out, listing::Exit::kAny, Limit(300)));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(log.Has("listing: \"localcli network nic list | grep vmnic\" killed at its time limit"));
  root.SetCommandHang("localcli", "network nic list", false);
  EXPECT_TRUE(listing::RunShell("localcli network nic list | grep vmnic", &out));
  // grep drops the header and the dashes, which leaves the one row naming vmnic0.
  EXPECT_EQ(out, "vmnic0  ixgben\n");
}

// Three hanging runs in a row log one line; a successful run in between makes the next hang log
// again.
TEST(Listing, AHangThatStaysIsLoggedOnceUntilTheCommandListsAgain) {
  testbed::HostRoot root;
  LogCapture log;
  root.SetCommandOutput("localcli", "network nic list", kCut);
  const std::vector<std::string> argv = {"/sbin/localcli", "network", "nic", "list"};
  std::string out;
  ASSERT_TRUE(listing::Run(argv, &out));
  root.SetCommandHang("localcli", "network nic list", true);
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(listing::Run(argv, &out, listing::Exit::kAny, Limit(200)));
  EXPECT_EQ(log.Count(kHangLine), 1);
  root.SetCommandHang("localcli", "network nic list", false);
  ASSERT_TRUE(listing::Run(argv, &out));
  root.SetCommandHang("localcli", "network nic list", true);
  EXPECT_FALSE(listing::Run(argv, &out, listing::Exit::kAny, Limit(200)));
  // The log is not cleared in this test, so the count is cumulative: one line for the first three
  // hangs and one for the fourth.
  EXPECT_EQ(log.Count(kHangLine), 2);
  // Still the text of the last good run, since the hanging run after it wrote nothing.
  EXPECT_EQ(out, kCut);
}

}  // namespace
