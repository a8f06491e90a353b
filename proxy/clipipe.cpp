/*
 * Waits for one login request from the command-line tool on a named pipe, answers it, and passes
 * the session token on through other pipes. waitForWQSCliData loops over poll and read_cli_message
 * until a request with an accepted code arrives; getLoginInfo then cuts the user name and password
 * out of its payload, and the reply goes to a pipe whose path is made from the tool's PID. The
 * loop depends on inStep: a pipe has no message borders, so after a bad request it must know
 * whether the next byte starts a new header.
 */
#include "clipipe.h"

#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/lebytes.h"
#include "wqslog.h"

namespace proxy {

namespace {

using qvsrv::Le64;

// Reads and drops the n bytes of a refused payload, each read waiting at most
// the request time-out; true when all of them came.
bool SkipPayload(int fd, uint64_t n) {
  uint8_t junk[4096];
  while (n > 0) {
    long got = ReadFull(fd, junk, size_t(std::min<uint64_t>(n, sizeof junk)), kRequestReadTimeoutMs);
    if (got <= 0) return false;
    n -= uint64_t(got);
  }
  return true;
}

// The request pipe made afresh, opened as waitForWQSCliData holds it; -1 on failure.
int OpenRequestPipe(const std::string& path) {
  if (!make_message_fifo(path)) return -1;
  return OpenFifo(path, O_RDWR | O_NONBLOCK);
}

}  // namespace

bool read_cli_message(int fd, _WQS_MESSAGE_PACKET& message, bool* inStep) {
  // Stays false through each early return, so a caller that gets false with no further word must
  // treat the pipe as out of step.
  if (inStep) *inStep = false;
  uint8_t hdr[kMessageHeaderBytes];
  long n = ReadFull(fd, hdr, sizeof hdr, kRequestReadTimeoutMs);
  if (n != long(sizeof hdr)) {
    const char* why = n < 0 ? std::strerror(errno) : n == 0 ? "EOF encountered" : "short message header";
    syslog_message(LOG_ERR, "RVLD: Failed to read client message header. Error: %s", why);
    return false;
  }
  std::string bad;
  if (!message.DecodeHeader(hdr, &bad)) {
    // The stated size is used for skipping only when the first byte is the expected header size;
    // otherwise nothing tells where the next message starts and inStep stays false.
    syslog_message(LOG_ERR, "RVLD: Failed to read client message header. Error: %s", bad.c_str());
    // A payload over the bound is read past whole, so that none of it is
    // taken for the next request.
    bool skipped = hdr[0] == kMessageHeaderSize && SkipPayload(fd, StatedPayloadSize(hdr));
    if (inStep) *inStep = skipped;
    return false;
  }
  message.ClearPayload();
  size_t total = sizeof hdr;
  if (message.payloadSize != 0) {
    uint32_t size = message.payloadSize;
    // One byte more than the payload, left zero, so text at its end is followed by a NUL.
    std::vector<uint8_t> body(size_t(size) + 1, 0);
    long m = ReadFull(fd, body.data(), size, kRequestReadTimeoutMs);
    if (m != long(size)) {
      const char* why = m < 0 ? std::strerror(errno) : "short message payload";
      syslog_message(LOG_ERR, "RVLD: Failed to read client message payload. Error: %s", why);
      // The partial payload may hold a password, so it is wiped before the memory is released.
      WipeBytes(body.data(), body.size());
      return false;
    }
    message.SetPayload(std::move(body));
    message.payloadSize = size;
    total += size;
  }
  if (inStep) *inStep = true;
  trace_message("RVLD: Received client message (%zu bytes)", total);
  trace_message("RVLD: messageFromClient->header.messageCode = %d", message.messageCode);
  trace_message("RVLD: messageFromClient->header.payloadSize = %d", int(message.payloadSize));
  trace_message("RVLD: messageFromClient->clientPID = %d", int(message.clientPID));
  return true;
}

// The codes a tool may send; waitForWQSCliData answers the rest with -1 and keeps waiting.
bool is_valid_cli_code(uint16_t code) {
  return code == CLI_MSG_SET_CREDENTIALS || code == CLI_MSG_CREATE_APP_ACCOUNT || code == CLI_MSG_REACTIVATE;
}

bool waitForWQSCliData(const std::string& path, _WQS_MESSAGE_PACKET& message) {
  if (!make_message_fifo(path)) {
    syslog_message(LOG_ERR, "Cannot create IPC communication channel %s to receive data from wqscli", path.c_str());
    return false;
  }
  // Read-write: the daemon holds a writer end itself and never sees end of file.
  int fd = OpenFifo(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    syslog_message(LOG_ERR, "Failed to open IPC communication channel %s to receive data from wqscli", path.c_str());
    RemoveFifo(path);
    return false;
  }
  trace_message("WQS Server: Pipe=%s in read= %d", path.c_str(), fd);
  syslog_message(LOG_INFO, "Waiting for username and password from wqscli");
  unsigned long waited = 0;
  bool result = false;
  for (;;) {
    struct pollfd pf = {fd, POLLIN, 0};
    int r = qvsrv::clk::Poll(&pf, 1, 15000);
    if (r == 0) {
      // Counts only full time-outs of 15 s: after three of them it shows 45. An interrupted poll
      // adds nothing.
      waited += 15;
      syslog_message(LOG_INFO, "Waiting for input from wqscli from last %lu seconds\n", waited);
      continue;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      syslog_message(LOG_ERR, "Polling for incoming data from wqscli on %s failed. Error: %s", path.c_str(),
                     std::strerror(errno));
      break;
    }
    if (!(pf.revents & POLLIN)) continue;
    trace_message("Data is available to read on Pipe=%s", path.c_str());
    _WQS_MESSAGE_PACKET m;
    bool inStep = false;
    if (!read_cli_message(fd, m, &inStep)) {
      // A malformed or cut request is refused; the wait goes on. When the
      // pipe may still hold the rest of it, the pipe is made afresh (a
      // writer still at it gets EPIPE), so that the rest never reads as a
      // request of its own.
      if (!inStep) {
        ::close(fd);
        fd = OpenRequestPipe(path);
        if (fd < 0) {
          syslog_message(LOG_ERR, "Failed to open IPC communication channel %s to receive data from wqscli",
                         path.c_str());
          RemoveFifo(path);
          return false;
        }
        syslog_message(LOG_INFO, "RVLD: request pipe %s made afresh after a malformed request", path.c_str());
      }
      // Answers only when the decoded header had the right size and a PID; without these there is
      // no known reply pipe.
      if (m.headerSize == kMessageHeaderSize && m.clientPID != 0) sendClientResponse(long(m.clientPID), -1, 0);
      continue;
    }
    if (!is_valid_cli_code(m.messageCode)) {
      sendClientResponse(long(m.clientPID), -1, 0);
      continue;
    }
    // The caller's message is changed only here, so it keeps its old content when false is
    // returned.
    message = std::move(m);
    result = true;
    break;
  }
  ::close(fd);
  RemoveFifo(path);
  return result;
}

void getLoginInfo(const _WQS_MESSAGE_PACKET& message, std::string& user, std::string& password) {
  // clear() can leave the old characters in the buffer, so they are overwritten first.
  WipeBytes(user.data(), user.size());
  WipeBytes(password.data(), password.size());
  user.clear();
  password.clear();
  // Takes the smaller of the stated and the held size, because the held bytes may include the
  // extra NUL.
  size_t size = std::min<size_t>(message.payloadSize, message.payload.size());
  if (size < kLoginInfoWords) return;
  const uint8_t* p = message.payload.data();
  size_t textSize = size - kLoginInfoWords;
  auto take = [&](uint64_t off, uint64_t len, std::string& out) {
    // With 20 text bytes, offset 15 and length 6 the range is refused, since only 5 remain; the
    // string stays empty. Comparing with textSize - off avoids off + len, which could overflow.
    if (off > textSize || len > textSize - off) return;  // outside the payload, no wrap
    out.assign(reinterpret_cast<const char*>(p + kLoginInfoWords + off), size_t(len));
  };
  // Four little-endian 64-bit words come first: offset and length of the user name, then of the
  // password; offsets count from the end of the words.
  take(Le64(p), Le64(p + 8), user);
  take(Le64(p + 16), Le64(p + 24), password);
}

void sendClientResponse(long clientPID, int32_t status, int32_t detail) {
  if (clientPID < 0) return;
  std::string path = ReplyPipePath(clientPID);
  trace_message("WQS Server: Writing to the response named pipe. pipe= %s", path.c_str());
  _WQS_MESSAGE_PACKET reply(CLI_MSG_REPLY, 0, MakeReplyPayload(status, detail));
  // The tool opens its end right after its request; a tool that went away
  // leaves the daemon waiting no longer than the bound.
  if (!write_fifo_message(path, reply, false, kReplyOpenTimeoutMs))
    trace_message("WQS Server: reply to %s not delivered: %s", path.c_str(), std::strerror(errno));
}

void send_login_reply(long clientPID, const _WQS_MESSAGE_PACKET* request, bool tokenUnusable) {
  // A null request gets the plain (0, 0), and the short-circuit keeps it from being dereferenced.
  if (!request || request->messageCode != CLI_MSG_CREATE_APP_ACCOUNT)
    sendClientResponse(clientPID, 0, 0);
  else
    sendClientResponse(clientPID, 0, tokenUnusable ? -1 : -2);
}

bool writeSessionIdToPipe(const std::string& path, const _WQS_MESSAGE_PACKET& message, int timeoutMs) {
  int fd = OpenFifo(path, O_WRONLY);
  if (fd < 0) {
    trace_message("Unable to open %s for writing: Error: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = false;
  struct pollfd pf = {fd, POLLOUT, 0};
  int r = qvsrv::clk::Poll(&pf, 1, timeoutMs);
  if (r < 0) {
    trace_message("Polling failed on %s. Error : %s", path.c_str(), std::strerror(errno));
  } else if (r == 0) {
    trace_message("WQSD is not running or not waiting. Session token will not be sent");
  } else if (!(pf.revents & POLLOUT)) {
    trace_message("Failed to send the session token to WQSD");
  } else {
    uint8_t hdr[kMessageHeaderBytes];
    message.EncodeHeader(hdr);
    size_t size = std::min<size_t>(message.payloadSize, message.payload.size());
    // The header must go out whole before the payload; a short write of either counts as failure,
    // and an empty payload needs no second write.
    if (WriteFull(fd, hdr, sizeof hdr) != long(sizeof hdr) ||
        (size && WriteFull(fd, message.payload.data(), size) != long(size))) {
      trace_message("Failed to write the session token to pipe");
    } else {
      trace_message("Session token successfully sent to WQSD");
      ok = true;
    }
  }
  ::close(fd);
  return ok;
}

void send_token(const std::string& token) {
  if (!make_token_fifo(kTokenPipePath)) {
    forced_message("RVLD send_token: Failed to open FIFO for writing");
    return;
  }
  forced_message("rvld: Starting to send token to FIFO...");
  std::string bytes = token;
  bytes.push_back('\0');
  for (int attempt = 0; attempt < 60; ++attempt) {
    int left = 59 - attempt;
    int fd = OpenFifo(kTokenPipePath, O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
      // ENXIO from a non-blocking write-only open means that no process has the pipe open for
      // reading yet; only this error is worth waiting on.
      if (errno != ENXIO) {
        forced_message("RVLD send_token: Failed to open FIFO for writing");
        break;
      }
      qvsrv::clk::SleepMs(1000);
      // Logs each tenth try: attempt 9 gives left 50, then 40, down to 0.
      if (left % 10 == 0) forced_message("RVLD send_token: No reader, retrying... (%d attempts left)", left);
      if (left == 0) forced_message("RVLD: Failed to open FIFO for writing after retries");
      continue;
    }
    long n = WriteFull(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (n > 0) {
      forced_message("RVLD: Token sent successfully");
      break;
    }
    forced_message("RVLD: Write failed");
    if (left == 0) forced_message("RVLD: Failed to open FIFO for writing after retries");
  }
  // Wipes the local copy, on success and failure alike; the caller's token is untouched.
  WipeBytes(bytes.data(), bytes.size());
}

}  // namespace proxy
