#pragma once
// The device-approval requests: registering this computer for the team
// administrator's approval, and the device check of an authenticator launch.
//
// The device identity itself travels as the headers of every request
// (`APIHeader::deviceDigest`, `APIHeader::deviceUUID`; WebConnection's
// statics).

#include <array>
#include <optional>
#include <string>

#include "Common/WebService/APIParameter.h"

namespace orvane {

/// A registration of this device as the service answers it.
/// JSON: {"id", "digest", "description", "detail"?, "os"?, "version"?,
/// "uuid", "state"? ("awaitingApproval", "approved", "refused")}.
/// NOTE: the digest is a secret of the device: never log it.
struct VQMUserDevice {
  std::string identifier;
  std::string digest;
  std::string description;
  std::optional<std::string> detail;
  std::optional<std::string> os;
  std::optional<std::string> version;
  std::string uuid;
  std::optional<std::string> state;
  bool operator==(const VQMUserDevice&) const = default;
};

/// What the device check of an authenticator launch answers: the address
/// where the user completes the device check in the browser.
/// JSON: {"url"}.
struct DeviceAuthentication {
  std::string url;
  bool operator==(const DeviceAuthentication&) const = default;
};

void to_json(nlohmann::json& j, const VQMUserDevice& device);
void from_json(const nlohmann::json& j, VQMUserDevice& device);
void to_json(nlohmann::json& j, const DeviceAuthentication& authentication);
void from_json(const nlohmann::json& j, DeviceAuthentication& authentication);

}  // namespace orvane

namespace orvane::WebService {

namespace Routes {
inline constexpr Route createDevice{"CreateDeviceParameter", HTTPMethod::post, "/api/v1/devices", true};
inline constexpr Route deviceAuthentication{"DeviceAuthenticationParameter", HTTPMethod::get,
                                            "/api/v1/devices/authentication", true};
/// The device routes once each.
inline constexpr std::array<const Route*, 2> devices{&createDevice, &deviceAuthentication};
}  // namespace Routes

/// {"description", "detail", "os", "version", "uuid"}
struct CreateDeviceBody {
  std::string description;
  std::string detail;
  std::string os;
  std::string version;
  std::string uuid;
  bool operator==(const CreateDeviceBody&) const = default;
};
void to_json(nlohmann::json& j, const CreateDeviceBody& body);
void from_json(const nlohmann::json& j, CreateDeviceBody& body);

/// POST /api/v1/devices: registers this device for approval; answers the
/// registration with the digest the device sends from then on. Refusals:
/// `deviceRegistrationConflict`, `notSetDeviceRestriction`, ...
struct CreateDeviceParameter {
  using ReturnType = VQMUserDevice;
  const Route& route() const { return Routes::createDevice; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {}; }
  static Body bodyData(const std::string& description, const std::string& detail, const std::string& os,
                       const std::string& version, const std::string& uuid);
};

/// GET /api/v1/devices/authentication: the device check of an
/// authenticator launch, with the device identity headers. Refusals:
/// `notSetDeviceRestriction`, `deviceRestrictionActive`, `deviceNotRequested`,
/// `deviceAwaitingApproval`, `deviceDigestWrong`, ...
struct DeviceAuthenticationParameter {
  using ReturnType = DeviceAuthentication;
  const Route& route() const { return Routes::deviceAuthentication; }
  std::string path() const { return std::string(route().pattern); }
  QueryItems queryItems() const { return {}; }
};

}  // namespace orvane::WebService
