#pragma once
// A device registration as the classic application kept it; read only from
// its migration file and turned into an `OrvaneDeviceRegistration`.

#include <optional>
#include <string>

#include "Common/Records/OrvaneDeviceRegistration.h"

namespace orvane {

struct DeviceSecret {
  std::optional<std::string> digest;
  std::optional<std::string> email;
  std::optional<std::string> host;
  std::optional<std::string> login;
  bool operator==(const DeviceSecret&) const = default;
};

/// The registration of a classic device secret: the same four values.
inline OrvaneDeviceRegistration registrationFrom(const DeviceSecret& secret) {
  return OrvaneDeviceRegistration{secret.digest, secret.email, secret.host, secret.login};
}

}  // namespace orvane
