// Controller commands and the channel holder against the emulated controller.
#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "channel/chif.h"
#include "channel/chifchannel.h"
#include "security/chifsecurity.h"
#include "base/debuglog.h"
#include "emukep.h"
#include "hostbed.h"
#include "platform/clock.h"
#include "kep_fixture.h"
#include "channel/smif.h"

namespace {

using testbed::EmuKep;
using testbed::EmuKepConfig;
using testbed::EmuKepFault;
using testbed::KepFault;

// GoogleTest runs a global environment's SetUp once, before the first test, so the clock scale
// already holds when any fixture starts.
class ClockScale : public ::testing::Environment {
 public:
  void SetUp() override { qvsrv::clk::SetScaleForTesting(250); }
};
// The variable exists only to make the call during static initialisation, before the tests are
// run. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ClockScale);

// Builds a fault for one command number. The meaning of value depends on the kind: the answer
// length for ShortLength, an errno for ReadError. The code argument carries the return code or the
// CHIF error code.
EmuKepFault Fault(KepFault kind, int value, int command, uint32_t code = 0) {
  EmuKepFault f;
  f.kind = kind;
  f.value = value;
  f.command = command;
  f.code = code;
  return f;
}

class Smif : public kepfix::KepTest {
 protected:
  // Brings up the emulated controller first and then opens the channel, because a holder made
  // before the module is started only reports CHIFERR_NotReady.
  void Start(EmuKepConfig cfg = {}) {
    StartKep(cfg);
    channel = std::make_unique<CHIF::Channel>(0);
    ASSERT_EQ(channel->status, CHIFERR_Success);
    // The generation is kept for the whole process. Without this reset a test could get the value
    // of an earlier one and send no request at all.
    Kep::ResetGenerationCacheForTesting();
  }
  void TearDown() override {
    // The channel is closed while the controller behind it still exists; the base class takes that
    // down next.
    channel.reset();
    KepTest::TearDown();
  }
  std::unique_ptr<CHIF::Channel> channel;
};

// The counter is raised before it is returned, so a start of 0 gives 1 first. After 0xFFFE it goes
// back to 1, and neither 0 nor 0xFFFF is handed out.
TEST(Sequence, CountsOneToFFFEThenWraps) {
  SMIF::SetSequenceCounterForTesting(0);
  for (uint32_t expect = 1; expect <= 0xFFFE; ++expect) {
    uint16_t s = SMIF::NextSequence();
    if (s != expect) {
      ADD_FAILURE() << "got " << s << " expected " << expect;
      // Stops at the first mismatch, since one slip would otherwise be reported for every number
      // after it.
      break;
    }
  }
  EXPECT_EQ(SMIF::NextSequence(), 1);
  EXPECT_EQ(SMIF::NextSequence(), 2);
}

TEST_F(Smif, FirstRequestCarriesSequenceOne) {
  Start();
  // The counter is shared by the whole process and earlier tests have moved it on.
  SMIF::SetSequenceCounterForTesting(0);
  EXPECT_EQ(Kep::GetGeneration(channel.get()), 5);
  auto seen = emu->Requests();
  // Exactly one request also shows that opening the channel sent none.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sequence, 1);
  EXPECT_EQ(seen[0].command, 0x0002);
  EXPECT_EQ(seen[0].packet.size(), 8u);
}

TEST_F(Smif, FirmwareVersionQueries) {
  Start();
  EXPECT_STREQ(Kep::GetFirmwareVersionString(channel.get()).c_str(), "Kep 5 version 2.78 (04/15/2023)");
  int major = 0, minor = 0, generation = 0, date = 0;
  ASSERT_TRUE(Kep::GetFirmwareVersion(channel.get(), &major, &minor, &generation, &date));
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 78);
  EXPECT_EQ(generation, 5);
  // The day starts at bit 1, the month at bit 6 and the years since 1990 at bit 10, all moved up
  // by 16. For 04/15/2023 that is 30 + 256 + 33792 = 0x851E, so the result is 0x851E0000. Its top
  // bit is set, hence the comparison as unsigned.
  EXPECT_EQ(uint32_t(date), uint32_t(15 << 1 | 4 << 6 | 33 << 10) << 16);
  FirmwareVersionInfo info{};
  ASSERT_TRUE(Kep::GetFirmwareVersion(channel.get(), &info));
  EXPECT_EQ(info.Generation, 5u);
  EXPECT_EQ(info.Year, 2023u);
  EXPECT_EQ(info.Month, 4u);
  EXPECT_EQ(info.Day, 15u);
  // One byte each for generation 5, major 2 and minor 78 (0x4E), with a low byte of 0.
  EXPECT_EQ(Kep::GetPackedFirmwareVersion(channel.get()), 0x05024E00u);
  EXPECT_EQ(Kep::GetSecurityState(channel.get()), 3);

  // The generation 4 case sets state 7 but expects 3, so the result cannot have come from the
  // answer. Year 1990 is the lowest the packed date can hold and must still be printed, unlike
  // year 0.
  struct {
    int generation, fwYear, securityState;
    const char* text;
    int expectState;
  } cases[] = {
      {4, 0, 7, "Kep 4 version 2.78", 3},          // no date; state 3 below generation 5
      {6, 2023, 1, "Kep 6 version 2.78 (04/15/2023)", 1},
      {7, 1990, 2, "Kep 7 version 2.78 (04/15/1990)", 2},
  };
  for (auto& c : cases) {
    // The channel stays open across the change; the version text and the security state must
    // follow the controller's new values.
    emu->Update([&](EmuKepConfig& cfg) {
      cfg.generation = c.generation;
      cfg.fwYear = c.fwYear;
      cfg.securityState = c.securityState;
    });
    EXPECT_STREQ(Kep::GetFirmwareVersionString(channel.get()).c_str(), c.text);
    EXPECT_EQ(Kep::GetSecurityState(channel.get()), c.expectState) << c.generation;
  }
}

TEST_F(Smif, GenerationIsAskedOncePerProcess) {
  Start();
  EXPECT_EQ(channel->GetGeneration(), 5);
  // The controller now says 6, but both ways of asking share the stored 5, and only one request is
  // ever sent.
  emu->Update([](EmuKepConfig& c) { c.generation = 6; });
  EXPECT_EQ(Kep::GetGeneration(channel.get()), 5);
  EXPECT_EQ(emu->CountCommand(0x0002), 1);
}

TEST_F(Smif, ReturnCodeIsACommandFailure) {
  Start();
  const std::string logPath = root("/tmp/smif-test.log");
  DebugLogEnable("ZEV", logPath.c_str(), "smif");
  emu->AddFault(Fault(KepFault::ReturnCode, 0, 0x0002, 5));
  // Constructing with a channel runs the command at once, so the fault must be queued beforehand.
  SMIF::CMD::GetStatus status(channel.get());
  // Status tells whether the exchange worked and ReturnCode what the controller answered. Here the
  // exchange is good and the command is not, so callers have to check both.
  EXPECT_EQ(status.Status, 0);
  EXPECT_EQ(status.ReturnCode, 5u);
  Kep::ReportFailure("Kep::Test", status);
  // A fault is used up by one request, so the next query needs its own.
  emu->AddFault(Fault(KepFault::ReturnCode, 0, 0x0002, 5));
  EXPECT_EQ(Kep::GetSecurityState(channel.get()), 0);
  // An error packet fails the exchange itself. It is logged as "Transaction failed (8)", not as
  // "Command failed" with a return code.
  emu->AddFault(Fault(KepFault::Error, 12, 0x0002, 0xFFFF0001));
  EXPECT_TRUE(Kep::GetFirmwareVersionString(channel.get()).IsEmpty());
  // Logging is ended before the file is read back.
  DebugLogReset();
  std::string log = root.ReadFile("/tmp/smif-test.log");
  EXPECT_NE(log.find("Kep::Test: Command failed (5)"), std::string::npos) << log;
  EXPECT_NE(log.find("Kep::GetSecurityState: Command failed (5)"), std::string::npos);
  EXPECT_NE(log.find("Kep::GetFirmwareVersionString: Transaction failed (8)"), std::string::npos);
  EXPECT_NE(log.find("PacketExchange: CHIF error (FFFF0001) - Command Failed"), std::string::npos);
  EXPECT_EQ(emu->CountCommand(0x0FFF), 0);  // an error packet gets no reset
}

TEST_F(Smif, ShortAnswersAreNeverRead) {
  Start();
  // The lengths lie on both sides of what each command needs. The pass string starts at byte 66
  // and takes 16 characters and a NUL, so 83 bytes are the least that will do; 70 would leave four
  // characters without an end.
  struct {
    int command;
    int length;
    bool ok;
  } cases[] = {
      {0x0002, 71, false}, {0x0002, 72, true},  {0x0002, 12, false}, {0x0002, 8, false},
      {0x0050, 66, false}, {0x0050, 70, false},  // pass string cut before its NUL
      {0x0050, 83, true},  {0x0124, 11, false}, {0x0124, 12, true},
  };
  for (auto& c : cases) {
    emu->AddFault(Fault(KepFault::ShortLength, c.length, c.command));
    bool ok;
    int st;
    // This command runs in its constructor, while the other two need an Execute call.
    if (c.command == 0x0002) {
      SMIF::CMD::GetStatus s(channel.get());
      ok = s.Status == 0 && s.ReturnCode == 0;
      st = s.Status;
    } else if (c.command == 0x0050) {
      SMIF::CMD::LegacyFlash f;
      ok = f.Execute(channel.get(), 0);
      st = f.Status;
      if (ok) {
        EXPECT_STREQ(reinterpret_cast<const char*>(f.Data() + 66), "EMUKEP-PASS-0001");
      }
    } else {
      SMIF::CMD::GetWendleInfo w;
      ok = w.Execute(channel.get(), 0);
      st = w.Status;
    }
    EXPECT_EQ(ok, c.ok) << c.command << " " << c.length;
    if (!c.ok) {
      // A short answer has its own status, so it can be told from a failed transport or a refused
      // command.
      EXPECT_EQ(st, CHIFERR_Protocol) << c.command << " " << c.length;
    }
  }
  emu->AddFault(Fault(KepFault::ShortLength, 40, 0x0002));
  EXPECT_EQ(Kep::GetGeneration(channel.get()), 0);
  EXPECT_EQ(Kep::GetGeneration(channel.get()), 5);  // not cached from the failure
}

// Every generation's status holds the fields up to the generation byte (72
// bytes); the security state (byte 72) is read only from generation 5 on.
TEST_F(Smif, StatusAnswerLengthsByGeneration) {
  Start();
  // With generation 5, 72 bytes give the version but no security state (0), and the 73rd byte
  // brings the 6. Generation 4 reports 3 whenever the version can be read, whatever byte 72 holds.
  struct {
    int generation, length;
    bool version;
    int securityState;
  } cases[] = {
      {4, 71, false, 0}, {4, 72, true, 3}, {4, 73, true, 3},
      {5, 71, false, 0}, {5, 72, true, 0}, {5, 73, true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "generation " << c.generation << ", " << c.length << " bytes");
    // A generation stored by the previous case would hide that this answer was cut.
    Kep::ResetGenerationCacheForTesting();
    // Drops faults the previous case may have left unused, which would cut an answer to the wrong
    // length.
    emu->ClearFaults();
    emu->Update([&](EmuKepConfig& cfg) {
      cfg.generation = c.generation;
      cfg.securityState = 6;
    });
    // One fault for each of the three queries below, as each may send its own status request.
    emu->AddFault(Fault(KepFault::ShortLength, c.length, 0x0002));
    emu->AddFault(Fault(KepFault::ShortLength, c.length, 0x0002));
    emu->AddFault(Fault(KepFault::ShortLength, c.length, 0x0002));
    std::string text = Kep::GetFirmwareVersionString(channel.get()).c_str();
    EXPECT_EQ(text, c.version ? "Kep " + std::to_string(c.generation) + " version 2.78 (04/15/2023)" : "");
    EXPECT_EQ(Kep::GetGeneration(channel.get()), c.version ? c.generation : 0);
    EXPECT_EQ(Kep::GetSecurityState(channel.get()), c.securityState);
  }
  EXPECT_EQ(emu->CountCommand(0x0FFF), 0);  // a short answer is no transport failure
}

TEST_F(Smif, TransportFailureIsResetAndRetried) {
  Start();
  ASSERT_EQ(Kep::GetGeneration(channel.get()), 5);
  int opens = emu->Counters().opens;
  // The first attempt fails on reading. Recovery opens the device once more, sends one 0x0FFF
  // packet and repeats the command, which makes two 0x0124 requests, and the caller sees only
  // success.
  emu->AddFault(Fault(KepFault::ReadError, EIO, 0x0124));
  SMIF::CMD::GetWendleInfo w;
  EXPECT_TRUE(w.Execute(channel.get(), 0));
  EXPECT_EQ(emu->Counters().opens, opens + 1);
  EXPECT_EQ(emu->CountCommand(0x0FFF), 1);
  EXPECT_EQ(emu->CountCommand(0x0124), 2);
  EXPECT_EQ(channel->status, CHIFERR_Success);

  // Without the retry flag the failure is the result.
  emu->AddFault(Fault(KepFault::ReadError, EIO, 0x0124));
  SMIF::CMD::GetWendleInfo once;
  once.ResetAndRetry = 0;
  EXPECT_FALSE(once.Execute(channel.get(), 0));
  EXPECT_EQ(once.Status, CHIFERR_BrokenPipe);
  // The failed exchange was left as it was, so the channel is reset by hand before the next
  // command.
  EXPECT_EQ(ChifReset(channel->hChannel), CHIFERR_Success);

  // Access denied is final.
  emu->AddFault(Fault(KepFault::Error, 12, 0x0124, 0xFFFF0004));
  SMIF::CMD::GetWendleInfo denied;
  EXPECT_FALSE(denied.Execute(channel.get(), 0));
  EXPECT_EQ(denied.Status, CHIFERR_AccessDenied);
  // Still the one from the first part: neither the failure without retry nor the denied command
  // added another.
  EXPECT_EQ(emu->CountCommand(0x0FFF), 1);
}

TEST_F(Smif, ExecuteChecksItsArguments) {
  Start();
  SMIF::CMD::GetWendleInfo w;
  EXPECT_FALSE(w.Execute(nullptr, 0));
  EXPECT_EQ(w.Status, CHIFERR_InvalidParameter);
  EXPECT_FALSE(w.Execute(channel.get(), -1));
  EXPECT_EQ(w.Status, CHIFERR_InvalidParameter);
  // A holder without a handle is a valid argument that cannot be used yet, so it gives NotReady
  // where a null pointer gives InvalidParameter.
  CHIF::Channel empty;
  EXPECT_FALSE(w.Execute(&empty, 0));
  EXPECT_EQ(w.Status, CHIFERR_NotReady);
  SMIF::CMD::GetStatus unexecuted;
  // A command that has not run starts as NotReady, so it cannot be mistaken for a success, which
  // is 0.
  EXPECT_EQ(unexecuted.Status, CHIFERR_NotReady);
}

TEST_F(Smif, QueriesWithoutChannelUseTheirOwn) {
  Start();
  // Given null, the query opens a channel of its own and must return the same text as through the
  // caller's.
  EXPECT_STREQ(Kep::GetPassString(nullptr).c_str(), "EMUKEP-PASS-0001");
  EXPECT_STREQ(Kep::GetPassString(channel.get()).c_str(), "EMUKEP-PASS-0001");
  EXPECT_EQ(Kep::GetSecurityState(nullptr), 3);
  // The module start of the query was undone; ours is still counted.
  HCHANNEL h = nullptr;
  EXPECT_EQ(ChifCreate(&h), CHIFERR_Success);
}

TEST_F(Smif, HolderOwnsOrBorrows) {
  Start();
  CHIF::Channel empty;
  EXPECT_EQ(empty.Close(), 0);
  EXPECT_EQ(empty.hChannel, nullptr);

  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h), CHIFERR_Success);
  {
    // A holder made from an existing handle only borrows it, whereas one made from the number 0
    // opens and owns its own.
    CHIF::Channel borrowed(h);
    EXPECT_FALSE(borrowed.closeTheHandle);
    // Closing a borrowed handle is refused each time and leaves the handle in place.
    EXPECT_EQ(borrowed.Close(), CHIFERR_NotSupported);
    EXPECT_EQ(borrowed.Close(), CHIFERR_NotSupported);
    EXPECT_EQ(borrowed.hChannel, h);
    EXPECT_EQ(borrowed.status, CHIFERR_NotSupported);
    // The refusal stays in status, yet the holder can still carry commands.
    EXPECT_EQ(Kep::GetGeneration(&borrowed), 5);
  }
  EXPECT_EQ(ChifNeedsReset(h), 0);  // still open after the borrower went
  EXPECT_EQ(ChifClose(h), CHIFERR_Success);

  CHIF::Channel owned(0);
  ASSERT_TRUE(owned.closeTheHandle);
  // Saved first, because Close clears the holder's handle and the old value is needed to show that
  // it is really closed.
  HCHANNEL own = owned.hChannel;
  EXPECT_EQ(owned.Close(), CHIFERR_Success);
  EXPECT_EQ(owned.hChannel, nullptr);
  EXPECT_EQ(ChifNeedsReset(own), CHIFERR_InvalidParameter);  // closed
  // Closing again finds no handle and returns 0, as for an empty holder.
  EXPECT_EQ(owned.Close(), 0);
}

// A plain TEST without the fixture, so nothing here has started the module. The holder stays
// without a handle, and a query through it gives 0.
TEST(SmifModule, HolderBeforeInitialise) {
  CHIF::Channel ch(0);
  EXPECT_EQ(ch.status, CHIFERR_NotReady);
  EXPECT_EQ(ch.hChannel, nullptr);
  EXPECT_EQ(Kep::GetPackedFirmwareVersion(&ch), 0u);
}

}  // namespace
