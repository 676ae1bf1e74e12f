#pragma once
// The device identity sent with every request: a digest the service issued
// for this machine and the machine's UUID. Either may be absent.
//
// JSON: {"digest"?, "uuid"?}. The digest is a secret: never log it.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace orvane {

struct DeviceIdentifier {
  std::optional<std::string> digest;
  std::optional<std::string> uuid;

  DeviceIdentifier() = default;
  DeviceIdentifier(std::optional<std::string> digest, std::optional<std::string> uuid)
      : digest(std::move(digest)), uuid(std::move(uuid)) {}
  bool operator==(const DeviceIdentifier&) const = default;
};

void to_json(nlohmann::json& j, const DeviceIdentifier& identifier);
void from_json(const nlohmann::json& j, DeviceIdentifier& identifier);

}  // namespace orvane
