#include "bblib.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "channel/chif.h"
#include "base/debuglog.h"
#include "redfish/detect.h"
#include "platform/lebytes.h"
#include "platform/cmdrun.h"
#include "base/qvbuffer.h"
#include "base/qvsrvrc.h"

#ifndef WQSDV_ZUL_KEY_TEXT
#error "WQSDV_ZUL_KEY_TEXT (the health-log key text) is a build setting"
#endif
#ifndef WQSDV_ZUL_VNIC_ADDRESS
#error "WQSDV_ZUL_VNIC_ADDRESS (the default virtual-NIC service address) is a build setting"
#endif

namespace {

constexpr const char* kZulPath = "/zulwrite";
constexpr const char* kOctetStream = "application/octet-stream";
constexpr size_t kZulMaxTokenText = 120;  // the session-token field of the credential record

struct BbState {
  std::string token;
  std::string keyHeader;
  std::string address;
  int port = 0;
  HCHANNEL channel = nullptr;
  std::atomic<int> starts{0};
  std::recursive_mutex lock;
  uint16_t sequence = 0;
  ZulHttpRoad road;
  bool expired = false;
};

BbState& St() {
  static BbState s;
  return s;
}

bool Https() { return !St().token.empty(); }

// "No handle": 0 while no session token is set.
bool NoHandle(int32_t handle) { return handle == 0 && !Https(); }

void Trace(unsigned level, const char* fmt, const char* a) {
  if (DebugPrintEnabled(level)) DebugPrint(fmt, a);
}

int Invalid(const char* op) {
  Trace(DBG_ERROR, "%s: Invalid parameter\n", op);
  return -1;
}

// Copies a name of at most max characters to off (the byte after stays zero).
void PutName(BlackboxRequest& rq, size_t off, const char* name, size_t max) {
  size_t n = ::strnlen(name, max);
  std::memcpy(rq.bytes + off, name, n);
}

void Begin(BlackboxRequest& rq, uint32_t group, uint32_t function) {
  InitializeBlackboxRequest(&rq);
  BbPut32(rq.bytes, 8, group);
  BbPut32(rq.bytes, 12, function);
}

// Executes and gives word 2, or -61 / -1 after a failed exchange.
int Run(BlackboxRequest& rq, BlackboxResponse& rs, const char* op) {
  if (!ExecuteBlackboxRequest(&rq, &rs, op)) {
    Trace(DBG_INFO, "%s returning -1\n", op);
    return BbWord(rs, 2) == QVSRV_RC_ZulWriteRateLimited ? QVSRV_RC_ZulWriteRateLimited : -1;
  }
  return BbWord(rs, 2);
}

// A request that carries nothing but a handle, at off.
int HandleOnly(const char* op, uint32_t group, uint32_t function, size_t off, int32_t handle) {
  if (NoHandle(handle)) return Invalid(op);
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, group, function);
  BbPut32(rq.bytes, off, uint32_t(handle));
  return Run(rq, rs, op);
}

int LogCore(const char* op, uint32_t function, int32_t handle, int instance, int field, const void* data,
            int size) {
  if (DebugPrintEnabled(DBG_TRACE))
    DebugPrint("%s: Handle = %08X, Instance = %d, Field = %d, Size = %d, pData = %p\n", op, unsigned(handle),
               instance, field, size, data);
  if (NoHandle(handle) || instance < 0 || field < 0 || size < 0 || size > kBlackboxMaxData ||
      (size > 0 && data == nullptr))
    return Invalid(op);
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, 2, function);
  BbPut32(rq.bytes, 16, uint32_t(handle));
  BbPut32(rq.bytes, 20, uint32_t(size));
  BbPut32(rq.bytes, 24, uint32_t(instance));
  BbPut32(rq.bytes, 28, uint32_t(field));
  if (size > 0) std::memcpy(rq.bytes + 32, data, size_t(size));
  return Run(rq, rs, "LogCore");
}

int DescribeCore(const char* op, uint32_t kind, int32_t handle, int size, const void* list) {
  if (DebugPrintEnabled(DBG_TRACE))
    DebugPrint("%s: Handle = %08X, Size = %d, pDescList = %p\n", op, unsigned(handle), size, list);
  if (NoHandle(handle) || size < kBlackboxDescriptorSize || size % kBlackboxDescriptorSize != 0 ||
      size > kBlackboxMaxDescList || list == nullptr)
    return Invalid(op);
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, 2, 4);
  BbPut32(rq.bytes, 16, uint32_t(handle));
  BbPut32(rq.bytes, 20, kind);
  BbPut32(rq.bytes, 24, uint32_t(size));
  std::memcpy(rq.bytes + 28, list, size_t(size));
  return Run(rq, rs, "DescribeCore");
}

int RegisterCore(const char* op, const char* name, int cls, uint32_t flags, int size, int count, int32_t* handle) {
  if (DebugPrintEnabled(DBG_TRACE))
    DebugPrint("%s: Name = \"%s\", Class = %d, Flags = 0x%X, Size = %d\n", op, name ? name : "", cls, flags, size);
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, 2, 1);
  PutName(rq, 16, name, 31);
  BbPut32(rq.bytes, 48, uint32_t(cls));
  BbPut32(rq.bytes, 52, flags);
  BbPut32(rq.bytes, 56, uint32_t(size));
  BbPut32(rq.bytes, 60, uint32_t(count));
  int rc = Run(rq, rs, op);
  if (handle) *handle = BbWord(rs, 3);
  if (DebugPrintEnabled(DBG_INFO))
    DebugPrint("%s() end - Result = %d, Handle = %08X\n", op, rc, unsigned(BbWord(rs, 3)));
  return rc;
}

// A Redfish error body that names the missing session.
bool SaysNoSession(const std::vector<uint8_t>& body) {
  static const char kId[] = "NoValidSession";
  return std::search(body.begin(), body.end(), kId, kId + sizeof kId - 1) != body.end();
}

// Status 200 carries the reply record: a body of the reply's size in the
// octet-stream media type. Anything else is a failed exchange.
int SendDataToKEP(BlackboxRequest& rq, BlackboxResponse& rs, const char* op) {
  BbState& s = St();
  if (!s.road.send) {
    Trace(DBG_ERROR, "%s: no HTTPS transport\n", op);
    return QVSRV_RC_NotConnected;
  }
  if (s.address.empty() && s.road.address) s.address = s.road.address();
  if (s.port == 0 && s.road.port) s.port = s.road.port();
  ZulHttpPost post;
  post.host = s.address.empty() ? std::string(WQSDV_ZUL_VNIC_ADDRESS) : s.address;
  post.port = s.port ? s.port : 443;
  post.path = kZulPath;
  post.headers = {{"X-ZUL-KEY", s.keyHeader},
                  {"X-Auth-Token", s.token},
                  {"X-FUNC-TYPE", op},
                  {"Content-Type", kOctetStream}};
  post.sessionToken = s.token;
  post.body = rq.bytes;
  post.bodyLength = sizeof rq.bytes;
  ZulHttpAnswer answer;
  int rc = s.road.send(post, answer);
  if (rc != 0) {
    if (DebugPrintEnabled(DBG_ERROR))
      DebugPrint("ERROR: HTTP.Transaction failed: %s (%d)\n", GetReturnCodeMessage(rc), rc);
    return rc;
  }
  if (answer.status != 200) {
    if (DebugPrintEnabled(DBG_ERROR)) DebugPrint("ERROR: Server returned: %d %s\n", answer.status, answer.reason.c_str());
    // The session is gone (ended, expired, or the controller was reset):
    // 401, or a 403 whose body names no valid session. Any other 403 is the
    // write rate limit.
    if (answer.status == 401 || (answer.status == 403 && SaysNoSession(answer.body))) {
      s.expired = true;
      return -1;
    }
    return answer.status == 403 ? QVSRV_RC_ZulWriteRateLimited : -1;
  }
  if (answer.body.empty()) {
    Trace(DBG_ERROR, "%s", "ERROR: *** No response body ***\n");
    return -1;
  }
  if (ZulMediaType(answer.contentType) != kOctetStream || answer.body.size() < sizeof rs.bytes) {
    Trace(DBG_ERROR, "ERROR: unexpected response body (%s)\n", answer.contentType.c_str());
    return -1;
  }
  std::memcpy(rs.bytes, answer.body.data(), sizeof rs.bytes);
  if (DebugPrintEnabled(DBG_DETAIL))
    DebugPrint("Response ReturnCode: %d\nResponse Blackbox.Handle: %d\n", BbWord(rs, 2), BbWord(rs, 3));
  return 0;
}

// Runs "esxcli hardware platform get" and makes the key header value.
void MakeKeyHeader() {
  BbState& s = St();
  s.keyHeader.clear();
  qvsrv::cmd::Result r;
  if (qvsrv::cmd::Run({"esxcli", "hardware", "platform", "get"}, r) != 0 || r.status != 0) {
    Trace(DBG_ERROR, "%s", "Failed to execuate esxcli hardware platform get\n.");
    return;
  }
  std::string uuid;
  if (!ParsePlatformUuid(r.out, &uuid)) {
    Trace(DBG_ERROR, "%s", "Failed to get System UUID\n.");
    return;
  }
  s.keyHeader = ZulKeyHeaderValue(uuid, ZulKeyText());
  if (!s.keyHeader.empty()) Trace(DBG_INFO, "%s", "HMAC generated successfully\n");
}

}  // namespace

uint32_t BbGet32(const uint8_t* p, size_t off) { return qvsrv::Le32(p + off); }
void BbPut32(uint8_t* p, size_t off, uint32_t v) { qvsrv::PutLe32(p + off, v); }
void BbPut16(uint8_t* p, size_t off, uint16_t v) { qvsrv::PutLe16(p + off, v); }

const char* ZulKeyText() { return WQSDV_ZUL_KEY_TEXT; }

std::string ZulMediaType(const std::string& contentType) {
  std::string t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return t;
}

bool ParsePlatformUuid(const std::string& output, std::string* uuid) {
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("UUID:") == std::string::npos) continue;
    std::vector<uint8_t> bytes;
    size_t i = 0;
    bool first = true;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j == i) break;
      std::string word = line.substr(i, j - i);
      i = j;
      if (first) {
        first = false;
        continue;
      }
      if (word.compare(0, 2, "0x") != 0) continue;
      std::string digits = word.substr(2);
      if (digits.empty() || digits.size() > 8 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
      bytes.push_back(uint8_t(std::strtoul(digits.c_str(), nullptr, 16)));
    }
    if (bytes.empty()) return false;
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (size_t b = 0; b < bytes.size(); ++b) {
      text += hex[bytes[b] >> 4];
      text += hex[bytes[b] & 15];
      if ((b == 3 || b == 5 || b == 7 || b == 9) && b + 1 < bytes.size()) text += '-';
    }
    *uuid = text;
    return true;
  }
  return false;
}

std::string ZulKeyHeaderValue(const std::string& uuid, const std::string& keyText) {
  unsigned char key[48] = {};
  std::memcpy(key, uuid.data(), std::min<size_t>(uuid.size(), 47));
  unsigned char mac[48];
  size_t macLen = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA384", nullptr, key, sizeof key,
                reinterpret_cast<const unsigned char*>(keyText.c_str()), keyText.size() + 1, mac, sizeof mac,
                &macLen) == nullptr ||
      macLen != sizeof mac)
    return "";
  char* b64 = Base64Encode(mac, macLen, nullptr);
  if (!b64) return "";
  std::string v = b64;
  FreeMem(b64);
  return v;
}

std::string BbKeyHeaderValue() { return St().keyHeader; }
bool BbSessionExpired() { return St().expired; }
void SetZulHttpRoad(const ZulHttpRoad& road) { St().road = road; }

bool SetAuthTokenBBLib(const char* token) {
  // A token that does not fit the credential record cannot be sent: refused.
  std::string t = token ? token : "";
  if (t.size() >= kZulMaxTokenText) t.clear();
  St().token = t;
  St().expired = false;
  return !St().token.empty();
}

bool InitBlackboxLibrary() {
  BbState& s = St();
  if (Https()) {
    MakeKeyHeader();
    return !s.keyHeader.empty();
  }
  if (s.starts.fetch_add(1) == 0) {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    HCHANNEL ch = nullptr;
    if (ChifCreate(&ch) == CHIFERR_Success) s.channel = ch;
  }
  return s.channel != nullptr;
}

void TerminateBlackboxLibrary() {
  BbState& s = St();
  if (Https()) {
    s.token.clear();
    s.address.clear();
    s.port = 0;
    return;
  }
  int before = s.starts.fetch_sub(1);
  if (before <= 0) {
    s.starts.fetch_add(1);
    Trace(DBG_ERROR, "%s", "TerminateBlackboxLibrary: negative start count\n");
    return;
  }
  if (before == 1) {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (s.channel) ChifClose(s.channel);
    s.channel = nullptr;
  }
}

void InitializeBlackboxRequest(BlackboxRequest* rq) {
  std::memset(rq->bytes, 0, sizeof rq->bytes);
  BbPut16(rq->bytes, 0, kBlackboxRequestSize);
  BbPut16(rq->bytes, 2, ++St().sequence);
  BbPut16(rq->bytes, 4, 0);
  BbPut16(rq->bytes, 6, kBlackboxService);
}

int ExecuteBlackboxRequest(BlackboxRequest* rq, BlackboxResponse* rs, const char* op) {
  std::memset(rs->bytes, 0, sizeof rs->bytes);
  BbState& s = St();
  if (Https()) {
    int rc = SendDataToKEP(*rq, *rs, op);
    if (rc == 0) return 1;
    BbPut32(rs->bytes, 8, uint32_t(rc));
    return 0;
  }
  std::lock_guard<std::recursive_mutex> g(s.lock);
  auto* req = reinterpret_cast<const CHIFHDR*>(rq->bytes);
  auto* rep = reinterpret_cast<CHIFHDR*>(rs->bytes);
  int rc = ChifPacketExchange(s.channel, req, rep, kBlackboxResponseSize);
  if (rc == CHIFERR_Success) {
    QV_DBG(DBG_INFO, "ExecuteBlackboxRequest ChifPacketExchange (%d)\n", rc);
    return 1;
  }
  if (ChifNeedsReset(s.channel) != 1) {
    QV_DBG(DBG_ERROR, "ExecuteBlackboxRequest: ChifPacketExchange failed (%d)\n", rc);
    std::memset(rs->bytes, 0, sizeof rs->bytes);
    return 0;
  }
  QV_DBG(DBG_WARNING, "ExecuteBlackboxRequest: Attempting to reset channel\n");
  rc = ChifReset(s.channel);
  if (rc != CHIFERR_Success) {
    QV_DBG(DBG_ERROR, "ExecuteBlackboxRequest: ChifReset failed (%d)\n", rc);
    std::memset(rs->bytes, 0, sizeof rs->bytes);
    return 0;
  }
  std::memset(rs->bytes, 0, sizeof rs->bytes);
  rc = ChifPacketExchange(s.channel, req, rep, kBlackboxResponseSize);
  if (rc == CHIFERR_Success) {
    QV_DBG(DBG_WARNING, "ExecuteBlackboxRequest: ChifPacketExchange worked after reset\n");
    return 1;
  }
  QV_DBG(DBG_ERROR, "ExecuteBlackboxRequest: ChifPacketExchange failed again (%d)\n", rc);
  std::memset(rs->bytes, 0, sizeof rs->bytes);
  return 0;
}

bool QueryKEPType(const char* hostAppId, uint32_t* type) {
  if (!hostAppId || !type) return false;
  uint32_t t = 0;
  int32_t security = 0;
  if (UTIL::DetectKEP(String(hostAppId), &t, &security) != 0 || t == UTIL::KepTypeUnknown) return false;
  *type = t;
  return true;
}

// ---------------------------------------------------------------------------
// Group 2.

int AllocateBlackboxClass(const char* name) {
  const char* op = "AllocateBlackboxClass";
  Trace(DBG_INFO, "%s() start\n", op);
  if (!name) return Invalid(op);
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, 2, 13);
  PutName(rq, 20, name, 31);
  int rc = Run(rq, rs, op);
  QV_DBG(DBG_INFO, "AllocateBlackboxClass() end - Class = %d\n", rc);
  return rc;
}

int RegisterBlackboxFeeder(const char* name, int cls, uint32_t flags, int size, int32_t* handle) {
  const char* op = "RegisterBlackboxFeeder";
  if (cls < 1 || cls > 255 || !name || size <= 0 || (flags & kBlackboxArrayFlag) || (!handle && !Https()))
    return Invalid(op);
  return RegisterCore(op, name, cls, flags, size, 0, handle);
}

int RegisterBlackboxArrayFeeder(const char* name, int cls, uint32_t flags, int size, int count, int32_t* handle) {
  const char* op = "RegisterBlackboxArrayFeeder";
  if (cls < 1 || cls > 255 || !name || size <= 0 || count <= 0 || (!handle && !Https())) return Invalid(op);
  return RegisterCore(op, name, cls, flags | kBlackboxArrayFlag, size, count, handle);
}

int UnregisterBlackboxFeeder(int32_t handle) { return HandleOnly("UnregisterBlackboxFeeder", 2, 2, 16, handle); }

int SetBlackboxFeederCode(int32_t handle, int code, int cls) {
  const char* op = "SetBlackboxFeederCode";
  if (NoHandle(handle) || code > 255) return Invalid(op);
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, 2, 3);
  BbPut32(rq.bytes, 16, uint32_t(handle));
  BbPut32(rq.bytes, 20, 2);
  BbPut32(rq.bytes, 24, uint32_t(cls));
  BbPut32(rq.bytes, 28, uint32_t(code));
  int rc = Run(rq, rs, op);
  QV_DBG(DBG_INFO, "SetBlackboxFeederCode() end Result = %d\n", rc);
  return rc;
}

int DescribeBlackboxClass(int32_t h, int size, const void* list) {
  return DescribeCore("DescribeBlackboxClass", 1, h, size, list);
}
int DescribeBlackboxCode(int32_t h, int size, const void* list) {
  return DescribeCore("DescribeBlackboxCode", 2, h, size, list);
}
int DescribeBlackboxField(int32_t h, int size, const void* list) {
  return DescribeCore("DescribeBlackboxField", 3, h, size, list);
}

int SetBlackboxFilter(int32_t handle, int type, int count, const uint32_t* words) {
  const char* op = "SetBlackboxFilter";
  if (NoHandle(handle) || count < 0 || count > kBlackboxMaxFilterWords || (count > 0 && !words)) return Invalid(op);
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, 2, 5);
  BbPut32(rq.bytes, 16, uint32_t(handle));
  BbPut32(rq.bytes, 20, uint32_t(type));
  BbPut32(rq.bytes, 24, uint32_t(count));
  for (int i = 0; i < count; ++i) BbPut32(rq.bytes, 28 + size_t(i) * 4, words[i]);
  return Run(rq, rs, op);
}

int LogBlackboxText(int32_t h, const char* text) {
  if (!text) return Invalid("LogBlackboxText");
  size_t n = std::strlen(text) + 1;
  return LogCore("LogBlackboxText", 6, h, 0, 0, text, n > size_t(kBlackboxMaxData) ? kBlackboxMaxData + 1 : int(n));
}
int LogBlackboxData(int32_t h, const void* d, int size) { return LogCore("LogBlackboxData", 6, h, 0, 0, d, size); }
int LogBlackboxDataArray(int32_t h, const void* d, int size) {
  return LogCore("LogBlackboxDataArray", 7, h, 0, 0, d, size);
}
int LogBlackboxDataInstanceField(int32_t h, int instance, int field, const void* d, int size) {
  return LogCore("LogBlackboxDataInstanceField", 8, h, instance, field, d, size);
}
int LogBlackboxDataInstance(int32_t h, int instance, const void* d, int size) {
  return LogCore("LogBlackboxDataInstance", 9, h, instance, 0, d, size);
}
int LogBlackboxDataStatic(int32_t h, const void* d, int size) {
  return LogCore("LogBlackboxDataStatic", 11, h, 0, 0, d, size);
}

// ---------------------------------------------------------------------------
// Group 1.

int OpenBlackboxFile(const char* name, const char* mode) {
  const char* op = "OpenBlackboxFile";
  if (!name || !mode) return Invalid(op);
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, 1, 1);
  PutName(rq, 24, name, 31);
  PutName(rq, 60, mode, 7);
  int rc = Run(rq, rs, op);
  int result = rc == 0 ? BbWord(rs, 5) : -1;
  if (DebugPrintEnabled(DBG_INFO)) DebugPrint("OpenBlackboxFile() end - ReturnCode = %d, Handle = %d\n", rc, result);
  return result;
}

int CloseBlackboxFile(int32_t file) { return HandleOnly("CloseBlackboxFile", 1, 2, 20, file); }

namespace {
// A read or a write of at most kBlackboxMaxFileData bytes of an open file:
// the file at 20, the count (given in *count) at 68, the bytes written at 80.
int FileCore(const char* op, uint32_t function, int32_t file, const void* buffer, int length, bool write,
             BlackboxResponse& rs, int* count) {
  if (NoHandle(file) || !buffer || length <= 0) return Invalid(op);
  *count = length > kBlackboxMaxFileData ? kBlackboxMaxFileData : length;
  BlackboxRequest rq;
  Begin(rq, 1, function);
  BbPut32(rq.bytes, 20, uint32_t(file));
  BbPut32(rq.bytes, 68, uint32_t(*count));
  if (write) std::memcpy(rq.bytes + 80, buffer, size_t(*count));
  return Run(rq, rs, op);
}
}  // namespace

int ReadBlackboxFile(int32_t file, void* buffer, int length) {
  BlackboxResponse rs;
  int ask = 0;
  int rc = FileCore("ReadBlackboxFile", 3, file, buffer, length, false, rs, &ask);
  if (rc < 0) return rc;
  int got = BbWord(rs, 4);
  if (got < 0) return -1;
  if (got > ask) got = ask;
  std::memcpy(buffer, rs.bytes + 80, size_t(got));
  return got;
}

int WriteBlackboxFile(int32_t file, const void* buffer, int length) {
  BlackboxResponse rs;
  int n = 0;
  int rc = FileCore("WriteBlackboxFile", 4, file, buffer, length, true, rs, &n);
  return rc < 0 ? rc : BbWord(rs, 4);
}

int SeekBlackboxFile(int32_t file, int64_t offset, int origin) {
  const char* op = "SeekBlackboxFile";
  if (NoHandle(file) || origin < 0 || origin > 2) return Invalid(op);
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, 1, 5);
  BbPut32(rq.bytes, 20, uint32_t(file));
  BbPut32(rq.bytes, 72, uint32_t(uint64_t(offset)));
  BbPut32(rq.bytes, 76, uint32_t(origin));
  return Run(rq, rs, op);
}

namespace {
int ByName(const char* op, uint32_t function, const char* name, int resultWord) {
  if (!name) return Invalid(op);
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, 1, function);
  PutName(rq, 24, name, 31);
  int rc = Run(rq, rs, op);
  if (resultWord < 0) return rc;
  return rc == 0 ? BbWord(rs, resultWord) : -1;
}

int DirCore(const char* op, uint32_t function, const char* name, int32_t dir, BlackboxResponse* out) {
  BlackboxRequest rq;
  BlackboxResponse rs;
  Begin(rq, 1, function);
  if (name) PutName(rq, 16, name, 39);
  else BbPut32(rq.bytes, 80, uint32_t(dir));
  int rc = Run(rq, rs, op);
  if (out) *out = rs;
  return rc;
}
}  // namespace

int DeleteBlackboxFile(const char* name) { return ByName("DeleteBlackboxFile", 6, name, -1); }
int GetBlackboxFileSize(const char* name) { return ByName("GetBlackboxFileSize", 11, name, 17); }

int OpenBlackboxDir(const char* name) {
  if (!name) return Invalid("OpenBlackboxDir");
  BlackboxResponse rs;
  int rc = DirCore("OpenBlackboxDir", 7, name, 0, &rs);
  return rc < 0 ? rc : BbWord(rs, 20);
}

int ReadBlackboxDir(int32_t dir, void* entry) {
  const char* op = "ReadBlackboxDir";
  if (NoHandle(dir) || !entry) return Invalid(op);
  BlackboxResponse rs;
  int rc = DirCore(op, 8, nullptr, dir, &rs);
  if (rc < 0) return rc;
  if (BbWord(rs, 21) == 0) return -3;
  std::memcpy(entry, rs.bytes + 88, 72);
  if (DebugPrintEnabled(DBG_INFO))
    DebugPrint("ReadBlackboxDir: ReturnCode = %d, Name = \"%.*s\"\n", rc, int(rs.bytes[95] > 64 ? 64 : rs.bytes[95]),
               reinterpret_cast<const char*>(rs.bytes + 96));
  return rc;
}

int RewindBlackboxDir(int32_t dir) {
  if (NoHandle(dir)) return Invalid("RewindBlackboxDir");
  int rc = DirCore("RewindBlackboxDir", 12, nullptr, dir, nullptr);
  return rc < 0 ? rc : 0;
}
int CloseBlackboxDir(int32_t dir) {
  if (NoHandle(dir)) return Invalid("CloseBlackboxDir");
  int rc = DirCore("CloseBlackboxDir", 9, nullptr, dir, nullptr);
  return rc < 0 ? rc : 0;
}
int ChangeBlackboxDir(const char* name) {
  if (!name) return Invalid("ChangeBlackboxDir");
  int rc = DirCore("ChangeBlackboxDir", 10, name, 0, nullptr);
  return rc < 0 ? rc : 0;
}

// ---------------------------------------------------------------------------

void ResetBlackboxLibraryForTesting() {
  BbState& s = St();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (s.channel) ChifClose(s.channel);
  s.channel = nullptr;
  s.starts = 0;
  s.token.clear();
  s.keyHeader.clear();
  s.address.clear();
  s.port = 0;
  s.sequence = 0;
  s.expired = false;
}
uint16_t BbSequenceForTesting() { return St().sequence; }
void SetBbSequenceForTesting(uint16_t next) { St().sequence = uint16_t(next - 1); }
