// The daemon's own common layer of the HBA API (version 1): it reads the list
// of vendor libraries from "/opt/wqsdv/tmp/hba.conf", loads and binds each
// through its registration entry point, keeps one list of adapters across
// the libraries and dispatches each per-adapter call to the owning library.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint32_t HBA_UINT32;
typedef uint64_t HBA_UINT64;
typedef int64_t HBA_INT64;
typedef uint8_t HBA_UINT8;
typedef uint32_t HBA_HANDLE;
typedef uint32_t HBA_STATUS;

constexpr HBA_STATUS HBA_STATUS_OK = 0;
constexpr HBA_STATUS HBA_STATUS_ERROR = 1;
constexpr HBA_STATUS HBA_STATUS_ERROR_NOT_SUPPORTED = 2;
constexpr HBA_STATUS HBA_STATUS_ERROR_INVALID_HANDLE = 3;
constexpr HBA_STATUS HBA_STATUS_ERROR_ILLEGAL_INDEX = 6;

// Port states.
constexpr HBA_UINT32 HBA_PORTSTATE_ONLINE = 2;
constexpr HBA_UINT32 HBA_PORTSTATE_LINKDOWN = 6;

struct HBA_WWN {
  uint8_t wwn[8];
};

struct HBA_ADAPTERATTRIBUTES {
  char Manufacturer[64];
  char SerialNumber[64];
  char Model[256];
  char ModelDescription[256];
  HBA_WWN NodeWWN;
  char NodeSymbolicName[256];
  char HardwareVersion[256];
  char DriverVersion[256];
  char OptionROMVersion[256];
  char FirmwareVersion[256];
  HBA_UINT32 VendorSpecificID;
  HBA_UINT32 NumberOfPorts;
  char DriverName[256];
};
static_assert(sizeof(HBA_ADAPTERATTRIBUTES) == 2192, "adapter attributes layout");

struct HBA_FC4TYPES {
  uint8_t bits[32];
};

struct HBA_PORTATTRIBUTES {
  HBA_WWN NodeWWN;
  HBA_WWN PortWWN;
  HBA_UINT32 PortFcId;
  HBA_UINT32 PortType;
  HBA_UINT32 PortState;
  HBA_UINT32 PortSupportedClassofService;
  HBA_FC4TYPES PortSupportedFc4Types;
  HBA_FC4TYPES PortActiveFc4Types;
  char PortSymbolicName[256];
  char OSDeviceName[256];
  HBA_UINT32 PortSupportedSpeed;
  HBA_UINT32 PortSpeed;
  HBA_UINT32 PortMaxFrameSize;
  HBA_WWN FabricName;
  HBA_UINT32 NumberofDiscoveredPorts;
};

struct HBA_PORTSTATISTICS {
  HBA_INT64 SecondsSinceLastReset;
  HBA_INT64 TxFrames, TxWords, RxFrames, RxWords;
  HBA_INT64 LIPCount, NOSCount, ErrorFrames, DumpedFrames;
  HBA_INT64 LinkFailureCount, LossOfSyncCount, LossOfSignalCount;
  HBA_INT64 PrimitiveSeqProtocolErrCount, InvalidTxWordCount, InvalidCRCCount;
};

// The version-1 entry-point table a vendor library fills, in the standard's
// order. Structures the daemon never reads pass as opaque pointers.
struct HBA_ENTRYPOINTS {
  HBA_UINT32 (*GetVersionHandler)();
  HBA_STATUS (*LoadLibraryHandler)();
  HBA_STATUS (*FreeLibraryHandler)();
  HBA_UINT32 (*GetNumberOfAdaptersHandler)();
  HBA_STATUS (*GetAdapterNameHandler)(HBA_UINT32, char*);
  HBA_HANDLE (*OpenAdapterHandler)(char*);
  void (*CloseAdapterHandler)(HBA_HANDLE);
  HBA_STATUS (*GetAdapterAttributesHandler)(HBA_HANDLE, HBA_ADAPTERATTRIBUTES*);
  HBA_STATUS (*GetAdapterPortAttributesHandler)(HBA_HANDLE, HBA_UINT32, HBA_PORTATTRIBUTES*);
  HBA_STATUS (*GetPortStatisticsHandler)(HBA_HANDLE, HBA_UINT32, HBA_PORTSTATISTICS*);
  HBA_STATUS (*GetDiscoveredPortAttributesHandler)(HBA_HANDLE, HBA_UINT32, HBA_UINT32, HBA_PORTATTRIBUTES*);
  HBA_STATUS (*GetPortAttributesByWWNHandler)(HBA_HANDLE, HBA_WWN, HBA_PORTATTRIBUTES*);
  HBA_STATUS (*SendCTPassThruHandler)(HBA_HANDLE, void*, HBA_UINT32, void*, HBA_UINT32);
  void (*RefreshInformationHandler)(HBA_HANDLE);
  void (*ResetStatisticsHandler)(HBA_HANDLE, HBA_UINT32);
  HBA_STATUS (*GetFcpTargetMappingHandler)(HBA_HANDLE, void*);
  HBA_STATUS (*GetFcpPersistentBindingHandler)(HBA_HANDLE, void*);
  HBA_STATUS (*GetEventBufferHandler)(HBA_HANDLE, void*, HBA_UINT32*);
  HBA_STATUS (*SetRNIDMgmtInfoHandler)(HBA_HANDLE, void*);
  HBA_STATUS (*GetRNIDMgmtInfoHandler)(HBA_HANDLE, void*);
  HBA_STATUS (*SendRNIDHandler)(HBA_HANDLE, HBA_WWN, HBA_UINT32, void*, HBA_UINT32*);
  HBA_STATUS (*ScsiInquiryHandler)(HBA_HANDLE, HBA_WWN, HBA_UINT64, HBA_UINT8, HBA_UINT32, void*, HBA_UINT32, void*,
                                   HBA_UINT32);
  HBA_STATUS (*ReportLUNsHandler)(HBA_HANDLE, HBA_WWN, void*, HBA_UINT32, void*, HBA_UINT32);
  HBA_STATUS (*ReadCapacityHandler)(HBA_HANDLE, HBA_WWN, HBA_UINT64, void*, HBA_UINT32, void*, HBA_UINT32);
};
static_assert(sizeof(HBA_ENTRYPOINTS) == 24 * sizeof(void*), "24 entry points");

// What a vendor library exports to be bound.
typedef HBA_STATUS (*HBARegisterLibraryFunc)(HBA_ENTRYPOINTS*);

constexpr int kHbaMaxLibraries = 32;
constexpr int kHbaMaxAdapters = 64;

struct HbaLibraryInfo {
  char name[64];
  char path[256];
  void* dlHandle;
  HBA_ENTRYPOINTS entry;
  uint32_t status;  // 0 never bound, 1 loaded, 2 not loaded
  uint32_t lastVendorHandle;
};

struct HbaAdapterInfo {
  char name[256];
  uint32_t libraryIndex;
};

// One line of the configuration file: true with the name and the path (cut
// at its first character outside "-./0-9_A-Za-z") for a line that names a
// library; false for a comment, a blank line, a line without separator or
// with an empty name or path.
bool hba_parse_conf_line(const char* line, char name[64], char path[256]);
// The libraries a whole configuration text names, in order, at most 32; a
// line longer than 511 characters is skipped whole.
struct HbaConfEntry {
  char name[64];
  char path[256];
};
int hba_parse_conf(const char* text, size_t length, HbaConfEntry out[kHbaMaxLibraries]);

// 0 after reading the configuration file; 1 when it cannot be opened or is
// not owned by root and closed to writes by others.
HBA_STATUS HBA_LoadLibrary();
HBA_STATUS HBA_FreeLibrary();
HBA_UINT32 HBA_GetNumberOfAdapters();
HBA_STATUS HBA_GetAdapterName(HBA_UINT32 index, char* name);
HBA_HANDLE HBA_OpenAdapter(const char* name);  // 0 on failure
void HBA_CloseAdapter(HBA_HANDLE handle);
HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* out);
HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 port, HBA_PORTATTRIBUTES* out);
HBA_STATUS HBA_GetPortStatistics(HBA_HANDLE handle, HBA_UINT32 port, HBA_PORTSTATISTICS* out);
HBA_STATUS HBA_GetDiscoveredPortAttributes(HBA_HANDLE handle, HBA_UINT32 port, HBA_UINT32 discovered,
                                           HBA_PORTATTRIBUTES* out);
HBA_STATUS HBA_GetPortAttributesByWWN(HBA_HANDLE handle, HBA_WWN wwn, HBA_PORTATTRIBUTES* out);
HBA_STATUS HBA_SendCTPassThru(HBA_HANDLE handle, void* req, HBA_UINT32 reqSize, void* rsp, HBA_UINT32 rspSize);
void HBA_RefreshInformation(HBA_HANDLE handle);
void HBA_ResetStatistics(HBA_HANDLE handle, HBA_UINT32 port);
HBA_STATUS HBA_GetFcpTargetMapping(HBA_HANDLE handle, void* mapping);
HBA_STATUS HBA_GetFcpPersistentBinding(HBA_HANDLE handle, void* binding);
HBA_STATUS HBA_GetEventBuffer(HBA_HANDLE handle, void* info, HBA_UINT32* count);
HBA_STATUS HBA_SetRNIDMgmtInfo(HBA_HANDLE handle, void* info);
HBA_STATUS HBA_GetRNIDMgmtInfo(HBA_HANDLE handle, void* info);
HBA_STATUS HBA_SendRNID(HBA_HANDLE handle, HBA_WWN wwn, HBA_UINT32 type, void* rsp, HBA_UINT32* rspSize);
HBA_STATUS HBA_ScsiInquiry(HBA_HANDLE handle, HBA_WWN port, HBA_UINT64 lun, HBA_UINT8 evpd, HBA_UINT32 page,
                           void* rsp, HBA_UINT32 rspSize, void* sense, HBA_UINT32 senseSize);
HBA_STATUS HBA_ReportLUNs(HBA_HANDLE handle, HBA_WWN port, void* rsp, HBA_UINT32 rspSize, void* sense,
                          HBA_UINT32 senseSize);
HBA_STATUS HBA_ReadCapacity(HBA_HANDLE handle, HBA_WWN port, HBA_UINT64 lun, void* rsp, HBA_UINT32 rspSize,
                            void* sense, HBA_UINT32 senseSize);
// The loaded library of an adapter: its path and the vendor handle of its
// last open; null (path empty) for an index not below the adapter count.
void* HBA_GetLibraryPath(HBA_UINT32 index, char* path, HBA_UINT32* vendorHandle);

// The tables, for tests.
const HbaLibraryInfo* hba_library(int index);
int hba_library_count();
