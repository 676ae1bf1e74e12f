#pragma once
// The user's team account.
//
// JSON: {"id", "name", "storageType"} where storageType is the service's
// text ("OBJECT STORAGE", "BLOCK STORAGE", ...), kept as it stands.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace orvane {

struct VQMEnterprise {
  std::string identifier;  // "id"
  std::string name;
  std::string storageType;
  bool operator==(const VQMEnterprise&) const = default;
};

void to_json(nlohmann::json& j, const VQMEnterprise& enterprise);
void from_json(const nlohmann::json& j, VQMEnterprise& enterprise);

}  // namespace orvane
