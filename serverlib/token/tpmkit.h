// The TPM 2.0 kit the TPM utility talks to: a device connection (the TPM
// resource-manager node), a command object for the few commands the utility
// issues, the text names of response codes and handle types, and the
// software SHA-256 and AES-CFB of the token encryption.
//
// Commands are carried by the system's TPM software stack (ESYS). A failing
// command raises tpm::TpmError unless AllowErrors() was called before it; then
// its response code is kept for GetLastResponseCode() (0 = success). A command
// issued while no connected device is bound always raises.
//
// The device node is "/dev/tpmrm0" (else "/dev/tpm0") through the host-root
// seam; under an emulated host a node that is a UNIX socket is a software TPM
// speaking the TPM simulator socket protocol (its control socket beside it as
// NODE.ctrl).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tpm {

using ByteVec = std::vector<uint8_t>;

constexpr uint32_t TPM_RH_OWNER = 0x40000001;
constexpr uint32_t TPM_RH_LOCKOUT = 0x4000000A;
constexpr uint32_t TPM_RH_NULL = 0x40000007;
constexpr uint8_t TPM_HT_TRANSIENT = 0x80;
constexpr uint8_t TPM_HT_PERSISTENT = 0x81;
constexpr uint32_t TPM_CAP_HANDLES = 1;
constexpr uint16_t TPM_ALG_SHA256 = 0x000B;
constexpr uint16_t TPM_ALG_AES = 0x0006;
constexpr uint16_t TPM_ALG_RSASSA = 0x0014;
constexpr uint32_t TPM_RC_SUCCESS = 0;
constexpr uint32_t TPM_RC_HANDLE = 0x08B;

// A failed command (its normalised response code) or a kit failure (rc 0).
class TpmError : public std::runtime_error {
 public:
  TpmError(const std::string& what, uint32_t rc) : std::runtime_error(what), rc_(rc) {}
  uint32_t ResponseCode() const { return rc_; }

 private:
  uint32_t rc_;
};

// Text name of a response code ("TPM_RC_HANDLE", ...) and of a handle type.
std::string RcName(uint32_t rc);
std::string HtName(uint8_t handleType);
// Response codes as the utility compares them: format-one codes lose their
// handle, session or parameter number (0x18B -> 0x08B).
uint32_t NormaliseRc(uint32_t rc);

class TpmTbsDevice {
 public:
  TpmTbsDevice() = default;
  ~TpmTbsDevice();
  TpmTbsDevice(const TpmTbsDevice&) = delete;
  TpmTbsDevice& operator=(const TpmTbsDevice&) = delete;

  // True when a TPM is reachable; the connection stays open until Close.
  bool Connect();
  void Close();
  bool IsConnected() const { return esys_ != nullptr; }
  void* Context() const { return esys_; }

 private:
  void* tcti_ = nullptr;  // TSS2_TCTI_CONTEXT
  void* esys_ = nullptr;  // ESYS_CONTEXT
};

struct HashResult {
  ByteVec digest;
  ByteVec validation;  // marshalled TPMT_TK_HASHCHECK
};

struct CapabilityHandles {
  bool moreData = false;
  std::vector<uint32_t> handles;
};

struct Signature {
  uint16_t sigAlg = 0;  // TPM_ALG_RSASSA for an RSASSA signature
  uint16_t hashAlg = 0;
  ByteVec sig;
};

class Tpm2 {
 public:
  // Binds the command object to a connected device (null unbinds).
  void SetDevice(TpmTbsDevice* device) { device_ = device; }
  // The next command leaves its response code instead of raising.
  Tpm2& AllowErrors() {
    allowErrors_ = true;
    return *this;
  }
  uint32_t GetLastResponseCode() const { return lastRc_; }

  ByteVec GetRandom(uint16_t count);
  HashResult Hash(const ByteVec& data, uint16_t hashAlg, uint32_t hierarchy);
  void ReadPublic(uint32_t keyHandle);
  Signature Sign(uint32_t keyHandle, const ByteVec& digest, const ByteVec& validation);
  void VerifySignature(uint32_t keyHandle, const ByteVec& digest, const Signature& signature);
  void DictionaryAttackLockReset(uint32_t lockoutHandle);
  CapabilityHandles GetCapability(uint32_t capability, uint32_t property, uint32_t count);
  void FlushContext(uint32_t handle);

 private:
  void* Esys(const char* command);
  // Records rc; raises when it is a failure and errors are not allowed.
  bool Check(const char* command, uint32_t rc);
  uint32_t Object(uint32_t tpmHandle, const char* command, bool* ok);

  TpmTbsDevice* device_ = nullptr;
  bool allowErrors_ = false;
  uint32_t lastRc_ = 0;
};

// Software crypto of the kit.
namespace Crypto {
// Digest of bytes; only TPM_ALG_SHA256 is supported (raises otherwise).
ByteVec Hash(uint16_t hashAlg, const ByteVec& data);
// AES in CFB mode with 128-bit feedback; AES-128/192/256 from the key length;
// output as long as the input.
ByteVec CFBXcrypt(bool encrypt, uint16_t cipherAlg, const ByteVec& key, const ByteVec& iv, const ByteVec& data);
}  // namespace Crypto

}  // namespace tpm
