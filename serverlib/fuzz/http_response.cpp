// The HTTP response reader (status line, headers, counted and chunked
// bodies) over arbitrary bytes from an in-memory socket.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "redfish/httpclient.h"
#include "base/qvsrvrc.h"

namespace {

// Serves the input as a connection that is already open: reads consume it from pos_ onwards,
// writes are accepted and dropped, and Connect is refused.
class MemorySocket : public qvsrv::NetSocket::ImplBase {
 public:
  MemorySocket(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool IsOpen() override { return true; }
  int Close() override { return 0; }
  int Connect(const char*, int, bool, const Credentials*) override { return QVSRV_RC_NotSupported; }
  int Read(void* buffer, size_t size, size_t* count) override {
    // The smaller of the space asked for and what is left. Above 7 it is cut to half plus one, so
    // 20 becomes 11 while 7 stays 7; a caller has to loop for the rest. At the end of the input n
    // is 0 and the read fails.
    size_t n = size < size_ - pos_ ? size : size_ - pos_;
    // Short reads, as a network delivers them.
    if (n > 7) n = n / 2 + 1;
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    *count = n;
    return n == 0 ? QVSRV_RC_IoError : 0;
  }
  int ReadLine(char* buffer, size_t size, size_t* count) override {
    size_t n = 0;
    // One byte is kept for the terminator. A line too long for the buffer is cut there, and the
    // next call goes on with its remainder.
    while (pos_ < size_ && n + 1 < size) {
      char c = char(data_[pos_++]);
      buffer[n++] = c;
      if (c == '\n') break;
    }
    buffer[n] = 0;
    *count = n;
    return n == 0 ? QVSRV_RC_IoError : 0;
  }
  int ReadLine(String& line) override {
    char buffer[4096];
    size_t n = 0;
    int rc = ReadLine(buffer, sizeof buffer, &n);
    line.Assign(buffer, rc == 0 ? n : 0);
    return rc;
  }
  int Write(const void*, size_t) override { return 0; }
  int WriteString(const char*) override { return 0; }
  int Flush() override { return 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvsrv::NetSocket socket(new MemorySocket(data, size));
  HttpResponse response;
  bool keepAlive = false;
  int rc = qvsrv::ReadHttpResponse(socket, response, &keepAlive);
  if (rc == 0 && (response.status < 100 || response.status > 999)) abort();
  // Taking chunk framing away only shortens a body, so it can't be longer than the input.
  if (response.body.Length() > size) abort();
  return 0;
}
