// fileproviderctl's "login": what the host application does before it adds
// a domain, so that the extension finds a signed-in user when it starts.
#pragma once

#include <string>

#include "Common/Records/VQMUser.h"

namespace fileproviderctl {

// Writes `domain` and `account` to the shared defaults, obtains a credential
// for the account and password from the backend whose host is `domain`,
// stores it in the keychain, fetches the signed-in user and writes it as
// `currentUser`, and clears `syncAnchor` and `volumeCacheData`, as before a
// fresh domain.  Throws what `Common` throws.
orvane::VQMUser signIn(const std::string& domain, const std::string& account, const std::string& password);

}  // namespace fileproviderctl
