// The command-line tool wqsdCli: its command line, the client side of the
// request and reply pipes to the forward proxy daemon, and the reply texts.
// Pipe message format and helpers: pipemsg.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

namespace wqscli {

// Longest wait for the daemon to take a request (it holds the request pipe
// open while it waits, so this matters only for a pipe nobody reads), and for
// its reply: a create request is answered after the daemon's token login,
// which retries for up to ten minutes (virtual milliseconds, clock seam).
inline constexpr int kRequestOpenTimeoutMs = 5000;
inline constexpr int kReplyTimeoutMs = 15 * 60 * 1000;
// User name and password together: the payload size travels as a 16-bit count.
inline constexpr size_t kMaxCredentialBytes = 65535 - 32;

using ArgumentMap = std::unordered_map<std::string, std::string>;

// Pairs argv[first], argv[first + 1], ...; a later key replaces an earlier
// value; a last word without a partner is ignored.
ArgumentMap parseArgumentPairs(int argc, char** argv, int first);

enum class Command { Usage, Help, Invalid, Set, Create, Reactivate, Delete, Check, Generate, CheckToken };

struct CommandLine {
  Command command = Command::Usage;
  std::string user;
  std::string password;
  bool readPassword = false;  // "-p" absent or "-": from standard input or a prompt
  ~CommandLine();             // clears the password
};

// The command and its values, without side effects.
CommandLine ParseCommandLine(int argc, char** argv);
// Overwrites every argv word given as a "-p" value, so that the password
// does not stay in the process list.
void HidePasswordArguments(int argc, char** argv);

// The password from standard input: with a terminal, a prompt on standard
// error with echo off; otherwise the first line. False on end of input or an
// error before any character.
bool ReadPassword(std::string& password);

void printUsage(const char* program);

// The lines for a reply to a request code (written to out).
void printServerReply(FILE* out, uint16_t code, int32_t status, int32_t detail);

// Hands the credentials to the forward proxy daemon and prints its reply.
void sendLoginCreds(const std::string& user, const std::string& password, uint16_t code);
// One exchange on a request pipe; std::runtime_error when the request is not delivered.
void interactWithServer(const std::string& requestPipe, uint16_t code, const uint8_t* payload, uint16_t size);
std::string makeReplyPipe();
void sendRequest(const std::string& requestPipe, uint16_t code, const uint8_t* payload, uint16_t size,
                 const std::string& replyPipe);
void receiveResponse(uint16_t code, const std::string& replyPipe);

// The whole program; returns its exit status.
int RunWqsCli(int argc, char** argv);

}  // namespace wqscli
