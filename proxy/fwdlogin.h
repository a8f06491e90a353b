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

void ResetLoginForTesting();

// The program.
int rvldv_main(const LoginServices* services);

}  // namespace proxy
