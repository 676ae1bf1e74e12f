// JSON coding of the shared-link request bodies.
#include <nlohmann/json.hpp>

#include "Common/Records/JSONCoding.h"
#include "Common/WebService/SharedLinkParameters.h"

namespace orvane::WebService {

void to_json(nlohmann::json& j, const CreateDraftSharedLinkBody&) { j = nlohmann::json::object(); }
void from_json(const nlohmann::json& j, CreateDraftSharedLinkBody&) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a draft's body must be an object", &j);
}

void to_json(nlohmann::json& j, const CreateSharedLinkUploadBody& b) {
  j = nlohmann::json{{"name", b.name}, {"size", b.size}};
}
void from_json(const nlohmann::json& j, CreateSharedLinkUploadBody& b) {
  b.name = json::required<std::string>(j, "name");
  b.size = json::required<int64_t>(j, "size");
}

void to_json(nlohmann::json& j, const CompleteSharedLinkUploadBody& b) {
  j = nlohmann::json{{"key", b.key}, {"eTags", b.eTags}};
}
void from_json(const nlohmann::json& j, CompleteSharedLinkUploadBody& b) {
  b.key = json::required<std::string>(j, "key");
  b.eTags = json::required<std::vector<std::string>>(j, "eTags");
}

}  // namespace orvane::WebService
