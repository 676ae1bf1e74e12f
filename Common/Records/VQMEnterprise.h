#pragma once
// The user's team account.
//
// JSON: {"id", "name", "storageType", "features"?} where storageType is the
// service's text ("OBJECT STORAGE", "BLOCK STORAGE", ...), kept as it
// stands, and features names what the team's plan includes ("sync", ...);
// a service that does not restrict features by plan leaves it out.
// "sharedLinkExpirationDays"? is the number of days new shared links stay
// valid by default (absent, 0 or less: no default expiry).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct VQMEnterprise {
  std::string identifier;  // "id"
  std::string name;
  std::string storageType;
  std::optional<std::vector<std::string>> features;
  std::optional<int64_t> sharedLinkExpirationDays = std::nullopt;
  bool operator==(const VQMEnterprise&) const = default;
};

void to_json(nlohmann::json& j, const VQMEnterprise& enterprise);
void from_json(const nlohmann::json& j, VQMEnterprise& enterprise);

}  // namespace orvane
