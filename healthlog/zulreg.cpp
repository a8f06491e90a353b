/*
 * Keeps the daemon registered with the health log and describes its record codes there.
 * InitFeeders gets the class and both feeders, taking just the steps whose number is still -1, and
 * has to succeed before PrepareCode describes a code and its fields and selects it. All of this
 * works on the one state behind ZulReg(). Beside it runs a separate controller channel for status
 * packets, opened on first use; a failed status query voids the class and the plain handle, so
 * that the next InitFeeders registers them again.
 */
#include "zulreg.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "bblib.h"
#include "kepchannel.h"
#include "platform/clock.h"
#include "zulsvc.h"

namespace {

constexpr int kInvalidHandle = 5;
// Ten descriptors of 96 bytes, so that a cut never falls inside a descriptor; 976 itself would
// split the eleventh.
constexpr int kPiece = 960;
constexpr int kStatusReplySize = 536;

// The channel stays open between calls; mark_registration_reset closes it and the next use opens
// it again.
bool StatusChannelOpen() {
  ZulRegistration& r = ZulReg();
  if (r.channel < 0) r.channel = openMP("zuld");
  return r.channel >= 0;
}

// One packet on the daemon's own channel as it is: the bytes written or -1.
int StatusChannelSend(const void* packet, int length) {
  if (!packet || length < 0 || length > kWqsMaxPacket || !StatusChannelOpen()) return -1;
  int n = writeMP(ZulReg().channel, packet, length);
  return n == length ? n : -1;
}

const ZulCodeInfo kCodes[] = {
    {kZulOsBoot, "OS Boot", 3},
    {kZulOsShutdown, "OS Shutdown", 3},
    {kZulOsInfo, "OS Info", 5},
    {kZulDriver, "Driver", 5},
    {kZulService, "Service", 5},
    {kZulSoftware, "Software", 5},
    {kZulOsUsage, "OS Usage", 4},
    {kZulMemoryUsage, "Memory Usage", 4},
    {kZulProcessorUsage, "Processor Usage", 4},
    {kZulLogicalDisk, "OS Logical Disk", 5},
    {kZulLogicalDiskUsage, "OS Logical Disk Usage", 4},
};

// Writes no terminator: the buffer must be zeroed beforehand and have room for off + max bytes.
void PutText(std::vector<uint8_t>& d, size_t off, const std::string& s, size_t max) {
  size_t n = s.size() < max ? s.size() : max;
  std::memcpy(d.data() + off, s.data(), n);
}

}  // namespace

ZulRegistration& ZulReg() {
  static ZulRegistration r;
  return r;
}

const ZulCodeInfo* ZulCodeFind(int code) {
  for (const auto& c : kCodes)
    if (c.code == code) return &c;
  return nullptr;
}

// The order is binding: BuildFieldList numbers the fields by position, and the usage writers lay
// out their bytes in the same order. Boot and shutdown have no fields here, so their list is empty
// and DescribeFieldList succeeds without a request.
std::vector<ZulField> ZulCodeFields(int code, int cpus) {
  switch (code) {
    case kZulOsInfo:
      return {{"Name", 1},          {"Vendor", 1},       {"Bits", 2},         {"Version-Major", 2},
              {"Version-Minor", 2}, {"Build Number", 2}, {"Patch Level", 2},  {"Service Pack", 2},
              {"OS Version", 0},    {"Kernel Version", 0}};
    case kZulDriver:
      return {{"Flags", 2},     {"Name", 0},   {"Filename", 0},   {"Version", 0},
              {"Timestamp", 0}, {"Vendor", 0}, {"PCI Devices", 0}};
    case kZulService:
      return {{"Flags", 2}, {"Name", 0}, {"File", 0}, {"Version", 0}, {"Timestamp", 0}, {"Vendor", 0}};
    case kZulSoftware:
      return {{"Flags", 2}, {"Vendor", 0}, {"Name", 0}, {"Version", 0}, {"Timestamp", 0}, {"Software", 0}};
    case kZulOsUsage:
      return {{"Cartel Count", 4},     {"World Count", 4},      {"Handle Count", 4},
              {"Load Avg (1 min)", 4}, {"Load Avg (5 min)", 4}, {"Load Avg (15 min)", 4}};
    case kZulMemoryUsage:
      return {{"Physical Memory Used", 8},
              {"Physical Memory Free", 8},
              {"Virtual Memory Used", 8},
              {"Virtual Memory Free", 8}};
    case kZulProcessorUsage: {
      std::vector<ZulField> f;
      // Two one-byte fields for each processor, in the order log_proc_usage fills them: processor
      // 3 has fields 6 and 7.
      for (int n = 0; n < cpus; ++n) {
        std::string num = std::to_string(n);
        f.push_back({"PCPU " + num + " USED %", 1});
        f.push_back({"PCPU " + num + " UTIL %", 1});
      }
      return f;
    }
    case kZulLogicalDisk:
      return {{"Index", 2}, {"Maximum Capacity", 8}, {"Volume Identifier", 0}, {"Volume Name", 0},
              {"Capacity Unit", 0}};
    case kZulLogicalDiskUsage:
      return {{"Volume Utilization", 1}, {"Volume Identifier", 0}};
    default:
      return {};
  }
}

std::vector<uint8_t> BuildCodeDescriptor(int cls, int code, int level, const char* name) {
  std::vector<uint8_t> d(96, 0);
  d[0] = 0x84;
  d[1] = uint8_t(cls);
  d[2] = uint8_t(code);
  d[4] = uint8_t(level & 0x0F);
  d[6] = 1;
  // 87 bytes from byte 8 end at byte 94, so byte 95 stays 0 and ends even a cut name.
  PutText(d, 8, name ? name : "", 87);
  return d;
}

// Lays the descriptors end to end, so field 2 starts at byte 192. Byte 3 holds the field's number
// and byte 5 its width, both of which are 0 in a code descriptor.
std::vector<uint8_t> BuildFieldList(int cls, int code, int level, const std::vector<ZulField>& fields) {
  std::vector<uint8_t> list(fields.size() * 96, 0);
  for (size_t i = 0; i < fields.size(); ++i) {
    uint8_t* d = list.data() + i * 96;
    d[0] = 0x8C;
    d[1] = uint8_t(cls);
    d[2] = uint8_t(code);
    d[3] = uint8_t(i);
    d[4] = uint8_t(level & 0x0F);
    d[5] = uint8_t(fields[i].width);
    d[6] = 1;
    size_t n = fields[i].name.size() < 87 ? fields[i].name.size() : 87;
    std::memcpy(d + 8, fields[i].name.data(), n);
  }
  return list;
}

// A failed step leaves the earlier ones standing, so the next call resumes there instead of
// allocating a second class. A result of 1 does not mean that a marked reset is over, as the reset
// flag is left alone here.
int InitFeeders() {
  ZulRegistration& r = ZulReg();
  // Nothing can be registered or written until a new token comes; the main
  // loop takes one and says so once.
  if (BbSessionExpired()) return 0;
  if (r.cls == -1 && InitBlackboxLibrary()) {
    int cls = AllocateBlackboxClass("WQS");
    // Only a class number is a class: a failed exchange (-1, -61) or an
    // empty answer (0) leaves the class to be allocated again.
    if (cls < 1 || cls > 255) {
      ZulSyslog(LOG_ERR, "zullog: InitFeeders: Can't allocate WQS class\n");
      return 0;
    }
    r.cls = cls;
    ZulSyslog(LOG_INFO, "zullog: InitFeeders: WQS class = %d\n", cls);
  }
  if (r.plain.handle == -1) {
    int rc = RegisterBlackboxFeeder("WQS", r.cls, r.plain.flags, r.plain.size, &r.plain.handle);
    if (rc != 0) {
      ZulSyslog(LOG_ERR, "zullog: InitFeeders: RegisterBlackboxFeeder failed (%d)\n", rc);
      r.plain.handle = -1;
      return 0;
    }
    r.plain.currentCode = -1;
  }
  if (r.array.handle == -1) {
    int rc = RegisterBlackboxArrayFeeder("WQS", r.cls, r.array.flags, r.array.size, r.array.count, &r.array.handle);
    if (rc != 0) {
      ZulSyslog(LOG_ERR, "zullog: InitFeeders: RegisterBlackboxArrayFeeder failed (%d)\n", rc);
      r.array.handle = -1;
      return 0;
    }
    r.array.currentCode = -1;
  }
  return 1;
}

int UploadCodeDescriptor(const uint8_t* d) {
  ZulRegistration& r = ZulReg();
  // A reference, so that the handle InitFeeders stores after a failure is the one the second try
  // uses.
  BlackboxFeeder& f = d[2] == kZulProcessorUsage ? r.array : r.plain;
  int rc = DescribeBlackboxCode(f.handle, 96, d);
  if (rc == kInvalidHandle) {
    ZulSyslog(LOG_INFO, "\n zullog: UploadCodeDescriptor: Invalid handle; calling InitFeeders\n");
    // Clearing this handle alone makes InitFeeders register this feeder anew and keep a class and
    // another feeder that still stand. There is one retry; a second invalid handle is reported as
    // a failure.
    f.handle = -1;
    if (!InitFeeders()) return 0;
    rc = DescribeBlackboxCode(f.handle, 96, d);
  }
  if (rc == 0) return 1;
  ZulSyslog(LOG_ERR, "\n zullog: UploadCodeDescriptor: DescribeBlackboxCode failed (%d)\n", rc);
  return 0;
}

// Gives 1 for success and 0 for failure, the reverse of the library calls, where 0 is success.
int doCodeDescriptor(int cls, int code, int level, const char* name) {
  std::vector<uint8_t> d = BuildCodeDescriptor(cls, code, level, name);
  return UploadCodeDescriptor(d.data());
}

// Ten fields make 960 bytes and go in one request; eleven make 1056 and go as 960 and 96.
// *lastPiece is written only on failure, so the caller sets its own start value.
int DescribeFieldList(const std::vector<uint8_t>& list, bool* lastPiece) {
  size_t off = 0, left = list.size();
  while (left > size_t(kBlackboxMaxData)) {
    int rc = DescribeBlackboxField(ZulReg().plain.handle, kPiece, list.data() + off);
    if (rc != 0) {
      if (lastPiece) *lastPiece = false;
      return rc;
    }
    off += kPiece;
    left -= kPiece;
  }
  if (left == 0) return 0;
  int rc = DescribeBlackboxField(ZulReg().plain.handle, int(left), list.data() + off);
  if (rc != 0 && lastPiece) *lastPiece = true;
  return rc;
}

int DescribeCodeFields(int code, int cpus, bool* lastPiece) {
  const ZulCodeInfo* c = ZulCodeFind(code);
  if (!c) return -1;
  return DescribeFieldList(BuildFieldList(ZulReg().cls, code, c->level, ZulCodeFields(code, cpus)), lastPiece);
}

int SelectCode(int code) {
  ZulRegistration& r = ZulReg();
  int rc = SetBlackboxFeederCode(r.plain.handle, code, r.cls);
  if (rc == 0) r.plain.currentCode = code;
  return rc;
}

// Expects InitFeeders to have succeeded and the code to be in the table. The first failing step
// ends the sequence, so a code is never selected here without its description.
bool PrepareCode(int code, const char* tag, const char* selectTag) {
  const ZulCodeInfo* c = ZulCodeFind(code);
  if (doCodeDescriptor(ZulReg().cls, code, c->level, c->name) != 1) {
    ZulMsg("%s: doCodeDescriptor Failed [%d]\n", tag, 0);
    return false;
  }
  int rc = DescribeCodeFields(code);
  if (rc != 0) {
    ZulMsg("%s: bb_descriptor_field Failed [%d]\n", tag, rc);
    return false;
  }
  rc = SelectCode(code);
  if (rc != 0) {
    ZulMsg("%s: bb_code_set Failed [%d]\n", selectTag ? selectTag : tag, rc);
    return false;
  }
  return true;
}

// With 0 the registration itself stays valid, which is how a usage writer ends a normal pass. With
// 1 the next InitFeeders allocates a class and registers the plain feeder again.
void mark_registration_reset(int flag) {
  ZulRegistration& r = ZulReg();
  closeMP(r.channel);
  r.channel = -1;
  if (flag != 1) return;
  r.reset = 1;
  r.cls = -1;
  r.plain.handle = -1;
}

bool get_bb_status() {
  if (ZulReg().reset) {
    ZulMsg("GET_BB_STATUS: bb_reset detected.  Skip bb_status check. \n");
    return false;
  }
  return true;
}

// *value is left alone when the reply's result is not 0, so the caller must look at the result
// first.
int query_bb_status(int32_t handle, int32_t* value) {
  BlackboxRequest rq;
  std::memset(rq.bytes, 0, sizeof rq.bytes);
  BbPut16(rq.bytes, 6, kBlackboxService);
  BbPut32(rq.bytes, 8, 3);
  BbPut32(rq.bytes, 12, 11);
  BbPut32(rq.bytes, 16, uint32_t(handle));
  if (StatusChannelSend(rq.bytes, kBlackboxRequestSize) < 0) {
    mark_registration_reset(1);
    return -1;
  }
  // The reply is read just once below, and a missing one costs the registration, so the controller
  // gets a moment to answer.
  qvsrv::clk::SleepMs(5);
  uint8_t reply[kStatusReplySize] = {};
  // Nothing read, or too little for the result and the value, is no reply.
  if (readMPr(ZulReg().channel, reply, kStatusReplySize) < 16) {
    mark_registration_reset(1);
    return -1;
  }
  int32_t result = int32_t(BbGet32(reply, 8));
  if (result == 0 && value) *value = int32_t(BbGet32(reply, 12));
  return result;
}

// Writes the length into the caller's packet itself, whose first two bytes must be kept free for
// it; hence the minimum of 2.
int status_channel_write(void* packet, int length) {
  if (!packet || length < 2 || length > kWqsMaxPacket) return -1;
  BbPut16(static_cast<uint8_t*>(packet), 0, uint16_t(length));
  return StatusChannelSend(packet, length);
}

int status_channel_read(void* buffer, int length) {
  if (!buffer || length <= 0 || !StatusChannelOpen()) return -1;
  int n = readMPr(ZulReg().channel, buffer, length);
  return n > 0 ? n : -1;
}

int bb_register_feeder(const char* n, int c, uint32_t f, int s, int32_t* h) { return RegisterBlackboxFeeder(n, c, f, s, h); }
int bb_register_array_feeder(const char* n, int c, uint32_t f, int s, int k, int32_t* h) {
  return RegisterBlackboxArrayFeeder(n, c, f, s, k, h);
}
int bb_unregister_feeder(int32_t h) { return UnregisterBlackboxFeeder(h); }
int bb_describe_class(int32_t h, int s, const void* l) { return DescribeBlackboxClass(h, s, l); }
int bb_set_filter(int32_t h, int t, int c, const uint32_t* w) { return SetBlackboxFilter(h, t, c, w); }
int bb_log_array(int32_t h, const void* d, int s) { return LogBlackboxDataArray(h, d, s); }
int bb_log_instance_field(int32_t h, int i, int f, const void* d, int s) {
  return LogBlackboxDataInstanceField(h, i, f, d, s);
}
int bb_log_static(int32_t h, const void* d, int s) { return LogBlackboxDataStatic(h, d, s); }

void ResetRegistrationForTesting() {
  // Closed first, because the assignment below forgets the channel number.
  closeMP(ZulReg().channel);
  ZulReg() = ZulRegistration{};
}
