// JSON coding of the shared-link records.
#include <nlohmann/json.hpp>

#include "Common/Records/JSONCoding.h"
#include "Common/Records/SharedLink.h"

namespace orvane {

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* wireName(SharedLink::AuthenticationMethod method) {
  switch (method) {
    case SharedLink::AuthenticationMethod::email: return "email";
    case SharedLink::AuthenticationMethod::password: return "password";
    case SharedLink::AuthenticationMethod::none: return "none";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it is then
  // written as "none".
  return "none";
}

// The match is exact and case-sensitive: "email" gives a method, while "Email", the text from
// `title`, gives nullopt. Nullopt keeps an unrecognised name distinct from the real name "none",
// and the caller picks the fallback.
std::optional<SharedLink::AuthenticationMethod> authenticationMethodFromWireName(const std::string& name) {
  if (name == "email") return SharedLink::AuthenticationMethod::email;
  if (name == "password") return SharedLink::AuthenticationMethod::password;
  if (name == "none") return SharedLink::AuthenticationMethod::none;
  return std::nullopt;
}

std::string title(SharedLink::AuthenticationMethod method) {
  switch (method) {
    case SharedLink::AuthenticationMethod::email: return "Email";
    case SharedLink::AuthenticationMethod::password: return "Password";
    case SharedLink::AuthenticationMethod::none: return "None";
  }
  return "None";
}

void to_json(nlohmann::json& j, const AuthorizedRecipient& r) {
  // Starting from an empty object drops whatever `j` held and makes a recipient with neither value
  // encode as {} rather than null. Inside this namespace `json::` means the helpers of
  // `orvane::json`, so the library type is spelled in full.
  j = nlohmann::json::object();
  json::put(j, "id", r.identifier);
  json::put(j, "mail", r.mail);
}

void from_json(const nlohmann::json& j, AuthorizedRecipient& r) {
  r.identifier = json::optional<int64_t>(j, "id");
  r.mail = json::optional<std::string>(j, "mail");
}

void to_json(nlohmann::json& j, const SharedLink& link) {
  j = nlohmann::json::object();
  j["id"] = link.identifier;
  j["draft"] = link.isDraft;
  json::put(j, "title", link.title);
  j["authenticationMethod"] = wireName(link.authenticationMethod);
  json::put(j, "downloadAccessKey", link.downloadAccessKey);
  json::put(j, "previewAccessKey", link.previewAccessKey);
  // Written even when empty, as [], unlike the optional members, which are left out when they hold
  // no value.
  j["recipients"] = link.recipients;
  json::put(j, "itemIds", link.itemIDs);
  json::put(j, "startedAt", link.startedAt);
  json::put(j, "expiredAt", link.expiredAt);
  j["notification"] = link.notification;
}

// Only "id" must be present. Each field is assigned, so values from an earlier use of `link` do
// not survive, but a member of the wrong type throws midway and leaves the fields before it
// already overwritten.
void from_json(const nlohmann::json& j, SharedLink& link) {
  link.identifier = json::required<int64_t>(j, "id");
  // An absent flag reads as false, although a default-constructed `SharedLink` has `isDraft` true.
  link.isDraft = json::optional<bool>(j, "draft").value_or(false);
  link.title = json::optional<std::string>(j, "title");
  // A method this client does not know reads as none.
  link.authenticationMethod =
      authenticationMethodFromWireName(json::optional<std::string>(j, "authenticationMethod").value_or("none"))
          .value_or(SharedLink::AuthenticationMethod::none);
  link.downloadAccessKey = json::optional<std::string>(j, "downloadAccessKey");
  link.previewAccessKey = json::optional<std::string>(j, "previewAccessKey");
  // Absent, null and [] all become an empty vector here, whereas `itemIDs` below keeps none apart
  // from an empty list.
  link.recipients = json::optional<std::vector<AuthorizedRecipient>>(j, "recipients").value_or(
      std::vector<AuthorizedRecipient>{});
  link.itemIDs = json::optional<std::vector<std::string>>(j, "itemIds");
  link.startedAt = json::optional<std::string>(j, "startedAt");
  link.expiredAt = json::optional<std::string>(j, "expiredAt");
  link.notification = json::optional<bool>(j, "notification").value_or(false);
}

void to_json(nlohmann::json& j, const AuthorizedRecipientAttribute& r) {
  j = nlohmann::json::object();
  json::put(j, "id", r.identifier);
  j["mail"] = r.mail;
}

void from_json(const nlohmann::json& j, AuthorizedRecipientAttribute& r) {
  r.identifier = json::optional<int64_t>(j, "id");
  // An address must be present here, while `AuthorizedRecipient` accepts a record without one; one
  // entry lacking it makes decoding of the whole "mails" list throw.
  r.mail = json::required<std::string>(j, "mail");
}

void to_json(nlohmann::json& j, const SharedLinkRequest& request) {
  j = nlohmann::json::object();
  // An engaged but empty list is still written, as "itemIds": []; only nullopt leaves the member
  // out.
  json::put(j, "itemIds", request.itemIDs);
  j["authenticationMethod"] = request.authenticationMethod;
  j["downloadLimit"] = request.downloadLimit;
  j["title"] = request.title;
  json::put(j, "mails", request.mails);
  json::put(j, "password", request.password);
  json::put(j, "startedAt", request.startedAt);
  json::put(j, "expiredAt", request.expiredAt);
  j["notification"] = request.notification;
}

void from_json(const nlohmann::json& j, SharedLinkRequest& request) {
  request.itemIDs = json::optional<std::vector<std::string>>(j, "itemIds");
  // Kept as plain text without a check against the known names, so an unfamiliar method survives
  // decoding and re-encoding unchanged, where `SharedLink` would turn it into none.
  request.authenticationMethod = json::required<std::string>(j, "authenticationMethod");
  // An absent limit becomes 0, the value for no limit, and encoding then writes that 0 explicitly.
  request.downloadLimit = json::optional<int64_t>(j, "downloadLimit").value_or(0);
  request.title = json::required<std::string>(j, "title");
  request.mails = json::optional<std::vector<AuthorizedRecipientAttribute>>(j, "mails");
  request.password = json::optional<std::string>(j, "password");
  request.startedAt = json::optional<std::string>(j, "startedAt");
  request.expiredAt = json::optional<std::string>(j, "expiredAt");
  request.notification = json::optional<bool>(j, "notification").value_or(false);
}

void to_json(nlohmann::json& j, const PostedItem& item) {
  // The library reads a braced list made up wholly of pairs that start with a string as an object,
  // so this yields three named members.
  j = nlohmann::json{{"name", item.name}, {"size", item.size}, {"md5", item.md5}};
}

void from_json(const nlohmann::json& j, PostedItem& item) {
  item.name = json::required<std::string>(j, "name");
  item.size = json::required<int64_t>(j, "size");
  item.md5 = json::required<std::string>(j, "md5");
}

// Both brace levels matter: the inner pair is one member of an object, while a single level would
// build an array of two strings.
void to_json(nlohmann::json& j, const DefaultPassword& p) { j = nlohmann::json{{"password", p.password}}; }
void from_json(const nlohmann::json& j, DefaultPassword& p) { p.password = json::required<std::string>(j, "password"); }

}  // namespace orvane
