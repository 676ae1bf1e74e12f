#pragma once
// The stored form of a credential, as the keychain keeps it. Every field is
// optional so that a damaged or partial item still decodes; `toCredential()`
// gives a usable credential only when the tokens and the expiration exist.
//
// JSON: {"accessToken"?, "refreshToken"?, "tokenType"?, "expiration"?,
// "login"?, "email"?, "host"?}; "host" is the service host that issued it.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "Common/Date.h"
#include "Common/Records/Credential.h"

namespace orvane {

struct OrvaneOAuthCredential {
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  std::optional<std::string> tokenType;
  std::optional<Date> expiration;
  std::optional<std::string> login;
  std::optional<std::string> email;
  std::optional<std::string> host;

  OrvaneOAuthCredential() = default;
  explicit OrvaneOAuthCredential(const Credential& from);

  /// None unless access token, refresh token and expiration are present.
  std::optional<Credential> toCredential() const;
  bool operator==(const OrvaneOAuthCredential&) const = default;
};

void to_json(nlohmann::json& j, const OrvaneOAuthCredential& credential);
void from_json(const nlohmann::json& j, OrvaneOAuthCredential& credential);

}  // namespace orvane
