/*
 * Holds the current sign-in settings of the seeded users in a map and checks password sign-ins
 * against it. reset() fills the map from the seed, which the constructor does at once; signIn()
 * and change() then alter the entries, and onetimeToken() reads them. These public methods take
 * the mutex themselves, while the private account() lookups rely on the caller holding it, because
 * the mutex is not recursive. A refusal leaves as a ServiceError, never as a return value.
 */
#include "Tools/ServiceEmulator/Sources/SignInAccounts.h"

#include "Common/WebService/AccountParameters.h"
#include "Tools/ServiceEmulator/Sources/Digest.h"
#include "Tools/ServiceEmulator/Sources/ServiceState.h"

#include <openssl/rand.h>

namespace orvane::emulator {
namespace {

// Six decimal digits, as people type them.
std::string newToken() {
    unsigned char bytes[4];
    // If OpenSSL cannot fill the buffer, the request fails with 500 instead of building a token
    // from unset bytes.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw ServiceError(500, "internal", "no random bytes");
    std::uint32_t value = 0;
    for (unsigned char b : bytes) value = value << 8 | b;
    std::string digits = std::to_string(value % 1000000);
    // Leading zeros are put back, so 4217 becomes 004217 and signIn() can compare tokens as text
    // of a fixed length.
    return std::string(6 - digits.size(), '0') + digits;
}

} // namespace

SignInAccounts::SignInAccounts(const Seed& seed) : seed_(seed) { reset(); }

std::optional<std::string> SignInAccounts::firstToken(const std::string& twoFactor) {
    if (twoFactor == "token") return newToken();
    return std::nullopt;
}

void SignInAccounts::reset() {
    std::lock_guard lock(mutex_);
    accounts_.clear();
    for (const auto& user : seed_.users) {
        accounts_[user.login] = Account{user.password, user.twoFactor, user.teamAccount, firstToken(user.twoFactor)};
    }
}

// The reference points into the map, so use it only while holding the mutex: reset() clears the
// map.
SignInAccounts::Account& SignInAccounts::account(const std::string& login) {
    auto found = accounts_.find(login);
    if (found == accounts_.end()) throw ServiceError(404, "not_found", "no user " + login);
    return found->second;
}

const SignInAccounts::Account& SignInAccounts::account(const std::string& login) const {
    return const_cast<SignInAccounts*>(this)->account(login);
}

std::string SignInAccounts::signIn(const WebService::CredentialRequestBody& body) {
    std::lock_guard lock(mutex_);
    // A missing account name is handled like an unknown one, and both get the same answer as a
    // wrong password.
    auto found = body.username ? accounts_.find(*body.username) : accounts_.end();
    if (found == accounts_.end() || !body.password || !constantTimeEqual(*body.password, found->second.password))
        throw ServiceError(401, "credentialsIncorrect", "the account name or the password is wrong");
    Account& user = found->second;
    // A missing team account counts as empty text here. A user without a team account is not
    // checked, whatever the request names.
    if (user.teamAccount && body.enterpriseAccount.value_or("") != *user.teamAccount)
        throw ServiceError(400, "teamAccountRequired", "the sign-in must name the user's team account");
    if (user.twoFactor == "setup")
        throw ServiceError(401, "twoFactorSetupRequired", "two-step verification must be set up first");
    if (user.twoFactor == "token" || user.twoFactor == "issued") {
        const std::string given = body.onetimeToken.value_or("");
        if (given.empty()) {
            if (user.twoFactor == "token")
                throw ServiceError(401, "requireOnetimeToken", "a one-time token is required");
            // The new token replaces any earlier one, so asking twice makes the first token
            // useless.
            user.token = newToken();
            throw ServiceError(401, "requireOnetimeTokenByHOTP", "a one-time token is required and was issued");
        }
        // A wrong token throws before the line that renews it, so the valid token stays usable for
        // another try.
        if (!user.token || !constantTimeEqual(given, *user.token))
            throw ServiceError(401, "invalidOnetimeToken", "the one-time token is wrong");
        user.token = firstToken(user.twoFactor);
    }
    return found->first;
}

nlohmann::json SignInAccounts::onetimeToken(const std::string& login) const {
    std::lock_guard lock(mutex_);
    const Account& user = account(login);
    if (!user.token) throw ServiceError(404, "no_onetime_token", "no one-time token is valid now for " + login);
    return {{"token", *user.token}};
}

nlohmann::json SignInAccounts::change(const std::string& login, const nlohmann::json& body) {
    if (!body.is_object()) throw ServiceError(400, "invalid_body", "the body must be an object");
    std::lock_guard lock(mutex_);
    // The changes go into a copy, so a bad key late in the body leaves the stored account
    // untouched.
    Account changed = account(login);
    for (const auto& [key, value] : body.items()) {
        if (key == "twoFactor") {
            if (!value.is_string() || !isTwoFactorMode(value.get<std::string>()))
                throw ServiceError(400, "invalid_body", "twoFactor: must be none, token, issued or setup");
            // Naming the mode the user already has keeps the token that is valid now.
            if (value.get<std::string>() != changed.twoFactor) {
                changed.twoFactor = value.get<std::string>();
                changed.token = firstToken(changed.twoFactor);
            }
        } else if (key == "teamAccount") {
            if (value.is_null()) {
                changed.teamAccount.reset();
            } else if (value.is_string() && !value.get<std::string>().empty()) {
                changed.teamAccount = value.get<std::string>();
            } else {
                throw ServiceError(400, "invalid_body", "teamAccount: must be a text that is not empty, or null");
            }
        } else if (key == "password") {
            if (!value.is_string()) throw ServiceError(400, "invalid_body", "password: must be a string");
            changed.password = value.get<std::string>();
        } else {
            throw ServiceError(400, "invalid_body", key + ": is not a sign-in setting");
        }
    }
    Account& stored = account(login);
    stored = std::move(changed);
    // The answer reads the stored account because the copy has been moved from.
    return {{"login", login},
            {"twoFactor", stored.twoFactor},
            {"teamAccount", stored.teamAccount ? nlohmann::json(*stored.teamAccount) : nlohmann::json(nullptr)}};
}

} // namespace orvane::emulator
