/*
 * Builds date reading and writing on the string helpers `required` and `optional`, which settle
 * absence and null. Both readers reject text that does not parse.
 */
#include "Common/Records/JSONCoding.h"

namespace orvane::json {

Date requiredDate(const json& j, const char* key) {
  const auto text = required<std::string>(j, key);
  auto date = dateFromISO8601(text);
  if (!date) throw json::type_error::create(302, std::string("member '") + key + "' is not an ISO 8601 date", &j);
  return *date;
}

std::optional<Date> optionalDate(const json& j, const char* key) {
  auto text = optional<std::string>(j, key);
  if (!text) return std::nullopt;
  auto date = dateFromISO8601(*text);
  // Malformed text throws even here; none stands only for an absent or null member.
  if (!date) throw json::type_error::create(302, std::string("member '") + key + "' is not an ISO 8601 date", &j);
  return date;
}

void putDate(json& j, const char* key, const std::optional<Date>& value) {
  if (value) j[key] = ISO8601String(*value);
}

}  // namespace orvane::json
