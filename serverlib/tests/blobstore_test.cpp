// BLOB store commands and the Redfish tunnel against the emulated
// controller's BLOB store.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "redfish/blobstore.h"
#include "channel/chif.h"
#include "channel/chifchannel.h"
#include "security/chifsecurity.h"
#include "emublob.h"
#include "emukep.h"
#include "emuredfish.h"
#include "hostbed.h"
#include "platform/clock.h"

namespace {

using testbed::EmuKepFault;
using testbed::KepFault;

// Runs the client against an emulated controller, with a BLOB store attached to it and a Redfish
// service behind the store. Tests act through the channel and then look at the store's contents
// and counters, which show what was really sent.
class Blob : public ::testing::Test {
 protected:
  void SetUp() override {
    qvsrv::clk::SetScaleForTesting(250);
    kep = std::make_unique<testbed::EmuKep>(root.Path());
    // The store is built on the controller and is attached before Start, so it is in place when
    // the first command arrives.
    store = std::make_unique<testbed::EmuBlobStore>(*kep, &redfish);
    kep->Start();
    ChifInitialize("test");
    ChifDisableSecurity();
    channel = std::make_unique<CHIF::Channel>(0);
    ASSERT_EQ(channel->status, 0);
  }
  // Takes things down in the reverse order of SetUp: the channel closes while the library is still
  // initialized, and the store goes before the controller it refers to.
  void TearDown() override {
    channel.reset();
    ChifTerminate();
    store.reset();
    kep.reset();
  }
  std::string Data(const std::string& ns, const std::string& name) {
    // Keeps the result in a local variable so that the iterator stays valid until the string is
    // built.
    auto blobs = store->Blobs();
    auto it = blobs.find({ns, name});
    return it == blobs.end() ? "<none>" : std::string(it->second.data.begin(), it->second.data.end());
  }

  testbed::HostRoot root;
  testbed::EmuRedfish redfish;
  std::unique_ptr<testbed::EmuKep> kep;
  std::unique_ptr<testbed::EmuBlobStore> store;
  std::unique_ptr<CHIF::Channel> channel;
};

// Follows one BLOB from creation to deletion. The length is two full chunks of 3820 and one byte,
// which tests both the chunk border and a minimal last chunk.
TEST_F(Blob, WriteInChunksReadBackAndInfo) {
  std::string data(7641, 0);
  // The pattern repeats every 23 bytes and 3820 is no multiple of 23, so the second chunk starts
  // with 'c' and not 'a'. Swapped or repeated chunks would therefore show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
  ASSERT_EQ(Kep::BLOB::Create(channel.get(), "ns", "big", nullptr, nullptr), 0u);
  ASSERT_EQ(Kep::BLOB::Write(channel.get(), "ns", "big", data.data(), data.size(), nullptr, "e-1"), 0u);
  EXPECT_EQ(store->Counters().writes, 3);  // 3820, 3820 and 1 bytes
  EXPECT_EQ(Data("ns", "big"), data);
  Buffer back;
  BlobInfo info;
  ASSERT_EQ(Kep::BLOB::Read(channel.get(), "ns", "big", &back, &info, nullptr), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data), back.size), data);
  EXPECT_STREQ(info.etag, "e-1");
  EXPECT_STREQ(info.contentType, "application/json");
  EXPECT_STREQ(info.creator, "libqvsrv");
  uint64_t length = 0;
  ASSERT_EQ(Kep::BLOB::GetInfo(channel.get(), "ns", "big", nullptr, &length), 0u);
  EXPECT_EQ(length, 7641u);
  // A stale ETag is refused by the controller (212 -> 12).
  EXPECT_EQ(Kep::BLOB::Delete(channel.get(), "ns", "big", "old"), 12u);
  // Finalizing closes the BLOB to writes, which then return 23, but not to deletion. The Delete
  // below passes no ETag and so is not held to a match.
  ASSERT_EQ(Kep::BLOB::Finalize(channel.get(), "ns", "big", "e-1"), 0u);
  EXPECT_EQ(Kep::BLOB::Write(channel.get(), "ns", "big", "x", 1, nullptr, nullptr), 23u);
  ASSERT_EQ(Kep::BLOB::Delete(channel.get(), "ns", "big", nullptr), 0u);
  EXPECT_EQ(Kep::BLOB::GetInfo(channel.get(), "ns", "big", nullptr, &length), 5u);  // 205: gone
}

TEST_F(Blob, EmptyBlobAndArgumentChecks) {
  ASSERT_EQ(Kep::BLOB::Create(channel.get(), "ns", "empty", nullptr, nullptr), 0u);
  Buffer data(3);
  // The buffer starts with 3 bytes, so a size of 0 shows that Read clears it. The read counter
  // stays at 0 because the length is known from the BLOB's info.
  ASSERT_EQ(Kep::BLOB::Read(channel.get(), "ns", "empty", &data, nullptr, nullptr), 0u);
  EXPECT_EQ(data.size, 0u);
  EXPECT_EQ(store->Counters().reads, 0);
  EXPECT_EQ(Kep::BLOB::Write(channel.get(), "ns", "empty", "", 0, nullptr, nullptr), 0u);
  EXPECT_EQ(store->Counters().writes, 0);
  // Code 2 covers arguments found missing: no channel, an empty namespace, null data with a
  // nonzero length, or a request of length 0.
  EXPECT_EQ(Kep::BLOB::Create(nullptr, "ns", "x", nullptr, nullptr), 2u);
  EXPECT_EQ(Kep::BLOB::Create(channel.get(), "", "x", nullptr, nullptr), 2u);
  EXPECT_EQ(Kep::BLOB::Write(channel.get(), "ns", "x", nullptr, 1, nullptr, nullptr), 2u);
  EXPECT_EQ(Kep::BLOB::Redfish(channel.get(), "GET", 0, &data), 2u);
  // Above 32 MiB a BLOB is refused after its info, before any read.
  store->Put("ns", "huge", std::vector<uint8_t>(0x2000001));
  // 0x2000001 is 33554433, one byte more than 32 MiB.
  EXPECT_EQ(Kep::BLOB::Read(channel.get(), "ns", "huge", &data, nullptr, nullptr), 0xFFFFu);
  EXPECT_EQ(store->Counters().reads, 0);
  // Over-long keys are cut to their fields.
  ASSERT_EQ(Kep::BLOB::Create(channel.get(), std::string(20, 'n').c_str(), std::string(40, 'm').c_str(), nullptr,
                              nullptr),
            0u);
  // The 20 and 40 characters arrive as 15 and 31. Two long names that agree in those first
  // characters would therefore mean the same BLOB.
  EXPECT_EQ(store->Blobs().count({std::string(15, 'n'), std::string(31, 'm')}), 1u);
}

TEST_F(Blob, ControllerCodesAndChannelFailure) {
  // Some controller codes come back less 200, such as 201 as 1 and 205 as 5. The same step would
  // turn 200 into 0, which is success, 202 into 2, the missing argument, and 0xFFFF + 200 into
  // 0xFFFF, the channel failure, so these three pass unchanged.
  const struct {
    uint32_t controller, library;
  } cases[] = {{100, 1}, {101, 6}, {205, 5}, {42, 42},
               // Failures stay failures, apart from "argument missing" and a channel failure.
               {200, 200}, {202, 202}, {0xFFFF + 200, 0xFFFF + 200}, {201, 1}};
  for (const auto& c : cases) {
    EmuKepFault f;
    f.kind = KepFault::ReturnCode;
    f.code = c.controller;
    f.command = SMIF::CMD::kCmdBlob;
    kep->AddFault(f);
    EXPECT_EQ(Kep::BLOB::Create(channel.get(), "ns", "c", nullptr, nullptr), c.library) << c.controller;
  }
  // A refused Redfish exchange is no empty answer.
  for (uint32_t code : {200u, 202u}) {
    EmuKepFault f;
    f.kind = KepFault::ReturnCode;
    f.code = code;
    f.command = SMIF::CMD::kCmdBlob;
    kep->AddFault(f);
    Buffer answer;
    const char request[] = "GET /redfish/v1 HTTP/1.1\r\n\r\n";
    // Leaves out the literal's terminating NUL, which is not part of the HTTP request.
    EXPECT_EQ(Kep::BLOB::Redfish(channel.get(), request, sizeof request - 1, &answer), code);
    EXPECT_EQ(answer.size, 0u);
  }
  EmuKepFault error;
  // This fault breaks the exchange itself instead of returning a controller code, so the result is
  // the channel failure 0xFFFF.
  error.kind = KepFault::Error;
  error.command = SMIF::CMD::kCmdBlob;
  kep->AddFault(error);
  EXPECT_EQ(Kep::BLOB::Create(channel.get(), "ns", "c", nullptr, nullptr), 0xFFFFu);
}

TEST_F(Blob, ListPagesAndBusyAnswer) {
  for (const char* n : {"a", "b", "c", "d", "e"}) store->Put("vol", n, {1});
  store->Put("other", "z", {1});
  store->SetListPage(2);
  store->SetListBusy(1);
  StringList names;
  // An entry from before must not survive: the count of 5 below holds only if List empties the
  // list first.
  names.Add(String("stale"));
  ASSERT_EQ(Kep::BLOB::List(channel.get(), "vol", &names), 0u);
  ASSERT_EQ(names.Count(), 5u);
  EXPECT_STREQ(names[0].c_str(), "a");
  EXPECT_STREQ(names[4].c_str(), "e");
  // Five names at two per page take 2 + 2 + 1, so three parts, and the one busy answer makes four
  // commands. The BLOB in the other namespace is not listed.
  EXPECT_EQ(store->Counters().lists, 4);  // busy, then three parts
  // A single busy answer is retried, as shown above; a second one is returned to the caller as 6.
  store->SetListBusy(2);  // busy twice: the second busy answer is an error
  EXPECT_EQ(Kep::BLOB::List(channel.get(), "vol", &names), 6u);
}

TEST_F(Blob, RedfishTunnelInlineAndThroughBlobs) {
  // Pads a header so that the whole request has exactly the wanted size. The total must not be
  // smaller than the fixed text, or the unsigned subtraction wraps.
  auto request = [](size_t total) {
    std::string head = "GET /redfish/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    std::string tail = "\r\n\r\n";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  Buffer answer;
  // 3820 bytes is the largest request sent inline here; the one of 3821 below goes through a BLOB.
  std::string small = request(3820);
  ASSERT_EQ(Kep::BLOB::Redfish(channel.get(), small.data(), small.size(), &answer), 0u);
  std::string text(reinterpret_cast<char*>(answer.data), answer.size);
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"PRODGEN\":\"Kep 7\""), std::string::npos);
  EXPECT_EQ(store->Counters().tunnelInline, 1);

  std::string large = request(3821);
  // Makes the answer travel in a BLOB too, so both directions take the long way, and the text must
  // still equal the inline answer.
  store->SetForceBlobAnswer(true);
  ASSERT_EQ(Kep::BLOB::Redfish(channel.get(), large.data(), large.size(), &answer), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.data), answer.size), text);
  auto counters = store->Counters();
  EXPECT_EQ(counters.tunnelFromBlob, 1);
  EXPECT_EQ(counters.answersInBlob, 1);
  EXPECT_EQ(counters.writes, 2);  // 3820 and 1 bytes
  EXPECT_TRUE(store->Blobs().empty()) << "the volatile BLOBs are deleted";
  auto seen = redfish.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].road, "tunnel");
  // The fixed text is 54 bytes, so 3767 padding characters must arrive. This shows that the two
  // chunks were joined without loss.
  EXPECT_EQ(seen[1].Header("X-Pad").size(), 3821 - std::strlen("GET /redfish/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: \r\n\r\n"));
}

}  // namespace
