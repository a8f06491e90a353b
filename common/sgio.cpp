/*
 * Asks disks for identity, size, wear, temperature and health by sending one command at a time
 * through the SG_IO ioctl and decoding bytes at fixed offsets of the answer. Command blocks pass
 * through Ata or ScsiIn to Send, and Done decides whether the data buffer may be used. SMART
 * RETURN STATUS bypasses Done, because its answer lies in the sense bytes. Nothing is remembered
 * between calls here, but the disk keeps state: start_sata_sct_temp_history has to run before
 * get_sata_sct_data for that log to hold the temperature table.
 */
#include "sgio.h"

#include <fcntl.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devio.h"
#include "platform/lebytes.h"

namespace {

// Descriptor sense needs 22 bytes here: an 8-byte header and the 14-byte ATA status descriptor,
// whose status byte is at offset 21.
constexpr int kSenseLen = 32;

// Results copied out of the sg header. Sense bytes the driver did not write stay zero, which lets
// decoders read fixed offsets of a short answer.
struct Answer {
  bool ioctlOk = false;
  int status = 0, hostStatus = 0, driverStatus = 0;
  uint8_t sense[kSenseLen] = {};
  int senseLen = 0;
  int resid = 0;
};

// Sends one command block and returns the raw outcome without judging it. cdbLen may be at most
// 16, the size of the local copy.
Answer Send(int fd, const uint8_t* cdb, int cdbLen, int direction, void* data, size_t dataLen, unsigned timeoutMs) {
  Answer a;
  uint8_t cmd[16];
  std::memcpy(cmd, cdb, size_t(cdbLen));
  // A short transfer then leaves zeros instead of old stack bytes, which matters because Done does
  // not look at resid. Outgoing data is the payload and must stay as it is.
  if (data && direction != SG_DXFER_TO_DEV) std::memset(data, 0, dataLen);
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.dxfer_direction = direction;
  h.cmd_len = uint8_t(cdbLen);
  h.mx_sb_len = kSenseLen;
  h.dxfer_len = unsigned(dataLen);
  h.dxferp = data;
  h.cmdp = cmd;
  h.sbp = a.sense;
  h.timeout = timeoutMs;
  uint8_t none = 0;
  // The list names the memory the header points at. Without data, a dummy address with length 0
  // stands in for the null pointer.
  a.ioctlOk = qvsrv::dev::Ioctl(fd, SG_IO, &h, sizeof h,
                                {{cmd, size_t(cdbLen)}, {data ? data : &none, data ? dataLen : 0}, {a.sense, kSenseLen}}) >= 0;
  a.status = h.status, a.hostStatus = h.host_status, a.driverStatus = h.driver_status;
  a.senseLen = std::min<int>(h.sb_len_wr, kSenseLen);
  a.resid = h.resid;
  return a;
}

// Response codes from 0x72 up are descriptor format with the key in byte 1; 0x70 and 0x71 are
// fixed format with it in byte 2. So 70 00 05 gives 5 and 72 01 0B gives 1. Fewer than three bytes
// give 0, no sense.
int SenseKey(const Answer& a) {
  if (a.senseLen < 3) return 0;
  int rc = a.sense[0] & 0x7F;
  return (rc >= 0x72 ? a.sense[1] : a.sense[2]) & 0x0F;
}

// Done: the ioctl ran, no transport error, GOOD status or a recovered error.
bool Done(const Answer& a) {
  // Driver status 0x08 only says that sense data is present. It accompanies a recovered error, so
  // it is masked out before the test.
  if (!a.ioctlOk || a.hostStatus != 0 || (a.driverStatus & ~0x08) != 0) return false;
  if (a.status == 0) return true;
  return a.status == 0x02 && SenseKey(a) == 1;  // CHECK CONDITION, RECOVERED ERROR
}

// ATA PASS-THROUGH (16).
Answer Ata(int fd, uint8_t b1, uint8_t b2, uint8_t features, uint8_t count, uint8_t lbaLow, uint8_t lbaMid,
           uint8_t lbaHigh, uint8_t command, int direction, void* data, unsigned timeoutMs) {
  // The literal zeros are the upper halves of the 16-bit register pairs and the device register,
  // so each parameter reaches only the low byte of its register. Byte b1 carries the transfer
  // protocol, b2 the direction and length rules.
  uint8_t c[16] = {0x85, b1, b2, 0, features, 0, count, 0, lbaLow, 0, lbaMid, 0, lbaHigh, 0, command, 0};
  return Send(fd, c, 16, direction, data, data ? 512 : 0, timeoutMs);
}

// 0x08 selects PIO data-in; 0x0e means from the device, counted in blocks, with the number of
// blocks in the count register (1).
bool Identify(int fd, uint8_t id[512]) {
  return Done(Ata(fd, 0x08, 0x0e, 0, 1, 0, 0, 0, 0xEC, SG_DXFER_FROM_DEV, id, 60000));
}

// ATA words are little-endian: bytes 34 12 at offset 2w give 0x1234.
uint16_t Word(const uint8_t* id, int w) { return uint16_t(id[2 * w] | id[2 * w + 1] << 8); }

// A new copy of n bytes; its length in *length when given.
uint8_t* CopyOut(const uint8_t* b, size_t n, int* length = nullptr) {
  auto* out = static_cast<uint8_t*>(std::malloc(n));
  if (!out) return nullptr;
  std::memcpy(out, b, n);
  if (length) *length = int(n);
  return out;
}
uint8_t* Copy512(const uint8_t* b) { return CopyOut(b, 512); }

// SMART commands are accepted only with the signature 0x4F, 0xC2 in the middle and high LBA
// registers; the log address goes in the low one.
uint8_t* SmartReadLog(int fd, uint8_t log) {
  uint8_t b[512];
  if (!Done(Ata(fd, 0x08, 0x0e, 0xD5, 1, log, 0x4F, 0xC2, 0xB0, SG_DXFER_FROM_DEV, b, 20000))) return nullptr;
  return Copy512(b);
}

// SCSI command with a data-in buffer.
Answer ScsiIn(int fd, const uint8_t* cdb, int cdbLen, uint8_t* data, size_t len) {
  return Send(fd, cdb, cdbLen, SG_DXFER_FROM_DEV, data, len, 60000);
}

// LOG SENSE (10) of one page, current cumulative values; the page's own number checked.
bool LogSense(int fd, uint8_t page, uint8_t* data, size_t len) {
  uint8_t c[10] = {0x4D, 0, uint8_t(0x40 | page), 0, 0, 0, 0, uint8_t(len >> 8), uint8_t(len), 0};
  // The top two bits of byte 0 are flags, so only the low six are compared with the page number.
  return Done(ScsiIn(fd, c, 10, data, len)) && (data[0] & 0x3F) == page;
}

// The allocation length is sent as one byte, so len must not exceed 255. The raw answer is handed
// out even on failure, for a caller that applies a stricter test.
bool Inquiry(int fd, bool evpd, uint8_t page, uint8_t* data, size_t len, Answer* out = nullptr) {
  uint8_t c[6] = {0x12, uint8_t(evpd ? 1 : 0), page, 0, uint8_t(len), 0};
  Answer a = ScsiIn(fd, c, 6, data, len);
  if (out) *out = a;
  return Done(a);
}

char* Text(const uint8_t* b, int length, int from, int to) {
  std::string s;
  for (int i = from; i < to && i < length; ++i) s += char(b[i]);
  size_t first = s.find_first_not_of(' ');
  s = first == std::string::npos ? "" : s.substr(first);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  // strdup stops at the first NUL, so one inside the field cuts the text there.
  return strdup(s.c_str());
}

}  // namespace

// ATA text keeps the first character of each pair in the high byte, at the odd offset: stored "BA"
// comes out as "AB". The text is words 23 to 26, and its padding blanks are kept.
void sata_identify_revision(const uint8_t id[512], char out[9]) {
  for (int w = 0; w < 4; ++w) out[2 * w] = char(id[2 * (23 + w) + 1]), out[2 * w + 1] = char(id[2 * (23 + w)]);
  out[8] = 0;
}

uint64_t sata_identify_capacity(const uint8_t id[512]) {
  uint64_t sectors = 0;
  for (int w = 103; w >= 100; --w) sectors = sectors << 16 | Word(id, w);
  // Words 60-61 hold the 28-bit sector count, the fallback for disks that leave the 48-bit count
  // zero.
  if (sectors == 0) sectors = uint32_t(Word(id, 60) | uint32_t(Word(id, 61)) << 16);
  // Logical sector size: words 117-118 in 16-bit words, when word 106 says so.
  uint64_t size = 512;
  uint16_t w106 = Word(id, 106);
  // Bits 15-14 equal to 01 mark word 106 as valid, and bit 12 says that the sector size is stated.
  // A stated 2048 words gives 4096 bytes, so 1000 sectors make 4096000 bytes.
  if ((w106 & 0xC000) == 0x4000 && (w106 & 0x1000)) {
    uint64_t words = Word(id, 117) | uint64_t(Word(id, 118)) << 16;
    if (words) size = words * 2;
  }
  return sectors * size;
}

bool read_sata_identify(int fd, uint8_t id[512]) { return Identify(fd, id); }

char* get_sata_Diskrev(int fd) {
  uint8_t id[512];
  if (!Identify(fd, id)) return nullptr;
  auto* rev = static_cast<char*>(std::malloc(9));
  if (!rev) return nullptr;
  sata_identify_revision(id, rev);
  return rev;
}

uint64_t get_sata_capacity(int fd) {
  uint8_t id[512];
  if (!Identify(fd, id)) return 0;
  return sata_identify_capacity(id);
}

uint8_t* read_sata_devstat_page(int fd, int page) {
  uint8_t b[512];
  // READ LOG EXT is a 48-bit command, hence 0x09: PIO data-in with the extend bit. The log is 0x04
  // and the page number travels in the middle LBA register.
  if (!Done(Ata(fd, 0x09, 0x0e, 0, 1, 0x04, uint8_t(page), 0, 0x2F, SG_DXFER_FROM_DEV, b, 60000))) return nullptr;
  if (b[2] != uint8_t(page)) return nullptr;  // not the page asked for
  return Copy512(b);
}

int get_sata_power_on_hours(int fd) {
  uint8_t* p = read_sata_devstat_page(fd, 1);
  if (!p) return -1;
  uint32_t v = qvsrv::Le32(p + 16);
  std::free(p);
  // Clearing the top bit keeps the result from being negative, so it cannot be confused with the
  // failure value.
  return int(v & 0x7FFFFFFF);
}

int get_sata_endurance_used(int fd) {
  uint8_t* p = read_sata_devstat_page(fd, 7);
  if (!p) return 255;
  int v = p[8];
  std::free(p);
  return v;
}

uint8_t* get_sata_temperature_stats(int fd) { return read_sata_devstat_page(fd, 5); }

void start_sata_sct_temp_history(int fd) {
  uint8_t b[512] = {};
  b[0] = 5, b[2] = 1, b[4] = 2;  // action 5 (data table), function 1 (read), table 2 (temperature history)
  // The request is written to SMART log 0xE0. The outcome is not reported; a caller sees it only
  // by reading the SCT logs afterwards.
  Ata(fd, 0x0a, 0x06, 0xD6, 1, 0xE0, 0x4F, 0xC2, 0xB0, SG_DXFER_TO_DEV, b, 20000);
}

uint8_t* get_sata_sct_data(int fd) { return SmartReadLog(fd, 0xE1); }
uint8_t* get_sata_sct_stat(int fd) { return SmartReadLog(fd, 0xE0); }

int sata_smart_status(const uint8_t* s, int senseLen) {
  if (!s || senseLen < 1) return -1;
  uint8_t b[32] = {};
  // The zero-padded copy lets the fixed offsets below be read however short the sense data is.
  std::memcpy(b, s, size_t(std::min(senseLen, 32)));
  int code = b[0] & 0x7F, key, mid = -1, high = -1, ataStatus = 0;
  if (code > 0x71) {
    key = b[1] & 0x0F;
    mid = b[17], high = b[19], ataStatus = b[21];
  } else {
    key = b[2] & 0x0F;
    if (b[7] > 7) mid = b[10], high = b[11];
  }
  // A medium error, hardware error, illegal request or device fault bit outranks whatever the LBA
  // registers hold.
  if (key == 3 || key == 4 || key == 5 || (ataStatus & 0x20)) return 2;
  // A healthy disk returns the signature 4F/C2 unchanged, one past a threshold returns F4/2C. Both
  // bytes must fit: 4F with 2C gives -1.
  if (mid == 0x4F) return high == 0xC2 ? 1 : -1;
  if (mid == 0xF4) return high == 0x2C ? 0 : -1;
  return -1;
}

// The 0x20 bit in 0x2c asks for the ATA registers in the sense data, so CHECK CONDITION is a
// normal ending here. That is why only the ioctl result is tested.
int get_sata_health(int fd) {
  Answer a = Ata(fd, 0x06, 0x2c, 0xDA, 0, 0, 0x4F, 0xC2, 0xB0, SG_DXFER_NONE, nullptr, 20000);
  if (!a.ioctlOk) return -1;
  return sata_smart_status(a.sense, kSenseLen);
}

int get_scsi_temperature(int fd) {
  uint8_t b[98];
  if (!LogSense(fd, 0x2F, b, sizeof b)) return -1;
  // 255 is the standard's mark for no temperature available.
  return b[10] == 255 ? -1 : b[10];
}

int get_scsi_ie_code(int fd) {
  uint8_t b[98];
  if (!LogSense(fd, 0x2F, b, sizeof b)) return -1;
  // Bytes 5D 10 give 0x5D10; 0 means that no exception is reported.
  return b[8] << 8 | b[9];
}

uint8_t* get_scsi_temperature_page(int fd, int* length) {
  uint8_t b[16];
  if (length) *length = 0;
  if (!LogSense(fd, 0x0D, b, sizeof b)) return nullptr;
  // Byte 3 counts what follows the 4-byte header: 12 gives the full 16 bytes, and larger values
  // are cut to the buffer.
  return CopyOut(b, std::min<size_t>(4 + b[3], sizeof b), length);
}

int get_scsi_endurance_used(int fd) {
  uint8_t b[16];
  if (!LogSense(fd, 0x11, b, sizeof b)) return -1;
  // A page length of 8 means a single parameter: a 4-byte header and 4 bytes of value, the last
  // being the percentage.
  return b[3] == 8 ? b[11] : 255;
}

int get_scsi_power_on_hours(int fd) {
  uint8_t b[32];
  if (!LogSense(fd, 0x15, b, sizeof b)) return -1;
  // The background scan page counts powered-on minutes. After division by 60 even the largest
  // count fits an int.
  uint32_t minutes = uint32_t(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11];
  return int(minutes / 60);
}

int get_scsi_rotation_rate(int fd) {
  std::vector<uint8_t> b(4096);
  uint8_t c[10] = {0x5A, 0, 0x04, 0, 0, 0, 0, 0x10, 0x00, 0};
  if (!Done(ScsiIn(fd, c, 10, b.data(), b.size()))) return 0;
  // Offset 36 is the 8-byte mode header, one 8-byte block descriptor and 20 bytes into the page.
  return b[36] << 8 | b[37];
}

int is_scsi_nonrotating(int fd) {
  uint8_t b[252];
  Answer a;
  // Plain GOOD is required here; a recovered error, which Done accepts, counts as no answer.
  if (!Inquiry(fd, true, 0xB1, b, sizeof b, &a) || a.status != 0 || b[1] != 0xB1) return 0;
  return (b[4] << 8 | b[5]) == 1 ? 1 : 0;
}

uint8_t* get_scsi_inquiry(int fd, int* length) {
  uint8_t b[252];
  if (length) *length = 0;
  if (!Inquiry(fd, false, 0, b, sizeof b)) return nullptr;
  // Byte 4 counts the bytes after itself, so 31 means 36 bytes in all.
  return CopyOut(b, std::min<size_t>(size_t(b[4]) + 5, sizeof b), length);
}

uint64_t get_scsi_capacity(int fd) {
  uint8_t b[32];
  uint8_t c10[10] = {0x25};
  if (!Done(ScsiIn(fd, c10, 10, b, 8))) return 0;
  uint32_t last = uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  uint32_t block = uint32_t(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
  // The device reports its last block address, hence the plus one: last 999 with 512-byte blocks
  // is 512000 bytes. All ones means the address does not fit in 32 bits, and the 16-byte command
  // is needed.
  if (last != 0xFFFFFFFF) return (uint64_t(last) + 1) * block;
  uint8_t c16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
  if (!Done(ScsiIn(fd, c16, 16, b, 32))) return 0;
  uint64_t last64 = 0;
  for (int i = 0; i < 8; ++i) last64 = last64 << 8 | b[i];
  block = uint32_t(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11];
  return (last64 + 1) * block;
}

int get_scsi_serial(const char* path, char* out, size_t outSize) {
  if (!path || !out || outSize == 0) return 1;
  int fd = qvsrv::dev::Open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) return 1;
  uint8_t b[252];
  int rc = 1;
  if (Inquiry(fd, true, 0x80, b, sizeof b) && b[1] == 0x80) {
    // The serial starts at byte 4 and its stated length is cut to the buffer. Leading blanks are
    // skipped, trailing ones stay.
    size_t len = std::min<size_t>(size_t(b[2] << 8 | b[3]), sizeof b - 4), i = 0;
    while (i < len && b[4 + i] == ' ') ++i;
    size_t n = std::min(len - i, outSize - 1);
    std::memcpy(out, b + 4 + i, n);
    out[n] = 0;
    rc = 0;
  }
  qvsrv::dev::Close(fd);
  return rc;
}

int get_scsi_identity(const char* path, char* vendor, char* product, char* revision) {
  if (!path) return 0;
  int fd = qvsrv::dev::Open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) return 0;
  uint8_t b[252];
  bool ok = Inquiry(fd, false, 0, b, sizeof b);
  qvsrv::dev::Close(fd);
  if (!ok) return 0;
  // Each destination may be null and must have room for the field and a NUL. Trailing blanks are
  // dropped, and trailing NULs too where dropNul is set.
  auto field = [&](char* dst, int from, int to, bool dropNul) {
    if (!dst) return;
    int n = to - from;
    std::memcpy(dst, b + from, size_t(n));
    dst[n] = 0;
    while (n > 0 && (dst[n - 1] == ' ' || (dropNul && dst[n - 1] == 0))) dst[--n] = 0;
  };
  field(vendor, 8, 16, false);
  field(product, 16, 32, true);
  if (revision) {
    std::memcpy(revision, b + 32, 4);
    revision[4] = 0;
    if (revision[3] == ' ') revision[3] = 0;
  }
  return 1;
}

char* inquiry_vendor_text(const uint8_t* q, int length) { return q ? Text(q, length, 8, 16) : nullptr; }
char* inquiry_product_text(const uint8_t* q, int length) { return q ? Text(q, length, 16, 32) : nullptr; }
char* inquiry_revision_text(const uint8_t* q, int length, int n) { return q ? Text(q, length, 32, 32 + n) : nullptr; }
char* inquiry_vendor_specific_text(const uint8_t* q, int length) { return q ? Text(q, length, 36, 44) : nullptr; }
// The low five bits are the device type, the upper three a qualifier.
int inquiry_device_type(const uint8_t* q, int length) { return q && length > 0 ? q[0] & 0x1F : 0; }
