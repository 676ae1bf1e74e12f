#pragma once
// What the keychain keeps for the signed-in account: the credential and the
// password. Stored as one item.
//
// JSON: {"credential"?: OrvaneOAuthCredential, "password"?}.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "Common/Records/OrvaneOAuthCredential.h"

namespace orvane {

struct OrvaneSecrets {
  std::optional<OrvaneOAuthCredential> credential;
  std::optional<std::string> password;
  bool operator==(const OrvaneSecrets&) const = default;
};

void to_json(nlohmann::json& j, const OrvaneSecrets& secrets);
void from_json(const nlohmann::json& j, OrvaneSecrets& secrets);

}  // namespace orvane
