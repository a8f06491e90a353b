// IPMI over KCS: one open-send-wait-receive-close of "/dev/ipmi0" per command.
#pragma once
#include <cstdint>

namespace IPMI {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool IsAvailable() = 0;
  // Data byte 0 of an answer is the completion code; response gets the rest.
  virtual bool Execute(uint8_t netFn, uint8_t cmd, const uint8_t* request, uint16_t requestLength, uint8_t* response,
                       unsigned responseCapacity, uint32_t* responseLength, uint8_t* completionCode) = 0;
};

class OverKCS : public Transport {
 public:
  OverKCS() = default;
  ~OverKCS() override;
  void Init();
  void Term();
  bool IsAvailable() override;
  bool Execute(uint8_t netFn, uint8_t cmd, const uint8_t* request, uint16_t requestLength, uint8_t* response,
               unsigned responseCapacity, uint32_t* responseLength, uint8_t* completionCode) override;

 private:
  bool available = false;
};

// Get Device ID (netFn 0x06, cmd 0x01) into a 15-byte response buffer.
bool GetDeviceID(Transport* transport, uint8_t* response, uint32_t* responseLength, uint8_t* completionCode);

}  // namespace IPMI
