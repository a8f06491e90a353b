/*
 * Speaks the controller's BLOB commands over the host channel and carries Redfish requests through
 * them. The command classes fill fixed-offset, little-endian request buffers and check the
 * answers; the Kep::BLOB functions check arguments, move long data in chunks and turn a failed
 * command into a result code through Failed and GetRetCode. A BLOB command is prepared once by its
 * constructor, then Begin clears the payload before a sub-command fills its fields and Run sends
 * it, so one object can serve several requests in turn. Redfish sends a short request inside the
 * command and a longer one through a temporary BLOB, and afterwards removes the temporary BLOBs.
 */
#include "redfish/blobstore.h"

#include <cstdlib>
#include <cstring>

#include "base/debuglog.h"
#include "platform/lebytes.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kTimeoutMs = 300000;
// One minute for the Redfish exchange alone; the other commands use the five minutes that Init
// stores in Timeout.
constexpr uint32_t kRedfishTimeoutMs = 60000;
constexpr int kListBusyWaitMs = 2500;
constexpr const char kVolatile[] = "volatile";

enum : uint8_t { kCreate = 1, kWrite = 2, kGetInfo = 3, kRead = 4, kDelete = 5, kFinalize = 6, kRedfish = 7 };

// Request offsets.
constexpr size_t kSubCommand = 8;
// The key position for the sub-commands built by Begin. Redfish places its keys at 16 and 68
// instead.
constexpr size_t kKey = 12;
constexpr size_t kNamespaceSize = 16;
constexpr size_t kNameSize = 32;
static_assert(kNamespaceSize + kNameSize == 48, "a 48-byte key is its namespace and its name");
constexpr size_t kEtagSize = 64;

using qvsrv::Le32;
using qvsrv::PutLe16;
using qvsrv::PutLe32;

// A NUL-terminated text in a fixed field, cut to the field size less one.
void PutText(uint8_t* field, size_t size, const char* text) {
  // A null text leaves the field untouched, so it reads as empty only because the request was
  // zeroed beforehand.
  if (text == nullptr) return;
  size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memcpy(field, text, n);
  field[n] = 0;
}

void PutKey(uint8_t* at, const char* ns, const char* name) {
  PutText(at, kNamespaceSize, ns);
  PutText(at + kNamespaceSize, kNameSize, name);
}

bool Missing(const char* s) { return s == nullptr || *s == 0; }

// Keeps a null optional ETag out of a %s in the debug messages.
const char* Text(const char* s) { return s ? s : ""; }

// Used by Create when the caller passes no info. The memset comes first so the bytes after each
// short text are zero when the whole struct is copied into the request.
void DefaultInfo(BlobInfo& info) {
  std::memset(&info, 0, sizeof info);
  info.attributes = 2;
  std::strcpy(info.contentType, "application/json");
  std::strcpy(info.contentEncoding, "identity");
  std::strcpy(info.etag, "00000000");
  std::strcpy(info.creator, "libqvsrv");
  std::strcpy(info.text, "none");
}

// Forces a NUL into the last byte of each text, since a field filled to its end by the controller
// would otherwise run on into the next when printed or measured.
void TerminateInfo(BlobInfo& info) {
  info.contentType[sizeof info.contentType - 1] = 0;
  info.contentEncoding[sizeof info.contentEncoding - 1] = 0;
  info.etag[sizeof info.etag - 1] = 0;
  info.creator[sizeof info.creator - 1] = 0;
  info.text[sizeof info.text - 1] = 0;
}

}  // namespace

namespace SMIF {
namespace CMD {

void BlobCommandBase::Init(CHIF::Channel* channel, uint16_t command, size_t requestSize, uint8_t* request,
                           uint8_t* response) {
  Prepare(command, int(requestSize), request, response, int(kBlobResponseSize));
  Channel = channel;
  // A command that has not run yet must not look like a success, which is Status 0.
  Status = CHIFERR_NotReady;
  Timeout = kTimeoutMs;
  HasReturnCode = 1;
  ResetAndRetry = 1;
  MinResponseLength = 12;
}

size_t BlobCommandBase::AnswerLength() const {
  // The mask keeps just the length bits of the packet length field. The cap at the buffer size
  // lets callers use the result as a bound for reads from the response.
  size_t n = Response->PktLen & kChifPktLenMask;
  return n > kBlobResponseSize ? kBlobResponseSize : n;
}

// Init runs in the constructor body, after the member arrays are zeroed, because it hands their
// addresses to the base.
BLOB::BLOB(CHIF::Channel* channel) { Init(channel, kCmdBlob, kBlobRequestSize, request_, response_); }

bool BLOB::Begin(uint8_t subCommand, const char* ns, const char* name) {
  // Clears everything after the header, which Init prepared and which stays valid between runs.
  // Without this, fields of an earlier sub-command would remain when an object is reused, as
  // Kep::BLOB::Read does with GetInfo followed by Read.
  std::memset(request_ + sizeof(CHIFHDR), 0, sizeof request_ - sizeof(CHIFHDR));
  request_[kSubCommand] = subCommand;
  if (subCommand != kRedfish) {
    if (Missing(ns) || Missing(name)) {
      Status = CHIFERR_InvalidParameter;
      return false;
    }
    PutKey(request_ + kKey, ns, name);
  }
  return true;
}

bool BLOB::Run() { return Execute(Channel, int(Timeout)); }

bool BLOB::Create(const char* ns, const char* name, const BlobInfo* info, const char* ifNoneMatch) {
  DebugScope scope("BLOB::Create");
  if (!Begin(kCreate, ns, name)) return false;
  BlobInfo defaults;
  DefaultInfo(defaults);
  // The info takes bytes 60 to 427 (368 bytes), so the ETag condition follows at 428.
  std::memcpy(request_ + 60, info ? info : &defaults, sizeof(BlobInfo));
  PutText(request_ + 428, kEtagSize, ifNoneMatch);
  return Run();
}

bool BLOB::Delete(const char* ns, const char* name, const char* ifMatch) {
  DebugScope scope("BLOB::Delete");
  if (!Begin(kDelete, ns, name)) return false;
  PutText(request_ + 60, kEtagSize, ifMatch);
  return Run();
}

bool BLOB::GetInfo(const char* ns, const char* name, BlobInfo* info, uint64_t* dataLength) {
  DebugScope scope("BLOB::GetInfo");
  // At least one output is required; either one alone may be null.
  if (info == nullptr && dataLength == nullptr) {
    Status = CHIFERR_InvalidParameter;
    return false;
  }
  if (!Begin(kGetInfo, ns, name)) return false;
  if (!Run()) return false;
  // The info starts at byte 16, so a full answer needs 16 + 368 = 384 bytes. A shorter one is
  // rejected before anything is copied to the caller.
  if (AnswerLength() < 16 + sizeof(BlobInfo)) {
    Status = CHIFERR_Protocol;
    return false;
  }
  if (info) {
    std::memcpy(info, response_ + 16, sizeof(BlobInfo));
    TerminateInfo(*info);
  }
  // The controller gives a 32-bit length; it is widened to the caller's 64 bits.
  if (dataLength) *dataLength = Le32(response_ + 12);
  return true;
}

// Reads at most one chunk. The count may be smaller than the length asked for and may be zero on
// success, so a caller wanting more has to loop, as Kep::BLOB::Read does. On failure count stays 0
// once the pointers have been accepted.
bool BLOB::Read(const char* ns, const char* name, uint32_t offset, void* data, size_t length, size_t* count,
                const char* ifMatch) {
  DebugScope scope("BLOB::Read");
  if (data == nullptr || count == nullptr) {
    Status = CHIFERR_InvalidParameter;
    return false;
  }
  *count = 0;
  if (!Begin(kRead, ns, name)) return false;
  size_t want = length < kBlobChunk ? length : kBlobChunk;
  PutLe32(request_ + 60, offset);
  PutLe32(request_ + 64, uint32_t(want));
  PutText(request_ + 68, kEtagSize, ifMatch);
  if (!Run()) return false;
  // The test for 16 bytes must come before the subtraction, which would otherwise wrap to a huge
  // unsigned value. For example, a 1016-byte answer can hold at most 1000 data bytes.
  size_t got = Le32(response_ + 12);
  // Never more than was asked for, nor more than the answer holds.
  if (AnswerLength() < 16 || got > want || got > AnswerLength() - 16) {
    QV_DBG_ERROR("BLOB::Read: Answer of %lu bytes for %lu asked\n", (unsigned long)got, (unsigned long)want);
    Status = CHIFERR_Protocol;
    return false;
  }
  std::memcpy(data, response_ + 16, got);
  *count = got;
  return true;
}

bool BLOB::Write(const char* ns, const char* name, uint32_t offset, const void* data, size_t length,
                 const char* ifMatch, const char* newETag) {
  DebugScope scope("BLOB::Write");
  // Data starts at byte 196, and 196 + 3820 = 4016 is exactly the request size, so a longer piece
  // would overrun the buffer.
  if (data == nullptr || length > kBlobChunk) {
    Status = CHIFERR_InvalidParameter;
    return false;
  }
  if (!Begin(kWrite, ns, name)) return false;
  PutText(request_ + 60, kEtagSize, ifMatch);
  PutLe32(request_ + 124, offset);
  PutLe32(request_ + 128, uint32_t(length));
  // With no new ETag the field gets 63 bytes of 0xFF instead of an empty text. Its last byte stays
  // zero from Begin.
  if (newETag) PutText(request_ + 132, kEtagSize, newETag);
  else std::memset(request_ + 132, 0xFF, kEtagSize - 1);
  std::memcpy(request_ + 196, data, length);
  return Run();
}

bool BLOB::Finalize(const char* ns, const char* name, const char* ifMatch) {
  DebugScope scope("BLOB::Finalize");
  if (!Begin(kFinalize, ns, name)) return false;
  PutText(request_ + 60, kEtagSize, ifMatch);
  return Run();
}

LegacyBLOB::LegacyBLOB(CHIF::Channel* channel) {
  Init(channel, kCmdLegacyBlob, kLegacyBlobRequestSize, request_, response_);
  // The name text starts at byte 44, after the count at 40, so a list answer needs at least that
  // much.
  MinResponseLength = 44;
}

// False does not always mean failure: Status 0 with return code 1 tells Kep::BLOB::List that more
// names follow.
bool LegacyBLOB::List(const char* ns, uint32_t index) {
  std::memset(request_ + sizeof(CHIFHDR), 0, sizeof request_ - sizeof(CHIFHDR));
  request_[8] = 7;
  PutLe16(request_ + 10, 25);
  // The namespace field is 12 bytes here, not 16, so a namespace is cut to 11 characters.
  PutText(request_ + 16, 12, ns);
  PutLe16(request_ + 28, 0x002F);
  PutLe32(request_ + 32, index);
  return Execute(Channel, int(Timeout));
}

}  // namespace CMD
}  // namespace SMIF

// The order matters: Status is tested first because the return code means something only if the
// exchange worked. For example, 205 becomes 5, while 200 stays 200 because 0 would read as
// success.
uint32_t GetRetCode(const SMIF::COMMAND& command) {
  if (command.Status != 0) return Kep::BLOB::kChannelFailure;
  uint32_t rc = command.ReturnCode;
  if (rc == 100) return 1;
  if (rc == 101) return 6;
  if (rc >= 200) {
    // A code whose shifted value would read as success, a missing argument
    // or a channel failure stays as the controller gave it.
    uint32_t shifted = rc - 200;
    if (shifted == 0 || shifted == Kep::BLOB::kMissingArgument || shifted == Kep::BLOB::kChannelFailure) return rc;
    return shifted;
  }
  return rc;
}

// The 31 letters and the NUL fill the 32-byte name field of a key exactly, so PutText does not cut
// the name.
void GetRandomName(char name[32]) {
  for (int i = 0; i < 31; ++i) name[i] = char('A' + std::rand() % 26);
  name[31] = 0;
}

namespace Kep {
namespace BLOB {

namespace {

// Callers that find a fault in an otherwise successful answer must set Status before coming here,
// or GetRetCode would find no failure to return.
uint32_t Failed(const char* context, const SMIF::COMMAND& command) {
  ReportFailure(context, command);
  return GetRetCode(command);
}

}  // namespace

uint32_t Create(CHIF::Channel* channel, const char* ns, const char* name, const BlobInfo* info,
                const char* ifNoneMatch) {
  DebugScope scope("Create");
  if (channel == nullptr || Missing(ns) || Missing(name)) return kMissingArgument;
  QV_DBG_DETAIL("Kep::BLOB::Create: %s:%s (ifNoneMatch = \"%s\")\n", ns, name, Text(ifNoneMatch));
  SMIF::CMD::BLOB cmd(channel);
  if (!cmd.Create(ns, name, info, ifNoneMatch)) return Failed("Kep::BLOB::Create", cmd);
  return 0;
}

uint32_t Delete(CHIF::Channel* channel, const char* ns, const char* name, const char* ifMatch) {
  DebugScope scope("Delete");
  if (channel == nullptr || Missing(ns) || Missing(name)) return kMissingArgument;
  QV_DBG_DETAIL("Kep::BLOB::Delete: %s:%s (ifMatch = \"%s\")\n", ns, name, Text(ifMatch));
  SMIF::CMD::BLOB cmd(channel);
  if (!cmd.Delete(ns, name, ifMatch)) return Failed("Kep::BLOB::Delete", cmd);
  return 0;
}

uint32_t GetInfo(CHIF::Channel* channel, const char* ns, const char* name, BlobInfo* info, uint64_t* dataLength) {
  DebugScope scope("GetInfo");
  if (channel == nullptr || Missing(ns) || Missing(name)) return kMissingArgument;
  QV_DBG_DETAIL("Kep::BLOB::GetInfo: %s:%s\n", ns, name);
  SMIF::CMD::BLOB cmd(channel);
  if (!cmd.GetInfo(ns, name, info, dataLength)) return Failed("Kep::BLOB::GetInfo", cmd);
  if (info) QV_DBG_DETAIL("Kep::BLOB::GetInfo: ETag = \"%s\"\n", info->etag);
  if (dataLength) QV_DBG_DETAIL("Kep::BLOB::GetInfo: DataLength = %lu\n", (unsigned long)*dataLength);
  return 0;
}

uint32_t Write(CHIF::Channel* channel, const char* ns, const char* name, const void* data, size_t length,
               const char* ifMatch, const char* newETag) {
  DebugScope scope("Write");
  if (channel == nullptr || Missing(ns) || Missing(name) || data == nullptr) return kMissingArgument;
  QV_DBG_DETAIL("Kep::BLOB::Write: %s:%s (ifMatch = \"%s\")\n", ns, name, Text(ifMatch));
  QV_DBG_DETAIL("Kep::BLOB::Write: pData = %p, dataLength = %lu, newETag = \"%s\"\n", data, (unsigned long)length,
                Text(newETag));
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Each chunk goes out in a new command with the same ETag arguments. 8000 bytes are sent as
  // 3820, 3820 and 360. A length of zero sends nothing and returns 0, and a failure stops the loop
  // with the earlier chunks already written.
  for (size_t offset = 0; offset < length; offset += SMIF::CMD::kBlobChunk) {
    size_t n = length - offset < SMIF::CMD::kBlobChunk ? length - offset : SMIF::CMD::kBlobChunk;
    SMIF::CMD::BLOB cmd(channel);
    if (!cmd.Write(ns, name, uint32_t(offset), bytes + offset, n, ifMatch, newETag))
      return Failed("Kep::BLOB::Write", cmd);
  }
  return 0;
}

uint32_t Finalize(CHIF::Channel* channel, const char* ns, const char* name, const char* ifMatch) {
  DebugScope scope("Finalize");
  if (channel == nullptr || Missing(ns) || Missing(name)) return kMissingArgument;
  QV_DBG_DETAIL("Kep::BLOB::Finalize: %s:%s (ifMatch = \"%s\")\n", ns, name, Text(ifMatch));
  SMIF::CMD::BLOB cmd(channel);
  if (!cmd.Finalize(ns, name, ifMatch)) return Failed("Kep::BLOB::Finalize", cmd);
  return 0;
}

uint32_t Read(CHIF::Channel* channel, const char* ns, const char* name, Buffer* data, BlobInfo* info,
              const char* ifMatch) {
  DebugScope scope("Read");
  if (channel == nullptr || Missing(ns) || Missing(name) || data == nullptr) return kMissingArgument;
  QV_DBG_DETAIL("Kep::BLOB::Read: %s:%s (ifMatch = \"%s\")\n", ns, name, Text(ifMatch));
  SMIF::CMD::BLOB cmd(channel);
  uint64_t length = 0;
  // The length comes first, to size the buffer; info may be null here because the length output is
  // always given.
  if (!cmd.GetInfo(ns, name, info, &length)) return Failed("Kep::BLOB::Read", cmd);
  if (length == 0) {
    data->Resize(0);
    return 0;
  }
  // Bounds the allocation at 32 MiB, since the length is whatever the controller reports. Status
  // is set by hand because GetInfo itself succeeded.
  if (length > kMaxReadLength) {
    cmd.Status = CHIFERR_InvalidParameter;
    return Failed("Kep::BLOB::Read", cmd);
  }
  // Sized once before the loop, so after a failure partway the buffer keeps its full length with
  // zeros past the bytes read. Redfish empties it in that case.
  data->ResizeZeroFill(size_t(length));
  size_t offset = 0;
  // Advances by what was really received, not by what was asked. Each request is limited to the
  // remaining length, so the copy cannot pass the end of the buffer.
  while (offset < length) {
    size_t count = 0;
    if (!cmd.Read(ns, name, uint32_t(offset), data->data + offset, size_t(length) - offset, &count, ifMatch))
      return Failed("Kep::BLOB::Read", cmd);
    if (count == 0) {  // no progress: the BLOB ended before its length
      QV_DBG_ERROR("Kep::BLOB::Read: No data at offset %lu\n", (unsigned long)offset);
      cmd.Status = CHIFERR_Protocol;
      return Failed("Kep::BLOB::Read", cmd);
    }
    offset += count;
  }
  QV_DBG_DETAIL("Kep::BLOB::Read: Read %lu bytes\n", (unsigned long)data->size);
  if (info) QV_DBG_DETAIL("Kep::BLOB::Read: ETag = \"%s\"\n", info->etag);
  return 0;
}

uint32_t List(CHIF::Channel* channel, const char* ns, StringList* names) {
  DebugScope scope("List");
  if (channel == nullptr || Missing(ns) || names == nullptr) return kMissingArgument;
  QV_DBG_DETAIL("Kep::BLOB::List: %s\n", ns);
  names->Clear();
  uint32_t index = 0;
  bool waited = false;
  for (;;) {
    SMIF::CMD::LegacyBLOB cmd(channel);
    bool ok = cmd.List(ns, index);
    // Return code 1 makes the command report false, yet its answer holds names, so it is parsed
    // like a complete one before the next request.
    bool more = !ok && cmd.Status == 0 && cmd.ReturnCode == 1;
    if (!ok && !more) {
      // Return code 101 is retried with the same index after a pause, but just once per call,
      // because waited is never reset.
      if (cmd.Status == 0 && cmd.ReturnCode == 101 && !waited) {
        waited = true;
        qvsrv::clk::SleepMs(kListBusyWaitMs);
        continue;
      }
      return Failed("Kep::BLOB::List", cmd);
    }
    const uint8_t* r = cmd.ResponseBytes();
    uint32_t count = Le32(r + 40);
    size_t end = cmd.AnswerLength();
    const char* text = reinterpret_cast<const char*>(r + 44);
    size_t len = end > 44 ? strnlen(text, end - 44) : 0;
    size_t start = 0;
    // Splits the text at each '/', running one step past the end to catch the last name. "a/b"
    // gives "a" and "b"; "a/" gives just "a", as an empty tail is dropped, while an empty name
    // between two slashes is kept.
    for (size_t i = 0; i <= len; ++i) {
      if (i < len && text[i] != '/') continue;
      if (i < len || i > start) names->Add(String(std::string(text + start, i - start)));
      start = i + 1;
    }
    // The next start index follows the controller's own count, not the number of names split from
    // the text.
    index += count;
    if (!more) return 0;
    if (count == 0) {  // more promised but nothing given: the index would not move
      cmd.Status = CHIFERR_Protocol;
      return Failed("Kep::BLOB::List", cmd);
    }
  }
}

uint32_t Redfish(CHIF::Channel* channel, const char* request, size_t length, Buffer* response) {
  // The start and end messages are paired by hand here, so each return needs its own QV_DBG_END.
  QV_DBG_START("Redfish");
  if (channel == nullptr || request == nullptr || length == 0 || response == nullptr) {
    QV_DBG_END("Redfish");
    return kMissingArgument;
  }
  SMIF::CMD::BLOB cmd(channel);
  response->Resize(0);
  char responseName[32], requestName[32] = {};
  GetRandomName(responseName);
  bool haveResponse = true, haveRequest = false;
  uint32_t result = 0;
  // Begin is private to the command class, so the request is filled in place. Byte 12 tells
  // whether the request is inline (0) or in a BLOB (1), and the response BLOB's key goes to 16 in
  // both cases.
  uint8_t* req = cmd.RequestBytes();
  std::memset(req + sizeof(CHIFHDR), 0, SMIF::CMD::kBlobRequestSize - sizeof(CHIFHDR));
  req[kSubCommand] = kRedfish;
  PutKey(req + 16, kVolatile, responseName);
  bool ready = true;
  // Up to 3820 bytes travel inline, with the length at 64 and the text from 68. From 3821 bytes
  // on, the key of a request BLOB takes the place of the text.
  if (length <= SMIF::CMD::kBlobChunk) {
    PutLe32(req + 12, 0);
    PutLe32(req + 64, uint32_t(length));
    std::memcpy(req + 68, request, length);
  } else {
    GetRandomName(requestName);
    QV_DBG_DETAIL("Kep::BLOB::Redfish: Creating request data BLOB: %s\n", requestName);
    result = Create(channel, kVolatile, requestName, nullptr, nullptr);
    if (result != 0) {
      QV_DBG_ERROR("Kep::BLOB::Redfish: Can't create request data BLOB\n");
      ready = false;
    } else {
      // Set before Write, so the BLOB is deleted even if writing its data fails.
      haveRequest = true;
      result = Write(channel, kVolatile, requestName, request, length, nullptr, nullptr);
      if (result != 0) {
        QV_DBG_ERROR("Kep::BLOB::Redfish: Can't write request data BLOB\n");
        ready = false;
      }
    }
    if (ready) {
      // Create and Write used commands of their own: the request is rebuilt.
      PutLe32(req + 12, 1);
      PutKey(req + 68, kVolatile, requestName);
    }
  }
  if (ready) {
    QV_DBG_DETAIL("Kep::BLOB::Redfish: Sending request to Kep\n");
    if (cmd.Execute(channel, int(kRedfishTimeoutMs))) {
      const uint8_t* r = cmd.ResponseBytes();
      // Non-zero means the answer was stored in the response BLOB; zero, also assumed for an
      // answer under 16 bytes, means it is inline.
      uint32_t location = cmd.AnswerLength() >= 16 ? Le32(r + 12) : 0;
      if (location != 0) {
        result = Read(channel, kVolatile, responseName, response, nullptr, nullptr);
        if (result != 0) {
          QV_DBG_ERROR("Kep::BLOB::Redfish: Can't read response data BLOB\n");
          response->Resize(0);
        }
      } else {
        haveResponse = false;
        uint32_t n = cmd.AnswerLength() >= 20 ? Le32(r + 16) : 0;
        // For an answer under 20 bytes the subtraction wraps to a huge value, but n is then 0, so
        // the test is false and the response is assigned zero bytes.
        if (n > cmd.AnswerLength() - 20) {
          QV_DBG_ERROR("Kep::BLOB::Redfish: Inline answer of %lu bytes does not fit\n", (unsigned long)n);
          cmd.Status = CHIFERR_Protocol;
          result = Failed("Kep::BLOB::Redfish", cmd);
        } else {
          response->Assign(r + 20, n);
        }
      }
      if (result == 0) QV_DBG_DETAIL("Kep::BLOB::Redfish: Received %lu byte response\n", (unsigned long)response->size);
    } else {
      result = Failed("Kep::BLOB::Redfish", cmd);
      // If the exchange itself failed, no deletion of the response BLOB is tried. If the
      // controller answered with an error code, the BLOB may exist, so it is still deleted.
      if (cmd.Status != 0) haveResponse = false;
    }
  } else {
    haveResponse = false;
  }
  // The deletions below use the same channel, so its status is saved and put back to leave the
  // caller the one from the exchange. A failed deletion is only logged and does not change the
  // result.
  int status = channel->status;
  if (haveRequest && Delete(channel, kVolatile, requestName, nullptr) != 0)
    QV_DBG_ERROR("Kep::BLOB::Redfish: Can't delete request data BLOB\n");
  if (haveResponse && Delete(channel, kVolatile, responseName, nullptr) != 0)
    QV_DBG_ERROR("Kep::BLOB::Redfish: Can't delete response data BLOB\n");
  channel->status = status;
  QV_DBG_END("Redfish");
  return result;
}

}  // namespace BLOB
}  // namespace Kep
