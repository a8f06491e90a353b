// Controller (SMIF) commands on the host channel: the command object base,
// the status, legacy flash and information commands, and the queries built
// on them.
#pragma once
#include <cstdint>

#include "channel/chif.h"
#include "channel/chifchannel.h"
#include "base/qvstring.h"

namespace SMIF {

class COMMAND {
 public:
  virtual ~COMMAND() = default;
  // Reads the command's own result from the response.
  virtual void ProcessResponse();
  bool Execute(CHIF::Channel* channel, int timeoutMs);

  CHIF::Channel* Channel = nullptr;
  int ResponseLength = 0;
  CHIFHDR* Request = nullptr;
  CHIFHDR* Response = nullptr;
  int Status = CHIFERR_NotReady;
  uint32_t ReturnCode = 0;
  uint32_t Timeout = 0;
  uint8_t HasReturnCode = 0;
  uint8_t ResetAndRetry = 0;
  // Bytes of the response the command reads; a shorter answer fails with
  // CHIFERR_Protocol.
  int MinResponseLength = 8;
  // Offset of a NUL-terminated text that must end inside the answer; -1 none.
  int TextOffset = -1;

 protected:
  COMMAND() = default;
  void Prepare(uint16_t command, int requestLength, void* request, void* response, int responseLength);
};

namespace CMD {

constexpr int kStatusResponseLength = 100;

class GetStatus : public COMMAND {
 public:
  explicit GetStatus(CHIF::Channel* channel = nullptr);
  const uint8_t* Data() const { return response_; }

 private:
  alignas(8) uint8_t request_[8] = {};
  alignas(8) uint8_t response_[kStatusResponseLength] = {};
};

class LegacyFlash : public COMMAND {
 public:
  explicit LegacyFlash(uint32_t operation = 4);
  const uint8_t* Data() const { return response_; }

 private:
  alignas(8) uint8_t request_[12] = {};
  alignas(8) uint8_t response_[189] = {};
};

class GetWendleInfo : public COMMAND {
 public:
  GetWendleInfo();
  const uint8_t* Data() const { return response_; }

 private:
  alignas(8) uint8_t request_[8] = {};
  alignas(8) uint8_t response_[24] = {};
};

}  // namespace CMD

// Next request sequence number (1 to 0xFFFE) from the process-wide counter.
uint16_t NextSequence();
void SetSequenceCounterForTesting(uint32_t value);

}  // namespace SMIF

struct FirmwareVersionInfo {
  uint32_t Generation;
  uint32_t Major;
  uint32_t Minor;
  uint32_t Year;
  uint32_t Month;
  uint32_t Day;
};

namespace Kep {

// Logs a failed command at level 2; returns 0.
int ReportFailure(const char* context, const SMIF::COMMAND& command);

// Each query runs on the given channel, or, for a null channel, on a
// temporary channel of its own.
bool GetFirmwareVersion(CHIF::Channel* channel, int* major, int* minor, int* generation, int* dateWord);
bool GetFirmwareVersion(CHIF::Channel* channel, FirmwareVersionInfo* out);
uint32_t GetPackedFirmwareVersion(CHIF::Channel* channel);
int GetGeneration(CHIF::Channel* channel);
int GetSecurityState(CHIF::Channel* channel);
String GetFirmwareVersionString(CHIF::Channel* channel);
String GetPassString(CHIF::Channel* channel);

void ResetGenerationCacheForTesting();

}  // namespace Kep
