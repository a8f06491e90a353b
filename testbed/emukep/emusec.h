// Test bed: the security side of the emulated controller (generation 5 and
// later). Installed on an EmuKep with InstallEmuSecurity; written from the
// channel's packet formats with OpenSSL directly, sharing no code with the
// server library.
//
// Commands it answers (Service 0x0100):
//   GetCertificate 0x0140: the controller certificate (DER) at 14, its ECDH
//     P-384 public key at 3088 and the signature over SHA-512 of that key
//     (RSA PKCS#1 v1.5 or ECDSA with the certificate's key) at 3346; a fresh
//     ECDH key per request.
//   KeyAgreement 0x0141: the host's key at 10 (length at 8) and its nonce at
//     884; agrees the secret, derives the AES-256-GCM key (SHA-384 of the
//     secret as HMAC-SHA-512 key over the counter-mode input with the label
//     "CHIF_KDF" and the context "Kep and Server") and answers its own nonce
//     at 12-27.
//   0x0078 (protected) operation 0: password login against the accounts;
//     operation 1: logout. 0x014A (protected): certificate login: the client
//     certificate must verify against the client CA and the signature over
//     SHA-384 of the handshake (request 8-900, answer 8-27) must verify.
// Every other protected request is decrypted (its 32-byte trailer must be the
// session key once logged in), dispatched as a plain packet, and its answer
// protected (ciphertext of the body and a 16-byte tag, no trailer). A
// protected answer goes out for every protected request; nonces carry a
// little-endian counter in bytes 8-11, one per direction.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testbed {

class EmuKep;

struct EmuSecConfig {
  std::string certFile;      // controller certificate, PEM
  std::string keyFile;       // its private key, PEM
  std::string clientCaFile;  // CA that client certificates must chain to
  // Modes.
  bool plainAnswers = false;      // answer protected requests in the clear
  bool badSignature = false;      // sign something else than the ECDH key
  bool resetInHandshake = false;  // controller reset on the next KeyAgreement
  bool corruptTag = false;        // flip a tag bit of every protected answer
  bool sessionKeyZeroFirstByte = false;  // session keys begin with a zero byte
};

struct EmuSecStats {
  int handshakes = 0;      // completed key agreements
  int logins = 0;          // successful logins (password or certificate)
  int refusedLogins = 0;
  int protectedIn = 0;     // protected requests decrypted
  int badPackets = 0;      // protected requests that failed to decrypt
  int logouts = 0;
};

class EmuSecurity;

// The controller's protection of one answer (header in clear with bit 8 of
// Service set, body encrypted, 16-byte tag) under a key and nonce; for seeds
// and fixtures.
std::vector<uint8_t> EmuSecProtect(const uint8_t* key, const uint8_t* nonce, const std::vector<uint8_t>& answer,
                                   bool corruptTag = false);

// Installs the security layer; the returned handle changes modes and reads
// counters while the emulator runs.
std::shared_ptr<EmuSecurity> InstallEmuSecurity(EmuKep& emu, const EmuSecConfig& config);

class EmuSecurity {
 public:
  virtual ~EmuSecurity() = default;
  virtual void SetConfig(const EmuSecConfig& config) = 0;
  virtual EmuSecStats Stats() const = 0;
};

}  // namespace testbed
