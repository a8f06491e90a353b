// SMBIOS record reader: one copy of the host's SMBIOS table read at start,
// iteration over its structures, parsed records of the types the MIB modules
// report, and lookups from a PCI location or a drive serial to the maker's
// OEM records. Texts returned by the lookups point into the copy and stay
// valid until SmBiosDeinit.
#pragma once
#include <cstddef>
#include <cstdint>

// Every parsed record begins with the structure's type, length and handle.
struct SmbBiosInfo {
  uint8_t type, length;
  uint16_t handle;
  char vendor[128];
  char version[64];
  char releaseDate[64];
  uint32_t address;  // BIOS starting address segment, 0 when not given
  uint32_t romSize;  // KiB
  uint8_t characteristics[8];
  uint8_t extCharacteristics1, extCharacteristics2;
};

struct SmbSystemInfo {
  uint8_t type, length;
  uint16_t handle;
  char manufacturer[64];
  char productName[128];
  char version[128];
  char serialNumber[128];
  char uuid[255];
  uint8_t wakeupType;
  char sku[128];
  char family[64];
};

struct SmbSlotInfo {
  uint8_t type, length;
  uint16_t handle;
  char designation[128];
  uint8_t slotType, busDataWidth, currentUsage, slotLength;
  uint16_t id;
  uint8_t characteristics1, characteristics2;
  uint16_t segmentGroupNum;
  uint8_t busNum, devFuncNum;
  uint8_t SegmentNum;  // always 0
};

struct SmbSystemIdInfo {
  uint8_t type, length;
  uint16_t handle;
  char serverSystemIdStr[32];
};

struct SmbEnclosureInfo {
  uint8_t type, length;
  uint16_t handle;
  char rackName[256];
  char enclosureName[128];
  char enclosureModel[128];
  uint8_t enclosureBayNumber, totalEnclosureBays, usedEnclosureBays;
  char enclosureSerialNumber[128];
};

// Eight port maps of two bytes: MEZZ connection byte, bay offset and width byte.
struct GbxConnectorEntry {
  uint8_t portMap[8][2];
};

struct SmbGbxConnectorInfo {
  uint8_t type, length;
  uint16_t handle;
  uint8_t GbxTableVersion;
  uint8_t entryCount;  // entries stored below, at most 4
  GbxConnectorEntry entries[4];
};

// 0 when the table was found (or was already loaded), -1 otherwise.
int SmBiosInit();
// The same on bytes read elsewhere (the device's contents).
int SmBiosLoad(const uint8_t* bytes, size_t n);
void SmBiosDeinit();
// 0 and a new array (the caller frees it with free) of every structure of the
// type parsed, in table order; -1 (null, count 0) when not loaded, none found,
// the type is not one of 0, 1, 9, 195, 204, 222, or allocation failed.
int getSmBiosRecordsByType(uint8_t type, void** records, int* count);

// Structures: byte 0 type, byte 1 formatted length, bytes 2-3 handle.
int SmbNextRecord(const uint8_t** record);  // *record null: the first; 1, or 0 at the end
int SmbFindRecord(uint8_t type, uint16_t index, const uint8_t** record);
const char* SmbGetString(const uint8_t* record, int number);  // "" for 0 or beyond the strings
const uint8_t* SmbFindSlotRecord(int segment, int bus);
const uint8_t* SmbFindOnboardDevice(int segment, int bus, int device, int function);

char* SmbGetPciLocation(int segment, int bus, int device, int function);  // new copy, caller frees
const char* SmbGetPartNumber(int segment, int bus, int device, int function);
const char* SmbGetPciName(int segment, int bus, int device, int function);
const char* SmbGetFwVersion(int segment, int bus, int device, int function);
// Drive records whose trimmed serial equals the given one; none for an empty serial.
const char* SmbGetHdModel(const char* serial);
const char* SmbGetHdLoc(const char* serial);
int SmbGetNicPortNum(int segment, int bus, int devfn);  // 1 to 255, 0 when none
