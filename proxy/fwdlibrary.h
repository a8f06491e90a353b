// The forward proxy's login services on the server library: the virtual
// NIC, the token store, application accounts and one Redfish session.
#pragma once
#include "fwdlogin.h"

namespace proxy {

LoginServices LibraryLoginServices();

}  // namespace proxy
