#pragma once
// The signed-in user.
//
// JSON: {"id", "login", "email"?, "name"?, "isVisitor"}.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace orvane {

struct VQMUser {
  std::string identifier;  // "id"
  std::string login;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool isVisitor = false;  // visitors have no own folder
  bool operator==(const VQMUser&) const = default;
};

void to_json(nlohmann::json& j, const VQMUser& user);
void from_json(const nlohmann::json& j, VQMUser& user);

}  // namespace orvane
