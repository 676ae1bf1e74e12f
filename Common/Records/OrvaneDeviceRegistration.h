#pragma once
// A device registration this machine made for one host and account.
//
// JSON: {"digest"?, "email"?, "host"?, "login"?}.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace orvane {

struct OrvaneDeviceRegistration {
  std::optional<std::string> digest;
  std::optional<std::string> email;
  std::optional<std::string> host;
  std::optional<std::string> login;
  bool operator==(const OrvaneDeviceRegistration&) const = default;
};

void to_json(nlohmann::json& j, const OrvaneDeviceRegistration& registration);
void from_json(const nlohmann::json& j, OrvaneDeviceRegistration& registration);

}  // namespace orvane
