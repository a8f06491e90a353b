// Kep::VNIC::TPMUtility: the TPM connection and TPM-backed operations behind
// the application-token store (random bytes for a new token file, the token
// encryption, signing with the persistent attestation key, dictionary-attack
// recovery, cleaning of dangling handles); the request and response forms;
// the cross-process semaphore placeholder; and the TPM request handler
// functions through which the virtual-NIC module reaches the store.
//
// The token encryption is AES-256-CFB-128 with the blob's IV under the
// SHA-256 of (blob AES key || system UUID text || salt). Without the server's
// SMBIOS system UUID it refuses to run (-36), so that a token is never
// encrypted or decrypted under a key that lacks it.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "base/qvstring.h"
#include "token/tpmkit.h"
#include "token/tpmlog.h"

namespace Kep::VNIC {

using ByteVector = std::vector<uint8_t>;

class TPMResponseForm {
 public:
  virtual ~TPMResponseForm();
  String hostAppId;
  int32_t result = -1;
};

class SaveAppTokenRespForm : public TPMResponseForm {
 public:
  ~SaveAppTokenRespForm() override;
  void Reset();
  ByteVector salt;
  ByteVector appToken;
};

class RetrieveAppTokenRespForm : public TPMResponseForm {
 public:
  ~RetrieveAppTokenRespForm() override;
  void Reset();
  ByteVector salt;
  uint8_t found = 0;
  ByteVector appToken;
};

class RemoveAppTokenRespForm : public TPMResponseForm {};

class SignResponseForm : public TPMResponseForm {
 public:
  void Reset();
  ByteVector data;
  ByteVector signature;
  ByteVector signatureBase64;
  uint8_t signed_ = 0;
};

class EncryptDecryptResponseForm : public TPMResponseForm {
 public:
  ~EncryptDecryptResponseForm() override;
  void Reset();
  ByteVector aesKey;
  ByteVector unused;
  ByteVector salt;
  ByteVector iv;
  ByteVector input;
  uint8_t encrypt = 0;
  ByteVector output;
};

class FetchBlobRespForm : public TPMResponseForm {
 public:
  void Reset();
  uint32_t handle = tpm::TPM_RH_NULL;
  ByteVector blob = ByteVector(770, 0);
  uint8_t flag = 0;
};

// The lock that would serialise TPM use between processes; on this platform a
// placeholder whose operations succeed and say so in the caller's log.
class CTPMSemaphore {
 public:
  explicit CTPMSemaphore(const TpmLog* log = nullptr);
  virtual ~CTPMSemaphore();
  bool IsValid() const { return true; }
  int WaitSignal(const TpmLog* log);
  void ReleaseSignal(const TpmLog* log);
};

class TPMUtility {
 public:
  virtual ~TPMUtility();

  // The token store's factory: a new, disconnected store utility.
  static void Create(std::unique_ptr<TPMUtility>& out);

  virtual void SaveAppToken(SaveAppTokenRespForm& form) = 0;
  virtual void RetrieveAppToken(RetrieveAppTokenRespForm& form) = 0;
  virtual void RemoveAppToken(RemoveAppTokenRespForm& form) = 0;
  virtual void GetAppIdsInBlob(TPMResponseForm& form, std::vector<String>& ids) = 0;

  bool ConnectTPM(const String& hostAppId);
  void DisconnectTPM(const String& hostAppId);
  void EncryptDecrypt(EncryptDecryptResponseForm& form);
  void Sign(SignResponseForm& form);
  void RecoverTPM(const String& hostAppId);
  void CleanHandlesOfType(const String& hostAppId, uint8_t handleType, uint32_t first, uint32_t last);
  bool EncodeToBase64(const String& hostAppId, const ByteVector& bytes, ByteVector& text);

  bool IsConnected() const { return connected_; }

 protected:
  TPMUtility() = default;
  tpm::Tpm2& Tpm() { return tpm2_; }

 private:
  std::unique_ptr<tpm::TpmTbsDevice> device_;
  bool connected_ = false;
  tpm::Tpm2 tpm2_;
  std::unique_ptr<CTPMSemaphore> semaphore_;
};

// Source of the server's SMBIOS system UUID: 16 zero bytes when the table has
// no system record. Tests may replace it; null restores the SMBIOS reader.
using SystemUuidSource = GUID (*)();
void SetSystemUuidSource(SystemUuidSource source);

}  // namespace Kep::VNIC

namespace TPMRequestHandler {

int SaveAppToken(Kep::VNIC::TPMUtility* utility, const String& hostAppId, const String& appToken, const String& salt);
int RetrieveAppToken(Kep::VNIC::TPMUtility* utility, const String& hostAppId, const String& salt, String& appToken);
int RemoveAppToken(Kep::VNIC::TPMUtility* utility, const String& hostAppId);
int GetAppIdsInBlob(Kep::VNIC::TPMUtility* utility, const String& hostAppId, std::vector<String>& ids);
int Sign(Kep::VNIC::TPMUtility* utility, const String& hostAppId, const String& data, String& signature,
         uint8_t& isSigned);

}  // namespace TPMRequestHandler
