#pragma once
// Small helpers shared by the records' from_json/to_json.
//
// Conventions of the wire format (Common/API.md): member names are
// lowerCamelCase; an absent optional member and a JSON null both decode as
// none; none is written by leaving the member out. Dates are ISO 8601 text.
// A member of the wrong type is a decoding error (nlohmann::json::exception),
// which WebConnection reports as an undecodable answer.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "Common/Date.h"

namespace orvane::json {

using nlohmann::json;

/// Reads a required member; throws json::out_of_range naming it when absent.
template <typename T>
T required(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null())
    throw json::out_of_range::create(403, std::string("missing member '") + key + "'", &j);
  return it->get<T>();
}

/// Reads an optional member; absent and null are none.
template <typename T>
std::optional<T> optional(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

/// Writes an optional member only when it holds a value.
template <typename T>
void put(json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

Date requiredDate(const json& j, const char* key);
std::optional<Date> optionalDate(const json& j, const char* key);
void putDate(json& j, const char* key, const std::optional<Date>& value);

}  // namespace orvane::json
