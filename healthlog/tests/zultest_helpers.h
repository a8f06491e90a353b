// Shared fixtures of the health-log tests: recorded services, an in-process
// emulated controller with its health log, and record-byte helpers.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emuhealth.h"
#include "emukep.h"
#include "hostbed.h"
#include "zulsvc.h"

using Bytes = std::vector<uint8_t>;

class FakeServices : public ZulServices {
 public:
  void Message(const std::string& line) override { messages.push_back(line); }
  void Syslog(int level, const std::string& line) override { syslog.push_back(std::to_string(level) + " " + line); }
  ZulDistro Distro() override { return distro; }
  bool LockSoftware() override { return true; }
  void UnlockSoftware() override {}
  std::vector<ZulSoftware> Software() override { return software; }
  bool FindSoftware(const std::string& name, ZulSoftware* out) override;
  bool PciFunctions(std::vector<ZulPciFunction>* out) override {
    *out = pci;
    return pciOk;
  }
  bool Logged(const std::string& text) const;

  std::vector<std::string> messages, syslog;
  ZulDistro distro;
  std::vector<ZulSoftware> software;
  std::vector<ZulPciFunction> pci;
  bool pciOk = true;
};

// A host root with an emulated controller (channel road) serving the health log.
class ZulBed {
 public:
  explicit ZulBed(int generation = 4, testbed::EmuHealthConfig health = {});
  ~ZulBed();
  testbed::HostRoot root;
  std::unique_ptr<testbed::EmuKep> kep;
  std::shared_ptr<testbed::EmuHealthLog> health;
  FakeServices services;
  // Requests of group 2 that the health log received, in order.
  std::vector<Bytes> Requests() const { return health->Requests(); }
  std::string Reader() const { return testbed::ReadHealthLog(health->StorePath()); }
};

uint32_t U32(const Bytes& b, size_t off);
// Requests of one group 2 function.
std::vector<Bytes> OfFunction(const std::vector<Bytes>& rq, uint32_t function);
// The data bytes of a Log request.
Bytes LogData(const Bytes& rq);
