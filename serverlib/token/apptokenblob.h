// AppTokenFixedBlob: the 770-byte application-token record, the whole content
// of the token file. Layout (byte offsets):
//   0 "ZEV_VNIC_HDR" | 12 "01" | 14 16 zero bytes | 30 IV (16) | 46 AES key (32)
//   78 ten slots of 68 bytes: 36-byte host application id (all zero = free),
//      32 bytes encrypted token | 758 "ZEV_VNIC_TRL"
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/qvstring.h"

class AppTokenFixedBlob {
 public:
  static constexpr size_t kSize = 770;
  static constexpr size_t kMaxRecord = 1024;  // NV_RECORD_BUFFER
  static constexpr size_t kSlots = 10;
  static constexpr size_t kIdSize = 36;
  static constexpr size_t kTokenSize = 32;

  AppTokenFixedBlob() : bytes_(kSize, 0) {}

  bool Initialize(const String& hostAppId, const std::vector<uint8_t>& iv, const std::vector<uint8_t>& key);
  // Takes the record from data. A refused record's reason is logged, or,
  // with reason given, stored there instead.
  bool ParseFixedBlob(const String& hostAppId, const std::vector<uint8_t>& data, const char** reason = nullptr);
  // Builds a fresh record from a damaged one: its IV and key when both are
  // present and set, and every slot that lies whole in data with an id of
  // host application id form (first of each id only). Returns the slots
  // carried; 0 leaves the record as it was.
  size_t CarryWholeSlots(const std::vector<uint8_t>& data);
  int GetAppToken(const String& hostAppId, std::vector<uint8_t>& token) const;
  int SetAppToken(const String& hostAppId, const std::vector<uint8_t>& encryptedToken);
  bool ContainsAppId(const String& hostAppId) const;
  void RemoveAppId(const String& hostAppId);
  int GetAppIdsInBlob(const String& hostAppId, std::vector<String>& ids) const;
  std::vector<uint8_t> GetIV() const;
  std::vector<uint8_t> GetAesKey() const;

  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  bool SlotIdEquals(size_t slot, const String& hostAppId) const;
  bool SlotFree(size_t slot) const;

  std::vector<uint8_t> bytes_;
};
