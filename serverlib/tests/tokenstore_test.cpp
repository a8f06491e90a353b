// The token store in the emulated host's vital directory, with a software TPM
// for the random bytes of a new record: the file's life, the refusals, the
// trust check, and writers that are killed or run at the same time.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "token/apptokenblob.h"
#include "base/qvsrvrc.h"
#include "token_fixture.h"
#include "token/tokenstore.h"
#include "token/vnictoken.h"

namespace {

namespace fs = std::filesystem;
using Kep::VNIC::TPMUtility;
using tokenfix::TokenEnv;

// The id picks the token file and also names the slot inside it. Ids from SiblingId end in the
// same four characters, bde9, and land in the same file, so kId and its siblings can share one
// record in these tests.
const String kId(tokenfix::kSuiteId);
const String kSalt("the application secret");
// Both tokens are exactly 32 characters, the length a slot takes: 68 bytes per slot less the 36 of
// the id text leave 32. One character less is refused with QVSRV_RC_InvalidSize.
const String kTokenA("0123456789abcdef0123456789abcdef");
const String kTokenB("fedcba9876543210fedcba9876543210");

// Makes a new utility for each store call, so no TPM connection or other state of the object
// carries over from one call to the next. In the helpers below the temporary lives until the full
// expression ends, which covers the whole store call.
std::unique_ptr<TPMUtility> Utility() {
  std::unique_ptr<TPMUtility> u;
  TPMUtility::Create(u);
  return u;
}

// Returns the store's code, 0 for success. The salt is part of the key, so a test must read a
// token back with the salt it was saved with. A TokenEnv must be alive, because it supplies the
// file and the system UUID.
int Save(const String& id, const String& token, const String& salt = kSalt) {
  return TPMRequestHandler::SaveAppToken(Utility().get(), id, token, salt);
}

// The store takes the salt before the token here, while SaveAppToken takes the token first. Both
// are String, so the compiler would not notice a swap; the helper keeps the order in one place.
int Retrieve(const String& id, String& token, const String& salt = kSalt) {
  return TPMRequestHandler::RetrieveAppToken(Utility().get(), id, salt, token);
}

// kId serves here to find the file; the list holds the ids of all the slots in it, siblings
// included. Pass rc where an empty list has to be told apart from a failed call.
std::vector<String> Ids(int* rc = nullptr) {
  std::vector<String> ids;
  int r = TPMRequestHandler::GetAppIdsInBlob(Utility().get(), kId, ids);
  if (rc) *rc = r;
  return ids;
}

TEST(TokenStore, SaveRetrieveListRemove) {
  TokenEnv env;
  String token;
  // An empty file is no error: the read returns 0 with an empty token. Once a record exists, a
  // missing id gives QVSRV_RC_AppIdNotFoundInBlob instead, as the check after the first removal
  // shows.
  EXPECT_EQ(Retrieve(kId, token), 0);
  EXPECT_TRUE(token.IsEmpty());
  EXPECT_TRUE(env.Logged("No Blob Found!"));
  EXPECT_TRUE(Ids().empty());

  ASSERT_EQ(Save(kId, kTokenA), 0);
  std::string first = env.FileBytes();
  // A record has this size however many slots are in use: 78 bytes of header, then slots of 68
  // bytes from offset 78 on. The id at the start of a slot is stored as plain text, the token
  // behind it is not.
  ASSERT_EQ(first.size(), 770u);
  EXPECT_EQ(first.substr(78, 36), tokenfix::kSuiteId);
  EXPECT_EQ(first.find(kTokenA.c_str()), std::string::npos) << "the token lies encrypted";
  struct stat st {};
  ASSERT_EQ(::stat(env.TokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second application of the same file reuses the record's IV and key.
  ASSERT_EQ(Save(tokenfix::SiblingId(1), kTokenB), 0);
  std::string second = env.FileBytes();
  // The 78 header bytes hold the IV and the AES key. If a later save changed them, the tokens
  // already stored in other slots could no longer be decrypted.
  EXPECT_EQ(second.substr(0, 78), first.substr(0, 78));
  // The second slot starts at 78 + 68 = 146, and its first 36 bytes are the id.
  EXPECT_EQ(second.substr(78 + 68, 36), tokenfix::SiblingId(1).c_str());

  EXPECT_EQ(Retrieve(kId, token), 0);
  EXPECT_STREQ(token.c_str(), kTokenA.c_str());
  EXPECT_EQ(Retrieve(tokenfix::SiblingId(1), token), 0);
  EXPECT_STREQ(token.c_str(), kTokenB.c_str());
  std::vector<String> ids = Ids();
  ASSERT_EQ(ids.size(), 2u);
  // Ids come back in slot order, so the sibling saved second is at index 1.
  EXPECT_STREQ(ids[1].c_str(), tokenfix::SiblingId(1).c_str());

  // A new token for an id replaces its old one.
  ASSERT_EQ(Save(kId, kTokenB), 0);
  EXPECT_EQ(Retrieve(kId, token), 0);
  EXPECT_STREQ(token.c_str(), kTokenB.c_str());

  EXPECT_EQ(TPMRequestHandler::RemoveAppToken(Utility().get(), kId), 0);
  // The record is still valid but has no slot for this id, hence the code and not 0 with an empty
  // token.
  EXPECT_EQ(Retrieve(kId, token), QVSRV_RC_AppIdNotFoundInBlob);
  EXPECT_EQ(Ids().size(), 1u);
  EXPECT_EQ(TPMRequestHandler::RemoveAppToken(Utility().get(), tokenfix::SiblingId(1)), 0);
  EXPECT_EQ(env.FileBytes().substr(0, 78), first.substr(0, 78)) << "the record stays without slots";
  EXPECT_TRUE(Ids().empty());

  // Reads the whole log from the start, so the lines of every step above are searched.
  std::string log = env.Log();
  for (const String* secret : {&kSalt, &kTokenA, &kTokenB})
    EXPECT_EQ(log.find(secret->c_str()), std::string::npos) << "no secret in the log";
}

// The decryption key is made from the record's AES key, the system UUID and the salt. Changing
// either of the last two must fail the read and leave the record untouched, so that the right pair
// still finds the token afterwards.
TEST(TokenStore, WrongSaltOrMissingUuidFindsNoToken) {
  TokenEnv env;
  ASSERT_EQ(Save(kId, kTokenA), 0);
  // Filled beforehand, so that the empty token below proves that a failed read clears the output.
  String token("left over");
  EXPECT_EQ(Retrieve(kId, token, String("another secret")), QVSRV_RC_EncryptDecryptFailed);
  EXPECT_TRUE(token.IsEmpty());
  EXPECT_TRUE(env.Logged("wrong salt or system UUID"));

  // Another UUID stands for the same file copied to another host. The lambda captures nothing,
  // because the source is a plain function pointer.
  Kep::VNIC::SetSystemUuidSource([] { return GUID{9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}}; });
  EXPECT_EQ(Retrieve(kId, token), QVSRV_RC_EncryptDecryptFailed);

  // An all-zero UUID counts as not available. The save must then fail before it touches the file,
  // or it would replace a readable token with one under a useless key.
  Kep::VNIC::SetSystemUuidSource(tokenfix::ZeroUuid);
  std::string before = env.FileBytes();
  EXPECT_EQ(Retrieve(kId, token), QVSRV_RC_EncryptDecryptFailed);
  EXPECT_EQ(Save(kId, kTokenB), QVSRV_RC_EncryptDecryptFailed);
  EXPECT_EQ(env.FileBytes(), before);

  Kep::VNIC::SetSystemUuidSource(tokenfix::TestUuid);
  EXPECT_EQ(Retrieve(kId, token), 0);
  EXPECT_STREQ(token.c_str(), kTokenA.c_str());
}

TEST(TokenStore, RefusalsLeaveTheFile) {
  TokenEnv env;
  String token;
  // An id outside the map has no file.
  String unmapped("56b0c3f0-db72-3a49-c2ac-b1cfb1b6fea1");
  // This id ends in fea1, not bde9, and the path map has no entry for it. The mapping is looked up
  // before any file is opened, so both save and read give the path error.
  EXPECT_EQ(Save(unmapped, kTokenA), QVSRV_RC_InvalidVitalFilePath);
  EXPECT_TRUE(env.Logged("Vital Path Mapping Not Found for hostApp"));
  EXPECT_TRUE(env.Logged("FilePath is empty"));
  EXPECT_EQ(Retrieve(unmapped, token), QVSRV_RC_InvalidVitalFilePath);

  // A 31-character token does not fit a slot.
  EXPECT_EQ(Save(kId, String("0123456789abcdef0123456789abcde")), QVSRV_RC_InvalidSize);
  EXPECT_TRUE(env.Logged("SetAppToken Failed"));
  EXPECT_EQ(env.FileBytes(), "");

  // Removing an id without a slot does not rewrite the file.
  ASSERT_EQ(Save(kId, kTokenA), 0);
  // A save puts its new file in place by a rename, which gives the path a new inode. Equal inode
  // numbers before and after therefore show that nothing was rewritten, which comparing the bytes
  // could not.
  struct stat before {}, after {};
  ::stat(env.TokenFile().c_str(), &before);
  // Moves the mark to the end of the log, so that the line looked for next must come from the
  // removal.
  env.ClearLog();
  EXPECT_EQ(TPMRequestHandler::RemoveAppToken(Utility().get(), tokenfix::SiblingId(7)), 0);
  EXPECT_TRUE(env.Logged("App Id not present in Blob"));
  ::stat(env.TokenFile().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // No file at all.
  ::unlink(env.TokenFile().c_str());
  // A missing file gives the same code as an unmapped id. The file has to be there, if only empty,
  // before the first save.
  EXPECT_EQ(Save(kId, kTokenA), QVSRV_RC_InvalidVitalFilePath);
  EXPECT_FALSE(fs::exists(env.TokenFile())) << "the library never creates the file";
}

// A damaged record file holds no token for the reads, and the next save
// copies it to a root-only file beside it before it writes a fresh record;
// the fresh record keeps the IV, key and token of every slot that still
// reads whole.
TEST(TokenStore, DamagedRecordReadsAsAbsentAndIsSetAside) {
  TokenEnv env;
  const String kOther = tokenfix::SiblingId(1);
  ASSERT_EQ(Save(kId, kTokenA), 0);
  ASSERT_EQ(Save(kOther, kTokenB), 0);
  // A sound record with two used slots, kId at offset 78 and kOther at 146. The damaged variants
  // that keep part of a record are made from it.
  const std::string good = env.FileBytes();
  // Patches single bytes in a copy of the good record. The offsets are not checked and must stay
  // below its 770 bytes.
  auto spoilt = [&](std::initializer_list<std::pair<size_t, char>> bytes) {
    std::string s = good;
    for (auto [at, c] : bytes) s[at] = c;
    return s;
  };
  std::string noKey = spoilt({{3, '?'}});
  // Offsets 46 to 77 are the 32 key bytes, right behind the 16 bytes of IV at 30. Without them no
  // token can be decrypted, so no slot is carried over although both ids still read well.
  std::fill(noKey.begin() + 46, noKey.begin() + 78, '\0');
  // The flags follow from the slot positions. Cutting at 78 + 68 + 40 = 186 leaves the first slot
  // whole (78 to 145) and of the second just the 36 id bytes and 4 of its 32 token bytes, so kId
  // is kept and kOther lost. Cutting one byte off the end costs no slot, since the second ends at
  // 213.
  struct Case {
    const char* name;
    std::string bytes;
    bool keepsId, keepsOther;  // whose token the fresh record carries
  } cases[] = {
      {"cut short by one byte", good.substr(0, 769), true, true},
      {"header marker broken", spoilt({{3, '?'}}), true, true},
      {"one id broken", spoilt({{3, '?'}, {78 + 5, 'Z'}}), false, true},
      {"cut inside the second slot", good.substr(0, 78 + 68 + 40), true, false},
      {"no AES key", noKey, false, false},
      {"100 arbitrary bytes", std::string(100, 'x'), false, false},
      {"1 MiB of arbitrary bytes", std::string(1 << 20, 'x'), false, false},
  };
  const std::string dir = env.Root()("/opt/wqsdv/vital");
  // Lists the files set aside so far; rfind with position 0 matches only names that begin with the
  // prefix.
  auto asides = [&] {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("AppToken.dat.damaged-", 0) == 0) v.push_back(e.path().string());
    return v;
  };
  // The cases share one environment, so the files set aside add up: n is their number before the
  // current case.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& bytes = c.bytes;
    // Written with mode 0600, so that the damage and not the trust check decides what happens.
    env.Root().WriteFile(tokenfix::kTokenFile, bytes, 0600);
    env.ClearLog();
    String token("left over");
    EXPECT_EQ(Retrieve(kId, token), 0);
    EXPECT_TRUE(token.IsEmpty());
    std::string log = env.NewLog();
    size_t first = log.find("damaged record in AppToken.dat");
    ASSERT_NE(first, std::string::npos) << log;
    // Searching on from first + 1 finds a second report if there is one. The check after it keeps
    // damage apart from an empty file, which logs another line.
    EXPECT_EQ(log.find("damaged record", first + 1), std::string::npos) << "one line: " << log;
    EXPECT_EQ(log.find("No Blob Found!"), std::string::npos);
    int rc = -1;
    EXPECT_TRUE(Ids(&rc).empty());
    EXPECT_EQ(rc, 0);
    // Starts as true, so that false must have been set by the call.
    bool found = true;
    EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(TPMRequestHandler::RemoveAppToken(Utility().get(), kId), 0);
    EXPECT_EQ(env.FileBytes(), bytes) << "reads change nothing";
    EXPECT_TRUE(asides().empty() || asides().size() == n);

    env.ClearLog();
    // Saves under a third id, so that whatever is later found for kId and kOther can have come
    // only from the damaged file.
    ASSERT_EQ(Save(tokenfix::SiblingId(3), kTokenB), 0);
    EXPECT_TRUE(env.Logged("Damaged record set aside as AppToken.dat.damaged-"));
    EXPECT_EQ(env.FileBytes().size(), 770u);
    const bool carried = c.keepsId || c.keepsOther;
    // Covers the 16 bytes of IV and the 32 of key. Carried slots stay readable only under the old
    // pair; when nothing is carried, the fresh record gets a new one.
    EXPECT_EQ(env.FileBytes().substr(30, 48) == good.substr(30, 48), carried)
        << "the IV and key are kept exactly when a token is carried";
    EXPECT_EQ(Retrieve(tokenfix::SiblingId(3), token), 0);
    EXPECT_STREQ(token.c_str(), kTokenB.c_str());
    for (auto [id, kept, want] : {std::make_tuple(kId, c.keepsId, kTokenA), std::make_tuple(kOther, c.keepsOther, kTokenB)}) {
      SCOPED_TRACE(id.c_str());
      token = String("left over");
      // The file is sound again by now, so an id that was not carried is reported as not found and
      // no longer reads as 0 with an empty token.
      EXPECT_EQ(Retrieve(id, token), kept ? 0 : QVSRV_RC_AppIdNotFoundInBlob);
      if (kept) {
        EXPECT_STREQ(token.c_str(), want.c_str());
      }
    }
    // The flags count as 0 or 1: the case cut inside the second slot gives 1 + 1 + 0 = 2, the new
    // id and kId.
    EXPECT_EQ(Ids().size(), size_t(1 + c.keepsId + c.keepsOther));
    // Every damaged file so far is kept, each under its own name, root-only.
    auto kept = asides();
    // Raises n for this case's own file, which the next round then expects to find before its
    // save.
    ASSERT_EQ(kept.size(), ++n);
    int same = 0;
    for (const std::string& f : kept) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, 0u);
      same += tokenfix::ReadAll(f) == bytes;
    }
    // The cases all differ in their bytes, so exactly one match shows that this file was copied
    // whole and that no earlier copy was overwritten.
    EXPECT_EQ(same, 1);
  }
}

TEST(TokenStore, UntrustedFilesAreRefused) {
  TokenEnv env;
  ASSERT_EQ(Save(kId, kTokenA), 0);
  std::string good = env.FileBytes();
  String token;
  struct Case {
    const char* name;
    // Spoils the good file in one respect and leaves its bytes alone, so each refusal comes from
    // owner, mode or file type. Changing the owner needs root.
    void (*spoil)(const std::string& file);
  };
  // 0620 and 0602 each add a single write bit to 0600, for the group and for others. The link
  // points to a file with good content, owner and mode, so the link itself is what must be
  // refused.
  const Case cases[] = {
      {"owned by another user", [](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }},
      {"group-writable", [](const std::string& f) { ::chmod(f.c_str(), 0620); }},
      {"world-writable", [](const std::string& f) { ::chmod(f.c_str(), 0602); }},
      {"a link", [](const std::string& f) {
         fs::rename(f, f + ".real");
         fs::create_symlink(f + ".real", f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.Root().WriteFile(tokenfix::kTokenFile, good, 0600);
    c.spoil(env.TokenFile());
    EXPECT_EQ(Retrieve(kId, token), QVSRV_RC_VitalFileOpenFailed);
    EXPECT_EQ(Save(kId, kTokenB), QVSRV_RC_VitalFileOpenFailed);
    // Removing a link leaves its target, so the .real file needs its own call; where it does not
    // exist, remove just returns false. The next case then starts with a new file.
    fs::remove(env.TokenFile());
    fs::remove(env.TokenFile() + ".real");
  }
}

// A new record needs random bytes from the TPM. The failed connection ends in an exception, which
// the store turns into a return code, and the token file stays empty.
TEST(TokenStore, WithoutTpmNoRecordCanBeMade) {
  TokenEnv env(false);
  EXPECT_EQ(Save(kId, kTokenA), QVSRV_RC_ExceptionCaught);
  EXPECT_TRUE(env.Logged("TPM_ConnectTPMFailed"));
  EXPECT_TRUE(env.Logged("Generic Exception "));
  EXPECT_EQ(env.FileBytes(), "");
}

// The write hook is a plain function pointer and cannot capture the pipe, so its write end is
// passed through this global. It is set in the child after the fork; the parent's copy stays -1.
int g_hookFd = -1;

// A writer killed between writing its new file and renaming it.
TEST(TokenStore, KilledWriterLosesNoToken) {
  TokenEnv env;
  ASSERT_EQ(Save(kId, kTokenA), 0);
  std::string before = env.FileBytes();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    g_hookFd = fds[1];
    // Runs once the new file is written and before it is renamed. It reports with one byte and
    // then sleeps, which holds the child at that point until it is killed.
    Kep::VNIC::SetVitalWriteHookForTesting([](const char*) {
      char c = 1;
      (void)!::write(g_hookFd, &c, 1);
      ::pause();
    });
    Save(tokenfix::SiblingId(2), kTokenB);
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  // The parent has closed its own write end, so if the child ends without reaching the hook the
  // read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(fds[0], &c, 1), 1) << "the writer reached its rename";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);

  // Until the rename the path still names the old file, so the killed writer leaves it whole.
  EXPECT_EQ(env.FileBytes(), before);
  String token;
  EXPECT_EQ(Retrieve(kId, token), 0);
  EXPECT_STREQ(token.c_str(), kTokenA.c_str());
  EXPECT_EQ(Ids().size(), 1u);

  // The next writer clears the dead writer's file.
  auto temps = [&] {
    // The trailing dot of the prefix leaves out AppToken.dat itself, so this counts the files
    // beside it.
    int n = 0;
    for (auto& e : fs::directory_iterator(env.Root()("/opt/wqsdv/vital")))
      n += e.path().filename().string().rfind("AppToken.dat.", 0) == 0;
    return n;
  };
  // The reads above did not remove the leftover; the save that follows does.
  EXPECT_EQ(temps(), 1);
  ASSERT_EQ(Save(tokenfix::SiblingId(2), kTokenB), 0);
  EXPECT_EQ(temps(), 0);
  EXPECT_EQ(Ids().size(), 2u);
}

// Each save reads the whole record, changes one slot and replaces the file. Unless the writers
// exclude one another, a writer working from an older copy would drop the slot another has just
// added, and an id would be missing at the end.
TEST(TokenStore, ConcurrentWritersKeepEveryToken) {
  TokenEnv env;
  ASSERT_EQ(Save(kId, kTokenA), 0);
  constexpr int kWriters = 8;
  // A starting gate: the children block on reading the pipe and get end of file once every write
  // end is closed. For that each child must close its own copy first.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int n = 0; n < kWriters; ++n) {
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);
      int rc = 0;
      // The first round adds the writer's slot and the other four replace it. A failed save ends
      // the loop and shows in the exit status.
      for (int round = 0; round < 5 && rc == 0; ++round) rc = Save(tokenfix::SiblingId(n + 1), kTokenB);
      ::_exit(rc == 0 ? 0 : 1);
    }
    children.push_back(p);
  }
  ::close(go[0]);
  ::close(go[1]);  // starts them all at once
  for (pid_t p : children) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<String> ids = Ids();
  // The eight writers' ids and the one saved before the forks: nine slots.
  EXPECT_EQ(ids.size(), size_t(kWriters + 1));
  String token;
  for (int n = 0; n < kWriters; ++n) {
    EXPECT_EQ(Retrieve(tokenfix::SiblingId(n + 1), token), 0);
    EXPECT_STREQ(token.c_str(), kTokenB.c_str());
  }
  EXPECT_EQ(Retrieve(kId, token), 0);
  EXPECT_STREQ(token.c_str(), kTokenA.c_str());
}

TEST(TokenStore, AppIdExistsInTPMNeedsTheWholeId) {
  TokenEnv env;
  bool found = true;
  EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, found), 0);
  EXPECT_FALSE(found);
  // Saved under a sibling first, since it shares the file and the last four characters with kId; a
  // comparison of the ending alone would wrongly report kId as present.
  ASSERT_EQ(VNIC::SaveAppToken(tokenfix::SiblingId(5), kTokenA, kSalt), 0);
  EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, found), 0);
  EXPECT_FALSE(found) << "another id with the same last four characters";
  ASSERT_EQ(VNIC::SaveAppToken(kId, kTokenB, kSalt), 0);
  EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, found), 0);
  EXPECT_TRUE(found);
  String token;
  EXPECT_EQ(VNIC::RetrieveAppToken(kId, kSalt, token), 0);
  EXPECT_STREQ(token.c_str(), kTokenB.c_str());

  // A wrong length is refused before the store is read.
  env.Root().WriteFile(tokenfix::kTokenFile, "garbage", 0600);
  found = true;
  // The id is one character short, 35 instead of 36. The call returns before it sets found, so
  // callers must check the code first.
  EXPECT_EQ(VNIC::AppIdExistsInTPM(String("56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde"), found), QVSRV_RC_InvalidParameter);
  EXPECT_TRUE(found);
  EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, found), 0);  // a damaged record holds no id
  EXPECT_FALSE(found);
  // The list is added to and not cleared, so the entry already in it must survive.
  std::vector<String> ids{String("kept")};
  EXPECT_EQ(VNIC::GetAppIdsInTPM(kId, ids), 0);
  EXPECT_EQ(ids.size(), 1u) << "nothing appended";
}

}  // namespace
