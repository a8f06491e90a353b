// The library's SMBIOS reader: loads the host's structure table once from
// "/vmfs/devices/char/mem/smbios" (a 31-byte entry point, then the table)
// and answers lookups by type, handle and firmware kind, record strings and
// fixed fields. Every read stays inside the table and inside the record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/qvbuffer.h"
#include "base/qvstring.h"

class SMBIOS {
 public:
  explicit SMBIOS(bool load = false);
  ~SMBIOS();
  SMBIOS(const SMBIOS&) = delete;
  SMBIOS& operator=(const SMBIOS&) = delete;

  // True when records are counted (loads the table on the first call that
  // finds it).
  bool Load();
  // Tests: takes a table (without entry point) from memory in place of the
  // device; Unload forgets the table so that the next lookup reads the device.
  bool LoadFromMemory(const void* table, size_t length);
  void Unload() { FreeTable(); }

  const uint8_t* GetFirstRecordOfType(unsigned type);
  const uint8_t* GetRecordByType(unsigned type, int n);
  const uint8_t* GetRecordByHandle(uint16_t handle);
  int CountRecordsByType(unsigned type);
  const uint8_t* GetVersionRecordByFirmwareType(uint16_t kind, int n);
  int CountVersionRecordsByFirmwareType(uint16_t kind);
  // Buffers of const uint8_t* record pointers in table order.
  Buffer GetRecordListByType(unsigned type);
  Buffer GetVersionRecordListByFirmwareType(uint16_t kind);
  // The numbered (1-based) string of a record; "" for a null record, 0 or a
  // number beyond its strings.
  const char* GetString(const uint8_t* record, unsigned number);
  // Bytes in the record's formatted area (0 for null).
  static unsigned RecordLength(const uint8_t* record) { return record ? record[1] : 0; }

  const char* GetCPLDName(int index);
  uint16_t GetCPLDVersion(int index);
  const char* GetPowerPICVersionString();
  String GetBBDate();
  String GetRomVersionString();
  String GetSPSVersionString();
  const uint8_t* GetReservedMemoryArea(uint32_t signature);
  Buffer GetReservedMemoryAreaList(uint32_t signature);

  const char* GetBiosVendor();
  const char* GetBiosVersion();
  const char* GetBiosReleaseDate();
  uint8_t GetBiosMajorRelease();
  uint8_t GetBiosMinorRelease();
  uint8_t GetEcMajorRelease();
  uint8_t GetEcMinorRelease();
  const char* GetSystemManufacturer();
  const char* GetSystemProductName();
  const char* GetSystemVersion();
  const char* GetSystemSerialNumber();
  // 16 bytes: the record's UUID, or zeros without a system record that holds one.
  const uint8_t* GetSystemUUID();
  const char* GetSystemSKUNumber();
  const char* GetSystemFamily();
  const char* GetBoardManufacturer();
  const char* GetBoardProduct();
  const char* GetBoardVersion();
  const char* GetBoardSerialNumber();
  const char* GetChassisManufacturer();
  const char* GetChassisSerialNumber();
  const char* GetChassisAssetTag();
  const char* GetOem193String7();
  const char* GetOem193String8();
  const char* GetOem195String();
  uint16_t GetOem195Word();
  String GetOem195WordString();
  uint8_t GetOem224Flags();
  bool TestOem224Flags();
  bool TestOem224Bit0();
  bool TestOem224Bit1();
  bool TestOem224Bit2();
  bool TestOem224Bit3();
  uint8_t GetOem224Mode();
  bool IsOem224Mode3();

  const uint8_t* GetBiosRecord(int n) { return GetRecordByType(0, n); }
  const uint8_t* GetSystemRecord(int n) { return GetRecordByType(1, n); }
  const uint8_t* GetOem224Record(int n) { return GetRecordByType(224, n); }
  const uint8_t* GetOem193Record() { return GetRecordByType(193, 0); }

  // End of a record: the byte after its string set's double NUL, or the
  // table end when the set is not closed.
  const uint8_t* RecordEnd(const uint8_t* record) const;
  int32_t RecordCount() const { return recordCount; }
  int32_t TableLength() const { return tableLength; }

 private:
  bool LoadVMware();
  void CountRecordsAndCreateIndex();
  const uint8_t* NextRecord(const uint8_t* record) const;
  void FreeTable();
  const char* StringAt(unsigned type, unsigned offset);
  uint8_t ByteAt(unsigned type, unsigned offset, unsigned minLength);

  uint8_t* table = nullptr;
  int32_t tableLength = 0;
  int32_t recordCount = 0;
  const uint8_t** typeIndex = nullptr;
};

// The process-wide reader (loaded at its first lookup).
SMBIOS& GetSmbios();
