/*
 * Runs one command of the tool per process: ParseCommandLine turns argv into a CommandLine, the
 * password words in argv are overwritten, and RunWqsCli either answers at once or goes on to
 * collect credentials. For set and create, sendLoginCreds packs name and password into one payload
 * and interactWithServer carries out the exchange: create the reply pipe, write the request, wait
 * for the reply, print it. A std::runtime_error out of that exchange means the request was not
 * delivered, and it is the only signal that lets the second request pipe be tried. Password copies
 * are wiped on the way, and the terminal state saved by ReadPassword is shared with a signal
 * handler.
 */
#include "wqscli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "appaccount.h"
#include "platform/hostroot.h"
#include "pipemsg.h"

namespace wqscli {

namespace {

const char kEmptyCredentials[] = "Error: Kep username and Kep password cannot be empty.\n";
const char kTooLong[] = "Error: Kep username and Kep password are too long.\n";
const char kVerifyRetry[] = "Please verify if the supplied Kep username and Kep password are correct and retry.";

// A pipe that a process of the suite serves: a named pipe owned by root.
bool IsRootFifo(const char* path) {
  // lstat does not follow a symbolic link, so a link at this path fails the S_ISFIFO test even if
  // it points to a pipe. A missing path gives false as well.
  struct stat st;
  std::string hp = qvsrv::host::HostPath(path);
  return ::lstat(hp.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == 0;
}

void Lines(FILE* out, std::initializer_list<const char*> lines) {
  for (const char* l : lines) std::fprintf(out, "%s\n", l);
}

// Terminal settings to restore when a signal ends the prompt.
struct termios g_savedTerm;
// Nonzero only while the prompt has echo switched off. The handler reads it, hence volatile
// sig_atomic_t.
volatile sig_atomic_t g_echoOff = 0;

// Puts the terminal back, then lets the signal take its default effect. The signal is blocked
// while its handler runs, so the raised one arrives on return, and the parent sees a process ended
// by that signal.
void RestoreTerminal(int sig) {
  if (g_echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerm);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

ArgumentMap parseArgumentPairs(int argc, char** argv, int first) {
  ArgumentMap map;
  // Steps by two, so a value is never examined as a key. With "set -u admin -p" and first = 2, the
  // pair at 2 is stored and the loop ends at 4, since 5 is not below argc; "-p" then counts as
  // absent and the password is asked for.
  for (int i = first; i + 1 < argc; i += 2) map[argv[i]] = argv[i + 1];
  return map;
}

// Covers every return path of RunWqsCli after parsing, including those that refuse the
// credentials.
CommandLine::~CommandLine() { proxy::WipeBytes(password.data(), password.size()); }

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  if (argc < 2) return cl;
  const std::string cmd = argv[1];
  // Fills in user and password from the pairs that start at first. It may change cl.command to
  // Invalid, so the callers below set the command before they call it.
  auto credentials = [&](int first, bool userKeyNeeded) {
    ArgumentMap args = parseArgumentPairs(argc, argv, first);
    auto u = args.find("-u");
    if (userKeyNeeded && u == args.end()) {
      // Only create and reactivate fail here without "-u". For set and generate_app_token the user
      // stays empty, and RunWqsCli reports empty credentials instead.
      cl.command = Command::Invalid;
    } else if (u != args.end()) {
      cl.user = u->second;
    }
    auto p = args.find("-p");
    if (p == args.end() || p->second == "-") {
      cl.readPassword = true;
    } else {
      cl.password = p->second;
      // The map holds its own copy of the password, which the CommandLine destructor does not
      // reach.
      proxy::WipeBytes(p->second.data(), p->second.size());
    }
  };
  // "appaccount" without a second word falls through the whole chain and ends as Invalid.
  if (cmd == "appaccount" && argc > 2) {
    const std::string sub = argv[2];
    if (sub == "create" || sub == "reactivate") {
      cl.command = sub == "create" ? Command::Create : Command::Reactivate;
      credentials(3, true);
    } else if (sub == "delete") {
      cl.command = Command::Delete;
    } else if (sub == "check") {
      cl.command = Command::Check;
    } else {
      cl.command = Command::Invalid;
    }
  } else if (cmd == "set" || cmd == "generate_app_token") {
    cl.command = cmd == "set" ? Command::Set : Command::Generate;
    credentials(2, false);
  } else if (cmd == "check_app_token") {
    cl.command = Command::CheckToken;
  } else if (cmd == "help" || cmd == "-h") {
    cl.command = Command::Help;
  } else {
    cl.command = Command::Invalid;
  }
  // A missing "-u" is noticed before "-p" is looked at, so an Invalid command can already hold a
  // password or a request to read one. Both are dropped here.
  if (cl.command == Command::Invalid) {
    proxy::WipeBytes(cl.password.data(), cl.password.size());
    cl.password.clear();
    cl.readPassword = false;
  }
  return cl;
}

// Must run after ParseCommandLine has copied the values: it zeroes the words in place, and a later
// parse would find an empty password.
void HidePasswordArguments(int argc, char** argv) {
  if (argc < 2) return;
  // The same starting points as in ParseCommandLine: pairs begin at word 3 after "appaccount
  // <sub>" and at word 2 otherwise. If the two disagree, the loop looks for "-p" in the wrong
  // positions.
  int first = std::strcmp(argv[1], "appaccount") == 0 ? 3 : 2;
  for (int i = first; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "-p") == 0 && std::strcmp(argv[i + 1], "-") != 0)
      std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
}

bool ReadPassword(std::string& password) {
  proxy::WipeBytes(password.data(), password.size());
  password.clear();
  struct sigaction old[4], act = {};
  const int sigs[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  // The settings are saved before the handlers go in, because RestoreTerminal writes g_savedTerm
  // back.
  const bool prompt = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &g_savedTerm) == 0;
  if (prompt) {
    act.sa_handler = RestoreTerminal;
    // Installed before echo goes off: the default action of these signals would end the process
    // and leave the user's terminal without echo.
    for (int i = 0; i < 4; ++i) ::sigaction(sigs[i], &act, &old[i]);
    struct termios quiet = g_savedTerm;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // Stays 0 if the terminal refuses the change; the password is then still read, and there is
    // nothing to restore.
    g_echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    std::fputs("Kep password: ", stderr);  // once echo is off: what is typed now is kept
    std::fflush(stderr);
  }
  // One byte at a time, so nothing after the line is taken from the input.
  bool any = false;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal whose handler returns may interrupt the read; that is not the end of the input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    // Stores at most one byte more than the limit, 65504 for a limit of 65503, and reads the rest
    // of the line without keeping it. The extra byte is enough for the length check before set,
    // create and reactivate to refuse the input.
    if (password.size() <= kMaxCredentialBytes) password.push_back(c);
  }
  c = 0;
  // Input with CR LF line ends would otherwise leave a carriage return as the last character of
  // the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (g_echoOff) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerm);
    // Cleared after echo is back and before the old signal actions return, so a signal at any
    // point in between still finds a working handler.
    g_echoOff = 0;
    std::fputc('\n', stderr);
  }
  if (prompt)
    for (int i = 0; i < 4; ++i) ::sigaction(sigs[i], &old[i], nullptr);
  // A bare newline counts as input: the result is true with an empty password, so the caller has
  // to test for that separately.
  return any;
}

void printUsage(const char* program) {
  std::printf("Usage:\n");
  std::printf("  %s appaccount create -u <kep_username> -p <kep_password>\n", program);
  std::printf("  %s appaccount reactivate -u <kep_username> -p <kep_password>\n", program);
  std::printf("  %s set -u <kep_username> -p <kep_password>\n", program);
  std::printf("  %s appaccount delete\n", program);
  std::printf("  %s appaccount check\n", program);
  std::printf("  %s help\n", program);
  std::printf("Without -p, or with -p -, the password is read from standard input "
              "(asked for without echo on a terminal).\n");
}

// A nonzero status decides alone; detail is looked at only when status is 0. For a create request,
// status 0 with detail -2 still announces a failed creation, so status by itself does not say
// whether the account exists.
void printServerReply(FILE* out, uint16_t code, int32_t status, int32_t detail) {
  switch (code) {
    case proxy::CLI_MSG_SET_CREDENTIALS:
      if (status != 0)
        Lines(out, {"Error: Credentials could not be set.", kVerifyRetry});
      else
        Lines(out, {"Credentials have been set temporarily. Credentials need to be supplied again when application "
                    "and system restarts."});
      break;
    case proxy::CLI_MSG_CREATE_APP_ACCOUNT:
      if (status != 0) {
        Lines(out, {"Error: App account creation failed!", kVerifyRetry});
      } else if (detail == 0) {
        Lines(out, {"App account successfully created in Kep and stored in TPM."});
      } else if (detail == -1) {
        Lines(out, {"App account successfully created in Kep and stored in TPM.",
                    "However, WQS service could not communicate with Kep using the generated App account.",
                    "Therefore, WQS service will temporarily use the supplied Kep credentials.",
                    "Kep credentials may need to be supplied again when the application and system restarts."});
      } else if (detail == -2) {
        Lines(out, {"App account creation failed.", "Therefore, WQS service will temporarily use the supplied Kep credentials.",
                    "Kep credentails need to be supplied again when the application and system restarts."});
      }
      break;
    case proxy::CLI_MSG_REACTIVATE:
      if (status != 0)
        Lines(out, {"Error: AppToken reactivation failed!", kVerifyRetry});
      else if (detail == 0)
        Lines(out, {"AppToken successfully reactivated."});
      break;
    default:
      std::fprintf(out, "Unrecognized message code. {%u}\n", unsigned(code));
      break;
  }
}

std::string makeReplyPipe() {
  // The path comes from the process id, the same number that sendRequest puts into the message.
  std::string path = proxy::ReplyPipePath(long(::getpid()));
  if (!proxy::make_message_fifo(path)) throw std::runtime_error(std::string(proxy::kReplyPipePrefix) + " creation failed");
  return path;
}

void sendRequest(const std::string& requestPipe, uint16_t code, const uint8_t* payload, uint16_t size,
                 const std::string& replyPipe) {
  (void)replyPipe;  // removed by the caller whatever happens here
  std::vector<uint8_t> body(payload, payload + size);
  proxy::_WQS_MESSAGE_PACKET message(code, uint32_t(::getpid()), std::move(body));
  // write_fifo_message opens only a named pipe owned by this user, no link followed.
  if (!proxy::write_fifo_message(requestPipe, message, false, kRequestOpenTimeoutMs))
    throw std::runtime_error("Failed to communicate with RVLD. Please verify that RVLD is running and waiting on wqcli data");
}

// Reports a missing or incomplete reply by printing, not by throwing. An exception here would look
// to sendLoginCreds like an undelivered request, and the same request would go out again on the
// second pipe.
void receiveResponse(uint16_t code, const std::string& replyPipe) {
  proxy::_WQS_MESSAGE_PACKET reply;
  proxy::CliReplyStatus st;
  if (!proxy::read_fifo_message(replyPipe, reply, kReplyTimeoutMs) || !reply.Reply(&st)) {
    // The request was delivered; what became of it is not known.
    std::printf("Error: No complete reply came from RVLD. Check the RVLD service log for the outcome.\n");
    return;
  }
  printServerReply(stdout, code, st.status, st.detail);
}

void interactWithServer(const std::string& requestPipe, uint16_t code, const uint8_t* payload, uint16_t size) {
  std::string reply = makeReplyPipe();
  // A read end held from before the request: the daemon's bounded wait for
  // a reader of the reply finds one however late this process is scheduled.
  struct Remove {
    // Refers to the local string reply, which is declared earlier and therefore outlives this
    // object.
    const std::string& path;
    int held;
    // Runs on a normal return and when sendRequest throws, so the reply pipe does not stay behind
    // in either case.
    ~Remove() {
      if (held >= 0) ::close(held);
      proxy::RemoveFifo(path);
    }
  } remove{reply, proxy::OpenFifo(reply, O_RDONLY | O_NONBLOCK)};
  sendRequest(requestPipe, code, payload, size, reply);
  receiveResponse(code, reply);
}

void sendLoginCreds(const std::string& user, const std::string& password, uint16_t code) {
  std::vector<uint8_t> payload = proxy::MakeLoginPayload(user, password);
  // The size is narrowed to 16 bits below; a payload of 65536 bytes would be announced as 0.
  if (payload.size() > 0xFFFF) {
    proxy::WipeBytes(payload.data(), payload.size());
    std::fputs(kTooLong, stderr);
    return;
  }
  auto size = uint16_t(payload.size());
  bool delivered = false;
  try {
    interactWithServer(proxy::kRequestPipePath, code, payload.data(), size);
    // Reached once the request was written, even if no reply came back.
    delivered = true;
  } catch (const std::runtime_error&) {
  }
  // The second pipe only when the first failed, and only when a process of
  // the suite serves it.
  if (!delivered && IsRootFifo(proxy::kReversePipePath)) {
    try {
      // The first attempt has already removed its reply pipe, so the same path can be created
      // again.
      interactWithServer(proxy::kReversePipePath, code, payload.data(), size);
      delivered = true;
    } catch (const std::runtime_error&) {
    }
  }
  if (!delivered)
    std::printf("Unable to send username and password. Check if RVLD service is running and waiting for wqscli data\n");
  proxy::WipeBytes(payload.data(), payload.size());
}

int RunWqsCli(int argc, char** argv) {
  // Has to come before the first output. Line buffering shows each line at once even when stdout
  // is not a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* program = argc > 0 ? argv[0] : "wqsdCli";
  if (argc < 2) {
    printUsage(program);
    return 1;
  }
  CommandLine cl = ParseCommandLine(argc, argv);
  HidePasswordArguments(argc, argv);
  switch (cl.command) {
    case Command::Usage:
      printUsage(program);
      return 1;
    case Command::Help:
      printUsage(program);
      return 0;
    case Command::Invalid:
      std::fputs("Invalid command\n", stderr);
      printUsage(program);
      return 1;
    case Command::Delete:
      deleteAppAccount();
      return 0;
    case Command::Check: {
      bool found = isAppIdInTPM();
      std::printf("App account for WQS is %s\n", found ? "found in TPM." : "not found in TPM.");
      if (found) checkAppTokenExpiry();
      return 0;
    }
    case Command::CheckToken:
      std::printf("App Account Exists: %s\n", isAppIdInTPM() ? "Yes" : "No");
      return 0;
    // Only these four leave the switch; the other commands have returned by now.
    case Command::Set:
    case Command::Create:
    case Command::Reactivate:
    case Command::Generate:
      break;
  }
  // The commands with credentials.
  if (cl.user.empty() || (!cl.readPassword && cl.password.empty()) ||
      (cl.readPassword && (!ReadPassword(cl.password) || cl.password.empty()))) {
    // The test stops at the first failure, so no password is asked for when the user name is
    // missing.
    std::fputs(kEmptyCredentials, stderr);
    return 1;
  }
  // The limit covers both together: a 10-byte name leaves 65493 bytes for the password.
  if (cl.command != Command::Generate && cl.user.size() + cl.password.size() > kMaxCredentialBytes) {
    std::fputs(kTooLong, stderr);
    return 1;
  }
  switch (cl.command) {
    case Command::Set:
      sendLoginCreds(cl.user, cl.password, proxy::CLI_MSG_SET_CREDENTIALS);
      break;
    case Command::Create:
      sendLoginCreds(cl.user, cl.password, proxy::CLI_MSG_CREATE_APP_ACCOUNT);
      break;
    case Command::Reactivate:
      reactivateAppAccount(cl.user, cl.password);
      break;
    default:
      generateAppToken(cl.user, cl.password);
      break;
  }
  return 0;
}

}  // namespace wqscli
