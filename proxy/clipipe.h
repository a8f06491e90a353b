// The forward proxy daemon's side of the command-line pipe protocol and the
// session token pipe (message format and pipe helpers: pipemsg.h).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "pipemsg.h"

namespace proxy {

// Longest wait for the tool to open its reply pipe, and for the rest of a
// request once its first byte arrived (virtual milliseconds).
inline constexpr int kReplyOpenTimeoutMs = 5000;
inline constexpr int kRequestReadTimeoutMs = 2000;

// Reads one message from the open request pipe: exactly 17 header bytes,
// then exactly payloadSize bytes into payloadSize + 1 zeroed bytes. False with
// the reason logged on end of file, an error, a short or malformed message;
// a payload over the bound is read past and dropped. *inStep (when given)
// tells whether the pipe is at the start of the next message afterwards.
bool read_cli_message(int fd, _WQS_MESSAGE_PACKET& message, bool* inStep = nullptr);
bool is_valid_cli_code(uint16_t code);
// Creates the request pipe, waits for a valid request (answering invalid and
// malformed ones with (-1, 0)), closes and removes the pipe. False when the
// pipe cannot be made or opened, or polling it fails.
bool waitForWQSCliData(const std::string& path, _WQS_MESSAGE_PACKET& message);
// The user name and password of a request (empty for a range outside the payload).
void getLoginInfo(const _WQS_MESSAGE_PACKET& message, std::string& user, std::string& password);
// Writes the reply (status, detail) to the tool's reply pipe; nothing for pid < 0.
void sendClientResponse(long clientPID, int32_t status, int32_t detail);
// The reply after a successful login: (0, 0), or for a create request (0, -1)
// when the token could not be used and (0, -2) when the account was not made.
void send_login_reply(long clientPID, const _WQS_MESSAGE_PACKET* request, bool tokenUnusable);
// Writes a message to a pipe whose reader is expected within timeoutMs.
bool writeSessionIdToPipe(const std::string& path, const _WQS_MESSAGE_PACKET& message, int timeoutMs);
// Writes the session token and a NUL to the token pipe for its reader (60 tries, 1 s apart).
void send_token(const std::string& token);

}  // namespace proxy
