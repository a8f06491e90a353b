// Health-log client library: one fixed-size request record per operation,
// exchanged with the controller's health log over the host channel (service
// 17) or, once a session token is set, POSTed over HTTPS to "/zulwrite".
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr int kBlackboxRequestSize = 1008;
constexpr int kBlackboxResponseSize = 592;
constexpr uint16_t kBlackboxService = 17;
constexpr int kBlackboxMaxData = 976;       // data bytes of one Log request
constexpr int kBlackboxMaxDescList = 960;   // ten 96-byte descriptors
constexpr int kBlackboxDescriptorSize = 96;
constexpr int kBlackboxMaxFilterWords = 245;
constexpr int kBlackboxMaxFileData = 512;
constexpr uint32_t kBlackboxArrayFlag = 0x08000000;

struct BlackboxRequest {
  uint8_t bytes[kBlackboxRequestSize];
};
struct BlackboxResponse {
  uint8_t bytes[kBlackboxResponseSize];
};

// Little-endian field access of the records.
uint32_t BbGet32(const uint8_t* p, size_t off);
void BbPut32(uint8_t* p, size_t off, uint32_t v);
void BbPut16(uint8_t* p, size_t off, uint16_t v);
inline int32_t BbWord(const BlackboxResponse& r, int word) { return int32_t(BbGet32(r.bytes, size_t(word) * 4)); }

// Start, stop and mode.
bool SetAuthTokenBBLib(const char* token);
bool InitBlackboxLibrary();
void TerminateBlackboxLibrary();
void InitializeBlackboxRequest(BlackboxRequest* request);
int ExecuteBlackboxRequest(BlackboxRequest* request, BlackboxResponse* reply, const char* operation);
// The controller type from the controller detection: true when the detection
// succeeded and named a type (not 0); *type is left alone otherwise.
bool QueryKEPType(const char* hostAppId, uint32_t* type);

// Group 2: classes, feeders, codes, descriptors, filters and records.
int AllocateBlackboxClass(const char* name);
int RegisterBlackboxFeeder(const char* name, int cls, uint32_t flags, int size, int32_t* handle);
int RegisterBlackboxArrayFeeder(const char* name, int cls, uint32_t flags, int size, int count, int32_t* handle);
int UnregisterBlackboxFeeder(int32_t handle);
int SetBlackboxFeederCode(int32_t handle, int code, int cls);
int DescribeBlackboxClass(int32_t handle, int size, const void* list);
int DescribeBlackboxCode(int32_t handle, int size, const void* list);
int DescribeBlackboxField(int32_t handle, int size, const void* list);
int SetBlackboxFilter(int32_t handle, int type, int count, const uint32_t* words);
int LogBlackboxText(int32_t handle, const char* text);
int LogBlackboxData(int32_t handle, const void* data, int size);
int LogBlackboxDataArray(int32_t handle, const void* data, int size);
int LogBlackboxDataInstanceField(int32_t handle, int instance, int field, const void* data, int size);
int LogBlackboxDataInstance(int32_t handle, int instance, const void* data, int size);
int LogBlackboxDataStatic(int32_t handle, const void* data, int size);

// Group 1: files and directories of the health log.
int OpenBlackboxFile(const char* name, const char* mode);
int CloseBlackboxFile(int32_t file);
int ReadBlackboxFile(int32_t file, void* buffer, int length);
int WriteBlackboxFile(int32_t file, const void* buffer, int length);
int SeekBlackboxFile(int32_t file, int64_t offset, int origin);
int DeleteBlackboxFile(const char* name);
int GetBlackboxFileSize(const char* name);
int OpenBlackboxDir(const char* name);
int ReadBlackboxDir(int32_t dir, void* entry72);
int RewindBlackboxDir(int32_t dir);
int CloseBlackboxDir(int32_t dir);
int ChangeBlackboxDir(const char* name);

// HTTPS road. The library builds the POST; a sender carries it and fills the
// answer (status 0 when nothing came back), returning a library return code.
struct ZulHttpPost {
  std::string host;
  int port = 0;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string sessionToken;  // for the session-token credentials
  const uint8_t* body = nullptr;
  size_t bodyLength = 0;
};
struct ZulHttpAnswer {
  int status = 0;
  std::string reason;
  std::string contentType;  // the "Content-Type" header as received
  std::vector<uint8_t> body;
};
struct ZulHttpRoad {
  // Virtual-NIC service address and port ("" / 0 when none is found).
  std::string (*address)() = nullptr;
  int (*port)() = nullptr;
  int (*send)(const ZulHttpPost& post, ZulHttpAnswer& answer) = nullptr;
};
// Installs the HTTPS road (the program does so at start; tests install fakes).
void SetZulHttpRoad(const ZulHttpRoad& road);
// The media type of a Content-Type value: cut at ';', trailing blanks removed.
std::string ZulMediaType(const std::string& contentType);

// True once an HTTPS answer said the session token is no longer accepted
// (status 401, or 403 with a body naming "NoValidSession"; such an answer
// fails with -1, not the rate limit's -61); cleared by SetAuthTokenBBLib.
bool BbSessionExpired();

// Key header ("X-ZUL-KEY").
// The UUID text of the first "UUID:" line of "esxcli hardware platform get"
// output; false when there is none or a number word is malformed.
bool ParsePlatformUuid(const std::string& output, std::string* uuid);
// Base64 of HMAC-SHA384 with the UUID text (zero-padded to 48 bytes) as key
// over the key text and its terminating zero; empty on failure.
std::string ZulKeyHeaderValue(const std::string& uuid, const std::string& keyText);
// The key text this build carries.
const char* ZulKeyText();
// The current key header value (empty until made).
std::string BbKeyHeaderValue();

// Tests.
void ResetBlackboxLibraryForTesting();
uint16_t BbSequenceForTesting();
void SetBbSequenceForTesting(uint16_t next);
