#pragma once
// Shared links: the link record the service answers, the settings a client
// fills a draft link with, and what an upload into a draft link answers.
//
// JSON (Common/API.md):
//   SharedLink:   {"id", "draft", "title"?, "authenticationMethod",
//                  "downloadAccessKey"?, "previewAccessKey"?,
//                  "recipients": [{"id"?, "mail"?}], "itemIds"?: [text],
//                  "startedAt"?, "expiredAt"?, "notification"}
//   SharedLinkRequest: {"itemIds"?, "authenticationMethod", "downloadLimit",
//                  "title", "mails"?: [{"id"?, "mail"}], "password"?,
//                  "startedAt"?, "expiredAt"?, "notification"}
//   PostedItem:   {"name", "size", "md5"}
// The dates of a request are the client's text as it stands (ISO 8601 with
// a zone offset); the password travels only in a request, never in a record.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

/// One recipient of a link, as the service names it.
struct AuthorizedRecipient {
  std::optional<int64_t> identifier;  // "id"
  std::optional<std::string> mail;
  bool operator==(const AuthorizedRecipient&) const = default;
};

struct SharedLink {
  /// How a visitor of the link proves access: wire names "email",
  /// "password", "none".
  enum class AuthenticationMethod { email, password, none };

  int64_t identifier = 0;  // "id"
  bool isDraft = true;     // "draft"
  std::optional<std::string> title;
  AuthenticationMethod authenticationMethod = AuthenticationMethod::none;
  std::optional<std::string> downloadAccessKey;
  std::optional<std::string> previewAccessKey;
  std::vector<AuthorizedRecipient> recipients;
  std::optional<std::vector<std::string>> itemIDs;  // "itemIds"
  std::optional<std::string> startedAt;
  std::optional<std::string> expiredAt;
  bool notification = false;
  bool operator==(const SharedLink&) const = default;
};

/// "email", "password", "none".
const char* wireName(SharedLink::AuthenticationMethod method);
/// The method of a wire name; none for any other text.
std::optional<SharedLink::AuthenticationMethod> authenticationMethodFromWireName(const std::string& name);
/// The text shown for a method: "Email", "Password", "None".
std::string title(SharedLink::AuthenticationMethod method);

/// A recipient as the client names it: the address as typed.
struct AuthorizedRecipientAttribute {
  std::optional<int64_t> identifier;  // "id"
  std::string mail;
  bool operator==(const AuthorizedRecipientAttribute&) const = default;
};

/// The settings a draft link is filled with.
struct SharedLinkRequest {
  std::optional<std::vector<std::string>> itemIDs;  // "itemIds"; none for a link of uploaded files
  std::string authenticationMethod;                 // "email", "password" or "none"
  int64_t downloadLimit = 0;                        // 0: no limit
  std::string title;
  std::optional<std::vector<AuthorizedRecipientAttribute>> mails;
  std::optional<std::string> password;
  std::optional<std::string> startedAt;
  std::optional<std::string> expiredAt;
  bool notification = false;
  bool operator==(const SharedLinkRequest&) const = default;
};

/// A file uploaded into a draft link.
struct PostedItem {
  std::string name;
  int64_t size = 0;
  std::string md5;  // lower-case hex
  bool operator==(const PostedItem&) const = default;
};

/// The service's default password of new links.
struct DefaultPassword {
  std::string password;
  bool operator==(const DefaultPassword&) const = default;
};

void to_json(nlohmann::json& j, const AuthorizedRecipient& r);
void from_json(const nlohmann::json& j, AuthorizedRecipient& r);
void to_json(nlohmann::json& j, const SharedLink& link);
void from_json(const nlohmann::json& j, SharedLink& link);
void to_json(nlohmann::json& j, const AuthorizedRecipientAttribute& r);
void from_json(const nlohmann::json& j, AuthorizedRecipientAttribute& r);
void to_json(nlohmann::json& j, const SharedLinkRequest& request);
void from_json(const nlohmann::json& j, SharedLinkRequest& request);
void to_json(nlohmann::json& j, const PostedItem& item);
void from_json(const nlohmann::json& j, PostedItem& item);
void to_json(nlohmann::json& j, const DefaultPassword& p);
void from_json(const nlohmann::json& j, DefaultPassword& p);

}  // namespace orvane
