/*
 * Carries TPM commands over an ESYS context and does SHA-256 and AES-CFB in software through
 * OpenSSL. The device object opens and owns the transport and the ESYS context on top of it; the
 * command object only borrows that device, so the device must outlive its use. Each command first
 * fetches the context, loads any key handle as an ESYS object, sends the request, then passes the
 * response code to one checking step. That step records the code, uses up the one-shot permission
 * to fail and decides between raising and returning an empty result. Handles loaded for a command
 * are released before it returns.
 */
#include "token/tpmkit.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tcti_device.h>
#include <tss2/tss2_tcti_swtpm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/hostroot.h"

namespace tpm {

namespace {

constexpr uint32_t kLayerMask = 0xFF0000;
constexpr uint32_t kFormatOne = 0x080;

template <typename T>
struct EsysFree {
  void operator()(T* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

ESYS_CONTEXT* Ctx(void* p) { return static_cast<ESYS_CONTEXT*>(p); }

// Opens the TCTI for the node: a UNIX socket is a software TPM, anything else
// the kernel's device.
TSS2_TCTI_CONTEXT* OpenTcti(const std::string& node, bool socket) {
  // The swtpm transport takes key=value settings, so a socket goes in as "path=NODE"; the device
  // transport takes the bare node path.
  std::string conf = socket ? "path=" + node : node;
  size_t size = 0;
  // The first call, with a null context, only reports how many bytes the context needs; the second
  // initialises the zeroed block of that size.
  TSS2_RC rc = socket ? Tss2_Tcti_Swtpm_Init(nullptr, &size, conf.c_str())
                      : Tss2_Tcti_Device_Init(nullptr, &size, conf.c_str());
  if (rc != TSS2_RC_SUCCESS || size == 0) return nullptr;
  auto* tcti = static_cast<TSS2_TCTI_CONTEXT*>(std::calloc(1, size));
  if (tcti == nullptr) throw std::bad_alloc();
  rc = socket ? Tss2_Tcti_Swtpm_Init(tcti, &size, conf.c_str()) : Tss2_Tcti_Device_Init(tcti, &size, conf.c_str());
  if (rc != TSS2_RC_SUCCESS) {
    std::free(tcti);
    return nullptr;
  }
  return tcti;
}

void FinalizeTcti(void* p) {
  auto* tcti = static_cast<TSS2_TCTI_CONTEXT*>(p);
  if (tcti == nullptr) return;
  Tss2_Tcti_Finalize(tcti);
  std::free(tcti);
}

}  // namespace

uint32_t NormaliseRc(uint32_t rc) {
  // Only codes with no layer bits are reduced, so errors raised by the software stack keep their
  // origin. Masking with 0xBF drops the parameter flag 0x40 and the number above bit 7: 0x1C4
  // becomes 0x084. Codes without bit 0x080, such as 0x921, pass unchanged.
  if ((rc & kLayerMask) == 0 && (rc & kFormatOne) != 0) return rc & 0xBF;
  return rc;
}

std::string RcName(uint32_t rc) {
  struct Name {
    uint32_t rc;
    const char* name;
  };
  static const Name kNames[] = {
      {0x000, "TPM_RC_SUCCESS"},     {0x081, "TPM_RC_ASYMMETRIC"},  {0x082, "TPM_RC_ATTRIBUTES"},
      {0x083, "TPM_RC_HASH"},        {0x084, "TPM_RC_VALUE"},       {0x085, "TPM_RC_HIERARCHY"},
      {0x087, "TPM_RC_KEY_SIZE"},    {0x08B, "TPM_RC_HANDLE"},      {0x08E, "TPM_RC_AUTH_FAIL"},
      {0x095, "TPM_RC_SIZE"},        {0x096, "TPM_RC_SYMMETRIC"},   {0x098, "TPM_RC_SCHEME"},
      {0x09B, "TPM_RC_SIGNATURE"},   {0x09C, "TPM_RC_KEY"},         {0x0A1, "TPM_RC_TICKET"},
      {0x100, "TPM_RC_INITIALIZE"},  {0x101, "TPM_RC_FAILURE"},     {0x143, "TPM_RC_COMMAND_CODE"},
      {0x902, "TPM_RC_OBJECT_MEMORY"}, {0x921, "TPM_RC_LOCKOUT"},   {0x922, "TPM_RC_RETRY"},
  };
  uint32_t n = NormaliseRc(rc);
  for (const Name& e : kNames)
    if (e.rc == n) return e.name;
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%X", rc);
  // The fallback shows the code as received, number and layer included, because the reduced form
  // would lose detail the decoder can explain.
  return std::string(buf) + " (" + Tss2_RC_Decode(rc) + ")";
}

std::string HtName(uint8_t handleType) {
  switch (handleType) {
    case 0x00: return "PCR";
    case 0x01: return "NV_INDEX";
    case 0x02: return "HMAC_SESSION";
    case 0x03: return "POLICY_SESSION";
    case 0x40: return "PERMANENT";
    case 0x80: return "TRANSIENT";
    case 0x81: return "PERSISTENT";
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02X", handleType);
      return buf;
    }
  }
}

TpmTbsDevice::~TpmTbsDevice() { Close(); }

bool TpmTbsDevice::Connect() {
  // Dropping an earlier connection first lets Connect be called again without leaking its
  // contexts.
  Close();
  // The stack's own error lines would reach the programs' terminals and logs;
  // the utility reports failures itself.
  ::setenv("TSS2_LOG", "all+NONE", 0);
  // The resource-manager node is tried first. A node that is absent, of the wrong kind or fails to
  // open is skipped, so false means neither candidate worked.
  for (const char* fixed : {"/dev/tpmrm0", "/dev/tpm0"}) {
    std::string node = qvsrv::host::HostPath(fixed);
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) continue;
    bool socket = S_ISSOCK(st.st_mode);
    // A socket counts only under an emulated host; otherwise the node must be a character device.
    if (socket && !qvsrv::host::Emulated()) continue;
    if (!socket && !S_ISCHR(st.st_mode)) continue;
    TSS2_TCTI_CONTEXT* tcti = OpenTcti(node, socket);
    if (tcti == nullptr) continue;
    ESYS_CONTEXT* esys = nullptr;
    if (Esys_Initialize(&esys, tcti, nullptr) != TSS2_RC_SUCCESS) {
      // A failed ESYS initialisation does not take over the transport, so it is released here
      // before the next node is tried.
      FinalizeTcti(tcti);
      continue;
    }
    tcti_ = tcti;
    esys_ = esys;
    return true;
  }
  return false;
}

void TpmTbsDevice::Close() {
  if (esys_ != nullptr) {
    ESYS_CONTEXT* esys = Ctx(esys_);
    // ESYS goes first because it still refers to the transport, and it leaves a transport supplied
    // by the caller for that caller to free. Both pointers are cleared, which makes a second
    // Close, or the destructor after it, harmless.
    Esys_Finalize(&esys);
    esys_ = nullptr;
  }
  FinalizeTcti(tcti_);
  tcti_ = nullptr;
}

void* Tpm2::Esys(const char* command) {
  if (device_ == nullptr || !device_->IsConnected()) {
    // The permission to fail is cleared before raising, so it cannot carry over to a later,
    // unrelated command.
    allowErrors_ = false;
    throw TpmError(std::string("TPM command ") + command + " without a connected device", 0);
  }
  return device_->Context();
}

bool Tpm2::Check(const char* command, uint32_t rc) {
  bool allow = allowErrors_;
  // The permission covers one check only and is cleared on success as well as on failure. A
  // command that checks several times must therefore save it and set it again.
  allowErrors_ = false;
  lastRc_ = NormaliseRc(rc);
  if (rc == TSS2_RC_SUCCESS) return true;
  if (!allow) throw TpmError(std::string("TPM command ") + command + " failed: " + RcName(rc), lastRc_);
  return false;
}

// The ESYS object of a TPM handle (reads its public area); ESYS_TR_NONE and
// *ok false when the handle cannot be loaded.
uint32_t Tpm2::Object(uint32_t tpmHandle, const char* command, bool* ok) {
  // Success allocates an ESYS object that the calling command has to close or flush. Success is
  // not recorded here, leaving the permission to fail in place for the command proper.
  ESYS_TR tr = ESYS_TR_NONE;
  TSS2_RC rc = Esys_TR_FromTPMPublic(Ctx(Esys(command)), tpmHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &tr);
  *ok = rc == TSS2_RC_SUCCESS;
  if (!*ok) Check(command, rc);
  return tr;
}

ByteVec Tpm2::GetRandom(uint16_t count) {
  ESYS_CONTEXT* ctx = Ctx(Esys("GetRandom"));
  bool allow = allowErrors_;
  ByteVec out;
  // A TPM may return fewer bytes than requested, so the rest is asked for again: if 48 are wanted
  // and 32 arrive, the next request is for 16. An allowed failure midway discards what was
  // gathered and returns an empty vector.
  while (out.size() < count) {
    TPM2B_DIGEST* raw = nullptr;
    allowErrors_ = allow;
    TSS2_RC rc = Esys_GetRandom(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, uint16_t(count - out.size()), &raw);
    EsysPtr<TPM2B_DIGEST> bytes(raw);
    if (!Check("GetRandom", rc)) return {};
    // Without this an empty but successful reply would keep the loop running for ever.
    if (bytes->size == 0) throw TpmError("TPM command GetRandom returned no bytes", 0);
    out.insert(out.end(), bytes->buffer, bytes->buffer + bytes->size);
  }
  // With a count of 0 no request is sent and nothing else would clear the permission.
  allowErrors_ = false;
  return out;
}

HashResult Tpm2::Hash(const ByteVec& data, uint16_t hashAlg, uint32_t hierarchy) {
  ESYS_CONTEXT* ctx = Ctx(Esys("Hash"));
  TPM2B_MAX_BUFFER buf{};
  if (data.size() > sizeof buf.buffer) {
    allowErrors_ = false;
    throw TpmError("TPM command Hash: data longer than one buffer", 0);
  }
  buf.size = uint16_t(data.size());
  if (!data.empty()) std::memcpy(buf.buffer, data.data(), data.size());
  TPM2B_DIGEST* digest = nullptr;
  TPMT_TK_HASHCHECK* ticket = nullptr;
  TSS2_RC rc = Esys_Hash(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &buf, hashAlg, hierarchy, &digest, &ticket);
  EsysPtr<TPM2B_DIGEST> d(digest);
  EsysPtr<TPMT_TK_HASHCHECK> t(ticket);
  HashResult r;
  if (!Check("Hash", rc)) return r;
  r.digest.assign(d->buffer, d->buffer + d->size);
  const auto* tb = reinterpret_cast<const uint8_t*>(t.get());
  // The ticket is kept as the raw bytes of the C structure; Sign insists on exactly that size and
  // copies them back, so they are meaningful only to the same build of the structure.
  r.validation.assign(tb, tb + sizeof(TPMT_TK_HASHCHECK));
  return r;
}

void Tpm2::ReadPublic(uint32_t keyHandle) {
  bool ok = false;
  ESYS_TR tr = Object(keyHandle, "ReadPublic", &ok);
  if (!ok) return;
  // Loading the handle has already read the public area, so only the success is left to record;
  // this also overwrites the code of an earlier failure.
  Check("ReadPublic", TSS2_RC_SUCCESS);
  Esys_TR_Close(Ctx(Esys("ReadPublic")), &tr);
}

Signature Tpm2::Sign(uint32_t keyHandle, const ByteVec& digest, const ByteVec& validation) {
  bool allow = allowErrors_;
  bool ok = false;
  ESYS_TR key = Object(keyHandle, "Sign", &ok);
  Signature out;
  if (!ok) return out;
  ESYS_CONTEXT* ctx = Ctx(Esys("Sign"));
  TPM2B_DIGEST d{};
  TPMT_TK_HASHCHECK ticket{};
  if (digest.size() > sizeof d.buffer || validation.size() != sizeof ticket) {
    Esys_TR_Close(ctx, &key);
    throw TpmError("TPM command Sign: bad digest or validation ticket", 0);
  }
  d.size = uint16_t(digest.size());
  std::memcpy(d.buffer, digest.data(), digest.size());
  std::memcpy(&ticket, validation.data(), sizeof ticket);
  TPMT_SIG_SCHEME scheme{};
  // The scheme is fixed to RSASSA with SHA-256, so the digest must be a SHA-256 one, 32 bytes
  // long.
  scheme.scheme = TPM2_ALG_RSASSA;
  scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
  TPMT_SIGNATURE* sig = nullptr;
  TSS2_RC rc = Esys_Sign(ctx, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &d, &scheme, &ticket, &sig);
  EsysPtr<TPMT_SIGNATURE> s(sig);
  Esys_TR_Close(ctx, &key);
  allowErrors_ = allow;
  if (!Check("Sign", rc)) return out;
  out.sigAlg = s->sigAlg;
  // Both RSA schemes share one layout in the union, so one branch reads either. For another
  // algorithm only sigAlg is filled and sig stays empty.
  if (s->sigAlg == TPM2_ALG_RSASSA || s->sigAlg == TPM2_ALG_RSAPSS) {
    out.hashAlg = s->signature.rsassa.hash;
    out.sig.assign(s->signature.rsassa.sig.buffer, s->signature.rsassa.sig.buffer + s->signature.rsassa.sig.size);
  }
  return out;
}

void Tpm2::VerifySignature(uint32_t keyHandle, const ByteVec& digest, const Signature& signature) {
  bool allow = allowErrors_;
  bool ok = false;
  ESYS_TR key = Object(keyHandle, "VerifySignature", &ok);
  if (!ok) return;
  ESYS_CONTEXT* ctx = Ctx(Esys("VerifySignature"));
  TPM2B_DIGEST d{};
  TPMT_SIGNATURE sig{};
  if (digest.size() > sizeof d.buffer || signature.sig.size() > sizeof sig.signature.rsassa.sig.buffer) {
    Esys_TR_Close(ctx, &key);
    throw TpmError("TPM command VerifySignature: bad digest or signature", 0);
  }
  d.size = uint16_t(digest.size());
  std::memcpy(d.buffer, digest.data(), digest.size());
  sig.sigAlg = signature.sigAlg;
  sig.signature.rsassa.hash = signature.hashAlg;
  sig.signature.rsassa.sig.size = uint16_t(signature.sig.size());
  std::memcpy(sig.signature.rsassa.sig.buffer, signature.sig.data(), signature.sig.size());
  TPMT_TK_VERIFIED* verified = nullptr;
  TSS2_RC rc = Esys_VerifySignature(ctx, key, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &d, &sig, &verified);
  EsysPtr<TPMT_TK_VERIFIED> v(verified);
  Esys_TR_Close(ctx, &key);
  allowErrors_ = allow;
  // The verdict has no return value: a mismatch raises, or with errors allowed shows only in the
  // last response code.
  Check("VerifySignature", rc);
}

void Tpm2::DictionaryAttackLockReset(uint32_t lockoutHandle) {
  ESYS_CONTEXT* ctx = Ctx(Esys("DictionaryAttackLockReset"));
  ESYS_TR tr = lockoutHandle == TPM_RH_LOCKOUT ? ESYS_TR_RH_LOCKOUT : ESYS_TR_NONE;
  if (tr == ESYS_TR_NONE) {
    allowErrors_ = false;
    throw TpmError("TPM command DictionaryAttackLockReset: not the lockout hierarchy", 0);
  }
  TSS2_RC rc = Esys_DictionaryAttackLockReset(ctx, tr, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE);
  Check("DictionaryAttackLockReset", rc);
}

CapabilityHandles Tpm2::GetCapability(uint32_t capability, uint32_t property, uint32_t count) {
  ESYS_CONTEXT* ctx = Ctx(Esys("GetCapability"));
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  TSS2_RC rc = Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, capability, property, count, &more,
                                  &data);
  EsysPtr<TPMS_CAPABILITY_DATA> d(data);
  CapabilityHandles out;
  if (!Check("GetCapability", rc)) return out;
  if (d->capability != TPM2_CAP_HANDLES) throw TpmError("TPM command GetCapability: not a handle list", 0);
  out.moreData = more == TPM2_YES;
  // The count comes from the reply, so it is capped at the array's capacity before copying. When
  // moreData is set, the caller can continue from a later property value.
  uint32_t n = std::min<uint32_t>(d->data.handles.count, TPM2_MAX_CAP_HANDLES);
  out.handles.assign(d->data.handles.handle, d->data.handles.handle + n);
  return out;
}

void Tpm2::FlushContext(uint32_t handle) {
  bool allow = allowErrors_;
  bool ok = false;
  ESYS_TR tr = Object(handle, "FlushContext", &ok);
  if (!ok) return;
  allowErrors_ = allow;
  TSS2_RC rc = Esys_FlushContext(Ctx(Esys("FlushContext")), tr);
  // A successful flush also releases the ESYS object; after a failed one it still exists and must
  // be closed here.
  if (rc != TSS2_RC_SUCCESS) Esys_TR_Close(Ctx(Esys("FlushContext")), &tr);
  Check("FlushContext", rc);
}

namespace Crypto {

ByteVec Hash(uint16_t hashAlg, const ByteVec& data) {
  if (hashAlg != TPM_ALG_SHA256) throw TpmError("Crypto::Hash: unsupported algorithm", 0);
  ByteVec out(32);
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    throw TpmError("Crypto::Hash: digest failed", 0);
  return out;
}

ByteVec CFBXcrypt(bool encrypt, uint16_t cipherAlg, const ByteVec& key, const ByteVec& iv, const ByteVec& data) {
  const EVP_CIPHER* cipher = nullptr;
  if (cipherAlg == TPM_ALG_AES) {
    if (key.size() == 16) cipher = EVP_aes_128_cfb128();
    if (key.size() == 24) cipher = EVP_aes_192_cfb128();
    if (key.size() == 32) cipher = EVP_aes_256_cfb128();
  }
  if (cipher == nullptr) throw TpmError("Crypto::CFBXcrypt: unsupported cipher or key length", 0);
  if (iv.size() != 16) throw TpmError("Crypto::CFBXcrypt: IV must be 16 bytes", 0);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  // CFB adds no padding, so output equals input in length; the extra 16 bytes are slack for the
  // cipher calls and are trimmed afterwards.
  ByteVec out(data.size() + 16);
  int len = 0;
  int fin = 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), int(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) != 1)
    throw TpmError("Crypto::CFBXcrypt: cipher failed", 0);
  out.resize(size_t(len + fin));
  return out;
}

}  // namespace Crypto

}  // namespace tpm
