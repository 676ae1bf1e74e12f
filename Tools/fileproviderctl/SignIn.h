// fileproviderctl's "login": what the host application does before it adds
// a domain, so that the extension finds a signed-in user when it starts.
#pragma once

#include <string>

#include "Common/Records/VQMUser.h"

namespace fileproviderctl {

// Obtains a credential for the account and password from the backend whose
// host is `domain` and fetches the user it belongs to; only then stores the
// credential (with its host) in the keychain, writes `domain`, `account`
// and `currentUser` to the shared defaults and clears `syncAnchor` and
// `volumeCacheData`, as before a fresh domain.  Any failure throws what
// `Common` throws and leaves the earlier sign-in as it was.
orvane::VQMUser signIn(const std::string& domain, const std::string& account, const std::string& password);

}  // namespace fileproviderctl
