#pragma once
// The presigned object-storage address of one upload part.
//
// JSON: {"url", "partNumber"?, "expiresAt"?}. The address's query carries
// the signature: log it only through `loggableString`.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "Common/Date.h"

namespace orvane {

struct PresignedURL {
  std::string url;
  std::optional<uint32_t> partNumber;
  std::optional<Date> expiresAt;
  bool operator==(const PresignedURL&) const = default;
};

void to_json(nlohmann::json& j, const PresignedURL& address);
void from_json(const nlohmann::json& j, PresignedURL& address);

}  // namespace orvane
