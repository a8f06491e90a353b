// The virtual NIC module's entry points to the application-token store: each
// call makes a store utility of its own for the one request.
#pragma once
#include <cstdint>
#include <vector>

#include "base/qvstring.h"

namespace VNIC {

int SaveAppToken(const String& hostAppId, const String& token, const String& salt);
// token: the stored token, empty when none is found or on failure.
int RetrieveAppToken(const String& hostAppId, const String& salt, String& token);
int RemoveAppTokenTPM(const String& hostAppId);
int Sign(const String& hostAppId, const String& data, String& signature, uint8_t& flag);
// ids: emptied on failure.
int GetAppIdsInTPM(const String& hostAppId, std::vector<String>& ids);
// Whether the store holds a token for the whole 36-character id; -2 for an id
// of another length (the store is then not read).
int AppIdExistsInTPM(const String& hostAppId, bool& found);

}  // namespace VNIC
