#pragma once
// The answer of requests whose body the client does not read. Decodes from
// any JSON value and from an empty body.

#include <nlohmann/json_fwd.hpp>

namespace orvane {

struct EmptyResponse {
  bool operator==(const EmptyResponse&) const = default;
};

void to_json(nlohmann::json& j, const EmptyResponse&);
void from_json(const nlohmann::json&, EmptyResponse&);

}  // namespace orvane
