// Test certificates and keys, made once per test process with the openssl
// command in a private temporary directory (nothing secret is committed).
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "progrun.h"

namespace cryptofix {

inline int Sh(const std::string& script) { return testbed::RunProgram({"/bin/sh", "-c", script}).status; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::string s = ReadAll(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Issuer of the factory-default controller certificate, as the library is
// built with it.
constexpr const char* kDefaultIssuerSubj =
    "/CN=Default Issuer (Do not trust)/O=Zev Enterprise Company LLC/OU=ISS/L=Houston/ST=Texas/C=US";

// Pass phrase of the test's encrypted keys and PFX files.
constexpr const char* kKeyPass = "k3y-Pass!word";

struct Material {
  std::string dir;
  bool ok = false;
  std::string Path(const char* name) const { return dir + "/" + name; }
};

// Files: ca.pem/ca.key (RSA 2048 CA); kep.pem/kep.key (P-384 controller
// cert signed by the CA); kep.der; client.pem/client.key (RSA 2048 client
// signed by the CA), client.der, client-enc.key (PEM, encrypted),
// client.p8.der (encrypted PKCS#8 DER), client.pfx; self.pem (self-signed
// RSA 2048); default.pem (issued by the default issuer, also self-signed);
// rsa3072.pem; p256.pem; expired.pem (signed by the CA, expired); foreign.pem
// (P-384, signed by another CA).
inline const Material& Get() {
  static Material m = [] {
    Material mm;
    char tmpl[] = "/tmp/cryptofix.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return mm;
    mm.dir = tmpl;
    std::string d = mm.dir;
    std::string pass = kKeyPass;
    std::string s =
        "set -e; cd '" + d + "'; exec 2>gen.log;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Test CA/O=Test' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
        "openssl ecparam -name secp384r1 -genkey -noout -out kep.key;"
        "openssl req -new -key kep.key -out kep.csr -subj '/CN=kep.test/O=Test';"
        "openssl x509 -req -in kep.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out kep.pem -days 30;"
        "openssl x509 -in kep.pem -outform DER -out kep.der;"
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj '/CN=client/O=Test';"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 30;"
        "openssl x509 -in client.pem -outform DER -out client.der;"
        "openssl pkey -in client.key -aes256 -passout pass:'" + pass + "' -out client-enc.key;"
        "openssl pkcs8 -topk8 -in client.key -outform DER -v2 aes256 -passout pass:'" + pass + "' -out client.p8.der;"
        "openssl pkcs12 -export -in client.pem -inkey client.key -passout pass:'" + pass + "' -out client.pfx;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 30 -subj '/CN=self/O=Test';"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout default.key -out default.pem -days 30 -subj '" +
        std::string(kDefaultIssuerSubj) + "';"
        "openssl req -x509 -newkey rsa:3072 -nodes -keyout r3072.key -out rsa3072.pem -days 30 -subj '/CN=r3072';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout p256.key -out p256.pem "
        "-days 30 -subj '/CN=p256';"
        "openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj '/CN=expired/O=Test';"
        "openssl x509 -req -in expired.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired.pem -days -1;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout fca.key -out fca.pem -days 30 -subj '/CN=Foreign CA' "
        "-addext basicConstraints=critical,CA:TRUE;"
        "openssl ecparam -name secp384r1 -genkey -noout -out foreign.key;"
        "openssl req -new -key foreign.key -out foreign.csr -subj '/CN=foreign';"
        "openssl x509 -req -in foreign.csr -CA fca.pem -CAkey fca.key -CAcreateserial -out foreign.pem -days 30;";
    mm.ok = Sh(s) == 0;
    static std::string cleanup = "rm -rf '" + d + "'";
    std::atexit([] { Sh(cleanup); });
    return mm;
  }();
  return m;
}

}  // namespace cryptofix
