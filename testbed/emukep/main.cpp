// emukep --root ROOT [--config FILE]: serves the emulated controller under
// ROOT until SIGTERM or SIGINT; SIGUSR1 makes it send a trap of its own,
// SIGUSR2 resets it (every channel, WebSocket connection and Redfish session
// dropped, the next reset_refusals opens refused), SIGHUP cuts every open WebSocket
// connection.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>

#include "emuaccounts.h"
#include "emublob.h"
#include "emuhealth.h"
#include "emukep.h"
#include "emuproxy.h"
#include "emusec.h"
#include "emuredfish.h"
#include "emuws.h"

namespace {

// A self-signed P-384 certificate and its key for the controller, written
// under the root (the key with mode 0600).
bool MakeCertificate(const std::string& certFile, const std::string& keyFile, std::string* error) {
  // Nothing returns early from here on: each step runs only while ok holds, so a failure at any
  // point still reaches the two frees at the end, which accept null.
  EVP_PKEY* key = EVP_EC_gen("P-384");
  X509* x = X509_new();
  bool ok = key != nullptr && x != nullptr;
  if (ok) {
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("emulated controller"), -1, -1, 0);
    // The issuer equals the subject because the certificate signs itself. Names, dates and key
    // must all be set before X509_sign, whose signature covers them.
    X509_set_issuer_name(x, name);
    // X509_sign returns the signature's length, or 0 on failure, hence the test for more than 0.
    ok = X509_sign(x, key, EVP_sha384()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(certFile.c_str(), "w");
    ok = c != nullptr && PEM_write_X509(c, x) == 1;
    // Buffered data may fail to reach the disk only at the close, so its result counts too. The
    // close stands before "&& ok" so that it also runs after a failed write.
    if (c) ok = (std::fclose(c) == 0) && ok;
  }
  if (ok) {
    // fopen asks for mode 0666, and 0666 without 077 gives 0600, so a new key file is private from
    // the moment it exists. The mask belongs to the whole process and is put back right after the
    // open.
    mode_t old = ::umask(077);
    FILE* k = std::fopen(keyFile.c_str(), "w");
    ::umask(old);
    ok = k != nullptr && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (k) ok = (std::fclose(k) == 0) && ok;
  }
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) *error = "cannot make the controller certificate " + certFile;
  return ok;
}

}  // namespace

// Returns 0 after a stop signal, 1 when the emulator cannot be set up or throws, and 2 for bad
// arguments or a bad configuration.
int main(int argc, char** argv) {
  std::string root, config;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given as the last word has no value and falls through to the usage message.
    if ((a == "--root" || a == "--config") && i + 1 < argc) {
      (a == "--root" ? root : config) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: emukep --root ROOT [--config FILE]\n");
      return 2;
    }
  }
  // The last test refuses a root made of slashes alone, such as "//"; "/tmp/bed" passes.
  if (root.empty() || root[0] != '/' || root.find_first_not_of('/') == std::string::npos) {
    std::fprintf(stderr, "emukep: --root must name an absolute directory other than /\n");
    return 2;
  }
  testbed::EmuKepConfig cfg;
  std::string error;
  if (!config.empty() && !testbed::LoadEmuKepConfig(config, &cfg, &error)) {
    std::fprintf(stderr, "emukep: %s\n", error.c_str());
    return 2;
  }
  // Block the stop signals before the serving thread starts, then wait for one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGHUP);
  // Threads inherit this mask. One started earlier would leave these signals unblocked, and their
  // default action would end the process instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    // Declared before the services that refer to it, so it is destroyed after them, also when an
    // exception unwinds this block.
    testbed::EmuKep kep(root, cfg);
    std::shared_ptr<testbed::EmuSecurity> security;
    // 1 forces the layer on, a negative value leaves it to the generation, anything else keeps it
    // off: -1 with generation 5 installs it, 0 with generation 5 does not.
    if (cfg.security == 1 || (cfg.security < 0 && cfg.generation >= 5)) {
      testbed::EmuSecConfig sec;
      sec.certFile = cfg.certFile;
      sec.keyFile = cfg.keyFile;
      sec.clientCaFile = cfg.clientCaFile;
      // Certificate and key must belong together, so if either is missing both are replaced by a
      // pair made afresh at this start.
      if (sec.certFile.empty() || sec.keyFile.empty()) {
        ::mkdir((root + "/.emuhost").c_str(), 0755);
        sec.certFile = root + "/.emuhost/kep-cert.pem";
        sec.keyFile = root + "/.emuhost/kep-key.pem";
        if (!MakeCertificate(sec.certFile, sec.keyFile, &error)) {
          std::fprintf(stderr, "emukep: %s\n", error.c_str());
          return 1;
        }
      }
      security = testbed::InstallEmuSecurity(kep, sec);
    }
    std::unique_ptr<testbed::EmuRedfishStack> redfish;
    if (cfg.redfish) {
      testbed::EmuRedfishConfig rc;
      rc.port = cfg.redfishPort;
      rc.prodgen = "Kep " + std::to_string(cfg.generation);
      redfish = testbed::InstallEmuRedfish(kep, root, rc);
    }
    std::unique_ptr<testbed::EmuAppAccounts> appAccounts;
    if (redfish) appAccounts = std::make_unique<testbed::EmuAppAccounts>(*redfish->service);
    auto health = testbed::InstallEmuHealth(kep, root);
    if (redfish) testbed::InstallEmuZulWrite(*redfish->service, health, testbed::EmuSystemUuid(root), WQSDV_ZUL_KEY_TEXT);
    testbed::EmuProxyConfig pc;
    pc.agentxMaster = cfg.proxyMaster;
    pc.reverseHelloAnswers = cfg.proxyReverseHellos;
    testbed::EmuProxy proxy(kep, pc);
    std::unique_ptr<testbed::EmuWs> ws;
    if (cfg.websocket) {
      testbed::EmuWsConfig wc;
      wc.port = cfg.websocketPort;
      // Without Redfish the check stays unset, and the endpoint then closes any connection that
      // sends a proxy service packet.
      if (redfish) wc.sessionCheck = testbed::EmuWsSessionsOf(*redfish->service);
      ws = std::make_unique<testbed::EmuWs>(kep, wc);
      testbed::EmuTlsFiles tls = testbed::MakeEmuTlsFiles(root);
      // With port 0 the system picks a free port, so the file below records the one returned here,
      // not the configured one.
      int port = ws->Start(tls.certFile, tls.keyFile);
      std::FILE* f = std::fopen((root + "/.emuhost/wss-port").c_str(), "w");
      if (f) std::fprintf(f, "%d\n", port), std::fclose(f);
    }
    kep.Start();
    std::fprintf(stderr, "emukep: Kep %d version %d.%02d, %d channel devices under %s\n", cfg.generation,
                 cfg.fwMajor, cfg.fwMinor, cfg.channels, root.c_str());
    // SIGUSR1: the controller sends a trap of its own on the reverse channel.
    // SIGUSR2: the controller resets (its WebSocket connections go too).
    // SIGHUP: only the WebSocket connections are cut.
    int sig = 0;
    // SIGTERM, SIGINT or a failed sigwait ends the loop. Pending signals of one kind do not queue:
    // two SIGUSR1 arriving before the next wait send one trap.
    while (sigwait(&set, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGHUP)) {
      if (sig == SIGUSR2) {
        // Cut only sets a flag and wakes the endpoint's thread, which drops the connections
        // itself, so they may still be open when this returns.
        if (ws) ws->Cut();
        // A reset ends every Redfish session.
        if (redfish) redfish->service->WithState([](testbed::EmuRedfish& s) { s.Sessions().clear(); });
        kep.ResetController(cfg.resetRefusals);
        std::fprintf(stderr, "emukep: controller reset, %d opens refused\n", cfg.resetRefusals);
        continue;
      }
      if (sig == SIGHUP) {
        if (ws) ws->Cut();
        std::fprintf(stderr, "emukep: WebSocket connections %s\n", ws ? "cut" : "not cut (no WebSocket endpoint)");
        continue;
      }
      int dev = proxy.ReverseDevice();
      // A negative device means there is no reverse channel, and nothing is sent.
      bool sent = dev >= 0 && proxy.SendNotify(dev, testbed::EmuNotifyPdu(12345, "1.3.6.1.4.1.232.0.6027",
                                                                           {{"1.3.6.1.4.1.232.11.2.11.1.0",
                                                                             "Emulated controller: fan 2 degraded"}}));
      std::fprintf(stderr, "emukep: controller trap %s\n", sent ? "sent" : "not sent (no reverse channel)");
    }
    // Stop joins the endpoint's thread, whose callbacks call into kep, so it comes before kep is
    // stopped.
    if (ws) ws->Stop();
    kep.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "emukep: %s\n", e.what());
    return 1;
  }
  return 0;
}
