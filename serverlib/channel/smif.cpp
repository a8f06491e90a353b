/*
 * Builds request packets for the controller, exchanges them over a CHIF channel and turns the
 * answers into version, generation, security and text values. A command object holds its own
 * request and response buffers; its constructor fills in the header and the answer checks, and
 * COMMAND::Execute sends it, resets and retries once where the command allows it, and refuses
 * short answers. The Kep queries run such a command through WithChannel and read the response at
 * fixed offsets only after Status and ReturnCode show success. The sequence counter and the learnt
 * generation are process-wide atomics, shared between channels.
 */
#include "channel/smif.h"

#include <atomic>
#include <cstring>

#include "base/debuglog.h"
#include "platform/lebytes.h"

namespace {

// The low 16 bits are the last number handed out, so a start at 0 makes the first request number
// 1.
std::atomic<uint32_t> g_sequence{0};
// 0 means not learnt yet; the first nonzero generation stays until the test reset.
std::atomic<int> g_generation{0};

constexpr uint16_t kCmdGetStatus = 0x0002;
constexpr uint16_t kCmdLegacyFlash = 0x0050;
constexpr uint16_t kCmdGetWendleInfo = 0x0124;
constexpr int kVerifySeconds = 60;

// Bytes of the status answer that the queries read.
constexpr int kStatusMinorOffset = 16;
constexpr int kStatusMajorOffset = 17;
constexpr int kStatusDateOffset = 18;
constexpr int kStatusGenerationOffset = 71;
constexpr int kStatusSecurityOffset = 72;
// This offset belongs to the legacy flash answer, not to the status answer.
constexpr int kPassStringOffset = 66;

using qvsrv::Le16;
using qvsrv::Le32;
using qvsrv::PutLe32;

// Runs f on the given channel, or on a temporary one with its own module start.
template <class F>
auto WithChannel(CHIF::Channel* channel, F f) -> decltype(f(channel)) {
  if (channel) return f(channel);
  ChifInitialize("Kep");
  // Declared outside the block so that temp is closed and destroyed before ChifTerminate drops the
  // module start it relies on. The result type of f must therefore be default constructible.
  decltype(f(channel)) result;
  {
    CHIF::Channel temp(0);
    result = f(&temp);
    temp.Close();
  }
  ChifTerminate();
  return result;
}

struct StatusFields {
  int major, minor, generation, security;
  uint32_t dateWord;
  uint16_t date;
};

StatusFields Fields(const SMIF::CMD::GetStatus& s) {
  const uint8_t* d = s.Data();
  // Byte 72 is inside the 100-byte buffer even when the answer ends sooner, so the security field
  // means something only after the length check in GetSecurityState.
  return {d[kStatusMajorOffset], d[kStatusMinorOffset], d[kStatusGenerationOffset], d[kStatusSecurityOffset],
          Le32(d + kStatusDateOffset), Le16(d + kStatusDateOffset + 2)};
}

void CacheGeneration(int generation) {
  int expected = 0;
  // Only a swap from 0 succeeds, so threads that learn the generation together settle on one
  // value. A reported 0 leaves the cache unlearnt.
  g_generation.compare_exchange_strong(expected, generation);
}

}  // namespace

namespace SMIF {

// Skips 0xFFFF and 0 when the low 16 bits wrap. With old at 0xFFFE the first pass would give
// 0xFFFF and the second, with old at 0xFFFF, would give 0; both are dropped, and the last line
// returns 1 from old = 0x10000.
uint16_t NextSequence() {
  for (int i = 0; i < 2; ++i) {
    uint32_t old = g_sequence.fetch_add(1);
    if ((old & 0xFFFF) <= 0xFFFD) return uint16_t(old + 1);
  }
  return uint16_t(g_sequence.fetch_add(1) + 1);
}

void SetSequenceCounterForTesting(uint32_t value) { g_sequence.store(value); }

// Request and Response point into the derived object's own arrays, so a copied command would still
// refer to the buffers of the object it was copied from. Sequence stays 0 here because
// Channel::Exchange numbers each send.
void COMMAND::Prepare(uint16_t command, int requestLength, void* request, void* response, int responseLength) {
  Request = static_cast<CHIFHDR*>(request);
  Response = static_cast<CHIFHDR*>(response);
  ResponseLength = responseLength;
  Request->PktLen = uint16_t(requestLength);
  Request->Sequence = 0;
  Request->Command = command;
  Request->Service = 0;
}

void COMMAND::ProcessResponse() {
  // The return code is the little-endian word right after the 8-byte header; Execute has already
  // made sure that 12 bytes arrived.
  if (HasReturnCode) ReturnCode = Le32(reinterpret_cast<const uint8_t*>(Response) + 8);
}

// Returns true only if the exchange worked, the answer was long enough and the return code is 0.
// After false, Status tells a failed exchange from a command the controller refused, where Status
// is success and ReturnCode is not 0. A timeoutMs of 0 selects the command's own Timeout.
bool COMMAND::Execute(CHIF::Channel* channel, int timeoutMs) {
  Channel = channel;
  if (!channel || !Request || !Response || ResponseLength < 8 || timeoutMs < 0) {
    Status = CHIFERR_InvalidParameter;
    return false;
  }
  if (!channel->hChannel) {
    Status = CHIFERR_NotReady;
    return false;
  }
  int timeout = timeoutMs ? timeoutMs : int(Timeout);
  std::memset(Response, 0, size_t(ResponseLength));
  int rc = channel->Exchange(Request, Response, ResponseLength, timeout);
  // The three named errors are final, so a reset is not tried for them. Other failures get one
  // reset and one more exchange; if the reset itself fails, rc keeps the first exchange's error
  // while channel->status holds the reset's.
  if (rc != CHIFERR_Success && rc != CHIFERR_CommandFailed && rc != CHIFERR_AccessDenied &&
      rc != CHIFERR_NoDevice && ResetAndRetry) {
    channel->status = ChifResetAndVerify(channel->hChannel, kVerifySeconds);
    if (channel->status == CHIFERR_Success) {
      std::memset(Response, 0, size_t(ResponseLength));
      rc = channel->Exchange(Request, Response, ResponseLength, int(Timeout));
    }
  }
  Status = rc;
  if (rc != CHIFERR_Success) return false;
  // Only what arrived is read: the answer must hold every field the command uses.
  int length = Response->PktLen & kChifPktLenMask;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(Response);
  // A command with a return code needs 12 bytes: the header and the code at offset 8. With
  // TextOffset 66, a 67-byte answer passes only if byte 66 is itself the NUL, which gives an empty
  // text.
  bool shortAnswer = length < MinResponseLength || length < (HasReturnCode ? 12 : 8);
  if (!shortAnswer && TextOffset >= 0)
    shortAnswer = length <= TextOffset || std::memchr(bytes + TextOffset, 0, size_t(length - TextOffset)) == nullptr;
  if (shortAnswer) {
    QV_DBG_ERROR("SMIF::COMMAND: Short response (PktLen=%04X, Command=%04X)\n", length, Request->Command);
    Status = CHIFERR_Protocol;
    return false;
  }
  ReturnCode = 0;
  ProcessResponse();
  // Status is tested again because an override of ProcessResponse may change it.
  return Status == CHIFERR_Success && ReturnCode == 0;
}

namespace CMD {

GetStatus::GetStatus(CHIF::Channel* channel) {
  Prepare(kCmdGetStatus, sizeof request_, request_, response_, sizeof response_);
  HasReturnCode = 1;
  ResetAndRetry = 1;
  Timeout = 0;
  // Every generation answers the fields up to the generation byte; only
  // generation 5 and later add the security state (see SecurityState).
  MinResponseLength = kStatusGenerationOffset + 1;
  // Given a channel, the command has already run when the constructor returns, so callers go
  // straight to Status and ReturnCode.
  if (channel) Execute(channel, 0);
}

LegacyFlash::LegacyFlash(uint32_t operation) {
  Prepare(kCmdLegacyFlash, sizeof request_, request_, response_, sizeof response_);
  // The operation is the only payload and fills bytes 8 to 11, behind the header.
  PutLe32(request_ + 8, operation);
  HasReturnCode = 1;
  ResetAndRetry = 1;
  Timeout = 0;
  MinResponseLength = kPassStringOffset + 1;
  TextOffset = kPassStringOffset;
}

GetWendleInfo::GetWendleInfo() {
  Prepare(kCmdGetWendleInfo, sizeof request_, request_, response_, sizeof response_);
  HasReturnCode = 1;
  ResetAndRetry = 1;
  Timeout = 0;
  MinResponseLength = 12;
}

}  // namespace CMD
}  // namespace SMIF

namespace CHIF {

int Channel::Exchange(CHIFHDR* request, CHIFHDR* response, int responseLength, int timeoutMs) {
  // Numbering here, rather than in Prepare, gives a retry of the same packet a new Sequence.
  if (request) request->Sequence = SMIF::NextSequence();
  status = ChifPacketExchangeSpecifyTimeout(hChannel, request, response, responseLength, timeoutMs);
  return status;
}

int Channel::GetGeneration() { return Kep::GetGeneration(this); }

}  // namespace CHIF

namespace Kep {

int ReportFailure(const char* context, const SMIF::COMMAND& command) {
  // A nonzero Status is logged as a transaction error with that status; a zero Status with a
  // nonzero ReturnCode is logged as a command error with that code.
  bool transaction = command.Status != 0 || command.ReturnCode == 0;
  QV_DBG_ERROR("%s: %s failed (%lu)\n", context ? context : "", transaction ? "Transaction" : "Command",
               transaction ? (unsigned long)(uint32_t)command.Status : (unsigned long)command.ReturnCode);
  return 0;
}

bool GetFirmwareVersion(CHIF::Channel* channel, int* major, int* minor, int* generation, int* dateWord) {
  return WithChannel(channel, [&](CHIF::Channel* ch) {
    SMIF::CMD::GetStatus status(ch);
    if (status.Status != CHIFERR_Success || status.ReturnCode != 0 || !status.Channel) {
      ReportFailure("Kep::GetFirmwareVersion", status);
      return false;
    }
    StatusFields f = Fields(status);
    if (major) *major = f.major;
    if (minor) *minor = f.minor;
    if (generation) *generation = f.generation;
    if (dateWord) *dateWord = int(f.dateWord);
    CacheGeneration(f.generation);
    return true;
  });
}

bool GetFirmwareVersion(CHIF::Channel* channel, FirmwareVersionInfo* out) {
  int major = 0, minor = 0, generation = 0, dateWord = 0;
  if (!GetFirmwareVersion(channel, &major, &minor, &generation, &dateWord)) return false;
  // Going back to unsigned before the shift matters: years from 2022 set the top bit, and a signed
  // shift would smear it into the year. For example, 0x7CDE gives 31 + 1990 = 2021, month 3, day
  // 15.
  if (out) {
    // The date is the upper half of the date word.
    uint32_t date = uint32_t(dateWord) >> 16;
    out->Generation = uint32_t(generation);
    out->Major = uint32_t(major);
    out->Minor = uint32_t(minor);
    out->Year = (date >> 10) + 1990;
    out->Month = (date >> 6) & 0xF;
    out->Day = (date >> 1) & 0x1F;
  }
  return true;
}

uint32_t GetPackedFirmwareVersion(CHIF::Channel* channel) {
  int major = 0, minor = 0, generation = 0;
  if (!GetFirmwareVersion(channel, &major, &minor, &generation, nullptr)) return 0;
  // Generation 5, version 2.44 packs to 0x05022C00; the low byte stays 0. A failed query also
  // gives 0.
  return uint32_t(generation & 0xFF) << 24 | uint32_t(major & 0xFF) << 16 | uint32_t(minor & 0xFF) << 8;
}

int GetGeneration(CHIF::Channel* channel) {
  int cached = g_generation.load();
  if (cached != 0) return cached;
  int generation = 0;
  if (!GetFirmwareVersion(channel, nullptr, nullptr, &generation, nullptr)) return 0;
  // Returns the cached value rather than the local one, so that callers agree if another thread
  // stored its answer first. 0 means failure or a controller that reported 0, and the next call
  // asks again.
  return g_generation.load();
}

int GetSecurityState(CHIF::Channel* channel) {
  return WithChannel(channel, [&](CHIF::Channel* ch) {
    SMIF::CMD::GetStatus status(ch);
    if (status.Status != CHIFERR_Success || status.ReturnCode != 0 || !status.Channel) {
      ReportFailure("Kep::GetSecurityState", status);
      return 0;
    }
    StatusFields f = Fields(status);
    // Earlier generations do not send the security byte, so they get the fixed state 3.
    if (f.generation < 5) return 3;
    // The command accepts 72 bytes, which ends at the generation byte; the security byte at offset
    // 72 needs at least 73.
    if ((status.Response->PktLen & kChifPktLenMask) <= kStatusSecurityOffset) {
      status.Status = CHIFERR_Protocol;  // the answer ends before the security state
      ReportFailure("Kep::GetSecurityState", status);
      return 0;
    }
    return f.security;
  });
}

String GetFirmwareVersionString(CHIF::Channel* channel) {
  return WithChannel(channel, [&](CHIF::Channel* ch) {
    SMIF::CMD::GetStatus status(ch);
    if (status.Status != CHIFERR_Success || status.ReturnCode != 0 || !status.Channel) {
      ReportFailure("Kep::GetFirmwareVersionString", status);
      return String();
    }
    StatusFields f = Fields(status);
    String date;
    // A zero date word leaves date empty and the text ends after the version. Otherwise it reads,
    // for example, "Kep 5 version 2.44 (03/15/2021)".
    if (f.dateWord != 0)
      date.Format(" (%02d/%02d/%04d)", (f.date >> 6) & 0xF, (f.date >> 1) & 0x1F, (f.date >> 10) + 1990);
    return String::FromFormat("Kep %d version %d.%02d%s", f.generation, f.major, f.minor, date.c_str());
  });
}

String GetPassString(CHIF::Channel* channel) {
  return WithChannel(channel, [&](CHIF::Channel* ch) {
    SMIF::CMD::LegacyFlash flash;
    if (!flash.Execute(ch, 0)) {
      ReportFailure("Kep::GetPassString", flash);
      return String();
    }
    // Execute has checked that a NUL lies inside the answer, so this read ends within the
    // response.
    return String(reinterpret_cast<const char*>(flash.Data() + kPassStringOffset));
  });
}

void ResetGenerationCacheForTesting() { g_generation.store(0); }

}  // namespace Kep
