// Named-pipe messages between the forward proxy daemon, the command-line tool
// and the health-log daemon.
//
// A message travels as a 17-byte little-endian header followed by its payload:
//   0  u8  header size, always 9
//   1  u16 0
//   3  u16 messageCode (259, 260, 261 from the tool; 0 in replies)
//   5  u32 payloadSize
//   9  u32 clientPID (the tool's process id; 0 in replies)
//   13 u32 0
//   17 payload: _WQS_CLI_LOGIN_INFO in requests, CliReplyStatus in replies.
//
// Paths given to these helpers are the system's own ("/var/run/...", "/opt/
// wqsdv/tmp/..."); they are reached through the host-root seam. Every pipe is
// created with mode 0600, only in a directory that no one but its owner (root)
// can write, and is opened only when it is a named pipe owned by this user
// (no links followed). Waits are in virtual milliseconds (clock seam).
//
// Use by the command-line tool:
//   std::string reply = ReplyPipePath(getpid());
//   make_message_fifo(reply);
//   _WQS_MESSAGE_PACKET req(CLI_MSG_SET_CREDENTIALS, getpid(), MakeLoginPayload(user, password));
//   write_fifo_message(kRequestPipePath, req, false, timeoutMs);
//   _WQS_MESSAGE_PACKET ans;
//   read_fifo_message(reply, ans, timeoutMs);       // ans.Reply() gives status, detail
//   RemoveFifo(reply);
// Use by the health-log daemon: make_token_fifo(kTokenPipePath), then open it
// for reading with OpenFifo().
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace proxy {

inline constexpr char kRequestPipePath[] = "/var/run/wqs-rvld-regular";
inline constexpr char kReversePipePath[] = "/var/run/wqs-rvld-reverse";
inline constexpr char kReplyPipePrefix[] = "/var/run/zevwqscli";
inline constexpr char kTokenPipePath[] = "/opt/wqsdv/tmp/.wqsdp";

inline constexpr size_t kMessageHeaderBytes = 17;
inline constexpr uint8_t kMessageHeaderSize = 9;  // value of the first header byte
// Largest payload accepted from a pipe (the tool sends sizes as 16-bit counts).
inline constexpr uint32_t kMaxPayload = 65535;
inline constexpr size_t kLoginInfoWords = 32;     // the four u64 words of _WQS_CLI_LOGIN_INFO

// The payload size a header states, within the bound or not.
uint32_t StatedPayloadSize(const uint8_t in[kMessageHeaderBytes]);

enum : uint16_t {
  CLI_MSG_REPLY = 0,
  CLI_MSG_SET_CREDENTIALS = 259,
  CLI_MSG_CREATE_APP_ACCOUNT = 260,
  CLI_MSG_REACTIVATE = 261,
};

struct CliReplyStatus {
  int32_t status = 0;  // 0 success, -1 failure
  int32_t detail = 0;
};

// One pipe message. The payload is owned by the message and cleared when the
// message is destroyed or given a new payload (it may hold a password).
struct _WQS_MESSAGE_PACKET {
  uint8_t headerSize = kMessageHeaderSize;
  uint16_t messageCode = 0;
  uint32_t payloadSize = 0;
  uint32_t clientPID = 0;
  std::vector<uint8_t> payload;  // payloadSize bytes (read messages hold one NUL more)

  _WQS_MESSAGE_PACKET() = default;
  _WQS_MESSAGE_PACKET(uint16_t code, uint32_t pid, std::vector<uint8_t> body);
  ~_WQS_MESSAGE_PACKET();
  _WQS_MESSAGE_PACKET(const _WQS_MESSAGE_PACKET&) = delete;
  _WQS_MESSAGE_PACKET& operator=(const _WQS_MESSAGE_PACKET&) = delete;
  _WQS_MESSAGE_PACKET(_WQS_MESSAGE_PACKET&& other) noexcept;
  _WQS_MESSAGE_PACKET& operator=(_WQS_MESSAGE_PACKET&& other) noexcept;

  void SetPayload(std::vector<uint8_t> body);  // clears the old payload first
  void ClearPayload();
  // The 17 header bytes as they travel.
  void EncodeHeader(uint8_t out[kMessageHeaderBytes]) const;
  // Fills the header fields from 17 bytes; false (and a reason) when the
  // header size byte is not 9 or the payload is larger than kMaxPayload
  // (the code and the client's process id are taken all the same).
  bool DecodeHeader(const uint8_t in[kMessageHeaderBytes], std::string* why = nullptr);
  // The reply's status and detail (false when fewer than 8 payload bytes came).
  bool Reply(CliReplyStatus* out) const;
};

// A request payload: the four u64 words (user offset 0, user length, password
// offset = user length, password length) then the user name and password bytes.
std::vector<uint8_t> MakeLoginPayload(const std::string& user, const std::string& password);
// A reply payload (8 bytes).
std::vector<uint8_t> MakeReplyPayload(int32_t status, int32_t detail);
// "/var/run/zevwqscli" + pid in decimal.
std::string ReplyPipePath(long pid);

// Removes a named pipe that stands at the path; creates the pipe with mode
// 0600. False (errno set) when something else stands there, when the
// directory can be written by others than its owner, or when mkfifo fails.
bool make_message_fifo(const std::string& path);
// The token pipe: an existing pipe is kept when it is ours with mode 0600;
// anything else at the path (a file, a link, a pipe of another owner or mode)
// is removed and the pipe made afresh. False (errno set) on failure.
bool make_token_fifo(const std::string& path);
// Removes the named pipe at the path (nothing else); true when none is left.
bool RemoveFifo(const std::string& path);

// Opens the named pipe at the path with the open(2) flags given (O_RDONLY,
// O_WRONLY, O_RDWR, O_NONBLOCK), without following links, and only when it is
// a pipe owned by this user. Returns the descriptor or -1 with errno (ENOENT,
// ENXIO: no reader for a non-blocking writer, EPERM/ELOOP/EINVAL: not our pipe).
int OpenFifo(const std::string& path, int flags);
// Opens the pipe for writing, waiting at most timeoutMs for a reader
// (timeoutMs < 0: for ever, as a blocking open; 0: one non-blocking try).
// The descriptor is left in blocking mode. -1 with errno (ENXIO after the wait).
int OpenFifoWriter(const std::string& path, int timeoutMs);

// Reads exactly len bytes, waiting at most timeoutMs in all (< 0: for ever).
// Returns len, or the bytes read before end of file, the time limit (errno
// ETIMEDOUT) or an error (-1 with errno when nothing was read).
long ReadFull(int fd, void* buf, size_t len, int timeoutMs);
// As ReadFull, but ends after the first zero byte: a text written behind it
// (another copy of a token) stays whole in the pipe for the next reader.
long ReadText(int fd, char* buf, size_t len, int timeoutMs);
// Writes all bytes; a reader that went away gives -1 with EPIPE (no signal).
long WriteFull(int fd, const void* buf, size_t len);

// Opens the pipe for reading (waiting at most timeoutMs for a writer and for
// the bytes; < 0: for ever), reads the 17-byte header, then the payload into
// payloadSize + 1 zeroed bytes, closes. True when the whole message arrived
// and its header is sound.
bool read_fifo_message(const std::string& path, _WQS_MESSAGE_PACKET& message, int timeoutMs = -1);
// Opens the pipe for writing (nonBlocking: only when a reader has it open;
// else waiting for one, at most timeoutMs when that is >= 0), writes the 17
// header bytes and the payload, closes. True when everything was written.
bool write_fifo_message(const std::string& path, const _WQS_MESSAGE_PACKET& message, bool nonBlocking,
                        int timeoutMs = -1);

// Overwrites memory that held a secret.
void WipeBytes(void* p, size_t n);

}  // namespace proxy
