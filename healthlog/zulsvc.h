// What the health-log daemon takes from the daemon utilities and the host
// information: the logger, the host OS identity, the software inventory and
// the PCI function list. The program installs the real ones; tests their own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ZulDistro {
  std::string product;  // product text
  std::string version;  // product version, build, update and patch as one text
  uint32_t major = 0, minor = 0, build = 0, afterBuild = 0;
};

struct ZulSoftware {
  std::string name, version, installDate, vendor;
};

struct ZulPciFunction {
  int segment = 0, bus = 0, device = 0, function = 0;
  std::string module;  // the function's driver module (kernel name)
};

class ZulServices {
 public:
  virtual ~ZulServices() = default;
  // The daemon logger's always-written line.
  virtual void Message(const std::string& line) = 0;
  // A line of the registration layer at a syslog level, through the daemon
  // logger like every other line.
  virtual void Syslog(int level, const std::string& line) = 0;
  virtual ZulDistro Distro() = 0;
  // The software inventory: lock, rebuild and take, find one, unlock.
  virtual bool LockSoftware() = 0;
  virtual void UnlockSoftware() = 0;
  virtual std::vector<ZulSoftware> Software() = 0;
  virtual bool FindSoftware(const std::string& name, ZulSoftware* out) = 0;
  // Every listed PCI function; false when the list cannot be filled.
  virtual bool PciFunctions(std::vector<ZulPciFunction>* out) = 0;
};

ZulServices& Zul();
void SetZulServices(ZulServices* services);

// printf-style line through Zul().Message.
void ZulMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ZulSyslog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
