#pragma once
// The service's error record, the body of every error answer.
//
// JSON: {"code"?, "message"?, "info"?: {"name"?, "id"?}}. `code` names the
// refusal (Common/API.md lists the codes that become `OrvaneError` cases);
// `info` points at the item the refusal is about (for a name conflict: the
// existing item's name and identifier).

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace orvane {

struct WebServiceErrorInfo {
  std::optional<std::string> name;
  std::optional<std::string> identifier;  // "id"
  bool operator==(const WebServiceErrorInfo&) const = default;
};

struct WebServiceError {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<WebServiceErrorInfo> info;
  bool operator==(const WebServiceError&) const = default;
};

void to_json(nlohmann::json& j, const WebServiceErrorInfo& info);
void from_json(const nlohmann::json& j, WebServiceErrorInfo& info);
void to_json(nlohmann::json& j, const WebServiceError& error);
void from_json(const nlohmann::json& j, WebServiceError& error);

}  // namespace orvane
