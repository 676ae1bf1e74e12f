#pragma once
// The answer to a download-address request.
//
// JSON: {"url"?, "expiresAt"?}. A missing url means the service has no
// contents to hand out.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "Common/Date.h"

namespace orvane {

struct DownloadURL {
  std::optional<std::string> url;
  std::optional<Date> expiresAt;
  bool operator==(const DownloadURL&) const = default;
};

void to_json(nlohmann::json& j, const DownloadURL& answer);
void from_json(const nlohmann::json& j, DownloadURL& answer);

}  // namespace orvane
