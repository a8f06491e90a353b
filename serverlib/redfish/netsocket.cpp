/*
 * Carries a byte stream over TCP, or over TLS on top of TCP, through a chain of OpenSSL BIOs: a
 * buffering BIO in front, a TLS BIO when the connection is secure, and a custom socket BIO at the
 * end that polls before it transfers. Connect builds the chain, then runs the handshake and checks
 * the peer; reads, writes and Flush enter at the front. A non-null chain_ is what "open" means, so
 * freeing the chain closes the socket. Written bytes may stay in the buffering BIO until Flush.
 * TLS connections share one context per process, guarded by a mutex and replaced when a CA file
 * changes.
 */
#include "redfish/netsocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "security/credentials.h"
#include "security/crypto.h"
#include "base/debuglog.h"
#include "platform/clock.h"
#include "platform/hostroot.h"
#include "base/qvsrvrc.h"
#include "redfish/url.h"

namespace qvsrv {

namespace {

// Leaves out unauthenticated suites (aNULL) and plain RSA key exchange (kRSA), which has no
// forward secrecy. OpenSSL applies this list up to TLS 1.2; the TLS 1.3 suites are set separately.
constexpr const char kCipherList[] = "HIGH:!aNULL:!kRSA:!PSK:!SRP:!MD5:!RC4";
constexpr size_t kLineBufferSize = 4096;

// Source/sink BIO over a non-blocking TCP socket: every read and write first
// waits (virtual time) for the socket to become ready, and sends never raise
// SIGPIPE. A read that timed out or failed fails every later read at once:
// the buffering BIO hands back the bytes it got before the failure and asks
// again, which would otherwise wait out a second time-out.
struct SocketBioData {
  // Stays -1 until ConnectTcp has a connected descriptor; from then on the BIO owns it.
  int fd = -1;
  int timeoutMs = NetSocket::kDefaultTimeoutMs;
  bool eof = false;
  bool readFailed = false;
};

// An error or hang-up on the socket also counts as ready, so the send or recv that follows reports
// the real cause. A time-out leaves ETIMEDOUT in errno.
bool WaitReady(SocketBioData* d, short events) {
  struct pollfd p = {d->fd, events, 0};
  for (;;) {
    int n = clk::Poll(&p, 1, d->timeoutMs);
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Loops until everything is sent. If a wait or send fails midway, the count sent so far is
// returned: 600 of 1000 bytes gives 600, and -1 is kept for nothing sent at all. The retry flags
// stay clear, so the layers above take a short count or -1 as final.
int SocketBioWrite(BIO* b, const char* data, int len) {
  auto* d = static_cast<SocketBioData*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  int sent = 0;
  while (sent < len) {
    if (!WaitReady(d, POLLOUT)) return sent > 0 ? sent : -1;
    ssize_t n = ::send(d->fd, data + sent, size_t(len - sent), MSG_NOSIGNAL);
    if (n < 0) {
      // The socket is non-blocking and may refuse data even after a successful poll; going round
      // again waits once more instead of failing.
      if (errno == EINTR || errno == EAGAIN) continue;
      return sent > 0 ? sent : -1;
    }
    sent += int(n);
  }
  return sent;
}

int SocketBioRead(BIO* b, char* buffer, int size) {
  auto* d = static_cast<SocketBioData*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (size <= 0) return 0;
  if (d->readFailed) return -1;
  for (;;) {
    if (!WaitReady(d, POLLIN)) break;
    ssize_t n = ::recv(d->fd, buffer, size_t(size), 0);
    if (n > 0) return int(n);
    if (n == 0) {
      // An orderly close by the peer is not a failure: it returns 0 and is remembered for
      // BIO_CTRL_EOF, while readFailed stays false.
      d->eof = true;
      return 0;
    }
    if (errno != EINTR && errno != EAGAIN) break;
  }
  d->readFailed = true;
  return -1;
}

int SocketBioPuts(BIO* b, const char* text) { return SocketBioWrite(b, text, int(std::strlen(text))); }

long SocketBioCtrl(BIO* b, int cmd, long, void*) {
  auto* d = static_cast<SocketBioData*>(BIO_get_data(b));
  switch (cmd) {
    // SocketBioWrite holds nothing back, so a flush has nothing to do but must report success: a 0
    // here would travel up the chain and make NetSocketImpl_OpenSSL::Flush return an I/O error.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return d && d->eof ? 1 : 0;
    default:
      return 0;
  }
}

int SocketBioCreate(BIO* b) {
  BIO_set_data(b, new SocketBioData);
  // OpenSSL refuses to read or write a BIO that is not marked initialised. Marking it before a
  // descriptor exists works because ConnectTcp moves no data until fd is set.
  BIO_set_init(b, 1);
  return 1;
}

// Closes the descriptor together with the BIO, which is why freeing the chain is all that Close
// has to do.
int SocketBioDestroy(BIO* b) {
  auto* d = static_cast<SocketBioData*>(BIO_get_data(b));
  if (d) {
    if (d->fd >= 0) ::close(d->fd);
    delete d;
  }
  BIO_set_data(b, nullptr);
  return 1;
}

// Built once, on first use, and shared by all sockets. If creation fails, the null result is kept
// too, so ConnectTcp tests it before use.
BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qvsrv socket");
    if (m) {
      BIO_meth_set_write(m, SocketBioWrite);
      BIO_meth_set_read(m, SocketBioRead);
      BIO_meth_set_puts(m, SocketBioPuts);
      BIO_meth_set_ctrl(m, SocketBioCtrl);
      BIO_meth_set_create(m, SocketBioCreate);
      BIO_meth_set_destroy(m, SocketBioDestroy);
    }
    return m;
  }();
  return method;
}

// Non-blocking TCP connect to the first address that answers within the
// time-out; the pending socket error decides (a refused connect also makes
// the socket writable).
int TcpConnect(const char* host, int port, int timeoutMs) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &list) != 0 || list == nullptr) return -1;
  int fd = -1;
  for (struct addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      struct pollfd p = {fd, POLLOUT, 0};
      int n;
      do n = clk::Poll(&p, 1, timeoutMs);
      while (n < 0 && errno == EINTR);
      socklen_t len = sizeof err;
      if (n <= 0) err = ETIMEDOUT;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      QV_DBG_DETAIL("NetSocket::Connect: %s\n", std::strerror(err));
      ::close(fd);
      // Back to -1, so that the loop condition goes on to the next address.
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

// The trust anchors' identity: each fixed CA file's inode, size and change
// time, or its absence.
std::string TrustKey() {
  std::string key;
  for (const char* fixed : {"/etc/kep-ca.pem", "/etc/bmc-ca.pem"}) {
    std::string path = host::HostPath(fixed);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      key += path + " -;";
      continue;
    }
    char text[160];
    std::snprintf(text, sizeof text, " %llu:%llu:%lld:%lld.%09ld;", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    key += path + text;
  }
  return key;
}

// Atomic because TlsContextsMadeForTesting reads it without holding the context mutex.
std::atomic<int> g_contextsMade{0};

SSL_CTX* NewClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  ++g_contextsMade;
  SSL_CTX_set_cipher_list(ctx, kCipherList);
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
  // With this mode a client handshake fails when the peer's chain does not verify; the null
  // callback leaves that verdict to OpenSSL.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  for (const char* fixed : {"/etc/kep-ca.pem", "/etc/bmc-ca.pem"}) {
    std::string path = host::HostPath(fixed);
    struct stat st;
    // An absent CA file is skipped silently, and one that cannot be loaded is only logged: the
    // context is still built with the remaining anchors.
    if (::stat(path.c_str(), &st) == 0 && SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1)
      crypto::DebugPrintCryptoErrorMsg("SSL_CTX_load_verify_locations");
  }
  SSL_CTX_set_default_verify_paths(ctx);
  return ctx;
}

// One client context per process, made again only when a CA file changed:
// building one reads every trust anchor, the system's bundle included. The
// caller owns a reference.
SSL_CTX* SharedClientContext() {
  static std::mutex lock;
  static SSL_CTX* shared = nullptr;
  static std::string sharedKey;
  // Taken before the files are loaded. If one changes in between, the stored key is the older one,
  // and the next call sees a difference and builds again.
  std::string key = TrustKey();
  std::lock_guard<std::mutex> g(lock);
  if (shared == nullptr || key != sharedKey) {
    SSL_CTX* fresh = NewClientContext();
    // On failure the previous context and its key stay in place, so the next call tries again.
    if (fresh == nullptr) return nullptr;
    // Drops only the cache's own reference; sockets still using the old context keep it alive
    // through theirs.
    SSL_CTX_free(shared);
    shared = fresh;
    sharedKey = key;
  }
  // Must happen under the lock, or another thread could replace and free the context before the
  // caller's reference is counted.
  SSL_CTX_up_ref(shared);
  return shared;
}

}  // namespace

int TlsContextsMadeForTesting() { return g_contextsMade; }

NetSocket::NetSocket() : impl_(new NetSocketImpl_OpenSSL) {}
NetSocket::NetSocket(ImplBase* impl) : impl_(impl) {}
NetSocket::~NetSocket() { delete impl_; }

NetSocketImpl_OpenSSL::NetSocketImpl_OpenSSL() { usable_ = crypto::Initialize() == 0; }

NetSocketImpl_OpenSSL::~NetSocketImpl_OpenSSL() {
  Close();
  SSL_CTX_free(ctx_);
}

// Frees the whole chain: the TLS BIO takes the SSL object with it and the socket BIO closes the
// descriptor. Bytes not yet flushed are dropped. Calling it on a closed socket does nothing and
// succeeds.
int NetSocketImpl_OpenSSL::Close() {
  if (chain_ != nullptr) BIO_free_all(chain_);
  chain_ = nullptr;
  ssl_ = nullptr;
  return QVSRV_RC_Success;
}

// Assembles the full chain while the socket BIO still has no descriptor and connects last, so a
// failed connect is undone by a single Close.
int NetSocketImpl_OpenSSL::ConnectTcp(const char* host, int port) {
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (buffer == nullptr) return QVSRV_RC_GeneralFailure;
  BIO* sock = SocketBioMethod() ? BIO_new(SocketBioMethod()) : nullptr;
  BIO* tls = nullptr;
  if (sock != nullptr && secure_) {
    tls = BIO_new(BIO_f_ssl());
    SSL* ssl = tls ? SSL_new(ctx_) : nullptr;
    if (ssl == nullptr) {
      BIO_free(tls);
      BIO_free(sock);
      // A null sock marks the failure for the common exit below, which then has only the buffer
      // left to free.
      sock = tls = nullptr;
    } else {
      SSL_set_connect_state(ssl);
      // BIO_CLOSE hands the SSL object to the TLS BIO. ssl_ is therefore a borrowed pointer, valid
      // only as long as chain_.
      BIO_set_ssl(tls, ssl, BIO_CLOSE);
      ssl_ = ssl;
    }
  }
  if (sock == nullptr) {
    QV_DBG_ERROR("NetSocket::Connect: BIO_new_connect failed\n");
    crypto::DebugPrintCryptoErrorMsg("BIO_new_connect");
    BIO_free(buffer);
    return QVSRV_RC_ConnectFailed;
  }
  auto* data = static_cast<SocketBioData*>(BIO_get_data(sock));
  data->timeoutMs = timeoutMs_;
  // The resulting order is buffer, TLS, socket. Pushing the socket behind the TLS BIO also makes
  // it the SSL object's transport.
  BIO* inner = tls ? BIO_push(tls, sock) : sock;
  chain_ = BIO_push(buffer, inner);
  if (chain_ == nullptr) {
    BIO_free_all(inner);
    BIO_free(buffer);
    ssl_ = nullptr;
    return QVSRV_RC_GeneralFailure;
  }
  data->fd = TcpConnect(host, port, timeoutMs_);
  if (data->fd < 0) {
    QV_DBG_ERROR("NetSocket::Connect: BIO_do_connect failed\n");
    crypto::DebugPrintCryptoErrorMsg("BIO_do_connect");
    Close();
    return QVSRV_RC_ConnectFailed;
  }
  return QVSRV_RC_Success;
}

int NetSocketImpl_OpenSSL::Connect(const char* host, int port, bool secure, const Credentials* clientCert) {
  DebugScope scope("Connect");
  if (!usable_) return QVSRV_RC_NotSupported;
  if (IsOpen()) return QVSRV_RC_InvalidOperation;
  if (host == nullptr || *host == 0 || port <= 0 || port > 65535) {
    QV_DBG_ERROR("NetSocket::Connect: Invalid host/port\n");
    return QVSRV_RC_InvalidParameter;
  }
  // Port 443 means TLS even when the caller passes secure as false; other ports follow the flag.
  secure_ = secure || port == 443;
  if (secure_) {
    SSL_CTX_free(ctx_);
    ctx_ = SharedClientContext();
    if (ctx_ == nullptr) return QVSRV_RC_GeneralFailure;
  }
  int rc = ConnectTcp(host, port);
  if (rc != 0) return rc;
  if (secure_) {
    bool ok;
    // The expected name must be set before the handshake, which is where it is compared with the
    // certificate. A numeric address is matched against the certificate's IP entries and sends no
    // server name, since that extension carries only DNS names.
    if (IsNumericIPv4Address(host) || IsNumericIPv6Address(host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl_, host) == 1 && SSL_set1_host(ssl_, host) == 1;
    }
    // Other credential types are ignored here and the connection goes on without a client
    // certificate. A key context lacking its certificate or private key fails the connect. The
    // certificate is loaded first, so that OpenSSL can check the key against it.
    if (ok && clientCert != nullptr && clientCert->CredentialType == CHIF_CredentialType_PublicKey &&
        clientCert->PublicKey.pPublicKey != nullptr) {
      auto& key = *clientCert->PublicKey.pPublicKey;
      ok = key->GetCertificate() != nullptr && key->GetPrivateKey() != nullptr &&
           SSL_use_certificate(ssl_, key->GetCertificate()) == 1 && SSL_use_PrivateKey(ssl_, key->GetPrivateKey()) == 1;
    }
    // BIO_next skips the buffering BIO to reach the TLS one, where the handshake runs.
    if (!ok || BIO_do_handshake(BIO_next(chain_)) != 1) {
      QV_DBG_ERROR("NetSocket::Connect: BIO_do_handshake failed\n");
      if (ssl_ != nullptr && SSL_get_verify_result(ssl_) != X509_V_OK)
        QV_DBG_ERROR("NetSocket::Connect: %s\n", X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
      crypto::DebugPrintCryptoErrorMsg("BIO_do_handshake");
      Close();
      return QVSRV_RC_ConnectFailed;
    }
    QV_DBG_DETAIL(crypto::IsOpenSslVersion3OrLater() ? "NetSocket::Connect: Calling SSL_get1_peer_certificate\n"
                                                     : "NetSocket::Connect: Calling SSL_get_peer_certificate\n");
    // A null peer certificate has to be caught separately, because the verify result is also
    // X509_V_OK when the peer presented none.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    bool verified = peer != nullptr && SSL_get_verify_result(ssl_) == X509_V_OK;
    X509_free(peer);
    if (!verified) {
      QV_DBG_ERROR("NetSocket::Connect: peer certificate not verified\n");
      Close();
      return QVSRV_RC_ConnectFailed;
    }
  }
  return QVSRV_RC_Success;
}

int NetSocketImpl_OpenSSL::Read(void* buffer, size_t size, size_t* count) {
  if (count) *count = 0;
  if (!IsOpen()) return QVSRV_RC_NotConnected;
  // BIO_read takes an int, so huge sizes are cut to 0x7FFFFFFF. Fewer bytes than asked for is
  // normal; callers go by count. The end of the stream gives n == 0 and is reported as an I/O
  // error, like a failure.
  int n = BIO_read(chain_, buffer, int(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
  if (n <= 0) {
    crypto::DebugPrintCryptoErrorMsg("NetSocket::Read");
    return QVSRV_RC_IoError;
  }
  if (count) *count = size_t(n);
  return QVSRV_RC_Success;
}

int NetSocketImpl_OpenSSL::ReadLine(char* buffer, size_t size, size_t* count) {
  if (count) *count = 0;
  if (!IsOpen()) return QVSRV_RC_NotConnected;
  // Two bytes are the least that hold one character and the NUL.
  if (buffer == nullptr || size < 2) return QVSRV_RC_InvalidParameter;
  // A line longer than the buffer comes in pieces: with size 8, "HTTP/1.1 200" starts as "HTTP/1."
  // and the next call continues. Bytes received before a failure are returned as a success without
  // a line end.
  int n = BIO_gets(chain_, buffer, int(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
  if (n <= 0) {
    buffer[0] = 0;
    crypto::DebugPrintCryptoErrorMsg("NetSocket::ReadLine");
    return QVSRV_RC_IoError;
  }
  if (count) *count = size_t(n);
  return QVSRV_RC_Success;
}

// Passes on at most 4095 bytes per call, so only text that ends in a line feed is a complete line.
// The String is emptied on failure.
int NetSocketImpl_OpenSSL::ReadLine(String& line) {
  char buffer[kLineBufferSize];
  size_t count = 0;
  int rc = ReadLine(buffer, sizeof buffer, &count);
  if (rc != 0) line.Clear();
  else line.Assign(buffer, count);
  return rc;
}

int NetSocketImpl_OpenSSL::Write(const void* data, size_t length) {
  if (!IsOpen()) return QVSRV_RC_NotConnected;
  if (length == 0) return QVSRV_RC_Success;
  // Oversized data is refused before a byte is written, and a short write counts as failure.
  // Success means that the chain accepted the data, not that it has left: that takes Flush.
  if (length > 0x7FFFFFFF || BIO_write(chain_, data, int(length)) != int(length)) {
    crypto::DebugPrintCryptoErrorMsg("NetSocket::Write");
    return QVSRV_RC_IoError;
  }
  return QVSRV_RC_Success;
}

int NetSocketImpl_OpenSSL::WriteString(const char* text) {
  if (!IsOpen()) return QVSRV_RC_NotConnected;
  if (text == nullptr || *text == 0) return QVSRV_RC_Success;
  if (BIO_puts(chain_, text) != int(std::strlen(text))) {
    crypto::DebugPrintCryptoErrorMsg("NetSocket::WriteString");
    return QVSRV_RC_IoError;
  }
  return QVSRV_RC_Success;
}

int NetSocketImpl_OpenSSL::Flush() {
  if (!IsOpen()) return QVSRV_RC_NotConnected;
  if (BIO_flush(chain_) <= 0) {
    crypto::DebugPrintCryptoErrorMsg("NetSocket::Flush");
    return QVSRV_RC_IoError;
  }
  return QVSRV_RC_Success;
}

}  // namespace qvsrv
