// The controller's BLOB store over the host channel: the BLOB command
// (0x011C) and the legacy BLOB command (0x0108), the Kep::BLOB functions
// built on them, and the Redfish tunnel that carries HTTP/1.1 request and
// answer texts inline or through "volatile" BLOBs.
#pragma once
#include <cstddef>
#include <cstdint>

#include "channel/chifchannel.h"
#include "base/qvbuffer.h"
#include "base/qvfile.h"
#include "channel/smif.h"

#pragma pack(push, 1)
struct BlobInfo {
  uint32_t attributes;
  char contentType[64];
  char contentEncoding[32];
  char etag[64];
  char creator[64];
  char text[140];
};
#pragma pack(pop)
static_assert(sizeof(BlobInfo) == 368, "BlobInfo is 368 bytes");

namespace SMIF {
namespace CMD {

constexpr uint16_t kCmdBlob = 0x011C;
constexpr uint16_t kCmdLegacyBlob = 0x0108;
constexpr size_t kBlobRequestSize = 4016;
constexpr size_t kLegacyBlobRequestSize = 80;
constexpr size_t kBlobResponseSize = 4096;
// Data bytes per Write or Read sub-command and per inline Redfish request.
constexpr size_t kBlobChunk = 3820;

// Settings and answer length shared by the two BLOB commands.
class BlobCommandBase : public COMMAND {
 public:
  // Bytes of the last answer (its packet length, at most the buffer).
  size_t AnswerLength() const;

 protected:
  void Init(CHIF::Channel* channel, uint16_t command, size_t requestSize, uint8_t* request, uint8_t* response);
};

class BLOB : public BlobCommandBase {
 public:
  explicit BLOB(CHIF::Channel* channel);

  bool Create(const char* ns, const char* name, const BlobInfo* info, const char* ifNoneMatch);
  bool Delete(const char* ns, const char* name, const char* ifMatch);
  bool GetInfo(const char* ns, const char* name, BlobInfo* info, uint64_t* dataLength);
  bool Read(const char* ns, const char* name, uint32_t offset, void* data, size_t length, size_t* count,
            const char* ifMatch);
  bool Write(const char* ns, const char* name, uint32_t offset, const void* data, size_t length,
             const char* ifMatch, const char* newETag);
  bool Finalize(const char* ns, const char* name, const char* ifMatch);

  uint8_t* RequestBytes() { return request_; }
  const uint8_t* ResponseBytes() const { return response_; }
  bool Run();

 private:
  bool Begin(uint8_t subCommand, const char* ns, const char* name);

  alignas(8) uint8_t request_[kBlobRequestSize] = {};
  alignas(8) uint8_t response_[kBlobResponseSize] = {};
};

class LegacyBLOB : public BlobCommandBase {
 public:
  explicit LegacyBLOB(CHIF::Channel* channel);
  // The list request from a start index.
  bool List(const char* ns, uint32_t index);
  const uint8_t* ResponseBytes() const { return response_; }

 private:
  alignas(8) uint8_t request_[kLegacyBlobRequestSize] = {};
  alignas(8) uint8_t response_[kBlobResponseSize] = {};
};

}  // namespace CMD
}  // namespace SMIF

// The result code of a failed BLOB command: 0xFFFF when the exchange itself
// failed, else the controller's return code mapped (100 -> 1, 101 -> 6,
// 200 and above -> minus 200, except 200, 202 and 0xFFFF + 200, which stay
// as they are so that no failure reads as success, 2 or 0xFFFF).
uint32_t GetRetCode(const SMIF::COMMAND& command);
// 31 random capital letters and a NUL.
void GetRandomName(char name[32]);

namespace Kep {
namespace BLOB {

constexpr uint32_t kChannelFailure = 0xFFFF;
constexpr uint32_t kMissingArgument = 2;
constexpr size_t kMaxReadLength = 0x2000000;

uint32_t Create(CHIF::Channel* channel, const char* ns, const char* name, const BlobInfo* info,
                const char* ifNoneMatch);
uint32_t Delete(CHIF::Channel* channel, const char* ns, const char* name, const char* ifMatch);
uint32_t GetInfo(CHIF::Channel* channel, const char* ns, const char* name, BlobInfo* info, uint64_t* dataLength);
uint32_t Write(CHIF::Channel* channel, const char* ns, const char* name, const void* data, size_t length,
               const char* ifMatch, const char* newETag);
uint32_t Finalize(CHIF::Channel* channel, const char* ns, const char* name, const char* ifMatch);
uint32_t Read(CHIF::Channel* channel, const char* ns, const char* name, Buffer* data, BlobInfo* info,
              const char* ifMatch);
uint32_t List(CHIF::Channel* channel, const char* ns, StringList* names);
// One Redfish exchange: response receives the controller's HTTP/1.1 answer.
uint32_t Redfish(CHIF::Channel* channel, const char* request, size_t length, Buffer* response);

}  // namespace BLOB
}  // namespace Kep
