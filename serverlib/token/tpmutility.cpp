/*
 * Keeps the TPM connection used by the token store, derives the token encryption key, signs data
 * with a key held in the TPM and clears leftover handles. Requests travel as forms: a handler
 * function at the bottom fills one from strings, passes it to the utility, then copies the answer
 * and result code back out. ConnectTPM hands the device to tpm2_ and DisconnectTPM takes it away,
 * with connected_ recording the state between them. Sign opens and closes that connection itself,
 * RecoverTPM needs it open beforehand, and EncryptDecrypt works without it.
 */
#include "token/tpmutility.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/debuglog.h"
#include "base/qvbuffer.h"
#include "base/qvsrvrc.h"
#include "token/smbiostable.h"

namespace Kep::VNIC {

namespace {

// The top byte 0x81 lies in the TPM 2.0 range of persistent handles, so the key has to be in the
// TPM before Sign runs.
constexpr uint32_t kSiakHandle = 0x81010002;

// Zeroing comes before clear() because clear() drops the elements but keeps the heap block with
// the old bytes. SecureZeroMemory is used since a plain memset on memory that is not read again
// may be optimised away.
void Wipe(ByteVector& v) {
  if (!v.empty()) SecureZeroMemory(v.data(), v.size());
  v.clear();
}

// The SMBIOS system record's UUID (16 zero bytes without one).
GUID SmbiosUuid() {
  GUID uuid{};
  static_assert(sizeof uuid == 16, "GUID is 16 bytes");
  std::memcpy(&uuid, GetSmbios().GetSystemUUID(), sizeof uuid);
  return uuid;
}

SystemUuidSource g_uuidSource = nullptr;

// The source is chosen on each call, so a replacement takes effect with the next EncryptDecrypt.
GUID SystemUuid() { return (g_uuidSource ? g_uuidSource : SmbiosUuid)(); }

TpmLog Log(const String& hostAppId, const char* function) {
  return TpmLog(hostAppId, String::Borrow("TPMUtility"), String::Borrow(function));
}

String Generic(const std::exception& e) { return String("Generic Exception ") + e.what(); }

}  // namespace

void SetSystemUuidSource(SystemUuidSource source) { g_uuidSource = source; }

TPMResponseForm::~TPMResponseForm() = default;

// Wiping in the destructor also covers exceptions in the handlers below, where the form is a
// local.
SaveAppTokenRespForm::~SaveAppTokenRespForm() { Reset(); }
// hostAppId and result stay as they are, so a reused form shows its last result until a call sets
// a new one.
void SaveAppTokenRespForm::Reset() {
  Wipe(salt);
  Wipe(appToken);
}

RetrieveAppTokenRespForm::~RetrieveAppTokenRespForm() { Reset(); }
void RetrieveAppTokenRespForm::Reset() {
  Wipe(salt);
  Wipe(appToken);
  found = 0;
}

// Signed data and signatures are cleared without wiping; they are not handled as secrets here.
void SignResponseForm::Reset() {
  data.clear();
  signature.clear();
  signatureBase64.clear();
  signed_ = 0;
}

EncryptDecryptResponseForm::~EncryptDecryptResponseForm() { Reset(); }
// Input and output are both wiped because, depending on encrypt, either one can be the plain
// token.
void EncryptDecryptResponseForm::Reset() {
  Wipe(aesKey);
  unused.clear();
  Wipe(salt);
  iv.clear();
  Wipe(input);
  Wipe(output);
  encrypt = 0;
}

// The blob is zeroed in place and keeps its length, 770 bytes unless it was changed. The handle is
// kept too.
void FetchBlobRespForm::Reset() {
  std::fill(blob.begin(), blob.end(), 0);
  flag = 0;
}

CTPMSemaphore::CTPMSemaphore(const TpmLog* log) {
  if (log) log->Info("Semaphore object is not implemented for VMWare");
}
CTPMSemaphore::~CTPMSemaphore() = default;

// Zero is what ConnectTPM takes as the lock being granted. The call returns at once and excludes
// no other process.
int CTPMSemaphore::WaitSignal(const TpmLog* log) {
  if (log) log->Info("Semaphore lock operation is not implemented for VMWare");
  return 0;
}

void CTPMSemaphore::ReleaseSignal(const TpmLog* log) {
  if (log) log->Info("ReleaseSignal is not implemented for VMWare");
}

TPMUtility::~TPMUtility() = default;

// Connections are not counted. A second call while connected returns true without a new device,
// and one DisconnectTPM then ends the connection for both callers.
bool TPMUtility::ConnectTPM(const String& hostAppId) {
  TpmLog log = Log(hostAppId, "ConnectTPM");
  if (connected_) {
    log.Warn("Already Connected !");
    return true;
  }
  try {
    semaphore_.reset();
    semaphore_ = std::make_unique<CTPMSemaphore>(&log);
    if (semaphore_->IsValid() && semaphore_->WaitSignal(&log) == 0) log.Info("Semaphore object grabbed successfully.");
    device_ = std::make_unique<tpm::TpmTbsDevice>();
    if (device_->Connect()) {
      connected_ = true;
      // tpm2_ gets a bare pointer while device_ keeps ownership, so the device must live until
      // DisconnectTPM has detached it.
      tpm2_.SetDevice(device_.get());
      return true;
    }
    device_.reset();
    semaphore_.reset();
    log.Error("TPM_ConnectTPMFailed");
    return false;
  } catch (const std::exception& e) {
    log.Error(Generic(e));
  } catch (...) {
    log.Error("Unknown Exception");
  }
  semaphore_.reset();
  return connected_;
}

void TPMUtility::DisconnectTPM(const String& hostAppId) {
  TpmLog log = Log(hostAppId, "DisconnectTPM");
  if (!connected_) {
    log.Warn("Already Disconnected !");
    return;
  }
  // Detaching comes first so that tpm2_ does not point to a closed or destroyed device. The
  // semaphore is released last, once the device is no longer in use.
  tpm2_.SetDevice(nullptr);
  if (device_) device_->Close();
  device_.reset();
  connected_ = false;
  if (semaphore_) {
    semaphore_->ReleaseSignal(&log);
    log.Info("Semaphore object released successfully.");
  }
  semaphore_.reset();
}

void TPMUtility::EncryptDecrypt(EncryptDecryptResponseForm& form) {
  TpmLog log = Log(form.hostAppId, "EncryptDecrypt");
  ByteVector material;
  ByteVector key;
  try {
    GUID uuid = SystemUuid();
    if (std::all_of(reinterpret_cast<const uint8_t*>(&uuid), reinterpret_cast<const uint8_t*>(&uuid) + sizeof uuid,
                    [](uint8_t b) { return b == 0; })) {
      // This return leaves form.output as it was, so the caller has to check result before using
      // it.
      log.Error("System UUID not available: TPM_EncryptDecryptFailed");
      form.result = QVSRV_RC_EncryptDecryptFailed;
      return;
    }
    String uuidText;
    GuidToString(uuid, uuidText);
    material = form.aesKey;
    // The order of key, UUID text and salt must not change: another order gives another digest,
    // and tokens already encrypted could not be read again.
    material.insert(material.end(), uuidText.Data(), uuidText.Data() + uuidText.Length());
    material.insert(material.end(), form.salt.begin(), form.salt.end());
    // A SHA-256 digest is 32 bytes, the key length that AES-256 takes.
    key = tpm::Crypto::Hash(tpm::TPM_ALG_SHA256, material);
    Wipe(material);
    // The assignment below may free the old buffer with its contents intact, so it is wiped first.
    Wipe(form.output);
    // CFB needs no padding, so 50 bytes in give 50 bytes out. It has no integrity check either: a
    // wrong key yields garbage and still ends in Success.
    form.output = tpm::Crypto::CFBXcrypt(form.encrypt != 0, tpm::TPM_ALG_AES, key, form.iv, form.input);
    Wipe(key);
    form.result = QVSRV_RC_Success;
    log.Info("Success");
  } catch (const std::exception& e) {
    Wipe(material);
    Wipe(key);
    log.Error(Generic(e));
    form.result = QVSRV_RC_ExceptionCaught;
  }
}

// Every return after connecting goes through DisconnectTPM, even if the connection was already
// open on entry, so a caller that connected beforehand has to connect again.
void TPMUtility::Sign(SignResponseForm& form) {
  TpmLog log = Log(form.hostAppId, "Sign");
  try {
    if (!ConnectTPM(form.hostAppId)) {
      form.result = QVSRV_RC_TpmConnectFailed;
      log.Error("Connect TPM Failed");
      return;
    }
    // The TPM does the hashing so that it also returns a ticket showing it made the digest. A
    // restricted signing key refuses to sign a digest without one.
    tpm::HashResult hash = tpm2_.AllowErrors().Hash(form.data, tpm::TPM_ALG_SHA256, tpm::TPM_RH_OWNER);
    // The code is fetched straight after the command, before another command can replace it, and
    // stays in rc across the disconnect.
    uint32_t rc = tpm2_.GetLastResponseCode();
    if (rc != 0) {
      DisconnectTPM(form.hostAppId);
      form.result = QVSRV_RC_TpmHashFailed;
      log.Error(String("TPM_HashFailed TPM::RC:") + tpm::RcName(rc).c_str());
      return;
    }
    // The public key itself is not used; the read tests whether the handle holds a key.
    tpm2_.AllowErrors().ReadPublic(kSiakHandle);
    rc = tpm2_.GetLastResponseCode();
    if (rc != 0) {
      DisconnectTPM(form.hostAppId);
      form.result = QVSRV_RC_TpmIakReadPublicFailed;
      log.Error(String("TPM_SIAKReadPublicFailed TPM::RC:") + tpm::RcName(rc).c_str());
      // No key at the handle is not an error for the caller. The failure set above is replaced by
      // Success, and signed_ 0 says that there is no signature.
      if (rc == tpm::TPM_RC_HANDLE) {
        form.signed_ = 0;
        form.result = QVSRV_RC_Success;
        log.Info("Success");
      }
      return;
    }
    // Set before signing, so it stays 1 if a later step fails; result has to be read first.
    form.signed_ = 1;
    tpm::Signature sig = tpm2_.AllowErrors().Sign(kSiakHandle, hash.digest, hash.validation);
    rc = tpm2_.GetLastResponseCode();
    if (rc != 0) {
      DisconnectTPM(form.hostAppId);
      form.result = QVSRV_RC_TpmSignFailed;
      log.Error(String("TPM_SignFailed TPM::RC:") + tpm::RcName(rc).c_str());
      return;
    }
    tpm2_.AllowErrors().VerifySignature(kSiakHandle, hash.digest, sig);
    rc = tpm2_.GetLastResponseCode();
    if (rc != 0) {
      DisconnectTPM(form.hostAppId);
      log.Error("TPM VerifySignature API failed");
      form.result = QVSRV_RC_GeneralFailure;
      return;
    }
    DisconnectTPM(form.hostAppId);
    // Only an RSASSA signature is unpacked; an ECDSA one, for example, ends in TypeCastFailed.
    if (sig.sigAlg != tpm::TPM_ALG_RSASSA) {
      form.result = QVSRV_RC_TypeCastFailed;
      log.Error("TPM_CastFailed");
      return;
    }
    form.signature = sig.sig;
    if (EncodeToBase64(form.hostAppId, form.signature, form.signatureBase64)) {
      form.result = QVSRV_RC_Success;
      log.Info("Success");
    } else {
      form.result = QVSRV_RC_Base64EncodeFailed;
      log.Error("TPM_EncodeToBase64Failed");
    }
  } catch (const std::exception& e) {
    // The test avoids the "Already Disconnected" warning when the exception came after the
    // connection was closed.
    if (connected_) DisconnectTPM(form.hostAppId);
    form.result = QVSRV_RC_ExceptionCaught;
    log.Error(Generic(e));
  } catch (...) {
    if (connected_) DisconnectTPM(form.hostAppId);
    log.Error("Unknown Exception");
  }
}

// A newline goes in front of each character whose index is a non-zero multiple of 64, with none at
// the end. A 256-byte signature gives 344 characters, so 5 newlines and 349 bytes.
bool TPMUtility::EncodeToBase64(const String& hostAppId, const ByteVector& bytes, ByteVector& text) {
  try {
    text.clear();
    char* b64 = Base64Encode(bytes.data(), bytes.size(), nullptr);
    if (b64 == nullptr) return true;
    size_t len = std::strlen(b64);
    for (size_t i = 0; i < len; ++i) {
      if (i > 0 && i % 64 == 0) text.push_back('\n');
      text.push_back(uint8_t(b64[i]));
    }
    FreeMem(b64);
    return true;
  } catch (const std::exception& e) {
    Log(hostAppId, "EncodeToBase64").Error(Generic(e));
    return false;
  }
}

void TPMUtility::RecoverTPM(const String& hostAppId) {
  TpmLog log = Log(hostAppId, "RecoverTPM");
  try {
    if (!connected_) {
      log.Error("TPM is not connected !");
      return;
    }
    tpm2_.AllowErrors().DictionaryAttackLockReset(tpm::TPM_RH_LOCKOUT);
    if (tpm2_.GetLastResponseCode() == 0) log.Info("DictionaryAttackLockReset Success");
    CleanHandlesOfType(hostAppId, tpm::TPM_HT_TRANSIENT, 0, 0xFFFFFF);
  } catch (const std::exception& e) {
    log.Error(String("Generic exception ") + e.what());
  }
}

// Walks the handles of one type from first up to, but not including, last, in as many
// GetCapability calls as the TPM needs. Handles of other types than transient are listed but not
// flushed.
void TPMUtility::CleanHandlesOfType(const String& hostAppId, uint8_t handleType, uint32_t first, uint32_t last) {
  TpmLog log = Log(hostAppId, "CleanHandlesOfType");
  try {
    uint32_t property = (uint32_t(handleType) << 24) + first;
    uint32_t count = last > first ? last - first : 0;
    int flushed = 0;
    while (count > 0) {
      tpm::CapabilityHandles caps = tpm2_.AllowErrors().GetCapability(tpm::TPM_CAP_HANDLES, property, count);
      uint32_t rc = tpm2_.GetLastResponseCode();
      if (rc != 0) {
        log.Error(String("GetCapability Failed TPM::RC:") + tpm::RcName(rc).c_str());
        break;
      }
      for (uint32_t h : caps.handles) {
        if ((h & 0xFFFFFF) >= last) break;
        if (handleType != tpm::TPM_HT_TRANSIENT) continue;
        tpm2_.AllowErrors().FlushContext(h);
        uint32_t frc = tpm2_.GetLastResponseCode();
        if (frc == 0) {
          ++flushed;
        } else {
          QV_DBG_ERROR("TPMUtility::CleanHandlesOfType: hostAppId: %s, FlushContext Failed, handle  0x%08X: TPM::RC:\"%s\"\n",
                       AppIdTail(hostAppId).c_str(), h, tpm::RcName(frc).c_str());
        }
      }
      // A list that does not move the property forward ends the walk.
      if (!caps.moreData || caps.handles.empty()) break;
      // The next query starts after the last handle received. If a query from 0x80000000 ends at
      // 0x80000002, the next starts at 0x80000003 and count drops by 3.
      uint32_t next = caps.handles.back() + 1;
      if (next <= property) break;
      uint32_t moved = next - property;
      count = moved >= count ? 0 : count - moved;
      property = next;
    }
    String type = tpm::HtName(handleType).c_str();
    if (flushed > 0)
      log.Info(String::FromFormat("Cleaned %d %s dangling handle", flushed, type.c_str()));
    else
      log.Info(String::FromFormat("No dangling %s handle", type.c_str()));
  } catch (const std::exception& e) {
    log.Error(String("Generic exception ") + e.what());
  }
}

}  // namespace Kep::VNIC

namespace TPMRequestHandler {

using namespace Kep::VNIC;

namespace {

TpmLog Log(const String& hostAppId, const char* function) {
  return TpmLog(hostAppId, String::Borrow("TPMRequestHandler"), String::Borrow(function));
}

ByteVector Bytes(const String& s) { return ByteVector(s.Data(), s.Data() + s.Length()); }

}  // namespace

// The form's result starts at -1, so a store that returns without setting it is reported as a
// failure.
int SaveAppToken(TPMUtility* utility, const String& hostAppId, const String& appToken, const String& salt) {
  try {
    SaveAppTokenRespForm form;
    form.hostAppId = hostAppId;
    form.appToken = Bytes(appToken);
    form.salt = Bytes(salt);
    utility->SaveAppToken(form);
    return form.result;
  } catch (const std::exception& e) {
    Log(hostAppId, "SaveAppToken").Error(String("Generic Exception ") + e.what());
    return QVSRV_RC_ExceptionCaught;
  }
}

int RetrieveAppToken(TPMUtility* utility, const String& hostAppId, const String& salt, String& appToken) {
  try {
    RetrieveAppTokenRespForm form;
    form.hostAppId = hostAppId;
    form.salt = Bytes(salt);
    utility->RetrieveAppToken(form);
    // A token that is not found is no failure: the caller gets result 0 and an empty string.
    if (form.result == 0 && form.found) {
      appToken.Assign(reinterpret_cast<const char*>(form.appToken.data()), form.appToken.size());
    } else {
      appToken.Clear();
    }
    return form.result;
  } catch (const std::exception& e) {
    Log(hostAppId, "RetrieveAppToken").Error(String("Generic Exception ") + e.what());
    return QVSRV_RC_ExceptionCaught;
  }
}

int RemoveAppToken(TPMUtility* utility, const String& hostAppId) {
  try {
    RemoveAppTokenRespForm form;
    form.hostAppId = hostAppId;
    utility->RemoveAppToken(form);
    return form.result;
  } catch (const std::exception& e) {
    Log(hostAppId, "RemoveAppToken").Error(String("Generic Exception ") + e.what());
    return QVSRV_RC_ExceptionCaught;
  }
}

int GetAppIdsInBlob(TPMUtility* utility, const String& hostAppId, std::vector<String>& ids) {
  try {
    TPMResponseForm form;
    form.hostAppId = hostAppId;
    utility->GetAppIdsInBlob(form, ids);
    // The store may have added some ids before it failed, so a partial list is dropped.
    if (form.result != 0) ids.clear();
    return form.result;
  } catch (const std::exception& e) {
    Log(hostAppId, "GetAppIdsInBlob").Error(String("Generic Exception ") + e.what());
    ids.clear();
    return QVSRV_RC_ExceptionCaught;
  }
}

int Sign(TPMUtility* utility, const String& hostAppId, const String& data, String& signature, uint8_t& isSigned) {
  try {
    SignResponseForm form;
    form.hostAppId = hostAppId;
    form.data = Bytes(data);
    utility->Sign(form);
    isSigned = form.signed_;
    signature.Assign(reinterpret_cast<const char*>(form.signatureBase64.data()), form.signatureBase64.size());
    return form.result;
  } catch (const std::exception& e) {
    Log(hostAppId, "Sign").Error(String("Generic Exception ") + e.what());
    return QVSRV_RC_ExceptionCaught;
  }
}

}  // namespace TPMRequestHandler
