/*
 * Answers SG_IO requests for the disks described in a HostDesc, so that a program reading disk
 * identity and health can run without real drives. The constructor builds a Disk for an accepted
 * entry, adds a DiskNode for it to hub_ and links the device path to the node's socket.
 * DiskNode::OnIoctl unpacks a request, records the command and has Answer build data or sense
 * bytes from the Disk's fields, then packs the result into the header and buffers. One mutex,
 * lock_, guards the disks' state between the ioctl path and the setters and getters used while the
 * hub runs.
 */
#include "emudisk.h"

#include <scsi/sg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "pcifunc.h"

namespace testbed {

struct EmuDisks::Disk {
  std::string name, kind, serial, model, firmware, vendor, health, senseFormat;
  uint64_t sectors = 0;
  uint32_t sectorSize = 512;
  int rotation = 1, powerOnHours = 0, endurance = 0, temperature = 0;
  std::set<std::string> check;
  std::vector<std::vector<uint8_t>> commands;
  std::vector<uint8_t> logWrite;
  // Points at the lock_ of the owning EmuDisks, so all its disks share one mutex and that object
  // must outlive any request in progress.
  std::mutex* lock = nullptr;
};

namespace {

using Bytes = std::vector<uint8_t>;

// ATA strings: space padded, the two characters of each word swapped.
void AtaString(Bytes& id, int word, int words, const std::string& s) {
  for (int i = 0; i < words * 2; ++i) {
    char c = i < int(s.size()) ? s[size_t(i)] : ' ';
    // i ^ 1 swaps the neighbours: for "AB" at word 10, 'A' goes to byte 21 and 'B' to byte 20.
    // Text longer than the field is cut off.
    id[size_t(2 * word + (i ^ 1))] = uint8_t(c);
  }
}
// ATA data words are little-endian, unlike the SCSI fields written by Be16 and Be32.
void W(Bytes& b, int word, uint16_t v) { b[size_t(2 * word)] = uint8_t(v), b[size_t(2 * word + 1)] = uint8_t(v >> 8); }
void Be16(Bytes& b, size_t at, uint32_t v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); }
void Be32(Bytes& b, size_t at, uint32_t v) { Be16(b, at, v >> 16), Be16(b, at + 2, v & 0xFFFF); }
void Le64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// Appending n spaces before cutting to n both pads and truncates: "ABC" with n = 4 becomes "ABC ".
std::string Pad(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

Bytes Identify(const EmuDisks::Disk& d) {
  Bytes id(512, 0);
  W(id, 0, 0x0040);
  AtaString(id, 10, 10, d.serial);
  AtaString(id, 23, 4, d.firmware);
  AtaString(id, 27, 20, d.model);
  W(id, 49, 0x0300);  // LBA and DMA
  uint64_t logical = d.sectors;
  // Words 60 and 61 hold a 28-bit sector count, so larger disks report the ceiling 0x0FFFFFFF
  // there and their true size in words 100 to 103.
  uint32_t lba28 = logical > 0x0FFFFFFF ? 0x0FFFFFFF : uint32_t(logical);
  W(id, 60, uint16_t(lba28)), W(id, 61, uint16_t(lba28 >> 16));
  W(id, 83, 0x4400);  // 48-bit addressing
  W(id, 86, 0x0400);
  for (int w = 0; w < 4; ++w) W(id, 100 + w, uint16_t(logical >> (16 * w)));
  if (d.sectorSize != 512) {
    W(id, 106, 0x5000);  // logical sector longer than 256 words
    // The size is given in 16-bit words: 4096-byte sectors give 2048, so word 117 is 0x0800 and
    // word 118 is 0.
    W(id, 117, uint16_t(d.sectorSize / 2)), W(id, 118, uint16_t((d.sectorSize / 2) >> 16));
  } else {
    W(id, 106, 0x4000);
  }
  // A rotation of 1 means a non-rotating device; other values such as 7200 are revolutions per
  // minute.
  W(id, 217, uint16_t(d.rotation));
  return id;
}

Bytes DeviceStatistics(const EmuDisks::Disk& d, int page) {
  Bytes b(512, 0);
  b[0] = 1, b[2] = uint8_t(page);  // revision 1, page number
  // The flags take the top byte of each 8-byte little-endian statistic, leaving the low bytes for
  // the value: 42 power cycles are stored as 2A 00 00 00 00 00 00 C0.
  const uint64_t valid = 0xC0ULL << 56;   // supported, valid
  switch (page) {
    case 0:
      b[8] = 4, b[9] = 0, b[10] = 1, b[11] = 5, b[12] = 7;  // list of pages
      break;
    case 1:
      Le64(b, 8, valid | 42);                                // power cycles
      Le64(b, 16, valid | uint32_t(d.powerOnHours));         // power-on hours
      break;
    case 5:
      Le64(b, 8, valid | uint8_t(d.temperature));  // current temperature
      break;
    case 7:
      Le64(b, 8, valid | uint8_t(d.endurance));  // percentage used endurance indicator
      break;
    default:
      // An empty result marks an unsupported page, which Answer turns into an aborted command.
      return {};
  }
  return b;
}

// SMART attribute table (READ DATA) or thresholds (READ THRESHOLDS).
Bytes Smart(const EmuDisks::Disk& d, bool thresholds) {
  Bytes b(512, 0);
  b[0] = 0x10;
  struct A {
    uint8_t id, value, threshold;
    uint32_t raw;
  } attrs[] = {{5, 100, 10, 0}, {9, 99, 0, uint32_t(d.powerOnHours)}, {194, 65, 0, uint32_t(d.temperature)}};
  // Both tables start at byte 2 and use 12-byte entries with the same ids in the same order, so a
  // reader can match a value with its threshold.
  size_t at = 2;
  for (const auto& a : attrs) {
    b[at] = a.id;
    if (thresholds) {
      b[at + 1] = a.threshold;
    } else {
      // Flags, then the current and worst values, which are equal here; the raw value follows
      // little-endian from offset 5.
      b[at + 1] = 0x03, b[at + 3] = a.value, b[at + 4] = a.value;
      for (int i = 0; i < 4; ++i) b[at + 5 + size_t(i)] = uint8_t(a.raw >> (8 * i));
    }
    at += 12;
  }
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = uint8_t(sum + b[i]);
  // Makes all 512 bytes add up to 0 modulo 256: if the first 511 sum to 0x9C, the last byte is
  // 0x64.
  b[511] = uint8_t(-sum);
  return b;
}

Bytes SctStatus(const EmuDisks::Disk& d) {
  Bytes b(512, 0);
  b[0] = 3;                                 // format version
  b[200] = uint8_t(d.temperature);          // current temperature
  b[205] = uint8_t(d.temperature + 5);      // highest this power cycle
  return b;
}

Bytes SctTemperatureHistory(const EmuDisks::Disk& d) {
  Bytes b(512, 0);
  b[0] = 2;                     // format version
  b[2] = 1;                     // sampling period, minutes
  b[6] = 70, b[7] = 0;          // max operating limit... minimal table
  b[30] = 8;                    // entries
  // Eight samples rising by one degree: a temperature of 30 gives 26 to 33.
  for (int i = 0; i < 8; ++i) b[34 + size_t(i)] = uint8_t(d.temperature - 4 + i);
  return b;
}

Bytes Inquiry(const EmuDisks::Disk& d, bool evpd, int page) {
  if (!evpd) {
    Bytes b(96, 0);
    // Byte 4 counts the bytes that follow it: 96 - 5 = 91.
    b[2] = 0x06, b[3] = 0x02, b[4] = 91;
    std::string v = Pad(d.vendor, 8), p = Pad(d.model, 16), r = Pad(d.firmware, 4);
    std::copy(v.begin(), v.end(), b.begin() + 8);
    std::copy(p.begin(), p.end(), b.begin() + 16);
    std::copy(r.begin(), r.end(), b.begin() + 32);
    return b;
  }
  switch (page) {
    case 0x00:
      // The supported pages: a length of 3, then 0x00, 0x80 and 0xB1. A page added to this switch
      // must be listed here and the length raised.
      return {0, 0x00, 0, 3, 0x00, 0x80, 0xB1};
    case 0x80: {
      Bytes b(4, 0);
      b[1] = 0x80;
      std::string s = Pad(d.serial, 20);
      Be16(b, 2, uint32_t(s.size()));
      b.insert(b.end(), s.begin(), s.end());
      return b;
    }
    case 0xB1: {
      Bytes b(64, 0);
      // The page length leaves out the 4-byte header: 64 - 4 = 0x3C.
      b[1] = 0xB1, b[3] = 0x3C;
      Be16(b, 4, uint32_t(d.rotation));
      return b;
    }
  }
  return {};
}

// Each page has a 4-byte header whose byte 3 holds the length of the rest, followed by parameters
// with their own 4-byte header. Changing a buffer's size means changing both lengths. An unknown
// page gives an empty result.
Bytes LogPage(const EmuDisks::Disk& d, int page) {
  Bytes b;
  switch (page) {
    case 0x2F:  // informational exceptions: one parameter
      b = Bytes(12, 0);
      b[0] = 0x2F, b[3] = 8, b[7] = 4;
      // Any health other than "ok" raises the failure-prediction code 0x5D, so
      // "threshold_exceeded" and "failed" look the same on this page.
      b[8] = d.health == "ok" ? 0 : 0x5D, b[9] = 0, b[10] = uint8_t(d.temperature);
      return b;
    case 0x0D:  // temperature and reference temperature
      b = Bytes(16, 0);
      b[0] = 0x0D, b[3] = 12;
      b[7] = 2, b[9] = uint8_t(d.temperature);
      // The second parameter, code 1, starts at byte 10 and carries the reference temperature, 70.
      b[11] = 1, b[13] = 2, b[15] = 70;
      return b;
    case 0x11:  // solid state media: percentage used
      b = Bytes(12, 0);
      b[0] = 0x11, b[3] = 8;
      b[5] = 1, b[6] = 3, b[7] = 4, b[11] = uint8_t(d.endurance);
      return b;
    case 0x15:  // background scan results: accumulated power-on minutes
      b = Bytes(20, 0);
      b[0] = 0x15, b[3] = 16, b[7] = 12;
      Be32(b, 8, uint32_t(d.powerOnHours) * 60);
      return b;
  }
  return {};
}

Bytes ModeSense10(const EmuDisks::Disk& d, int page) {
  if (page != 0x04) return {};
  Bytes b(16 + 24, 0);
  // The length field does not count its own two bytes: 40 - 2 = 38.
  Be16(b, 0, uint32_t(b.size() - 2));
  Be16(b, 6, 8);  // one block descriptor
  Be32(b, 12, d.sectorSize);
  b[16] = 0x04, b[17] = 0x16;
  // The page starts at byte 16, after the 8-byte header and the 8-byte block descriptor, so this
  // is the page's byte 20.
  Be16(b, 36, uint32_t(d.rotation));
  return b;
}

struct Reply {
  Bytes data;
  Bytes sense;  // empty: GOOD
};

// Builds fixed-format sense data; byte 7 is the length beyond the first 8 bytes, 18 - 8 = 10.
Reply CheckCondition(int key, int asc, int ascq) {
  Bytes s(18, 0);
  s[0] = 0x70, s[2] = uint8_t(key), s[7] = 10, s[12] = uint8_t(asc), s[13] = uint8_t(ascq);
  return {{}, s};
}

// SMART RETURN STATUS: the ATA registers in the sense data.
Reply ReturnStatus(const EmuDisks::Disk& d) {
  uint8_t mid = 0x4F, high = 0xC2, status = 0x50;
  // A drive signals an exceeded threshold by changing the signature 4F/C2 to F4/2C; the status
  // register stays good.
  if (d.health == "threshold_exceeded") mid = 0xF4, high = 0x2C;
  if (d.health == "failed") status = 0x71;  // device fault
  // The registers travel as sense data, so even a healthy disk answers with a check condition
  // here: key 1 with code 00/1D, which means that ATA information is available and not that the
  // command failed.
  if (d.senseFormat == "fixed") {
    Bytes s(18, 0);
    s[0] = 0x70, s[2] = 0x01, s[7] = 10;
    s[3] = 0, s[4] = status;
    s[10] = mid, s[11] = high;
    s[12] = 0x00, s[13] = 0x1D;
    return {{}, s};
  }
  Bytes s(22, 0);
  s[0] = 0x72, s[1] = 0x01, s[2] = 0x00, s[3] = 0x1D, s[7] = 14;
  s[8] = 0x09, s[9] = 0x0C;  // ATA status return descriptor
  s[17] = mid, s[19] = high, s[21] = status;
  return {{}, s};
}

// Routes a command block to its page builder. ATA commands arrive wrapped in a 16-byte 0x85 block,
// with the features in byte 4, the LBA bytes in 8, 10 and 12 and the command in 14. Forced
// failures are tested first, so they win over any normal answer. The caller must hold the disk's
// lock, since a log write changes the disk.
Reply Answer(EmuDisks::Disk& d, const Bytes& cdb, const Bytes& out) {
  char key[16];
  if (cdb.empty()) return CheckCondition(5, 0x20, 0);
  bool ata = cdb[0] == 0x85 && cdb.size() == 16;
  // The format prints lower-case hex, so entries in check must match it exactly: "0x85/0xb0" for
  // SMART, "0x12" for INQUIRY.
  std::snprintf(key, sizeof key, ata ? "0x85/0x%02x" : "0x%02x", ata ? cdb[14] : cdb[0]);
  if (d.check.count(key)) return CheckCondition(ata ? 0x0B : 0x05, ata ? 0x00 : 0x24, 0);
  if (ata) {
    if (d.kind != "sata") return CheckCondition(5, 0x20, 0);
    uint8_t features = cdb[4], lbaLow = cdb[8], lbaMid = cdb[10];
    switch (cdb[14]) {
      case 0xEC:
        return {Identify(d), {}};
      case 0x2F:
        if (lbaLow == 0x04) {
          Bytes p = DeviceStatistics(d, lbaMid);
          if (!p.empty()) return {p, {}};
        }
        return CheckCondition(0x0B, 0x00, 0);
      case 0xB0:
        // SMART commands must carry the signature 4F/C2 in LBA mid and high; without it the
        // command is aborted.
        if (cdb[10] != 0x4F || cdb[12] != 0xC2) return CheckCondition(0x0B, 0x00, 0);
        if (features == 0xD0) return {Smart(d, false), {}};
        if (features == 0xD1) return {Smart(d, true), {}};
        if (features == 0xD5 && lbaLow == 0xE0) return {SctStatus(d), {}};
        if (features == 0xD5 && lbaLow == 0xE1) return {SctTemperatureHistory(d), {}};
        // The written log is kept for LastLogWrite but not interpreted: the later read of log 0xE1
        // returns the temperature history whatever was written.
        if (features == 0xD6 && lbaLow == 0xE0) return d.logWrite = out, Reply{};
        if (features == 0xDA) return ReturnStatus(d);
        return CheckCondition(0x0B, 0x00, 0);
    }
    return CheckCondition(0x0B, 0x00, 0);
  }
  switch (cdb[0]) {
    case 0x12: {
      if (cdb.size() < 6) break;
      Bytes b = Inquiry(d, cdb[1] & 1, cdb[2]);
      if (b.empty()) break;
      return {b, {}};
    }
    case 0x25: {
      Bytes b(8, 0);
      uint64_t last = d.sectors ? d.sectors - 1 : 0;
      // READ CAPACITY(10) returns the last block's address, not the count. Beyond 32 bits it
      // reports 0xFFFFFFFF, which tells the caller to use the 16-byte form below.
      Be32(b, 0, last > 0xFFFFFFFFULL ? 0xFFFFFFFF : uint32_t(last));
      Be32(b, 4, d.sectorSize);
      return {b, {}};
    }
    case 0x9E:
      if (cdb.size() == 16 && (cdb[1] & 0x1F) == 0x10) {
        Bytes b(32, 0);
        uint64_t last = d.sectors ? d.sectors - 1 : 0;
        Be32(b, 0, uint32_t(last >> 32)), Be32(b, 4, uint32_t(last));
        Be32(b, 8, d.sectorSize);
        return {b, {}};
      }
      break;
    case 0x4D: {
      if (cdb.size() < 10) break;
      Bytes b = LogPage(d, cdb[2] & 0x3F);
      if (b.empty()) break;
      return {b, {}};
    }
    case 0x5A: {
      if (cdb.size() < 10) break;
      Bytes b = ModeSense10(d, cdb[2] & 0x3F);
      if (b.empty()) break;
      return {b, {}};
    }
  }
  // Reached by unknown opcodes and by the cases that break out on a short block or an unsupported
  // page.
  return CheckCondition(5, 0x24, 0);
}

class DiskNode : public SeqDevNode {
 public:
  DiskNode(std::shared_ptr<EmuDisks::Disk> d) : d_(std::move(d)) {}
  int32_t OnIoctl(SeqDevHub&, SeqConn&, uint32_t request, std::vector<uint8_t>& arg,
                  std::vector<std::vector<uint8_t>>& extras) override {
    if (request != SG_IO) return -25;  // ENOTTY
    sg_io_hdr_t h;
    // The argument is the raw header; the three extras are the command block, the data buffer and
    // the sense buffer, in that order.
    if (arg.size() != sizeof h || extras.size() != 3) return -22;
    std::memcpy(&h, arg.data(), sizeof h);
    if (h.interface_id != 'S' || extras[0].size() != h.cmd_len) return -22;
    std::lock_guard<std::mutex> g(*d_->lock);
    // Recorded before it is answered, so Commands also lists the commands that were refused.
    d_->commands.push_back(extras[0]);
    Reply r = Answer(*d_, extras[0], h.dxfer_direction == SG_DXFER_TO_DEV ? extras[1] : Bytes());
    h.status = h.masked_status = h.host_status = h.driver_status = 0;
    h.sb_len_wr = 0;
    h.resid = int(h.dxfer_len);
    if (h.dxfer_direction == SG_DXFER_FROM_DEV) {
      // The smallest of the reply, the buffer and the requested length is copied. With 512 bytes
      // requested and a 96-byte reply, 96 are copied and resid is 416.
      size_t n = std::min({r.data.size(), extras[1].size(), size_t(h.dxfer_len)});
      std::copy(r.data.begin(), r.data.begin() + long(n), extras[1].begin());
      h.resid = int(h.dxfer_len - n);
    } else {
      h.resid = 0;
    }
    if (!r.sense.empty()) {
      // Check condition, the same status shifted right by one, and the driver's flag for valid
      // sense data. The ioctl itself still returns 0, so callers must look at these fields.
      h.status = 0x02, h.masked_status = 0x01, h.driver_status = 0x08;
      size_t n = std::min({r.sense.size(), extras[2].size(), size_t(h.mx_sb_len)});
      std::copy(r.sense.begin(), r.sense.begin() + long(n), extras[2].begin());
      h.sb_len_wr = uint8_t(n);
    }
    std::memcpy(arg.data(), &h, sizeof h);
    return 0;
  }

 private:
  std::shared_ptr<EmuDisks::Disk> d_;
};

}  // namespace

std::string EmuDisks::NodePath(const std::string& name) { return "/vmfs/devices/disks/" + name; }

EmuDisks::EmuDisks(const HostDesc& desc, const std::string& root) {
  for (const auto& v : DescArray(desc.Section("disks"), "list").GetArray()) {
    auto d = std::make_shared<Disk>();
    d->kind = DescStr(v, "kind", "sata");
    // Entries of another kind are skipped without an error.
    if (d->kind != "sata" && d->kind != "sas" && d->kind != "usb") continue;
    d->name = DescStr(v, "name");
    // The name becomes the last part of the node's path, so a slash would place it in another
    // directory.
    if (d->name.empty() || d->name.find('/') != std::string::npos) throw std::runtime_error("disk without a usable \"name\"");
    d->serial = DescStr(v, "serial"), d->model = DescStr(v, "model"), d->firmware = DescStr(v, "firmware");
    d->vendor = DescStr(v, "vendor", d->kind == "sata" ? "ATA" : "");
    d->health = DescStr(v, "smart_status", "ok");
    d->senseFormat = DescStr(v, "sense_format", "descriptor");
    d->sectors = uint64_t(DescNum(v, "sectors", 0));
    d->sectorSize = uint32_t(DescNum(v, "sector_size", 512));
    d->rotation = int(DescNum(v, "rotation", 7200));
    d->powerOnHours = int(DescNum(v, "power_on_hours", 0));
    d->endurance = int(DescNum(v, "endurance_used", 0));
    d->temperature = int(DescNum(v, "temperature", 30));
    for (const auto& c : DescArray(v, "check_condition").GetArray())
      if (c.IsString()) d->check.insert(c.GetString());
    d->lock = &lock_;
    disks_[d->name] = d;
    // The socket at a short path, the node a link to it (a socket address is short).
    std::string sock = root + "/.emuhost/disks/" + std::to_string(disks_.size());
    std::filesystem::create_directories(root + "/.emuhost/disks");
    std::filesystem::create_directories(std::filesystem::path(root + NodePath(d->name)).parent_path());
    hub_.Add(sock, std::make_shared<DiskNode>(d));
    // create_symlink fails when the path already exists, so a link left by an earlier run is
    // removed first.
    std::filesystem::remove(root + NodePath(d->name));
    std::filesystem::create_symlink(sock, root + NodePath(d->name));
  }
  // Started only after every disk has its node and link.
  hub_.Start();
}

EmuDisks::~EmuDisks() { hub_.Stop(); }

// The command uses the key format built in Answer, such as "0x85/0xec". An unknown disk name is
// ignored.
void EmuDisks::SetCheckCondition(const std::string& disk, const std::string& command, bool on) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = disks_.find(disk);
  if (it == disks_.end()) return;
  if (on) it->second->check.insert(command);
  else it->second->check.erase(command);
}

void EmuDisks::SetHealth(const std::string& disk, const std::string& status) {
  std::lock_guard<std::mutex> g(lock_);
  if (auto it = disks_.find(disk); it != disks_.end()) it->second->health = status;
}

void EmuDisks::SetEndurance(const std::string& disk, int percent) {
  std::lock_guard<std::mutex> g(lock_);
  if (auto it = disks_.find(disk); it != disks_.end()) it->second->endurance = percent;
}

// Returns a copy made under the lock, so the caller can examine it while new commands keep
// arriving.
std::vector<std::vector<uint8_t>> EmuDisks::Commands(const std::string& disk) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = disks_.find(disk);
  return it == disks_.end() ? std::vector<std::vector<uint8_t>>{} : it->second->commands;
}

std::vector<uint8_t> EmuDisks::LastLogWrite(const std::string& disk) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = disks_.find(disk);
  return it == disks_.end() ? std::vector<uint8_t>{} : it->second->logWrite;
}

}  // namespace testbed
