// Security side of the emulated controller.
#include "emusec.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "emukep.h"

namespace testbed {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads a little-endian word: bytes 12 0E give 0x0E12, 3602. Nothing is range checked here, so
// callers test the packet size first.
uint16_t G16(const Bytes& b, size_t o) { return uint16_t(b[o] | b[o + 1] << 8); }
uint32_t G32(const Bytes& b, size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}
void P16(Bytes& b, size_t o, uint32_t v) {
  b[o] = uint8_t(v);
  b[o + 1] = uint8_t(v >> 8);
}
void P32(Bytes& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = uint8_t(v >> (8 * i));
}

// Builds a zeroed reply whose header mirrors the request: own size, the request's word at 2, its
// command with 0x8000 set (0x0140 becomes 0x8140) and its service. The status at offset 8 thus
// reads 0 until a caller stores an error there. The request needs a full 8-byte header.
Bytes Answer(const Bytes& req, size_t size) {
  Bytes a(size, 0);
  P16(a, 0, uint32_t(size));
  P16(a, 2, G16(req, 2));
  P16(a, 4, G16(req, 4) | 0x8000);
  P16(a, 6, G16(req, 6));
  return a;
}

Bytes Sha(const EVP_MD* md, const uint8_t* p, size_t n) {
  Bytes out(size_t(EVP_MD_get_size(md)));
  unsigned len = 0;
  EVP_Digest(p, n, out.data(), &len, md, nullptr);
  return out;
}

// Counts up bytes 8 to 11 of the nonce as a little-endian number, so FF 00 00 00 becomes 00 01 00
// 00. A wrap does not carry into the first 8 bytes.
void Bump(uint8_t* nonce) {
  uint32_t c = uint32_t(nonce[8]) | uint32_t(nonce[9]) << 8 | uint32_t(nonce[10]) << 16 | uint32_t(nonce[11]) << 24;
  ++c;
  for (int i = 0; i < 4; ++i) nonce[8 + i] = uint8_t(c >> (8 * i));
}

// One AES-256-GCM pass with a 12-byte nonce. The tag is an output when encrypting and an input
// when decrypting. No additional data is fed in, so the tag does not cover the packet header,
// which callers carry over and patch themselves.
bool Gcm(bool enc, const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
         uint8_t* tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, key, nonce, enc) == 1 &&
            EVP_CipherUpdate(c, out, &len, in, int(n)) == 1;
  // The expected tag has to be in place before the final call, since that call does the
  // comparison; when encrypting, the tag exists only after it.
  if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(c, out + len, &len) == 1;
  if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

}  // namespace

// Keeps the 8-byte header in clear, encrypts the rest and appends the 16-byte tag, so a 56-byte
// answer becomes 72. An answer without a full header comes back unchanged. The nonce is not
// advanced here; Protect() does that.
std::vector<uint8_t> EmuSecProtect(const uint8_t* key, const uint8_t* nonce, const std::vector<uint8_t>& answer,
                                   bool corruptTag) {
  if (answer.size() < 8) return answer;
  Bytes out(answer.size() + 16);
  std::memcpy(out.data(), answer.data(), 8);
  uint8_t tag[16];
  Gcm(true, key, nonce, answer.data() + 8, answer.size() - 8, out.data() + 8, tag);
  // Flipped after encryption, so the ciphertext stays right and only the receiver's tag check
  // fails.
  if (corruptTag) tag[3] ^= 0x10;
  std::memcpy(out.data() + answer.size(), tag, 16);
  // The copied header still holds the plain size and service, so the size is rewritten to include
  // the tag and 0x0100 marks the packet as protected.
  P16(out, 0, uint32_t(out.size()));
  P16(out, 6, G16(out, 6) | 0x0100);
  return out;
}

namespace {

// Security state of one connection, kept in its EmuKepConn. It moves from an ECDH key pair
// (GetCertificate) to traffic keys (KeyAgreement) to a session (Login or CertLogin).
struct ConnState {
  EVP_PKEY* ecdh = nullptr;
  bool keyed = false;
  uint8_t key[32] = {};
  uint8_t hostNonce[16] = {};  // host to controller
  uint8_t kepNonce[16] = {};   // controller to host
  // After a login the host must repeat these 32 bytes at the end of its protected requests.
  uint8_t session[32] = {};
  bool loggedIn = false;
  // SHA-384 over the key agreement's data; CertLogin checks the client's signature against it.
  uint8_t handshake[48] = {};
  ~ConnState() {
    EVP_PKEY_free(ecdh);
    OPENSSL_cleanse(key, sizeof(key));
  }
};

// Sits between the connection and the emulator. Inbound answers the handshake and logins itself
// and hands other protected requests on as plain ones; Outbound then encrypts their answers. m_ is
// held throughout both, so the private helpers expect it to be locked already.
class Layer final : public EmuKepLayer, public EmuSecurity {
 public:
  Layer(EmuKep& emu, const EmuSecConfig& config) : emu_(emu) { SetConfig(config); }
  ~Layer() override {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  // Replaces the certificate and key along with the settings. A file that cannot be opened or
  // parsed leaves its pointer null, and GetCertificate then answers with status 1.
  void SetConfig(const EmuSecConfig& config) override {
    std::lock_guard<std::mutex> g(m_);
    cfg_ = config;
    X509_free(cert_);
    EVP_PKEY_free(key_);
    cert_ = nullptr;
    key_ = nullptr;
    if (FILE* f = std::fopen(config.certFile.c_str(), "r")) {
      cert_ = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
    if (FILE* f = std::fopen(config.keyFile.c_str(), "r")) {
      key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
  }

  EmuSecStats Stats() const override {
    std::lock_guard<std::mutex> g(m_);
    return stats_;
  }

  void OnOpen(EmuKepConn& c) override { c.state = std::make_shared<ConnState>(); }

  Verdict Inbound(EmuKepConn& c, Bytes& pkt, Bytes& answer) override {
    if (pkt.size() < 8) return Pass;
    auto st = std::static_pointer_cast<ConnState>(c.state);
    if (!st) return Pass;
    std::lock_guard<std::mutex> g(m_);
    // Cleared for the new packet, so that a plain request does not get an encrypted answer because
    // of an earlier protected one.
    pendingProtect_[c.fd] = false;
    uint16_t cmd = G16(pkt, 4) & 0x7FFF;
    uint16_t service = G16(pkt, 6);
    // Only the low 14 bits count as the length; bytes beyond it are cut off below.
    size_t len = G16(pkt, 0) & 0x3FFF;
    if (len < 8 || len > pkt.size()) return Pass;
    pkt.resize(len);
    if (cmd == 0x0140 && (service & 0xFF) == 0) return GetCertificate(*st, pkt, answer);
    if (cmd == 0x0141 && (service & 0xFF) == 0) {
      if (cfg_.resetInHandshake) {
        // Cleared on use, so one SetConfig() triggers a single reset.
        cfg_.resetInHandshake = false;
        EmuKepFault f;
        f.kind = KepFault::Reset;
        f.command = 0x0141;
        emu_.AddFault(f);
        return Pass;
      }
      return KeyAgreement(*st, pkt, answer);
    }
    if (!(service & 0x0100) || (service & 0xFF) != 0) return Pass;  // plain request
    // These two commands go on untouched, without decryption, even with the protected bit set.
    if (cmd == 0x0002 || cmd == 0x0FFF) return Pass;

    // A protected request.
    if (!st->keyed || len < 8 + 48) {
      ++stats_.badPackets;
      return Drop;
    }
    // The minimum of 56 bytes is header 8, trailer 32 and tag 16, so the subtractions cannot go
    // below zero. With len 100, 76 bytes are decrypted into an 84-byte buffer, and 52 remain once
    // the trailer is cut.
    Bytes plain(len - 16);
    std::memcpy(plain.data(), pkt.data(), 8);
    Bytes tag(pkt.end() - 16, pkt.end());
    bool ok = Gcm(false, st->key, st->hostNonce, pkt.data() + 8, len - 16 - 8, plain.data() + 8, tag.data());
    // Advances before the result is looked at, so a packet that fails its tag check uses up a
    // nonce value too.
    Bump(st->hostNonce);
    if (!ok) {
      ++stats_.badPackets;
      return Drop;
    }
    ++stats_.protectedIn;
    const uint8_t* trailer = plain.data() + plain.size() - 32;
    plain.resize(plain.size() - 32);
    // Size and service bit are restored to those of an unprotected request, which is what the
    // login helpers and the emulator get to see.
    P16(plain, 0, uint32_t(plain.size()));
    P16(plain, 6, service & ~0x0100u);
    // Both logins are handled ahead of the trailer check, because the host has no session bytes to
    // send until one succeeds.
    if (cmd == 0x0078) {
      answer = Login(*st, plain);
      Protect(*st, answer);
      return Answered;
    }
    if (cmd == 0x014A) {
      answer = CertLogin(*st, plain);
      Protect(*st, answer);
      return Answered;
    }
    // Compared only while logged in; before a login, or after a logout, requests pass whatever the
    // trailer holds. The refusal carries 0xFFFF in place of the command.
    if (st->loggedIn && std::memcmp(trailer, st->session, 32) != 0) {
      answer = Answer(plain, 12);
      P16(answer, 4, 0xFFFF);
      P32(answer, 8, kErrAccessDenied);
      Protect(*st, answer);
      return Answered;
    }
    pkt = plain;
    // Tells Outbound that the answer to this request must be encrypted.
    pendingProtect_[c.fd] = true;
    return Pass;
  }

  void Outbound(EmuKepConn& c, const EmuKepRequest&, Bytes& answer) override {
    std::lock_guard<std::mutex> g(m_);
    auto it = pendingProtect_.find(c.fd);
    if (it == pendingProtect_.end() || !it->second) return;
    it->second = false;
    auto st = std::static_pointer_cast<ConnState>(c.state);
    if (st) Protect(*st, answer);
  }

  void OnClose(EmuKepConn& c) override {
    std::lock_guard<std::mutex> g(m_);
    // The map is keyed by descriptor, a number the system may give to a later connection, so the
    // entry goes with this one.
    pendingProtect_.erase(c.fd);
  }

 private:
  // Encrypts with the controller's nonce and then advances it. An answer left plain does not
  // advance it, so the counter follows the number of encrypted answers.
  void Protect(ConnState& st, Bytes& answer) {
    if (cfg_.plainAnswers || answer.size() < 8) return;
    answer = EmuSecProtect(st.key, st.kepNonce, answer, cfg_.corruptTag);
    Bump(st.kepNonce);
  }

  void NewSession(ConnState& st) {
    RAND_bytes(st.session, 32);
    // Forces the first byte to zero on request and to nonzero otherwise: the OR turns 0x00 into
    // 0x01.
    st.session[0] = cfg_.sessionKeyZeroFirstByte ? 0 : uint8_t(st.session[0] | 1);
    st.loggedIn = true;
  }

  // Answer layout: status at 8, certificate length at 12 and up to 3072 bytes at 14, point length
  // at 3086 and point at 3088, signature length at 3344 and up to 256 bytes at 3346, which ends at
  // 3602. The private half stays in st.ecdh for KeyAgreement, so this request must come first.
  Verdict GetCertificate(ConnState& st, const Bytes& req, Bytes& answer) {
    answer = Answer(req, 3602);
    EVP_PKEY_free(st.ecdh);
    st.ecdh = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1");
    unsigned char* der = nullptr;
    int derLen = cert_ ? i2d_X509(cert_, &der) : -1;
    uint8_t point[256];
    size_t pointLen = 0;
    if (derLen <= 0 || derLen > 3072 || st.ecdh == nullptr || key_ == nullptr ||
        EVP_PKEY_get_octet_string_param(st.ecdh, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &pointLen) != 1) {
      OPENSSL_free(der);
      P32(answer, 8, 1);
      return Answered;
    }
    P16(answer, 12, uint32_t(derLen));
    std::memcpy(answer.data() + 14, der, size_t(derLen));
    OPENSSL_free(der);
    P16(answer, 3086, uint32_t(pointLen));
    std::memcpy(answer.data() + 3088, point, pointLen);
    Bytes d = Sha(EVP_sha512(), point, pointLen);
    // Changing the digest before signing gives a well-formed signature that does not match the
    // point sent.
    if (cfg_.badSignature) d[0] ^= 0xFF;
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key_, nullptr);
    // Goes in as the room left in the answer and comes back as the real length; a key whose
    // signatures exceed 256 bytes ends in status 1.
    size_t sigLen = 256;
    bool ok = EVP_PKEY_sign_init(pc) == 1;
    if (ok && EVP_PKEY_get_base_id(key_) == EVP_PKEY_RSA)
      ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(pc, EVP_sha512()) == 1;
    ok = ok && EVP_PKEY_sign(pc, answer.data() + 3346, &sigLen, d.data(), d.size()) == 1;
    EVP_PKEY_CTX_free(pc);
    if (!ok) {
      P32(answer, 8, 1);
      return Answered;
    }
    P16(answer, 3344, uint32_t(sigLen));
    return Answered;
  }

  Verdict KeyAgreement(ConnState& st, const Bytes& req, Bytes& answer) {
    answer = Answer(req, 28);
    // Dropped before any check, so a failed agreement leaves the connection without keys or
    // session.
    st.keyed = false;
    st.loggedIn = false;
    std::memset(st.session, 0, sizeof(st.session));
    // 901 bytes cover the fields read below: point from 10, nonce at 884 to 899, and the hashed
    // range up to 900. A shorter request gets length 0 and fails in the next test.
    size_t hostLen = req.size() >= 901 ? G16(req, 8) : 0;
    if (st.ecdh == nullptr || hostLen == 0 || hostLen > 272) {
      P32(answer, 8, 1);
      return Answered;
    }
    // The host's point as a key on the curve.
    char group[] = "secp384r1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                             const_cast<uint8_t*>(req.data() + 10), hostLen),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    bool ok = EVP_PKEY_fromdata_init(fc) == 1 && EVP_PKEY_fromdata(fc, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(fc);
    uint8_t secret[64];
    size_t secretLen = sizeof(secret);
    if (ok) {
      EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(st.ecdh, nullptr);
      ok = EVP_PKEY_derive_init(dc) == 1 && EVP_PKEY_derive_set_peer(dc, peer) == 1 &&
           EVP_PKEY_derive(dc, secret, &secretLen) == 1;
      EVP_PKEY_CTX_free(dc);
    }
    EVP_PKEY_free(peer);
    if (!ok) {
      P32(answer, 8, 1);
      return Answered;
    }
    // Session key: HMAC-SHA-512 keyed by SHA-384(secret) (64 bytes, zero
    // padded) over counter 1, "CHIF_KDF", 0, "Kep and Server", 512 bits.
    Bytes hk = Sha(EVP_sha384(), secret, secretLen);
    // HMAC itself pads short keys with zeros up to the 128-byte block of SHA-512, so this padding
    // does not alter the result.
    hk.resize(64, 0);
    static const char kLabel[] = "CHIF_KDF";
    static const char kContext[] = "Kep and Server";
    Bytes m = {1, 0, 0, 0};
    m.insert(m.end(), kLabel, kLabel + 8);
    m.push_back(0);
    m.insert(m.end(), kContext, kContext + 14);
    // 512 as a little-endian 32-bit number: 0x0200 is stored as 00 02 00 00.
    for (uint8_t b : {0x00, 0x02, 0x00, 0x00}) m.push_back(b);
    uint8_t t[64];
    unsigned tl = 0;
    HMAC(EVP_sha512(), hk.data(), int(hk.size()), m.data(), m.size(), t, &tl);
    std::memcpy(st.key, t, 32);
    OPENSSL_cleanse(secret, sizeof(secret));
    std::memcpy(st.hostNonce, req.data() + 884, 16);
    RAND_bytes(st.kepNonce, 12);
    std::memset(st.kepNonce + 12, 0, 4);
    std::memcpy(answer.data() + 12, st.kepNonce, 16);
    // Hashes 893 request bytes and 20 answer bytes, so the status and the controller's nonce must
    // already be in the answer.
    Bytes h(req.begin() + 8, req.begin() + 901);
    h.insert(h.end(), answer.begin() + 8, answer.begin() + 28);
    Bytes hh = Sha(EVP_sha384(), h.data(), h.size());
    std::memcpy(st.handshake, hh.data(), 48);
    st.keyed = true;
    ++stats_.handshakes;
    return Answered;
  }

  // Operation 1 logs out and 0 logs in, with the user at 12 and the password at 140, 128 bytes
  // each, hence the minimum of 268. A refused login leaves an existing session as it was.
  Bytes Login(ConnState& st, const Bytes& req) {
    Bytes a = Answer(req, 56);
    if (req.size() < 12) {
      P32(a, 8, 1);
      return a;
    }
    uint32_t op = G32(req, 8);
    if (op == 1) {
      st.loggedIn = false;
      std::memset(st.session, 0, sizeof(st.session));
      ++stats_.logouts;
      return a;
    }
    if (op != 0 || req.size() < 268) {
      P32(a, 8, 1);
      return a;
    }
    // A name that fills all 128 bytes needs no terminator.
    std::string user(reinterpret_cast<const char*>(req.data() + 12), strnlen(reinterpret_cast<const char*>(req.data() + 12), 128));
    std::string pw(reinterpret_cast<const char*>(req.data() + 140), strnlen(reinterpret_cast<const char*>(req.data() + 140), 128));
    for (const auto& acc : emu_.Config().accounts) {
      if (acc.user == user && acc.password == pw) {
        NewSession(st);
        P32(a, 20, acc.privileges);
        std::memcpy(a.data() + 24, st.session, 32);
        ++stats_.logins;
        return a;
      }
    }
    ++stats_.refusedLogins;
    P32(a, 8, 0x0000000D);
    return a;
  }

  // Logs in by certificate: signature at 24 (up to 512 bytes), certificate at 536 (up to 3064),
  // together 3600. The certificate must chain to clientCaFile, and its key must have signed this
  // connection's handshake hash, so a signature from another handshake does not match.
  Bytes CertLogin(ConnState& st, const Bytes& req) {
    Bytes a = Answer(req, 44);
    bool ok = req.size() >= 3600;
    uint32_t certLen = ok ? G32(req, 16) : 0, sigLen = ok ? G32(req, 20) : 0;
    ok = ok && certLen > 0 && certLen <= 3064 && sigLen > 0 && sigLen <= 512;
    X509* client = nullptr;
    if (ok) {
      const unsigned char* p = req.data() + 536;
      client = d2i_X509(nullptr, &p, long(certLen));
      ok = client != nullptr;
    }
    if (ok) {
      X509_STORE* store = X509_STORE_new();
      ok = X509_STORE_load_file(store, cfg_.clientCaFile.c_str()) == 1;
      X509_STORE_CTX* vc = X509_STORE_CTX_new();
      ok = ok && X509_STORE_CTX_init(vc, store, client, nullptr) == 1 && X509_verify_cert(vc) == 1;
      X509_STORE_CTX_free(vc);
      X509_STORE_free(store);
    }
    if (ok) {
      EVP_PKEY* pub = X509_get0_pubkey(client);
      EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(pub, nullptr);
      ok = pc && EVP_PKEY_verify_init(pc) == 1;
      if (ok && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA)
        ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(pc, EVP_sha384()) == 1;
      ok = ok && EVP_PKEY_verify(pc, req.data() + 24, sigLen, st.handshake, 48) == 1;
      EVP_PKEY_CTX_free(pc);
    }
    X509_free(client);
    if (!ok) {
      ++stats_.refusedLogins;
      P32(a, 8, 0x0000000D);
      return a;
    }
    NewSession(st);
    std::memcpy(a.data() + 12, st.session, 32);
    ++stats_.logins;
    return a;
  }

  EmuKep& emu_;
  // Guards the members below as well as the connection states; mutable so that the const Stats()
  // can lock it.
  mutable std::mutex m_;
  EmuSecConfig cfg_;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  EmuSecStats stats_;
  std::map<int, bool> pendingProtect_;
};

}  // namespace

// The emulator and the caller share one object: the first uses it as its layer, the second to
// change settings and read counters. It holds a reference to emu, which must outlive its use.
std::shared_ptr<EmuSecurity> InstallEmuSecurity(EmuKep& emu, const EmuSecConfig& config) {
  auto layer = std::make_shared<Layer>(emu, config);
  emu.SetLayer(layer);
  return layer;
}

}  // namespace testbed
