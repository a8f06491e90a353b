// kepinfo's parts.
#pragma once

// The application-account walk with the user name and password of a
// credential file; 0 when every step succeeded.
int RunAccountWalk(const char* credentialFile);
