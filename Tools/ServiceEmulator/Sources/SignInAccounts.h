#pragma once
// How each seeded user signs in: the password, the team account the sign-in
// must name, and the two-step verification the user is held to, with the
// one-time token valid now. Starts from the seed; the admin API changes it
// (POST /_emulator/users/{login}) and a reset returns to the seed.
//
// A password sign-in is checked in this order, the first failure answered:
//   1. the client's identifier and secret    401 authenticationRejected
//   2. the account name and the password      401 credentialsIncorrect
//   3. the team account, for a user with one  400 teamAccountRequired
//      (missing, empty or another one)
//   4. two-step verification:
//        "setup"   always                     401 twoFactorSetupRequired
//        "token"   no token given             401 requireOnetimeToken
//        "issued"  no token given: a new one  401 requireOnetimeTokenByHOTP
//                  is issued
//        "token", "issued": a token that is   401 invalidOnetimeToken
//                  not the one valid now
// A token that signed a user in is used up: "token" users get the next one
// at once, "issued" users at their next password sign-in.
//
// THREAD-SAFETY: every member may be called from any thread.

#include "Tools/ServiceEmulator/Sources/Seed.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::WebService {
struct CredentialRequestBody;
}

namespace orvane::emulator {

class SignInAccounts {
public:
    explicit SignInAccounts(const Seed& seed);

    // Back to the seed's passwords, team accounts and modes; no token is
    // valid but the "token" users' new ones.
    void reset();

    // The login a password sign-in names, or the refusal (above) as a
    // ServiceError.
    std::string signIn(const WebService::CredentialRequestBody& body);

    // {"token"}: the one-time token valid now for the user; 404 when there
    // is none (an "issued" user before a sign-in issued one, a user without
    // two-step verification) or no such user.
    nlohmann::json onetimeToken(const std::string& login) const;

    // Changes any of {"twoFactor", "teamAccount" (text, or null for none),
    // "password"}; answers {"login", "twoFactor", "teamAccount"}. 400 for
    // an unknown key or a bad value, 404 for no such user.
    nlohmann::json change(const std::string& login, const nlohmann::json& body);

private:
    struct Account {
        std::string password;
        std::string twoFactor;
        std::optional<std::string> teamAccount;
        std::optional<std::string> token;  // valid now
    };
    Account& account(const std::string& login);
    const Account& account(const std::string& login) const;
    static std::optional<std::string> firstToken(const std::string& twoFactor);

    const Seed seed_;
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;  // guarded by mutex_
};

} // namespace orvane::emulator
