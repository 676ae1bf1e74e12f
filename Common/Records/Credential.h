#pragma once
// The service's OAuth credential, as the credential request answers it.
//
// JSON: {"accessToken", "refreshToken", "tokenType", "expiration" (ISO 8601),
// "login", "email"?}.
//
// `host` is the service host (the backend's domain) that issued the
// credential. It is not part of the service's answer: the web connection
// records it on every credential it receives, and the keychain keeps it, so
// that the tokens are only ever sent back to that host.
//
// NOTE: the tokens are secrets. Never log them; `description()` leaves them
// out.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "Common/Date.h"

namespace orvane {

struct Credential {
  std::string accessToken;
  std::string refreshToken;
  std::string tokenType = "Bearer";
  Date expiration{};
  std::string login;
  std::optional<std::string> email;
  std::optional<std::string> host = std::nullopt;  // see above; not on the wire

  bool isExpired(Date now) const { return now >= expiration; }
  /// For logs: login and expiration only.
  std::string description() const;
  bool operator==(const Credential&) const = default;
};

void to_json(nlohmann::json& j, const Credential& credential);
void from_json(const nlohmann::json& j, Credential& credential);

}  // namespace orvane
