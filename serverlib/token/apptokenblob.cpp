/*
 * Keeps application tokens in one fixed-size record that can be stored as plain bytes. The record
 * is a frame of markers, schema, IV and key around a row of slots, each holding an application id
 * and its encrypted token. A record is either started afresh, parsed from stored bytes, or rebuilt
 * from the slots of a damaged one; the slot methods then work directly on the shared byte buffer.
 * Encryption is left to the caller, who gets the IV and key from here. Slots are found by linear
 * search, and a zeroed id marks a slot as free.
 */
#include "token/apptokenblob.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

#include "base/qvsrvrc.h"
#include "token/tpmlog.h"

namespace {

constexpr char kHeader[] = "ZEV_VNIC_HDR";
constexpr char kTrailer[] = "ZEV_VNIC_TRL";
constexpr char kSchema[] = "01";
// The offsets below follow from one another: markers of 12 bytes, schema at 12, reserved bytes
// from 14, IV from 30, key from 46 and slots from 78. A change to one length moves everything
// after it and makes stored records unreadable.
constexpr size_t kMarkerLen = 12;
constexpr size_t kSchemaAt = 12;
constexpr size_t kReservedAt = 14;
constexpr size_t kIvAt = 30;
constexpr size_t kIvLen = 16;
constexpr size_t kKeyAt = 46;
constexpr size_t kKeyLen = 32;
constexpr size_t kSlotsAt = 78;
constexpr size_t kSlotLen = 68;
constexpr size_t kTrailerAt = 758;

// Slot 0 starts at 78 and slot 9 at 690; slot 9 ends at 758, where the trailer begins.
size_t SlotAt(size_t n) { return kSlotsAt + kSlotLen * n; }

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The form of a host application id: 8-4-4-4-12 hexadecimal digits.
bool IdForm(const uint8_t* id) {
  for (size_t i = 0; i < AppTokenFixedBlob::kIdSize; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(id[i])) return false;
  }
  return true;
}

// Writes the record's frame: markers, schema, zero reserved bytes, IV and key.
void Frame(uint8_t* record, const uint8_t* iv, const uint8_t* key) {
  // The marker arrays have a terminating null, so the copies use fixed lengths that leave it out.
  // The slots are not touched.
  std::memcpy(record, kHeader, kMarkerLen);
  std::memcpy(record + kSchemaAt, kSchema, 2);
  std::fill(record + kReservedAt, record + kIvAt, 0);
  std::memcpy(record + kIvAt, iv, kIvLen);
  std::memcpy(record + kKeyAt, key, kKeyLen);
  std::memcpy(record + kTrailerAt, kTrailer, kMarkerLen);
}

TpmLog Log(const String& hostAppId, const char* function) {
  return TpmLog(hostAppId, String::Borrow("AppTokenFixedBlob"), String::Borrow(function));
}

}  // namespace

bool AppTokenFixedBlob::Initialize(const String& hostAppId, const std::vector<uint8_t>& iv,
                                   const std::vector<uint8_t>& key) {
  TpmLog log = Log(hostAppId, "Initialize");
  if (iv.size() != kIvLen) {
    log.Error("Incorrect IV length");
    return false;
  }
  if (key.size() != kKeyLen) {
    log.Error("Incorrect AES Key length");
    return false;
  }
  // Wipes the slots too, so a new key never stands beside tokens encrypted with an old one. The
  // length checks come first, and a refusal leaves the record as it was.
  std::fill(bytes_.begin(), bytes_.end(), 0);
  Frame(bytes_.data(), iv.data(), key.data());
  return true;
}

bool AppTokenFixedBlob::ParseFixedBlob(const String& hostAppId, const std::vector<uint8_t>& data,
                                       const char** reason) {
  const char* why = nullptr;
  // The order matters: both size checks come before the first access at a fixed offset, such as
  // the trailer at 758.
  if (data.size() > kMaxRecord) why = "Blob Mismatch: Blob length greater than NV_RECORD_BUFFER";
  else if (data.size() < kSize) why = "Blob Mismatch: Blob length less than the record size";
  else if (std::memcmp(&data[0], kHeader, kMarkerLen) != 0 || std::memcmp(&data[kTrailerAt], kTrailer, kMarkerLen) != 0)
    why = "Blob Header Trailer Mismatch";
  else if (std::memcmp(&data[kSchemaAt], kSchema, 2) != 0) why = "Blob Schema version Mismatch";
  else if (AllZero(&data[kIvAt], kIvLen) || AllZero(&data[kKeyAt], kKeyLen)) why = "Blob Mismatch : IV or AES Key is empty";
  // A caller that passes reason gets the text and nothing is logged; otherwise the text goes to
  // the log. The present record stays unchanged in both cases.
  if (why != nullptr) {
    if (reason != nullptr) *reason = why;
    else Log(hostAppId, "ParseFixedBlob").Error(why);
    return false;
  }
  // Stored data may be longer than the record; the bytes after it are dropped.
  bytes_.assign(data.begin(), data.begin() + kSize);
  return true;
}

// Saves what it can from data that may be cut short or have damaged markers. The IV and key must
// be there, since the tokens are of no use without them. Returns the number of slots kept; with 0
// the present record is unchanged.
size_t AppTokenFixedBlob::CarryWholeSlots(const std::vector<uint8_t>& data) {
  if (data.size() < kSlotsAt || AllZero(&data[kIvAt], kIvLen) || AllZero(&data[kKeyAt], kKeyLen)) return 0;
  std::vector<uint8_t> fresh(kSize, 0);
  size_t carried = 0;
  // Only slots that lie wholly within the data count. Of 300 bytes, slots 0 to 2 are looked at, as
  // slot 2 ends at 282 and slot 3 would end at 350.
  for (size_t n = 0; n < kSlots && SlotAt(n) + kSlotLen <= data.size(); ++n) {
    const uint8_t* slot = &data[SlotAt(n)];
    if (!IdForm(slot)) continue;
    bool seen = false;
    // If an id occurs twice, the first slot wins. Kept slots move up to the front, so gaps
    // disappear.
    for (size_t m = 0; m < carried && !seen; ++m) seen = std::memcmp(&fresh[SlotAt(m)], slot, kIdSize) == 0;
    if (seen) continue;
    std::memcpy(&fresh[SlotAt(carried++)], slot, kSlotLen);
  }
  if (carried == 0) return 0;
  Frame(fresh.data(), &data[kIvAt], &data[kKeyAt]);
  bytes_.swap(fresh);
  return carried;
}

bool AppTokenFixedBlob::SlotIdEquals(size_t slot, const String& hostAppId) const {
  // The length is tested first, so the comparison never reads past a shorter id.
  return hostAppId.Length() == kIdSize && std::memcmp(&bytes_[SlotAt(slot)], hostAppId.Data(), kIdSize) == 0;
}

// Only the id decides; the token bytes are not looked at.
bool AppTokenFixedBlob::SlotFree(size_t slot) const { return AllZero(&bytes_[SlotAt(slot)], kIdSize); }

int AppTokenFixedBlob::GetAppToken(const String& hostAppId, std::vector<uint8_t>& token) const {
  for (size_t n = 0; n < kSlots; ++n) {
    if (!SlotIdEquals(n, hostAppId)) continue;
    const uint8_t* t = &bytes_[SlotAt(n) + kIdSize];
    // The token is returned still encrypted. If the id is not found, the caller's vector is left
    // alone.
    token.assign(t, t + kTokenSize);
    return QVSRV_RC_Success;
  }
  Log(hostAppId, "GetAppToken").Error("TPM_AppIdNotFoundInBlob");
  return QVSRV_RC_AppIdNotFoundInBlob;
}

int AppTokenFixedBlob::SetAppToken(const String& hostAppId, const std::vector<uint8_t>& encryptedToken) {
  TpmLog log = Log(hostAppId, "SetAppToken");
  if (hostAppId.Length() != kIdSize) {
    log.Error("TPM_InvalidSize : HostAppId");
    return QVSRV_RC_InvalidSize;
  }
  if (encryptedToken.size() != kTokenSize) {
    log.Error("TPM_InvalidSize : Encrypted AppToken");
    return QVSRV_RC_InvalidSize;
  }
  // A slot with such an id would count as free and its token could be overwritten.
  if (AllZero(reinterpret_cast<const uint8_t*>(hostAppId.Data()), kIdSize)) {
    log.Error("TPM_InvalidSize : All Zeros HostAppId");
    return QVSRV_RC_InvalidSize;
  }
  for (size_t n = 0; n < kSlots; ++n) {
    bool same = SlotIdEquals(n, hostAppId);
    if (!same && !SlotFree(n)) continue;
    uint8_t* slot = &bytes_[SlotAt(n)];
    if (!same) std::memcpy(slot, hostAppId.Data(), kIdSize);
    std::memcpy(slot + kIdSize, encryptedToken.data(), kTokenSize);
    return QVSRV_RC_Success;
  }
  // Reached only when no slot is free and none has this id, as with an eleventh application. The
  // record is unchanged.
  log.Error("TPM_NoFreeSlotInBlob : All Slots Filled");
  return QVSRV_RC_NoFreeBlobSlot;
}

bool AppTokenFixedBlob::ContainsAppId(const String& hostAppId) const {
  for (size_t n = 0; n < kSlots; ++n)
    if (SlotIdEquals(n, hostAppId)) return true;
  return false;
}

void AppTokenFixedBlob::RemoveAppId(const String& hostAppId) {
  // Id and token are both zeroed, which frees the slot. The other slots keep their places.
  for (size_t n = 0; n < kSlots; ++n)
    if (SlotIdEquals(n, hostAppId)) std::memset(&bytes_[SlotAt(n)], 0, kSlotLen);
}

// Appends to ids without clearing it first. The hostAppId is used only for the log entry, not as a
// filter.
int AppTokenFixedBlob::GetAppIdsInBlob(const String& hostAppId, std::vector<String>& ids) const {
  try {
    for (size_t n = 0; n < kSlots; ++n) {
      if (SlotFree(n)) continue;
      String id;
      id.Assign(reinterpret_cast<const char*>(&bytes_[SlotAt(n)]), kIdSize);
      ids.push_back(id);
    }
    return QVSRV_RC_Success;
  } catch (const std::exception& e) {
    Log(hostAppId, "GetAppIdsInBlob").Error(String("Generic Exception ") + e.what());
    return QVSRV_RC_ExceptionCaught;
  }
}

std::vector<uint8_t> AppTokenFixedBlob::GetIV() const {
  return std::vector<uint8_t>(bytes_.begin() + kIvAt, bytes_.begin() + kIvAt + kIvLen);
}

std::vector<uint8_t> AppTokenFixedBlob::GetAesKey() const {
  return std::vector<uint8_t>(bytes_.begin() + kKeyAt, bytes_.begin() + kKeyAt + kKeyLen);
}
