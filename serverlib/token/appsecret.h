// The application secret: the text the suite passes with its host
// application id to the application-token login and the account calls (the
// token store mixes it into the token key). It is a setting of the host, the
// file "/opt/wqsdv/data/appsecret" (one line of printable text), trusted only
// when it is a regular file owned by root that group and others can neither
// read nor write. Nothing in the library carries a built-in value.
#pragma once
#include "base/qvstring.h"

namespace VNIC {

constexpr char ApplicationSecretFile[] = "/opt/wqsdv/data/appsecret";

// 0 with the secret; -33 no setting file, -8 a file that is not trusted,
// -3 a file without one line of printable text (at most 256 characters).
int GetApplicationSecret(String& secret);

}  // namespace VNIC
