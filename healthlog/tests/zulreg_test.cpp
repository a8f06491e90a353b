// Registration with the emulated health log: class, feeders, descriptors,
// re-registration on an invalid handle and after a marked reset, and the
// status query on the daemon's own channel.
#include <algorithm>

#include <gtest/gtest.h>

#include "bblib.h"
#include "zulreg.h"
#include "zultest_helpers.h"

namespace {

TEST(Registration, ClassFeedersAndInvalidHandle) {
  ZulBed bed;
  ASSERT_EQ(InitFeeders(), 1);
  ZulRegistration& r = ZulReg();
  EXPECT_EQ(r.cls, 3);
  EXPECT_GT(r.plain.handle, 0);
  EXPECT_GT(r.array.handle, 0);
  EXPECT_EQ(bed.services.syslog, (std::vector<std::string>{"6 zullog: InitFeeders: WQS class = 3\n"}));
  auto regs = OfFunction(bed.Requests(), 1);
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(U32(regs[0], 52), 0x2000000u);
  EXPECT_EQ(U32(regs[0], 56), 976u);
  EXPECT_EQ(U32(regs[1], 52), 0x08000000u);
  EXPECT_EQ(U32(regs[1], 60), 256u);

  // The first description of code 13 is answered "invalid handle": exactly
  // one new array-feeder registration and one repeated description.
  testbed::EmuHealthFault f;
  f.function = 4;
  f.code = 13;
  f.result = 5;
  bed.health->AddFault(f);
  bed.health->ClearRequests();
  int32_t oldArray = r.array.handle;
  EXPECT_EQ(doCodeDescriptor(r.cls, 13, 4, "Processor Usage"), 1);
  auto rq = bed.Requests();
  ASSERT_EQ(rq.size(), 3u);
  EXPECT_EQ(U32(rq[0], 12), 4u);
  EXPECT_EQ(U32(rq[0], 16), uint32_t(oldArray));
  EXPECT_EQ(U32(rq[1], 12), 1u);
  EXPECT_EQ(U32(rq[1], 52), 0x08000000u);
  EXPECT_EQ(U32(rq[2], 12), 4u);
  EXPECT_EQ(U32(rq[2], 16), uint32_t(r.array.handle));
  EXPECT_NE(r.array.handle, oldArray);
  // The code descriptor bytes.
  Bytes d(rq[2].begin() + 28, rq[2].begin() + 28 + 96);
  EXPECT_EQ(d[0], 0x84);
  EXPECT_EQ(d[1], 3);
  EXPECT_EQ(d[2], 13);
  EXPECT_EQ(d[4], 4);
  EXPECT_EQ(d[6], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 8)), "Processor Usage");
}

TEST(Registration, FieldListsGoInPiecesOfTen) {
  ZulBed bed;
  ASSERT_EQ(InitFeeders(), 1);
  ASSERT_EQ(doCodeDescriptor(ZulReg().cls, 13, 4, "Processor Usage"), 1);
  for (auto [cpus, pieces] : {std::pair<int, std::vector<uint32_t>>{12, {960, 960, 384}}, {5, {960}}, {1, {192}}}) {
    SCOPED_TRACE(cpus);
    bed.health->ClearRequests();
    EXPECT_EQ(DescribeCodeFields(13, cpus), 0);
    auto rq = OfFunction(bed.Requests(), 4);
    std::vector<uint32_t> sizes;
    for (auto& q : rq) sizes.push_back(U32(q, 24));
    EXPECT_EQ(sizes, pieces);
    // Every field descriptor carries the code's level; names and widths.
    int index = 0;
    for (auto& q : rq)
      for (uint32_t off = 28; off < 28 + U32(q, 24); off += 96, ++index) {
        EXPECT_EQ(q[off], 0x8C);
        EXPECT_EQ(q[off + 3], index);
        EXPECT_EQ(q[off + 4], 4);
        EXPECT_EQ(q[off + 5], 1);
      }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rq.back().data() + 28 + U32(rq.back(), 24) - 96 + 8)),
              "PCPU " + std::to_string(cpus - 1) + " UTIL %");
  }
}

TEST(Registration, ResetAndRefusedClassesAreAllocatedAgain) {
  ZulBed bed;
  // A rate-limited or empty class answer is no class (it is asked again).
  testbed::EmuHealthFault f;
  f.function = 13;
  f.result = 0;
  bed.health->AddFault(f);
  EXPECT_EQ(InitFeeders(), 0);
  EXPECT_EQ(ZulReg().cls, -1);
  EXPECT_EQ(bed.services.syslog.back(), "3 zullog: InitFeeders: Can't allocate WQS class\n");
  ASSERT_EQ(InitFeeders(), 1);
  int32_t array = ZulReg().array.handle;

  mark_registration_reset(1);
  EXPECT_FALSE(get_bb_status());
  EXPECT_EQ(ZulReg().cls, -1);
  bed.health->ClearRequests();
  ZulReg().reset = 0;
  ASSERT_EQ(InitFeeders(), 1);
  auto rq = bed.Requests();
  ASSERT_EQ(rq.size(), 2u);  // the class and the plain feeder, not the array feeder
  EXPECT_EQ(U32(rq[0], 12), 13u);
  EXPECT_EQ(U32(rq[1], 52), 0x2000000u);
  EXPECT_EQ(ZulReg().array.handle, array);
}

}  // namespace

namespace {

TEST(EmulatedLog, FullFeedersAndTheStoreOutlivesTheEmulator) {
  testbed::EmuHealthConfig hc;
  hc.maxFeeders = 2;
  ZulBed bed(4, hc);
  ASSERT_EQ(InitFeeders(), 1);
  // Every slot is taken: the plain feeder cannot be registered again.
  mark_registration_reset(1);
  EXPECT_EQ(InitFeeders(), 0);
  EXPECT_EQ(bed.services.syslog.back(), "3 zullog: InitFeeders: RegisterBlackboxFeeder failed (28)\n");

  // A new emulator on the same root replays the store: the array feeder is
  // still registered, a made-up handle is not.
  testbed::EmuHealthLog again(bed.root.Path(), hc);
  Bytes rq(1008, 0);
  rq[0] = 0xF0, rq[1] = 0x03, rq[6] = 17, rq[8] = 2, rq[12] = 2;
  auto put = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) rq[off + size_t(i)] = uint8_t(v >> (8 * i));
  };
  put(16, uint32_t(ZulReg().array.handle));
  EXPECT_EQ(U32(again.Handle(rq), 8), 0u);  // unregistered
  EXPECT_EQ(U32(again.Handle(rq), 8), 5u);  // now unknown
}

// The reader decodes by the uploaded field list: a logical-disk record with
// five zero bytes before its unit (as first laid out) shows as not matching.
TEST(EmulatedLog, ReaderShowsARecordThatDoesNotMatchItsFields) {
  ZulBed bed;
  ASSERT_EQ(InitFeeders(), 1);
  ASSERT_EQ(doCodeDescriptor(ZulReg().cls, 21, 5, "OS Logical Disk"), 1);
  ASSERT_EQ(DescribeCodeFields(21), 0);
  ASSERT_EQ(SelectCode(21), 0);
  Bytes r = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  for (const char* t : {"id-1", "vol"}) {
    for (const char* c = t; *c; ++c) r.push_back(uint8_t(*c));
    r.push_back(0);
  }
  r.insert(r.end(), 5, 0);
  for (char c : std::string("MB")) r.push_back(uint8_t(c));
  r.push_back(0);
  ASSERT_EQ(LogBlackboxData(ZulReg().plain.handle, r.data(), int(r.size())), 0);
  std::string text = bed.Reader();
  EXPECT_NE(text.find("    Capacity Unit: \"\"\n    ! 7 bytes beyond the field list\n"), std::string::npos) << text;
}

}  // namespace

namespace {

// The status query on the daemon's own channel.
TEST(StatusQuery, KnownAndUnknownHandles) {
  ZulBed bed;
  ASSERT_EQ(InitFeeders(), 1);
  ASSERT_EQ(doCodeDescriptor(ZulReg().cls, 11, 4, "OS Usage"), 1);
  ASSERT_EQ(SelectCode(11), 0);
  Bytes rec(24, 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(LogBlackboxData(ZulReg().plain.handle, rec.data(), int(rec.size())), 0);
  bed.health->ClearRequests();
  int opens = bed.kep->Counters().opens;

  int32_t value = -7;
  EXPECT_EQ(query_bb_status(ZulReg().plain.handle, &value), 0);
  EXPECT_EQ(value, 2) << "records logged on the feeder";
  value = -7;
  EXPECT_EQ(query_bb_status(0x7777, &value), 5);
  EXPECT_EQ(value, -7) << "no value without success";
  EXPECT_EQ(ZulReg().reset, 0);

  auto rq = bed.Requests();
  ASSERT_EQ(rq.size(), 2u);
  EXPECT_EQ(rq[0].size(), 1008u);
  EXPECT_EQ(U32(rq[0], 0), 0u) << "size and sequence 0";
  EXPECT_EQ(U32(rq[0], 4), 17u << 16) << "command 0, service 17";
  EXPECT_EQ(U32(rq[0], 8), 3u);
  EXPECT_EQ(U32(rq[0], 12), 11u);
  EXPECT_EQ(U32(rq[0], 16), uint32_t(ZulReg().plain.handle));
  EXPECT_EQ(bed.kep->Counters().opens, opens + 1) << "one channel kept open for both queries";
}

TEST(StatusQuery, FailedExchangeMarksAReset) {
  struct Case {
    const char* name;
    testbed::KepFault kind;
  };
  const Case cases[] = {
      {"write fails", testbed::KepFault::WriteError},
      {"read fails", testbed::KepFault::ReadError},
      {"no reply", testbed::KepFault::Silence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZulBed bed;  // the status channel is the only connection
    ZulReg().cls = 3;
    ZulReg().plain.handle = 0x101;
    ZulReg().array.handle = 0x102;
    testbed::EmuKepFault f;
    f.kind = c.kind;
    bed.kep->AddFault(f);
    int32_t value = -7;
    EXPECT_EQ(query_bb_status(ZulReg().plain.handle, &value), -1);
    EXPECT_EQ(value, -7);
    EXPECT_FALSE(get_bb_status());
    EXPECT_EQ(ZulReg().cls, -1);
    EXPECT_EQ(ZulReg().plain.handle, -1);
    EXPECT_EQ(ZulReg().array.handle, 0x102);
    EXPECT_EQ(ZulReg().channel, -1) << "the channel is closed";
    EXPECT_EQ(bed.kep->Counters().opens, 1);
  }
}

TEST(StatusQuery, ChannelWriteAndReadAndTheBound) {
  ZulBed bed;
  EXPECT_EQ(status_channel_read(nullptr, 16), -1);
  Bytes big(4097, 0);
  EXPECT_EQ(status_channel_write(big.data(), 4097), -1);
  EXPECT_EQ(bed.kep->Counters().opens, 0) << "a refused packet opens nothing";

  // A daemon packet: the length goes into its first word.
  Bytes ping = {0, 0, 0xAD, 0xDE, 0xFF, 0x0F, 0, 0};
  EXPECT_EQ(status_channel_write(ping.data(), int(ping.size())), 8);
  EXPECT_EQ(ping[0], 8);
  Bytes reply(64, 0xEE);
  EXPECT_EQ(status_channel_read(reply.data(), int(reply.size())), 16);
  EXPECT_EQ(reply[4], 0xFF);
  EXPECT_EQ(reply[5], 0x8F);
  EXPECT_EQ(status_channel_read(reply.data(), int(reply.size())), -1) << "nothing waits";

  Bytes max(4096, 0);
  std::copy(ping.begin(), ping.end(), max.begin());
  EXPECT_EQ(status_channel_write(max.data(), 4096), 4096);
  EXPECT_EQ(status_channel_read(reply.data(), int(reply.size())), 16);
  EXPECT_EQ(bed.kep->Requests().back().pktLen, 4096);
}

}  // namespace
