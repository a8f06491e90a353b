// Host channel security: key agreement, login and per-packet protection on
// channels to controllers of generation 5 and later.
#include <cstring>
#include <new>
#include <vector>

#include "security/chifsec.h"
#include "security/chifsecurity.h"
#include "security/credentials.h"
#include "security/crypto.h"
#include "base/debuglog.h"
#include "platform/lebytes.h"
#include "base/qvbuffer.h"
#include "base/qvsrvrc.h"

using namespace qvsrv::crypto;

namespace {

// 180000 ms is three minutes, applied to each exchange made in this module.
constexpr int kTimeoutMs = 180000;
// A flag in the high byte of the service field. The module's own security commands carry it,
// PrepareSendPacket sets it on protected packets, and ProcessRecv tests it on answers.
constexpr uint16_t kSecService = 0x0100;
// Compared with s_FirmwareVersion, which holds the generation in the top byte, then major and
// minor. Version 1.40 of generation 5 is 0x05012800, just above this limit; 1.39 is 0x05012700 and
// falls below it.
constexpr uint32_t kSuiteBMinFirmware = 0x050127FF;
// Byte offsets in the status answer. A packet must be longer than the offset to contain the byte,
// hence the "<=" in the length checks.
constexpr int kStatusGenerationOffset = 71, kStatusSecurityOffset = 72;

// Field limits of the GetCertificate answer.
constexpr size_t kCertOffset = 14, kCertRoom = 3072;
// The fields follow one another: the certificate ends at 14 + 3072 = 3086, where the two-byte key
// length stands; the key runs from 3088 to 3344, and the signature from 3346 to 3602, the size of
// the whole answer.
constexpr size_t kKeyLenOffset = 3086, kKeyOffset = 3088, kKeyRoom = 256;
constexpr size_t kSigLenOffset = 3344, kSigOffset = 3346, kSigRoom = 256;
constexpr size_t kCertResponseSize = 3602;

// Per-channel state, living in memory that the channel layer provides, so the two crypto members
// are built with placement new and destroyed by hand; constructed tells whether that is due.
// EncryptionKey comes from the key agreement and drives the cipher. SessionKey is something else:
// it comes from a login, travels inside each protected packet and is all zero while nobody is
// logged in.
struct SecContext {
  SymmetricKey EncryptionKey;
  SymmetricCipher SessionCipher;
  // Sixteen bytes are exchanged with the controller, but the cipher takes only the first 12. Bytes
  // 8 to 11 are the counter that IncrementCounter advances. Each direction has its own nonce.
  uint8_t SendNonce[16];
  uint8_t RecvNonce[16];
  uint8_t SessionKey[32];
  // Digest of the key agreement's request and answer, signed by the certificate login and wiped
  // once that has been sent.
  uint8_t HandshakeHash[48];
  uint8_t constructed;
  uint8_t keyed;           // the key agreement set the session key
  uint8_t sentProtected;   // the last request on the channel went out protected
};

uint8_t s_SecurityDisabled = 0;
// These values are shared by all channels. Generation 0 means that no controller has been asked
// yet, and privileges 0 that no login has filled them in.
int s_Generation = 0;
int s_SecurityState = 0;
uint32_t s_FirmwareVersion = 0;
uint32_t s_UserPrivileges = 0;
Credentials s_Credentials{};

// The channel's operations; null until the channel module hands them over,
// when no channel can be opened yet.
const ChifSecChannelOps* s_Channel = nullptr;

int OpenChannel(HCHANNEL* out, unsigned type) { return s_Channel ? s_Channel->create(out, type) : CHIFERR_NotReady; }
// Does not test s_Channel as OpenChannel does: a channel to close exists only after the operations
// were set.
int CloseChannel(HCHANNEL ch) { return s_Channel->close(ch); }
int NeedsReset(HCHANNEL ch) { return s_Channel->needsReset(ch); }
int ChannelNumber(HCHANNEL ch) { return ch ? s_Channel->channelNumber(ch) : -1; }
uint8_t* RecvBuffer(HCHANNEL ch) { return ch ? s_Channel->recvBuffer(ch) : nullptr; }
uint8_t* SendBuffer(HCHANNEL ch) { return ch ? s_Channel->sendBuffer(ch) : nullptr; }
uint8_t* ScratchBuffer(HCHANNEL ch) { return ch ? s_Channel->scratchBuffer(ch) : nullptr; }
SecContext* Ctx(HCHANNEL ch) { return ch ? static_cast<SecContext*>(s_Channel->context(ch)) : nullptr; }

using qvsrv::Le16;
using qvsrv::Le32;
using qvsrv::PutLe16;
using qvsrv::PutLe32;

// Four 16-bit little-endian fields. Header(req, 8, 0xFF01, 0x0002, 0) writes 08 00 01 FF 02 00 00
// 00. The length counts these 8 bytes too.
void Header(uint8_t* p, uint16_t len, uint16_t seq, uint16_t cmd, uint16_t service) {
  PutLe16(p, len);
  PutLe16(p + 2, seq);
  PutLe16(p + 4, cmd);
  PutLe16(p + 6, service);
}

// The length shares its field with other bits, so it is masked here; PrepareSendPacket keeps those
// bits when it rewrites the length.
int PktLenOf(const uint8_t* p) { return Le16(p) & kChifPktLenMask; }

// GCM must not see the same nonce twice under one key, so each packet moves the counter in bytes 8
// to 11 and leaves bytes 0 to 7 alone. FF 00 00 00 becomes 00 01 00 00, the counter being
// little-endian.
void IncrementCounter(uint8_t* nonce) { PutLe32(nonce + 8, Le32(nonce + 8) + 1); }

bool AllZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  // All n bytes are gathered before the comparison, with no early exit at the first nonzero one.
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

int Exchange(HCHANNEL ch, uint8_t* request, uint8_t* response, int responseLength) {
  return s_Channel->exchange(ch, reinterpret_cast<CHIFHDR*>(request), reinterpret_cast<CHIFHDR*>(response),
                             responseLength, kTimeoutMs);
}

// The clear commands of a protected channel.
bool ShouldEncrypt(const uint8_t* packet) {
  // Only the low byte of the service field is tested, so the security flag in the high byte does
  // not change the outcome. Packets of a service with a nonzero low byte stay in the clear.
  if ((Le16(packet + 6) & 0xFF) != 0) return false;
  // Dropping the top bit makes 0x8140 count as 0x0140, so the same list serves for received
  // packets. Status, GetCertificate and KeyAgreement have to be clear because they run before
  // there is a key. The login commands 0x0078 and 0x014A are not listed and therefore need a
  // finished key agreement.
  uint16_t cmd = Le16(packet + 4) & 0x7FFF;
  return !(cmd == 0x0002 || cmd == 0x0140 || cmd == 0x0141 || cmd == 0x0FFF);
}

int UpdateStatus(HCHANNEL ch) {
  DebugScope scope("UpdateStatus");
  uint8_t req[8];
  uint8_t resp[100] = {};
  Header(req, 8, 0xFF01, 0x0002, 0);
  int rc = Exchange(ch, req, resp, sizeof(resp));
  // The answer's error code sits at offset 8, right after the header. A transaction can succeed
  // while the command failed, so both are checked.
  if (rc == CHIFERR_Success && Le32(resp + 8) != 0) rc = CHIFERR_CommandFailed;
  // Bytes up to the generation (71) come from every controller, the security
  // state (72) only from generation 5 on.
  int gen = 0;
  if (rc == CHIFERR_Success && PktLenOf(resp) <= kStatusGenerationOffset) rc = CHIFERR_Protocol;
  if (rc == CHIFERR_Success) {
    // Types up to 5 map to generations 1 to 3 by themselves. From type 6 on, byte 71 names the
    // generation, and a zero there is read as 3.
    int type = resp[68];
    if (type <= 3) gen = 1;
    else if (type == 4) gen = 2;
    else if (type == 5) gen = 3;
    else gen = resp[kStatusGenerationOffset] ? resp[kStatusGenerationOffset] : 3;
    if (gen >= 5 && PktLenOf(resp) <= kStatusSecurityOffset) rc = CHIFERR_Protocol;
  }
  if (rc != CHIFERR_Success) {
    QV_DBG_ERROR("ChifSecurity: UpdateStatus failed (%d)\n", rc);
    return rc;
  }
  // The shared values are written only after all checks have passed, so a failed query keeps what
  // an earlier one learnt.
  s_Generation = gen;
  // With generation 5, byte 17 = 1 and byte 16 = 0x28 the result is 0x05012800. The lowest byte is
  // always 0.
  s_FirmwareVersion = static_cast<uint32_t>(gen) << 24 | static_cast<uint32_t>(resp[17]) << 16 |
                      static_cast<uint32_t>(resp[16]) << 8;
  // Older controllers report no state; 3 is the highest value that ChifIsSecurityRequired still
  // takes as optional.
  s_SecurityState = gen >= 5 ? resp[kStatusSecurityOffset] : 3;
  return CHIFERR_Success;
}

// For callers without a channel: opens one just for the query and closes it whether the query
// worked or not.
int UpdateStatus() {
  HCHANNEL ch = nullptr;
  int rc = OpenChannel(&ch, 8);
  if (rc != CHIFERR_Success) {
    QV_DBG_ERROR("ChifSecurity: UpdateStatus failed (%d)\n", rc);
    return rc;
  }
  rc = UpdateStatus(ch);
  CloseChannel(ch);
  return rc;
}

// Key agreement: verifies the controller's signed ECDH key, agrees the
// secret and derives the session's AES-256-GCM key.
int KeyAgreementECDHE(SecContext* ctx, PublicKeyContext& cert, const uint8_t* peerKey, size_t peerKeyLen,
                      const uint8_t* sig, size_t sigLen, uint8_t* kaRequest) {
  QV_DBG_INFO("ChifSec_KeyAgreement_ECDHE(): start\n");
  uint8_t d[64] = {};
  // The signature covers the SHA-512 digest of the controller's ECDH key and is checked with the
  // public key of its certificate. This has to come before the key is imported below, so that an
  // altered key never enters the agreement.
  int rc = _CreateMsgDigest(CRYPTO_ALG_SHA512, peerKey, peerKeyLen, d, sizeof(d), nullptr, 0);
  if (rc == 0) rc = cert->VerifyMsgDigest(CRYPTO_ALG_SHA512, d, 64, sig, sigLen);
  SecureFillMemoryFF(d, sizeof(d));
  if (rc != 0) {
    QV_DBG_ERROR("ChifSec_KeyAgreement_ECDHE: Unable to verify Kep's ECDH public key\n");
    QV_DBG_ERROR("ChifSec_KeyAgreement_ECDHE: %s\n", GetReturnCodeMessage(rc));
    return CHIFERR_AccessDenied;
  }
  QV_DBG_INFO("ChifSec_KeyAgreement_ECDHE: Kep's ECDH public key verified\n");
  // The chain stops at the first failure, and its order is required: curve, own key pair, peer
  // key, shared secret, derived key, cipher. Our public key goes to offset 10 of the caller's
  // request, and its length to offset 8 once the chain has succeeded. The pair is new for each
  // negotiation.
  ECDH ecdh;
  size_t ourLen = 256;
  if (ecdh->SetCurve(CRYPTO_ALG_ECDH_P384) != 0 || ecdh->GenerateKeyPair() != 0 ||
      ecdh->ExportOurPublicKey(kaRequest + 10, &ourLen) != 0 || ourLen > 272 ||
      ecdh->ImportPeerPublicKey(peerKey, peerKeyLen) != 0 || ecdh->ComputeSharedSecret() != 0 ||
      ecdh->DeriveKey(CRYPTO_ALG_KDF_SMIF, ctx->EncryptionKey) != 0 ||
      ctx->SessionCipher->SetKey(&ctx->EncryptionKey) != 0) {
    QV_DBG_ERROR("ChifSec_KeyAgreement_ECDHE: Key agreement failed\n");
    return CHIFERR_AccessDenied;
  }
  PutLe16(kaRequest + 8, static_cast<uint32_t>(ourLen));
  QV_DBG_INFO("ChifSec_KeyAgreement_ECDHE(): end\n");
  return CHIFERR_Success;
}

int Logout(HCHANNEL ch, const uint8_t* sessionKey);

int LoginWithPassword(HCHANNEL ch, SecContext* ctx, const char* user, const char* password) {
  DebugScope scope("LoginWithPassword");
  if (s_Generation < 5) return CHIFERR_NotSupported;
  // Layout: header, a zero operation code at 8, user name at 12 and password at 140, each in 128
  // bytes, which ends at 268. Copying at most 127 characters into the zeroed buffer leaves a
  // terminating zero; longer texts are cut.
  uint8_t req[268] = {};
  uint8_t resp[56] = {};
  Header(req, 268, 0xFF05, 0x0078, kSecService);
  PutLe32(req + 8, 0);
  std::strncpy(reinterpret_cast<char*>(req + 12), user, 127);
  std::strncpy(reinterpret_cast<char*>(req + 140), password, 127);
  int rc = Exchange(ch, req, resp, sizeof(resp));
  // Wiped before the result is examined, so the password leaves this buffer on the error paths as
  // well.
  SecureZeroMemory(req, sizeof(req));
  if (rc != CHIFERR_Success) {
    QV_DBG_ERROR("LoginWithPassword: Login transaction failed (%d)\n", rc);
  } else if (Le32(resp + 8) != 0) {
    QV_DBG_ERROR("LoginWithPassword: Login command failed (%08lX)\n", static_cast<unsigned long>(Le32(resp + 8)));
    rc = CHIFERR_CommandFailed;
  } else if (PktLenOf(resp) < 56) {
    // The session key fills bytes 24 to 55, so a shorter answer would yield a key padded with
    // zeros from the local buffer.
    QV_DBG_ERROR("LoginWithPassword: Short answer\n");
    rc = CHIFERR_Protocol;
  } else {
    // From here on PrepareSendPacket adds this key to each protected packet of the channel, which
    // is how later requests belong to the login.
    std::memcpy(ctx->SessionKey, resp + 24, 32);
    s_UserPrivileges = Le32(resp + 20);
  }
  SecureZeroMemory(resp, sizeof(resp));
  return rc;
}

int LoginWithCertificate(HCHANNEL ch, SecContext* ctx, PublicKeyContext* key) {
  DebugScope scope("LoginWithCertificate");
  if (s_Generation < 5) return CHIFERR_NotSupported;
  if (key == nullptr || !(*key)->HasCertificate() || !(*key)->HasPublicKey() || !(*key)->HasPrivateKey()) {
    QV_DBG_ERROR("ChifSecurity: Client certificate private key is required, returing CHIFERR_AccessDenied(%d)\n",
                 CHIFERR_AccessDenied);
    return CHIFERR_AccessDenied;
  }
  // Layout: certificate length at 16, signature length at 20, signature at 24 with 512 bytes of
  // room, certificate at 536 with 3064. 24 + 512 = 536 and 536 + 3064 = 3600 close the packet.
  std::vector<uint8_t> req(3600, 0);
  uint8_t resp[44] = {};
  Header(req.data(), 3600, 0xFF07, 0x014A, kSecService);
  size_t certLen = 3064;
  if ((*key)->ExportCertificate(req.data() + 536, &certLen, CRYPTO_ENC_DER) != 0) {
    QV_DBG_ERROR("ChifSecurity: Can't get client certificate, returing CHIFERR_AccessDenied (%d)\n",
                 CHIFERR_AccessDenied);
    return CHIFERR_AccessDenied;
  }
  PutLe32(req.data() + 16, static_cast<uint32_t>(certLen));
  // The signature is made over the digest of this channel's key agreement, which ties the login to
  // that one negotiation. The size is tested before signing so that the signature cannot run into
  // the certificate behind it.
  size_t sigLen = 512;
  if ((*key)->GetSignatureSize() > 512 ||
      (*key)->SignMsgDigest(CRYPTO_ALG_SHA384, ctx->HandshakeHash, 48, req.data() + 24, &sigLen) != 0) {
    QV_DBG_ERROR("ChifSecurity: Can't sign with client certificate, returning CHIFERR_AccessDenied (%d)\n",
                 CHIFERR_AccessDenied);
    SecureZeroMemory(req.data(), req.size());
    return CHIFERR_AccessDenied;
  }
  PutLe32(req.data() + 20, static_cast<uint32_t>(sigLen));
  int rc = Exchange(ch, req.data(), resp, sizeof(resp));
  SecureZeroMemory(req.data(), req.size());
  // The digest serves one login: another certificate login on the channel needs a new negotiation
  // to fill it again.
  SecureZeroMemory(ctx->HandshakeHash, sizeof(ctx->HandshakeHash));
  if (rc != CHIFERR_Success) {
    QV_DBG_ERROR("ChifSecurity: LoginWithCert transaction failed (%d)\n", rc);
  } else if (Le32(resp + 8) != 0) {
    QV_DBG_ERROR("ChifSecurity: LoginWithCert command failed (%08lX)\n", static_cast<unsigned long>(Le32(resp + 8)));
    rc = CHIFERR_CommandFailed;
  } else if (PktLenOf(resp) < 44) {
    rc = CHIFERR_Protocol;
  } else {
    std::memcpy(ctx->SessionKey, resp + 12, 32);
    // No privilege bits are read from this answer, so the low 31 bits are all set. Being nonzero,
    // the value also keeps ChifGetUserPrivileges from verifying again.
    s_UserPrivileges = 0x7FFFFFFF;
  }
  SecureZeroMemory(resp, sizeof(resp));
  return rc;
}

int Login(HCHANNEL ch, SecContext* ctx) {
  int rc;
  if (s_Credentials.CredentialType == CHIF_CredentialType_ObscuredUserAndPassword) {
    // The texts are decoded only for the duration of the login; both are wiped and freed below,
    // whether it worked or not.
    char* user = DecodeObscuredText(s_Credentials.UserAndPassword.pszUserName);
    char* password = DecodeObscuredText(s_Credentials.UserAndPassword.pszPassword);
    if (user == nullptr || password == nullptr) {
      QV_DBG_ERROR("Login: pszUserName and pszPassword not empty CHIFERR_AccessDenied(%d)\n", CHIFERR_AccessDenied);
      rc = CHIFERR_AccessDenied;
    } else {
      rc = LoginWithPassword(ch, ctx, user, password);
    }
    WipeAndFree(user);
    WipeAndFree(password);
  } else {
    rc = LoginWithCertificate(ch, ctx, s_Credentials.PublicKey.pPublicKey);
  }
  // A refusal by the controller becomes CHIFERR_AccessDenied, while transport errors keep their
  // own code, so callers can tell bad credentials from a broken channel.
  if (rc == CHIFERR_CommandFailed) rc = CHIFERR_AccessDenied;
  if (rc == CHIFERR_Success)
    QV_DBG_DETAIL("ChifSecurity: CHANNEL %p (%d): Created session\n", static_cast<void*>(ch), ChannelNumber(ch));
  return rc;
}

// Uses the login command with operation code 1. The key itself is not put into the request here,
// as PrepareSendPacket adds it to the packet; the argument only shows whether there is a session.
// Without one there is nothing to end, which is success, and a channel that needs a reset is not
// used for sending.
int Logout(HCHANNEL ch, const uint8_t* sessionKey) {
  if (s_Generation < 5) return CHIFERR_NotSupported;
  if (AllZero(sessionKey, 32)) return CHIFERR_Success;
  if (NeedsReset(ch) > 0) return CHIFERR_NotReady;
  QV_DBG_DETAIL("ChifSecurity: CHANNEL %p (%d): Ending session\n", static_cast<void*>(ch), ChannelNumber(ch));
  uint8_t req[268] = {};
  uint8_t resp[56] = {};
  Header(req, 268, 0xFF06, 0x0078, kSecService);
  PutLe32(req + 8, 1);
  int rc = Exchange(ch, req, resp, sizeof(resp));
  if (rc != CHIFERR_Success) {
    QV_DBG_ERROR("ChifSecurity: Logout transaction failed (%d)\n", rc);
  } else if (Le32(resp + 8) != 0) {
    QV_DBG_ERROR("ChifSecurity: Logout command failed (%08lX), CHIFERR_CommandFailed(%d)\n",
                 static_cast<unsigned long>(Le32(resp + 8)), CHIFERR_CommandFailed);
    rc = CHIFERR_CommandFailed;
  }
  SecureZeroMemory(resp, sizeof(resp));
  return rc;
}

// Decrypts one protected packet of pktLen bytes (pktLen checked by the
// caller) into dst, which holds pktLen - 16 bytes.
int Unprotect(SecContext* ctx, const uint8_t* src, int pktLen, uint8_t* dst, int* outLen) {
  // A packet is 8 clear header bytes, ciphertext and a 16-byte tag. With pktLen 60 the result has
  // 44 bytes: the header, whose length is rewritten to 44, and 36 decrypted bytes; the tag is read
  // at offset 44.
  const int plainLen = pktLen - CHIFSEC::GCM_TAG_SIZ;
  std::memcpy(dst, src, 8);
  PutLe16(dst, static_cast<uint32_t>(plainLen));
  size_t len = static_cast<size_t>(plainLen - 8);
  int rc = ctx->SessionCipher->DecryptAuthenticated(src + 8, static_cast<size_t>(plainLen - 8), dst + 8, &len,
                                                    ctx->RecvNonce, 12, src + plainLen, CHIFSEC::GCM_TAG_SIZ);
  // Advances even when decryption failed, since the sender has counted this packet too; otherwise
  // the next good packet would be tried with the wrong nonce.
  IncrementCounter(ctx->RecvNonce);
  // A refused packet leaves none of its decrypted bytes behind.
  if (rc != 0) SecureZeroMemory(dst, static_cast<size_t>(plainLen));
  if (rc == QVSRV_RC_IncorrectGcmTag) {
    QV_DBG_ERROR("ChifSec_ProcessRecvPacket: GCM tag mismatch\n");
    return CHIFERR_AccessDenied;
  }
  if (rc != 0) {
    QV_DBG_ERROR("ChifSec_ProcessRecvPacket: Decryption failed\n");
    return CHIFERR_AccessDenied;
  }
  *outLen = plainLen;
  return CHIFERR_Success;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hooks.

void ChifSec_SetChannelOps(const ChifSecChannelOps* ops) { s_Channel = ops; }

// Sets the flag in both directions, so a successful start also lifts an earlier
// ChifDisableSecurity.
void ChifSec_Initialize() {
  if (Initialize() != 0) {
    QV_DBG_ERROR("ChifSec_Initialize: Crypto services aren't available and SMIF Security isn't supported.\n");
    s_SecurityDisabled = 1;
  } else {
    s_SecurityDisabled = 0;
  }
}

void ChifSec_Terminate() {
  Credentials::Free(&s_Credentials);
  // The controller is learnt again after the next start.
  s_Generation = 0;
  s_SecurityState = 0;
  s_FirmwareVersion = 0;
  s_UserPrivileges = 0;
}

// SecContext is private to this module; this size tells others how much memory to provide for it.
size_t ChifSec_GetContextSize() { return sizeof(SecContext); }

// Has to run before negotiation, login or closing do anything with the channel. The cipher starts
// without a key and gets one in KeyAgreementECDHE.
int ChifSec_CreateChannel(HCHANNEL ch) {
  SecContext* ctx = Ctx(ch);
  if (ctx == nullptr) return CHIFERR_InvalidParameter;
  new (&ctx->EncryptionKey) SymmetricKey(CRYPTO_ALG_AES256_GCM);
  new (&ctx->SessionCipher) SymmetricCipher(nullptr);
  ctx->constructed = 1;
  return CHIFERR_Success;
}

int ChifSec_CloseChannel(HCHANNEL ch) {
  SecContext* ctx = Ctx(ch);
  // A channel that was never set up, or is already closed, has the flag clear and needs no work;
  // its members must not be destroyed then.
  if (ctx == nullptr || !ctx->constructed) return CHIFERR_Success;
  // Comes before the destructors because the logout packet still needs the cipher and the session
  // key. Its result is ignored, so a dead controller does not keep the channel from being torn
  // down.
  if (ctx->keyed) Logout(ch, ctx->SessionKey);
  // The cipher goes before the key whose address it was given. Wiping the whole context afterwards
  // erases the keys and resets the flags, which makes a second close harmless.
  ctx->SessionCipher.~SymmetricCipher();
  ctx->EncryptionKey.~SymmetricKey();
  SecureZeroMemory(ctx, sizeof(*ctx));
  return CHIFERR_Success;
}

// Status, certificate, key agreement and handshake digest, in that order, on the channel itself.
// Nothing here logs in: ChifSec_Authenticate does that afterwards through the cipher set up here.
// Any failure leaves keyed at 0, so no protected packet can be sent.
int ChifSec_NegotiateEncryption(HCHANNEL ch) {
  DebugScope scope("ChifSec_NegotiateEncryption");
  SecContext* ctx = Ctx(ch);
  if (ctx == nullptr || !ctx->constructed) return CHIFERR_InvalidParameter;
  int rc = UpdateStatus(ch);
  if (rc != CHIFERR_Success) return rc;
  // State above 5 needs a newer firmware: 1.39 (0x05012700) is refused, 1.40 (0x05012800) goes on.
  if (s_SecurityState > 5 && s_FirmwareVersion <= kSuiteBMinFirmware) {
    QV_DBG_ERROR("ChifSec_NegotiateEncryption: SuiteB/CNSA requires Kep 5 v1.40 or later, returning "
                 "CHIFERR_AccessDenied (%d)\n",
                 CHIFERR_AccessDenied);
    return CHIFERR_AccessDenied;
  }
  QV_DBG_INFO("ChifSec_NegotiateEncryption: Using %s key agreement\n", "ECDHE");
  if (s_Generation < 5) return CHIFERR_NotSupported;

  // A new negotiation starts from a clean state.
  ctx->keyed = 0;
  ctx->sentProtected = 0;
  SecureZeroMemory(ctx->SessionKey, sizeof(ctx->SessionKey));

  QV_DBG_INFO("GetCertificate: start\n");
  std::vector<uint8_t> certReq(10, 0), certResp(kCertResponseSize, 0);
  Header(certReq.data(), 10, 0xFF03, 0x0140, kSecService);
  PutLe16(certReq.data() + 8, 1);
  rc = Exchange(ch, certReq.data(), certResp.data(), static_cast<int>(certResp.size()));
  QV_DBG_INFO("GetCertificate: end\n");
  if (rc != CHIFERR_Success) {
    QV_DBG_ERROR("ChifSecurity: GetCertificate transaction failed (%d)\n", rc);
    return rc;
  }
  if (Le32(certResp.data() + 8) != 0) {
    QV_DBG_ERROR("ChifSecurity: GetCertificate command failed (%08lX)\n",
                 static_cast<unsigned long>(Le32(certResp.data() + 8)));
    return CHIFERR_CommandFailed;
  }
  const uint8_t* r = certResp.data();
  const size_t pktLen = static_cast<size_t>(PktLenOf(r));
  // A key of 97 bytes needs an answer of at least 3088 + 97 = 3185 bytes, a signature of 96 bytes
  // one of 3346 + 96 = 3442. The certificate needs no such test, because its field ends before the
  // key begins.
  const size_t certLen = Le16(r + 12), keyLen = Le16(r + kKeyLenOffset), sigLen = Le16(r + kSigLenOffset);
  QV_DBG_DETAIL("ChifSec_NegotiateEncryption: Certificate size = %d bytes\n", static_cast<int>(certLen));
  // Every length from the controller stays inside its field and the answer.
  if (certLen == 0 || certLen > kCertRoom || keyLen == 0 || keyLen > kKeyRoom || sigLen == 0 || sigLen > kSigRoom ||
      pktLen < kKeyOffset + keyLen || pktLen < kSigOffset + sigLen) {
    QV_DBG_ERROR("ChifSec_NegotiateEncryption: Invalid GetCertificate answer (cert %d, key %d, signature %d, "
                 "length %d), returning CHIFERR_AccessDenied\n",
                 static_cast<int>(certLen), static_cast<int>(keyLen), static_cast<int>(sigLen),
                 static_cast<int>(pktLen));
    return CHIFERR_AccessDenied;
  }
  PublicKeyContext cert;
  int lrc = cert->ImportCertificate(r + kCertOffset, certLen, CRYPTO_ENC_DER);
  if (lrc != 0) {
    QV_DBG_ERROR("ChifSec_NegotiateEncryption: Certificate parse failed,returning CHIFERR_AccessDenied (%d)\n",
                 CHIFERR_AccessDenied);
    QV_DBG_ERROR("ChifSec_NegotiateEncryption: %s\n", GetReturnCodeMessage(lrc));
    return CHIFERR_AccessDenied;
  }
  // The controller's peer is the local device and controllers ship with
  // default and self-signed certificates: the outcome is logged only.
  lrc = cert->ValidateCertificate();
  if (lrc == QVSRV_RC_SelfSignedCertificate) {
    QV_DBG_WARN("ChifSec_NegotiateEncryption: Certificate is self-signed and can't be validated\n");
  } else if (lrc == QVSRV_RC_DefaultCertificate) {
    QV_DBG_WARN("ChifSec_NegotiateEncryption: Default Kep certificate can't be validated\n");
  } else if (lrc != 0) {
    QV_DBG_ERROR("ChifSec_NegotiateEncryption: Unable to validate certificate\n");
    QV_DBG_ERROR("ChifSec_NegotiateEncryption: %s\n", GetReturnCodeMessage(lrc));
  }

  // The memset leaves the last four bytes zero; the 12 random ones are what the cipher uses. The
  // nonce must be ready now because the request below carries it to the controller.
  std::memset(ctx->SendNonce, 0, sizeof(ctx->SendNonce));
  if (GenerateRandomBytes(ctx->SendNonce, 12) != 0) return CHIFERR_AccessDenied;

  std::vector<uint8_t> kaReq(901, 0);
  uint8_t kaResp[28] = {};
  rc = KeyAgreementECDHE(ctx, cert, r + kKeyOffset, keyLen, r + kSigOffset, sigLen, kaReq.data());
  if (rc != CHIFERR_Success) return rc;

  QV_DBG_INFO("KeyAgreement: start\n");
  Header(kaReq.data(), 901, 0xFF04, 0x0141, kSecService);
  // Sixteen bytes at 884 end at 900, and the byte at 900 completes the 901. The key agreement has
  // already filled the request from offset 8, which the header written above does not touch.
  std::memcpy(kaReq.data() + 884, ctx->SendNonce, 16);
  kaReq[900] = 1;
  rc = Exchange(ch, kaReq.data(), kaResp, sizeof(kaResp));
  QV_DBG_INFO("KeyAgreement: end\n");
  if (rc != CHIFERR_Success) {
    QV_DBG_ERROR("ChifSecurity: KeyAgreement transaction failed (%d)\n", rc);
    return rc;
  }
  if (Le32(kaResp + 8) != 0) {
    QV_DBG_ERROR("ChifSecurity: KeyAgreement command failed (%08lX)\n", static_cast<unsigned long>(Le32(kaResp + 8)));
    return CHIFERR_CommandFailed;
  }
  if (PktLenOf(kaResp) < 28) return CHIFERR_Protocol;
  {
    MsgDigest hash(CRYPTO_ALG_SHA384);
    // Everything behind the two headers is covered: 8 + 893 = 901 bytes of the request and 8 + 20
    // = 28 of the answer. Both must still be unchanged when they are hashed.
    hash->Update(kaReq.data() + 8, 893);
    hash->Update(kaResp + 8, 20);
    if (hash->Finish(ctx->HandshakeHash, sizeof(ctx->HandshakeHash)) != 0) {
      QV_DBG_ERROR("ChifSecurity: Can't generate KeyAgreement packet hash, returns CHIFERR_AccessDenied(%d)\n",
                   CHIFERR_AccessDenied);
      return CHIFERR_AccessDenied;
    }
  }
  std::memcpy(ctx->RecvNonce, kaResp + 12, 16);
  // Set last, when cipher, digest and both nonces are in place; the send and receive paths refuse
  // protected traffic until then.
  ctx->keyed = 1;
  return CHIFERR_Success;
}

int ChifSec_Authenticate(HCHANNEL ch) {
  SecContext* ctx = Ctx(ch);
  if (ctx == nullptr || !ctx->constructed) return CHIFERR_InvalidParameter;
  s_UserPrivileges = 0;
  // The login request is itself protected and carries this field, so it must go out as zeros and
  // not with the key of an earlier session. It also stays zero for the types that need no login,
  // which marks the channel as having no session.
  SecureZeroMemory(ctx->SessionKey, sizeof(ctx->SessionKey));
  switch (s_Credentials.CredentialType) {
    case CHIF_CredentialType_Default:
      QV_DBG_DETAIL("ChifSec_Authenticate: CredentialType = Default\n");
      return CHIFERR_Success;
    case CHIF_CredentialType_None:
      QV_DBG_DETAIL("ChifSec_Authenticate: CredentialType = None\n");
      return CHIFERR_Success;
    case CHIF_CredentialType_SystemService:
      QV_DBG_DETAIL("ChifSec_Authenticate: CredentialType = System service\n");
      return CHIFERR_Success;
    case CHIF_CredentialType_ObscuredUserAndPassword:
      QV_DBG_DETAIL("ChifSec_Authenticate: CredentialType = User name and password\n");
      return Login(ch, ctx);
    case CHIF_CredentialType_PublicKey:
      QV_DBG_DETAIL("ChifSec_Authenticate: CredentialType = Certificate\n");
      return Login(ch, ctx);
    // An unknown type is refused, so a damaged record does not pass as a channel without login.
    default:
      QV_DBG_ERROR("ChifSec_Authenticate: Invalid CredentialType\n");
      return CHIFERR_AccessDenied;
  }
}

int ChifSec_ShouldEncryptPacket(HCHANNEL ch, const CHIFHDR* packet) {
  bool protect = ShouldEncrypt(reinterpret_cast<const uint8_t*>(packet));
  // The channel layer asks before each send: remember what went out.
  SecContext* ctx = Ctx(ch);
  // ProcessRecv uses this to decide whether a plain answer is acceptable, so the question must be
  // asked again for each request, before its answer is processed.
  if (ctx != nullptr) ctx->sentProtected = protect ? 1 : 0;
  return protect ? 1 : 0;
}

// Builds the protected packet in the channel's send buffer and leaves the caller's packet alone. A
// 20-byte packet gets the 32-byte session key (52), bytes 8 to 51 are encrypted in place, and the
// 16-byte tag at 52 makes 68, which is returned in length. Failures after the argument check set
// length to 0.
int ChifSec_PrepareSendPacket(HCHANNEL ch, const CHIFHDR* packet, int* length) {
  SecContext* ctx = Ctx(ch);
  uint8_t* out = SendBuffer(ch);
  if (ctx == nullptr || out == nullptr || packet == nullptr || length == nullptr) return CHIFERR_InvalidParameter;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(packet);
  int pktLen = PktLenOf(in);
  // The room for session key and tag is counted in before anything is copied, so the steps below
  // cannot run past the send buffer.
  if (pktLen < 8 || pktLen + CHIFSEC::OVERHEAD > kChifSecBufferSize) {
    QV_DBG_ERROR("ChifSec_PrepareSendPacket: Packet is too large\n");
    *length = 0;
    return CHIFERR_InvalidSize;
  }
  if (!ctx->keyed) {
    *length = 0;
    return CHIFERR_AccessDenied;
  }
  std::memcpy(out, in, static_cast<size_t>(pktLen));
  std::memset(out + pktLen, 0xFF, static_cast<size_t>(kChifSecBufferSize - pktLen));
  // The header stays in the clear, so the receiver can see the flag before it decrypts.
  PutLe16(out + 6, Le16(out + 6) | kSecService);
  // Appended before encryption, so the session key travels only as ciphertext.
  std::memcpy(out + pktLen, ctx->SessionKey, 32);
  pktLen += 32;
  uint8_t tag[16];
  size_t len = static_cast<size_t>(pktLen - 8);
  int rc = ctx->SessionCipher->EncryptAuthenticated(out + 8, static_cast<size_t>(pktLen - 8), out + 8, &len,
                                                    ctx->SendNonce, 12, tag, 16);
  if (rc != 0) {
    QV_DBG_ERROR("ChifSec_PrepareSendPacket: Encryption failed\n");
    *length = 0;
    return CHIFERR_AccessDenied;
  }
  std::memcpy(out + pktLen, tag, 16);
  pktLen += 16;
  // Only the length bits are replaced; the other bits of the field keep the caller's values.
  PutLe16(out, static_cast<uint32_t>((Le16(out) & ~kChifPktLenMask) | pktLen));
  *length = pktLen;
  IncrementCounter(ctx->SendNonce);
  ctx->sentProtected = 1;
  return CHIFERR_Success;
}

namespace {

// On entry length holds the bytes received, on return those delivered to dst. What was sent
// decides first: after a protected request an unprotected answer is refused, except for a short
// error packet. After a clear request, clear commands are copied and others must decrypt.
int ProcessRecv(SecContext* ctx, const uint8_t* src, uint8_t* dst, int bufferLength, uint8_t* scratch, int* length) {
  if (ctx == nullptr || src == nullptr || dst == nullptr || scratch == nullptr || length == nullptr)
    return CHIFERR_InvalidParameter;
  const int received = *length;
  if (received < 8 || received > kChifSecBufferSize || bufferLength < 8) return CHIFERR_Protocol;
  const bool secFlag = (Le16(src + 6) & kSecService) != 0;

  if (ctx->sentProtected) {
    // The answer to a protected request must itself be protected; a plain
    // error packet carries no data and is let through as the failure it is.
    if (!secFlag) {
      if (Le16(src + 4) == kChifErrorCommand && received <= 16) {
        // A buffer that is too small gets the first part only, and length tells how much.
        int n = received < bufferLength ? received : bufferLength;
        std::memcpy(dst, src, static_cast<size_t>(n));
        *length = n;
        return CHIFERR_Success;
      }
      QV_DBG_ERROR("ChifSec_ProcessRecvPacket: Unprotected answer to a protected request\n");
      *length = 0;
      return CHIFERR_AccessDenied;
    }
  } else if (!ShouldEncrypt(src)) {
    int n = received < bufferLength ? received : bufferLength;
    std::memcpy(dst, src, static_cast<size_t>(n));
    *length = n;
    return CHIFERR_Success;
  }

  const int pktLen = PktLenOf(src);
  // The length in the header comes from the other side and is compared with what really arrived,
  // so the decryption cannot read stale bytes behind the packet.
  if (pktLen > received) {
    QV_DBG_ERROR("ChifSec_ProcessRecvPacket: Incomplete packet (Recv=%04X, PktLen=%04X)\n", received, pktLen);
    *length = 0;
    return CHIFERR_Protocol;
  }
  // 24 bytes are the least: header and tag without data, which decrypts to a bare 8-byte header.
  // With 23 the data length would be negative.
  if (pktLen < 8 + CHIFSEC::GCM_TAG_SIZ) {
    QV_DBG_ERROR("ChifSec_ProcessRecvPacket: Packet shorter than its protection (PktLen=%04X)\n", pktLen);
    *length = 0;
    return CHIFERR_Protocol;
  }
  if (!ctx->keyed) {
    *length = 0;
    return CHIFERR_AccessDenied;
  }
  int outLen = 0;
  int rc;
  // GCM checks its tag over the whole ciphertext, so a packet cannot be decrypted in part. It goes
  // to scratch in full and is then cut: with pktLen 60 and a 20-byte buffer, 20 of the 44 bytes
  // are copied, while the header in them still says 44.
  if (bufferLength < pktLen - CHIFSEC::GCM_TAG_SIZ) {
    QV_DBG_DETAIL("ChifSec_ProcessRecvPacket: DstLength < SrcLength - CHIFSEC::GCM_TAG_SIZ\n");
    rc = Unprotect(ctx, src, pktLen, scratch, &outLen);
    if (rc == CHIFERR_Success) {
      int n = outLen < bufferLength ? outLen : bufferLength;
      std::memcpy(dst, scratch, static_cast<size_t>(n));
      outLen = n;
    }
    // The wipe covers the whole scratch buffer and also runs after a failure.
    SecureZeroMemory(scratch, kChifSecBufferSize);
  } else {
    rc = Unprotect(ctx, src, pktLen, dst, &outLen);
  }
  *length = rc == CHIFERR_Success ? outLen : 0;
  return rc;
}

}  // namespace

int ChifSec_ProcessRecvPacket(HCHANNEL ch, CHIFHDR* buffer, int bufferLength, int* length) {
  return ProcessRecv(Ctx(ch), RecvBuffer(ch), reinterpret_cast<uint8_t*>(buffer), bufferLength,
                     ScratchBuffer(ch), length);
}

// Testing access to the receive path without a channel.
int ChifSecTest_InitContext(void* mem, const uint8_t* key, const uint8_t* recvNonce, int sentProtected) {
  auto* ctx = static_cast<SecContext*>(mem);
  // Clears the whole context, so mem must hold at least ChifSec_GetContextSize() bytes. Key
  // agreement is skipped: the given key goes straight into the cipher.
  std::memset(mem, 0, sizeof(SecContext));
  new (&ctx->EncryptionKey) SymmetricKey(CRYPTO_ALG_AES256_GCM);
  new (&ctx->SessionCipher) SymmetricCipher(nullptr);
  ctx->constructed = 1;
  ctx->EncryptionKey->ImportKey(key);
  ctx->SessionCipher->SetKey(&ctx->EncryptionKey);
  std::memcpy(ctx->RecvNonce, recvNonce, 16);
  ctx->keyed = 1;
  ctx->sentProtected = sentProtected ? 1 : 0;
  return CHIFERR_Success;
}

int ChifSecTest_ProcessRecv(void* mem, const uint8_t* received, uint8_t* buffer, int bufferLength, uint8_t* scratch,
                            int* length) {
  return ProcessRecv(static_cast<SecContext*>(mem), received, buffer, bufferLength, scratch, length);
}

void ChifSecTest_FreeContext(void* mem) {
  auto* ctx = static_cast<SecContext*>(mem);
  // The wipe below clears this flag, so freeing a context twice does nothing the second time.
  if (!ctx->constructed) return;
  ctx->SessionCipher.~SymmetricCipher();
  ctx->EncryptionKey.~SymmetricKey();
  SecureZeroMemory(ctx, sizeof(*ctx));
}

int ChifSec_GetSessionKey(HCHANNEL ch, void* key, int* keyLength) {
  SecContext* ctx = Ctx(ch);
  if (ctx == nullptr || key == nullptr || keyLength == nullptr) return CHIFERR_InvalidParameter;
  // keyLength is the room on entry and 32 on success; on a failure it is left alone.
  if (*keyLength < 32) {
    QV_DBG_ERROR("ChifSec_GetSessionKey: returning CHIFERR_BufferTooSmall\n");
    return CHIFERR_BufferTooSmall;
  }
  // No session is all 32 bytes zero, not a zero first byte.
  if (AllZero(ctx->SessionKey, 32)) {
    QV_DBG_ERROR("ChifSec_GetSessionKey: returning CHIFERR_NotSupported\n");
    return CHIFERR_NotSupported;
  }
  std::memcpy(key, ctx->SessionKey, 32);
  *keyLength = 32;
  return CHIFERR_Success;
}

// ---------------------------------------------------------------------------
// Public functions.

int CHIFSEC::GetGeneration() { return s_Generation; }

int ChifIsSecuritySupported() {
  if (s_SecurityDisabled) return 0;
  // The controller is asked only while its generation is unknown. If it still is afterwards, the
  // answer is -1, "cannot tell", as distinct from 0, "no".
  if (s_Generation == 0) UpdateStatus();
  if (s_Generation == 0) return -1;
  if (s_Generation < 5) {
    QV_DBG_INFO("ChifIsSecuritySupported: CHIFSEC::GetGeneration() < 5 returning FALSE\n");
    return 0;
  }
  return 1;
}

int ChifIsSecurityRequired() {
  if (s_SecurityDisabled) return 0;
  if (s_Generation != 0 && s_Generation < 5) return 0;
  // The state is read afresh on each call because it can change on a running controller, unlike
  // the generation. If the query fails but an earlier one worked, the last known state is used; -1
  // is left for a controller that never answered.
  if (UpdateStatus() != CHIFERR_Success && s_Generation == 0) return -1;
  if (s_Generation < 5) return 0;
  if (s_SecurityState > 3) {
    QV_DBG_INFO("ChifIsSecurityRequired: Security is required (%d)\n", s_SecurityState);
    return 1;
  }
  QV_DBG_INFO("ChifIsSecurityRequired: Security is optional (%d)\n", s_SecurityState);
  return 0;
}

int ChifGetSecuritySupport() {
  if (s_SecurityDisabled) return 1;
  // Has to come first, as it also fetches the generation that the lines below read. Results: 3
  // required, 2 supported but optional, 1 disabled or too old, 0 unknown.
  if (ChifIsSecurityRequired() == 1) return 3;
  if (s_Generation >= 5) return 2;
  if (s_Generation >= 1) return 1;
  return 0;
}

void ChifDisableSecurity() { s_SecurityDisabled = 1; }
void ChifEnableSecurity() { s_SecurityDisabled = 0; }
int ChifIsSecurityDisabled() { return s_SecurityDisabled; }

// Also true where no credentials are needed: with security off, or on generations 1 to 4. An
// unknown generation is not excused, and then the stored type decides.
bool ChifHasCredentials() {
  if (s_SecurityDisabled) return true;
  if (s_Generation >= 1 && s_Generation < 5) return true;
  return s_Credentials.CredentialType != CHIF_CredentialType_Default;
}

// Maps library codes to channel codes for the public credential functions. Several codes share a
// result, and a code without a case becomes CHIFERR_GeneralFailure, so the mapping cannot be
// reversed.
int TranslateErrorCode(int code) {
  int r;
  switch (code) {
    case QVSRV_RC_Success:
      r = CHIFERR_Success;
      QV_DBG_INFO("TranslateErrorCode: QVSRV_RC_Success %d\n", r);
      break;
    case QVSRV_RC_Canceled:
      r = CHIFERR_NotReady;
      QV_DBG_INFO("TranslateErrorCode: CHIFERR_NotReady %d\n", r);
      break;
    case QVSRV_RC_ConflictingOptions:
    case QVSRV_RC_InvalidData:
      r = CHIFERR_Protocol;
      QV_DBG_INFO("TranslateErrorCode: QVSRV_RC_InvalidData || QVSRV_RC_ConflictingOptions %d\n", r);
      break;
    case QVSRV_RC_InvalidParameter:
    case QVSRV_RC_MissingParameter:
      r = CHIFERR_InvalidParameter;
      QV_DBG_INFO("TranslateErrorCode: CHIFERR_InvalidParameter %d\n", r);
      break;
    case QVSRV_RC_AccessDenied:
      r = CHIFERR_AccessDenied;
      QV_DBG_INFO("TranslateErrorCode: CHIFERR_AccessDenied %d\n", r);
      break;
    case QVSRV_RC_NotSupported:
      r = CHIFERR_NotSupported;
      QV_DBG_INFO("TranslateErrorCode: CHIFERR_NotSupported %d\n", r);
      break;
    default:
      r = CHIFERR_GeneralFailure;
      QV_DBG_INFO("TranslateErrorCode: CHIFERR_GeneralFailure %d\n", r);
      break;
  }
  return r;
}

int ChifUseCredentials(const Credentials* credentials) {
  if (credentials == nullptr) {
    QV_DBG_ERROR("ChifUseCredentials: Invalid parameter: pCredentials == NULL\n");
    return CHIFERR_InvalidParameter;
  }
  // The old record is dropped before the new one is processed, so a refused call leaves neither.
  // Clearing the privileges makes the next ChifGetUserPrivileges verify again and not report the
  // former user's bits.
  Credentials::Free(&s_Credentials);
  s_UserPrivileges = 0;
  int rc = ProcessCredentials(credentials, &s_Credentials);
  // A refused record is not kept: later channels must not run with it.
  if (rc != QVSRV_RC_Success) Credentials::Free(&s_Credentials);
  return TranslateErrorCode(rc);
}

int ChifVerifyCredentials() {
  if (s_SecurityDisabled) return CHIFERR_NotSupported;
  // Only a definite 0 ends here, as there is nothing to verify then. With -1 the channel is tried
  // all the same, and its error tells what is wrong.
  if (ChifIsSecuritySupported() == 0) return CHIFERR_Success;
  HCHANNEL ch = nullptr;
  int rc = OpenChannel(&ch, 1);
  if (rc != CHIFERR_Success) {
    QV_DBG_ERROR("VerifySecurity: ChifCreate failed (%d)\n", rc);
  } else {
    uint8_t req[8];
    uint8_t resp[24] = {};
    // Command 0x0124 with service 0 is not among the clear commands, so it counts as one to be
    // protected, and the controller's reply to it serves as the test.
    Header(req, 8, 0xFF02, 0x0124, 0);
    rc = Exchange(ch, req, resp, sizeof(resp));
    if (rc == CHIFERR_Success && Le32(resp + 8) != 0) rc = CHIFERR_CommandFailed;
    CloseChannel(ch);
    if (rc != CHIFERR_Success && rc != CHIFERR_CommandFailed && rc != CHIFERR_AccessDenied)
      QV_DBG_ERROR("VerifySecurity: Transaction failed (%d)\n", rc);
  }
  if (rc == CHIFERR_Success) {
    QV_DBG_INFO("ChifVerifyCredentials: Credentials are valid\n");
    return CHIFERR_Success;
  }
  // An error from the controller and a denied channel both mean bad credentials; other codes are
  // returned as they are and mean that the controller could not be reached properly.
  if (rc == CHIFERR_CommandFailed || rc == CHIFERR_AccessDenied) {
    QV_DBG_ERROR("VerifySecurity: Security is required\n");
    QV_DBG_ERROR("ChifVerifyCredentials: Credentials ARE NOT valid\n");
    return CHIFERR_AccessDenied;
  }
  QV_DBG_ERROR("ChifVerifyCredentials: Can't communicate with BMC\n");
  return rc;
}

int ChifGetUserPrivileges(uint32_t* bits) {
  if (bits == nullptr) return CHIFERR_InvalidParameter;
  // Zero means that no login has stored any bits, so a verification is made first. If that
  // succeeds without a login, for instance on an older controller, the result is 0 bits with
  // success.
  if (s_UserPrivileges == 0) {
    int rc = ChifVerifyCredentials();
    if (rc != CHIFERR_Success) return rc;
  }
  *bits = s_UserPrivileges;
  QV_DBG_INFO("ChifGetUserPrivileges: Privilege bits = %08X\n", s_UserPrivileges);
  return CHIFERR_Success;
}

// This and the save function below only translate the library's code into a channel code. The
// record is the caller's and does not become the active one until it is passed to
// ChifUseCredentials.
int ChifLoadCredentialsFromFile(Credentials* credentials, const char* path) {
  return TranslateErrorCode(LoadCredentialsFromFile(credentials, path));
}

int ChifSaveCredentialsToFile(Credentials* credentials, const char* path) {
  return TranslateErrorCode(SaveCredentialsToFile(credentials, path));
}

void ChifFreeCredentials(Credentials* credentials) { Credentials::Free(credentials); }
