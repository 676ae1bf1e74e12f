#pragma once
// An open multipart upload, as the create request answers it.
//
// JSON: {"key"}: the object-storage key that names the upload in every
// later request of it.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace orvane {

struct MultiPartUpload {
  std::string key;
  bool operator==(const MultiPartUpload&) const = default;
};

void to_json(nlohmann::json& j, const MultiPartUpload& upload);
void from_json(const nlohmann::json& j, MultiPartUpload& upload);

}  // namespace orvane
