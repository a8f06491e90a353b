// Certificate, PFX and private-key imports of the crypto wrappers over any
// bytes. Byte 0 selects the import and its encoding (bits 0-1: 0 certificate,
// 1 PFX, 2 private key; bits 2-3: detect, DER, PEM); the password is
// "fuzz-pass". A certificate that imports is exported again.
#include <cstddef>
#include <cstdint>

#include "security/crypto.h"

using namespace qvsrv::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Initialize() == 0;
  if (!ready || size < 1) return 0;
  const int kind = data[0] & 3;
  const int encoding = (data[0] >> 2) & 3;
  ++data;
  --size;
  PublicKeyContext ctx;
  int rc;
  if (kind == 0) rc = ctx->ImportCertificate(data, size, encoding);
  else if (kind == 1) rc = ctx->ImportPFX(data, size, "fuzz-pass", encoding);
  else rc = ctx->ImportPrivateKey(data, size, "fuzz-pass", encoding);
  if (rc == 0 && ctx->HasCertificate()) {
    uint8_t der[4096];
    size_t length = sizeof der;
    ctx->ExportCertificate(der, &length, CRYPTO_ENC_DER);
    ctx->ValidateCertificate();
  }
  return 0;
}
