// JSON coding of the event, upload and error records.
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "Common/Records/EmptyResponse.h"
#include "Common/Records/JSONCoding.h"
#include "Common/Records/MultiPartUpload.h"
#include "Common/Records/PresignedURL.h"
#include "Common/Records/VQMEvent.h"
#include "Common/Records/WebServiceError.h"

namespace orvane {
namespace {
// Read in both directions: by kind in `wireName`, by text when an event is decoded. A new `Kind`
// needs a row here and a larger array size; without a row it would be written as "unknown".
constexpr std::array<std::pair<VQMEvent::Kind, std::string_view>, 8> kKinds{{
    {VQMEvent::Kind::copy, "copy"}, {VQMEvent::Kind::create, "create"}, {VQMEvent::Kind::modify, "modify"},
    {VQMEvent::Kind::move, "move"}, {VQMEvent::Kind::rename, "rename"}, {VQMEvent::Kind::restore, "restore"},
    {VQMEvent::Kind::trash, "trash"}, {VQMEvent::Kind::unknown, "unknown"},
}};
}  // namespace

std::string_view wireName(VQMEvent::Kind kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  return "unknown";
}

std::string VQMEvent::description() const {
  // Absent identifiers print as "nil". A `toItem` that exists but has no inode prints the same as
  // no `toItem`.
  return "VQMEvent(kind: " + std::string(wireName(kind)) + ", date: " + ISO8601String(date) +
         ", id: " + id.value_or("nil") + ", inode: " + inode.value_or("nil") +
         ", toItem: " + (toItem ? toItem->inode.value_or("nil") : std::string("nil")) + ")";
}

void to_json(nlohmann::json& j, const VQMEventItem& item) {
  // Starting from an object makes an item without members {} and not null. As a `toItem`, null
  // would read back as none and the item would be lost.
  j = nlohmann::json::object();
  json::put(j, "inode", item.inode);
  json::put(j, "path", item.path);
}

void from_json(const nlohmann::json& j, VQMEventItem& item) {
  item.inode = json::optional<std::string>(j, "inode");
  item.path = json::optional<std::string>(j, "path");
}

void to_json(nlohmann::json& j, const VQMEvent& e) {
  j = nlohmann::json::object();
  j["kind"] = std::string(wireName(e.kind));
  j["date"] = ISO8601String(e.date);
  json::put(j, "id", e.id);
  json::put(j, "inode", e.inode);
  json::put(j, "path", e.path);
  json::put(j, "toItem", e.toItem);
}

void from_json(const nlohmann::json& j, VQMEvent& e) {
  const auto kind = json::required<std::string>(j, "kind");
  // Set before the search because `e` may hold an earlier kind. Text without a row, such as
  // "archive", leaves `unknown` in place and does not throw.
  e.kind = VQMEvent::Kind::unknown;
  for (const auto& [k, name] : kKinds)
    if (name == kind) e.kind = k;
  // A missing or malformed date throws, and by then `e.kind` has already been overwritten, so a
  // caller that catches must not use `e`.
  e.date = json::requiredDate(j, "date");
  e.id = json::optional<std::string>(j, "id");
  e.inode = json::optional<std::string>(j, "inode");
  e.path = json::optional<std::string>(j, "path");
  e.toItem = json::optional<VQMEventItem>(j, "toItem");
}

// The inner braces form one name and value pair, which the library turns into the object {"key":
// ...} and not an array.
void to_json(nlohmann::json& j, const MultiPartUpload& u) { j = nlohmann::json{{"key", u.key}}; }

void from_json(const nlohmann::json& j, MultiPartUpload& u) { u.key = json::required<std::string>(j, "key"); }

void to_json(nlohmann::json& j, const PresignedURL& p) {
  j = nlohmann::json::object();
  j["url"] = p.url;
  json::put(j, "partNumber", p.partNumber);
  json::putDate(j, "expiresAt", p.expiresAt);
}

void from_json(const nlohmann::json& j, PresignedURL& p) {
  p.url = json::required<std::string>(j, "url");
  p.partNumber = json::optional<uint32_t>(j, "partNumber");
  // An absent expiry is none, but a malformed one fails the decoding of the whole record.
  p.expiresAt = json::optionalDate(j, "expiresAt");
}

void to_json(nlohmann::json& j, const WebServiceErrorInfo& i) {
  j = nlohmann::json::object();
  json::put(j, "name", i.name);
  json::put(j, "id", i.identifier);
}

void from_json(const nlohmann::json& j, WebServiceErrorInfo& i) {
  i.name = json::optional<std::string>(j, "name");
  i.identifier = json::optional<std::string>(j, "id");
}

void to_json(nlohmann::json& j, const WebServiceError& e) {
  j = nlohmann::json::object();
  json::put(j, "code", e.code);
  json::put(j, "message", e.message);
  json::put(j, "info", e.info);
}

// `find` on a JSON value that is not an object finds nothing, so a body such as [] decodes with
// all three members none. A member of the wrong type, such as a numeric code, throws.
void from_json(const nlohmann::json& j, WebServiceError& e) {
  e.code = json::optional<std::string>(j, "code");
  e.message = json::optional<std::string>(j, "message");
  e.info = json::optional<WebServiceErrorInfo>(j, "info");
}

void to_json(nlohmann::json& j, const EmptyResponse&) { j = nlohmann::json::object(); }
// Reads nothing from the value, so whatever JSON arrives is accepted.
void from_json(const nlohmann::json&, EmptyResponse&) {}

}  // namespace orvane
