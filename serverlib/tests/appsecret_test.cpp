// The application secret setting: the emulated host's own (from the host
// description) and the files that are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "token/appsecret.h"
#include "hostbed.h"
#include "hostdesc.h"
#include "base/qvsrvrc.h"

namespace {

// Checks a secret read from a setting that the host description has laid down. The expected text
// comes from the same description, so the test follows when that file changes, except for the
// fixed length of 72.
TEST(AppSecret, ReadFromTheHostsSetting) {
  testbed::HostRoot root;
  testbed::HostDesc desc;
  std::string err;
  ASSERT_TRUE(desc.Load(testbed::DefaultHostDescPath(), &err)) << err;
  ASSERT_TRUE(testbed::ApplyHostDesc(desc, root.Path(), &err)) << err;
  String secret;
  ASSERT_EQ(VNIC::GetApplicationSecret(secret), 0);
  EXPECT_EQ(secret.Length(), 72u);
  EXPECT_STREQ(secret.c_str(), testbed::DescStr(desc.Section("vital"), "app_secret").c_str());
}

TEST(AppSecret, RefusedFiles) {
  testbed::HostRoot root;
  const std::string file = VNIC::ApplicationSecretFile;
  struct Case {
    const char* name;
    const char* content;
    int mode;
    bool otherOwner;
    int rc;
  };
  // Each row breaks a single rule. The first two have acceptable content, so only the mode or the
  // owner can cause the refusal.
  const Case cases[] = {
      {"readable by others", "secret\n", 0644, false, QVSRV_RC_AccessDenied},
      {"owned by another user", "secret\n", 0600, true, QVSRV_RC_AccessDenied},
      {"empty", "", 0600, false, QVSRV_RC_InvalidDataFormat},
      {"a control character", "sec\x01ret\n", 0600, false, QVSRV_RC_InvalidDataFormat},
      {"two lines", "one\ntwo\n", 0600, false, QVSRV_RC_InvalidDataFormat},
      {"one line, CR LF", "secret\r\n", 0600, false, 0},
  };
  // Starts with old text to show that a failed call empties the string instead of leaving a
  // previous secret in it.
  String secret("stale");
  EXPECT_EQ(VNIC::GetApplicationSecret(secret), QVSRV_RC_NotFound);
  EXPECT_TRUE(secret.IsEmpty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(root(file).c_str());
    // The old file is removed first, so the owner set for one case does not carry over to the
    // next.
    root.WriteFile(file, c.content, c.mode);
    if (c.otherOwner) {
      // Giving a file to another user needs root rights, so without them the test stops here.
      ASSERT_EQ(::chown(root(file).c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(VNIC::GetApplicationSecret(secret), c.rc);
    EXPECT_EQ(secret.IsEmpty(), c.rc != 0);
  }
  // The last row succeeds, so its value is still held: both the CR and the LF are gone.
  EXPECT_STREQ(secret.c_str(), "secret");
}

}  // namespace
