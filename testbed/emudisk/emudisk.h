// Test bed: the host description's disks as device nodes that answer SG_IO
// (the Linux sg_io_hdr form, carried by the device layer's ioctl framing:
// the header as the argument block, then the command, data and sense
// buffers). SATA disks answer ATA PASS-THROUGH (16): IDENTIFY DEVICE, READ
// LOG EXT (Device Statistics), SMART READ DATA and THRESHOLDS, SMART READ
// and WRITE LOG (SCT status, command and data) and SMART RETURN STATUS.
// Every disk answers INQUIRY (standard, pages 0x00, 0x80, 0xB1), READ
// CAPACITY (10) and (16), LOG SENSE (0x0D, 0x11, 0x15, 0x2F) and MODE
// SENSE (10) page 4. A command named in a disk's "check_condition" list
// ("0x4d" for a SCSI opcode, "0x85/0x2f" for an ATA command) is answered
// with CHECK CONDITION.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostdesc.h"
#include "seqdev.h"

namespace testbed {

class EmuDisks {
 public:
  // Binds a node for each disk of kind "sata", "sas" or "usb" under root and
  // serves them on a thread of their own.
  EmuDisks(const HostDesc& desc, const std::string& root);
  ~EmuDisks();

  // The node path of a disk (a fixed path, below the host root).
  static std::string NodePath(const std::string& name);
  // Answers the command (see above) with CHECK CONDITION, or normally again.
  void SetCheckCondition(const std::string& disk, const std::string& command, bool on);
  // Scripts what a disk reports from now on: its SMART status ("ok",
  // "threshold_exceeded", "failed") and its endurance used (percent).
  void SetHealth(const std::string& disk, const std::string& status);
  void SetEndurance(const std::string& disk, int percent);
  // The command blocks a disk received, in order.
  std::vector<std::vector<uint8_t>> Commands(const std::string& disk) const;
  // The last 512-byte block written with SMART WRITE LOG.
  std::vector<uint8_t> LastLogWrite(const std::string& disk) const;

  struct Disk;

 private:
  std::map<std::string, std::shared_ptr<Disk>> disks_;
  mutable std::mutex lock_;
  SeqDevHub hub_;
};

}  // namespace testbed
