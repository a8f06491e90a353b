// Registration with the health log: the class "WQS", one plain and one array
// feeder, code and field descriptors, code selection, and the reset state
// that the main loop watches.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct BlackboxFeeder {
  uint32_t flags;
  int size;
  int count;
  int32_t handle;  // -1: not registered
  int currentCode;
};

struct ZulRegistration {
  int cls = -1;  // -1: not allocated
  BlackboxFeeder plain{0x2000000, 976, 1, -1, -1};
  BlackboxFeeder array{0, 2, 256, -1, -1};
  int reset = 0;
  int channel = -1;  // the daemon's own controller channel, -1 while closed
};
ZulRegistration& ZulReg();

// Record codes of the class.
enum ZulCode : int {
  kZulOsBoot = 1,
  kZulOsShutdown = 2,
  kZulOsInfo = 3,
  kZulDriver = 5,
  kZulService = 6,
  kZulSoftware = 7,
  kZulOsUsage = 11,
  kZulMemoryUsage = 12,
  kZulProcessorUsage = 13,
  kZulLogicalDisk = 21,
  kZulLogicalDiskUsage = 22,
};

struct ZulField {
  std::string name;
  int width;  // 0: zero-terminated text; 1, 2, 4, 8: unsigned little-endian
};

struct ZulCodeInfo {
  int code;
  const char* name;
  int level;
};
// The code's name and level; null for a code not in the table.
const ZulCodeInfo* ZulCodeFind(int code);
// The fields of a code in record order (code 13 for cpus processors).
std::vector<ZulField> ZulCodeFields(int code, int cpus = 0);

// 0 without a request while the HTTPS session is known to be gone.
int InitFeeders();
int doCodeDescriptor(int cls, int code, int level, const char* name);
int UploadCodeDescriptor(const uint8_t* descriptor);
std::vector<uint8_t> BuildCodeDescriptor(int cls, int code, int level, const char* name);
std::vector<uint8_t> BuildFieldList(int cls, int code, int level, const std::vector<ZulField>& fields);
// Sends a field list on the plain feeder, in pieces of ten descriptors while
// more than 976 bytes remain. 0, or the failing piece's result with
// *lastPiece telling whether it was the last piece.
int DescribeFieldList(const std::vector<uint8_t>& list, bool* lastPiece = nullptr);
// The code table's list for the code on the registered class.
int DescribeCodeFields(int code, int cpus = 0, bool* lastPiece = nullptr);
int SelectCode(int code);
// Describes the code and its fields and selects it on the plain feeder; a
// failing step is logged under tag (selectTag, when given, for the select).
bool PrepareCode(int code, const char* tag, const char* selectTag = nullptr);

// Closes the daemon's own controller channel; with 1 also sets the reset
// flag, class -1 and the plain feeder's handle -1.
void mark_registration_reset(int flag);
// Failure while a reset is marked.
bool get_bb_status();

// Status of a feeder handle over the daemon's own controller channel (opened
// with the caller name "zuld" when closed): the reply's result, with
// *value receiving reply word 3 when it is 0. A failed write or read (also
// no reply, or one too short for both words) marks a registration reset and
// gives -1.
int query_bb_status(int32_t handle, int32_t* value);
// One packet of length bytes (at most 4096, at least its 16-bit length word,
// which is set to length): the bytes written, or -1.
int status_channel_write(void* packet, int length);
// One reply into buffer (at most length bytes copied): its length, or -1
// when none came.
int status_channel_read(void* buffer, int length);

// One-line pass-throughs to the library.
int bb_register_feeder(const char* name, int cls, uint32_t flags, int size, int32_t* handle);
int bb_register_array_feeder(const char* name, int cls, uint32_t flags, int size, int count, int32_t* handle);
int bb_unregister_feeder(int32_t handle);
int bb_describe_class(int32_t handle, int size, const void* list);
int bb_set_filter(int32_t handle, int type, int count, const uint32_t* words);
int bb_log_array(int32_t handle, const void* data, int size);
int bb_log_instance_field(int32_t handle, int instance, int field, const void* data, int size);
int bb_log_static(int32_t handle, const void* data, int size);

void ResetRegistrationForTesting();
