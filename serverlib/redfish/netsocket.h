// The stream socket beneath the HTTP client: TCP, or TLS with peer
// verification and an optional client certificate, with line reads through
// a buffering layer. Every read and write waits at most the socket's time-out
// (virtual time); a peer that closes the connection cannot raise SIGPIPE.
#pragma once
#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

#include "base/qvstring.h"

struct Credentials;

namespace qvsrv {

class NetSocket {
 public:
  class ImplBase {
   public:
    virtual ~ImplBase() = default;
    virtual bool IsOpen() = 0;
    virtual int Close() = 0;
    virtual int Connect(const char* host, int port, bool secure, const Credentials* clientCert) = 0;
    virtual int Read(void* buffer, size_t size, size_t* count) = 0;
    // One line of at most size - 1 bytes, NUL-terminated, line end kept.
    virtual int ReadLine(char* buffer, size_t size, size_t* count) = 0;
    virtual int ReadLine(String& line) = 0;
    virtual int Write(const void* data, size_t length) = 0;
    virtual int WriteString(const char* text) = 0;
    virtual int Flush() = 0;
  };

  // Default time-out of every connect, read and write (virtual ms).
  static constexpr int kDefaultTimeoutMs = 60000;

  NetSocket();                          // the OpenSSL implementation
  explicit NetSocket(ImplBase* impl);   // takes ownership
  ~NetSocket();
  NetSocket(const NetSocket&) = delete;
  NetSocket& operator=(const NetSocket&) = delete;

  bool IsOpen() { return impl_->IsOpen(); }
  int Close() { return last_ = impl_->Close(); }
  int Connect(const char* host, int port, bool secure, const Credentials* clientCert) {
    return last_ = impl_->Connect(host, port, secure, clientCert);
  }
  int Read(void* buffer, size_t size, size_t* count) { return last_ = impl_->Read(buffer, size, count); }
  int ReadLine(char* buffer, size_t size, size_t* count) { return last_ = impl_->ReadLine(buffer, size, count); }
  int ReadLine(String& line) { return last_ = impl_->ReadLine(line); }
  int Write(const void* data, size_t length) { return last_ = impl_->Write(data, length); }
  int WriteString(const char* text) { return last_ = impl_->WriteString(text); }
  int Flush() { return last_ = impl_->Flush(); }
  int LastResult() const { return last_; }

 private:
  ImplBase* impl_;
  int last_ = 0;
};

// Tests: the number of TLS client contexts made so far (one per process,
// and one more whenever a CA file changed).
int TlsContextsMadeForTesting();

class NetSocketImpl_OpenSSL : public NetSocket::ImplBase {
 public:
  NetSocketImpl_OpenSSL();
  ~NetSocketImpl_OpenSSL() override;

  bool IsOpen() override { return chain_ != nullptr; }
  int Close() override;
  int Connect(const char* host, int port, bool secure, const Credentials* clientCert) override;
  int Read(void* buffer, size_t size, size_t* count) override;
  int ReadLine(char* buffer, size_t size, size_t* count) override;
  int ReadLine(String& line) override;
  int Write(const void* data, size_t length) override;
  int WriteString(const char* text) override;
  int Flush() override;

  // Time-out of each connect, read and write in virtual ms.
  void SetTimeoutMs(int ms) { timeoutMs_ = ms; }

 private:
  int ConnectTcp(const char* host, int port);

  bool usable_ = false;
  bool secure_ = false;
  SSL_CTX* ctx_ = nullptr;
  BIO* chain_ = nullptr;
  SSL* ssl_ = nullptr;
  int timeoutMs_ = NetSocket::kDefaultTimeoutMs;
};

}  // namespace qvsrv
