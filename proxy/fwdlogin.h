// The forward proxy's start-up and, on the newest controller, its Redfish
// login: with the application token from the host's token store, or with a
// controller user name and password that the command-line tool hands over
// on the request pipe (and, on its request, creating the application account).
#pragma once
#include <functional>
#include <string>

namespace proxy {

inline constexpr char kAppName[] = "WQS";

// What the login needs of the server library (virtual NIC, token store,
// Redfish client), as plain calls; return codes are the library's.
struct LoginServices {
  std::function<int()> readyToUse;                                 // 0 when the virtual NIC can be used
  std::function<std::string(int)> message;                          // text of a return code
  std::function<int(bool* present)> appIdExists;                    // the host application id has a token
  std::function<int()> tokenLogin;                                  // -62: the token has expired
  std::function<int(const std::string&, const std::string&)> passwordLogin;
  std::function<int(const std::string&, const std::string&)> createAccount;
  std::function<void()> reset;                                      // a fresh client
  std::function<std::string()> sessionToken;
  std::function<std::string()> sessionLocation;                      // of the client's session
  // Ends a session given by its token and location; whether it is still
  // open (false also when the controller cannot be asked).
  std::function<void(const std::string& token, const std::string& location)> logout;
  std::function<bool(const std::string& token, const std::string& location)> sessionOpen;
};

// The login phase; false when the daemon must end (status 0): the first wait
// for the tool failed (the management daemon was asked to stop) or a later one did.
bool rvld_login_phase(const LoginServices& services);

// A fresh session for a connection child on the newest controller, made the
// way the login phase succeeded (the password when the token could not be
// used, or as fallback); its token becomes the process's session token.
bool rvld_child_login(const LoginServices& services, int restartCount);

// The session token of the process (filled by the login phase).
const std::string& session_token_text();

// The token keeper, a process that ends with the daemon: it offers the token
// of the latest successful login to every later reader of the token pipe
// (the health-log daemon taking a new token), and ends each session that no
// one needs any longer: one that is no longer offered, is not the one the
// last reader took (it uses that one until it takes another) and whose
// connection child has ended. An offered session that the controller ended is replaced
// by a fresh login before it is offered. Connection children tell it their
// session with keeper_hold(); the login phase starts it. The keeper and the
// children log in one at a time (a token login replaces the stored token).
void keeper_hold(const std::string& token, const std::string& location);

void ResetLoginForTesting();

// The program.
int rvldv_main(const LoginServices* services);

}  // namespace proxy
