// wqsdCli's application-account operations on the newest controller: the
// suite's application account on the controller and its token in the host's
// token store, through the server library. All output goes to the terminal.
#pragma once
#include <string>

namespace wqscli {

inline constexpr char kHostAppId[] = "56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9";
inline constexpr char kHostAppName[] = "WQS";

bool isAppIdInTPM();
void generateAppToken(const std::string& user, const std::string& password);
void deleteAppAccount();
// Library code of an application-token login: 0 valid, -62 expired.
int validateAppToken();
void checkAppTokenExpiry();
void reactivateAppAccount(const std::string& user, const std::string& password);

}  // namespace wqscli
