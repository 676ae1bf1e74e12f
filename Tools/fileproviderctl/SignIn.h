// fileproviderctl's "login": what the host application does before it adds
// a domain, so that the extension finds a signed-in user when it starts.
#pragma once

#include <optional>
#include <string>

#include "Common/Records/VQMUser.h"

namespace fileproviderctl {

struct SignInRequest {
    std::string domain;
    std::string account;
    std::string password;
    std::optional<std::string> team;   // --team: the team account, sent as given
    std::optional<std::string> token;  // --token: the one-time token
};

// Obtains a credential from the backend whose host is `domain` with the
// host's own credential request, and fetches the user it belongs to; only
// then stores the credential and the password with the host's own storage
// step (the keychain), writes `domain`, `account` and `currentUser` to the
// shared defaults and clears `syncAnchor` and `volumeCacheData`, as before a
// fresh domain.  Any failure throws what failed and leaves the earlier
// sign-in as it was.
orvane::VQMUser signIn(const SignInRequest& request);

}  // namespace fileproviderctl
