// JSON coding of the account, credential and device records.
#include <nlohmann/json.hpp>

#include "Common/Records/Credential.h"
#include "Common/Records/DeviceIdentifier.h"
#include "Common/Records/JSONCoding.h"
#include "Common/Records/OrvaneDeviceRegistration.h"
#include "Common/Records/OrvaneOAuthCredential.h"
#include "Common/Records/VQMEnterprise.h"
#include "Common/Records/VQMUser.h"

namespace orvane {

void to_json(nlohmann::json& j, const VQMUser& user) {
  j = nlohmann::json::object();
  j["id"] = user.identifier;
  j["login"] = user.login;
  json::put(j, "email", user.email);
  json::put(j, "name", user.name);
  j["isVisitor"] = user.isVisitor;
}

// Only the id and the login are required. A record without "isVisitor" decodes to an ordinary
// user, although the encoder above always writes the key.
void from_json(const nlohmann::json& j, VQMUser& user) {
  user.identifier = json::required<std::string>(j, "id");
  user.login = json::required<std::string>(j, "login");
  user.email = json::optional<std::string>(j, "email");
  user.name = json::optional<std::string>(j, "name");
  user.isVisitor = json::optional<bool>(j, "isVisitor").value_or(false);
}

void to_json(nlohmann::json& j, const VQMEnterprise& e) {
  j = nlohmann::json{{"id", e.identifier}, {"name", e.name}, {"storageType", e.storageType}};
  json::put(j, "features", e.features);
  json::put(j, "sharedLinkExpirationDays", e.sharedLinkExpirationDays);
}

void from_json(const nlohmann::json& j, VQMEnterprise& e) {
  e.identifier = json::required<std::string>(j, "id");
  e.name = json::required<std::string>(j, "name");
  e.storageType = json::required<std::string>(j, "storageType");
  e.features = json::optional<std::vector<std::string>>(j, "features");
  e.sharedLinkExpirationDays = json::optional<int64_t>(j, "sharedLinkExpirationDays");
}

std::string Credential::description() const {
  return "Credential(login: " + login + ", expiration: " + ISO8601String(expiration) + ")";
}

// `host` is not written here, so a credential that goes through this pair of functions loses it.
// `OrvaneOAuthCredential` is the form that encodes the host.
void to_json(nlohmann::json& j, const Credential& c) {
  j = nlohmann::json::object();
  j["accessToken"] = c.accessToken;
  j["refreshToken"] = c.refreshToken;
  j["tokenType"] = c.tokenType;
  j["expiration"] = ISO8601String(c.expiration);
  j["login"] = c.login;
  json::put(j, "email", c.email);
}

// `c.host` is not assigned: a fresh value keeps none, and a reused one keeps its earlier host. The
// caller that knows the issuing host has to set it after decoding.
void from_json(const nlohmann::json& j, Credential& c) {
  c.accessToken = json::required<std::string>(j, "accessToken");
  c.refreshToken = json::required<std::string>(j, "refreshToken");
  c.tokenType = json::optional<std::string>(j, "tokenType").value_or("Bearer");
  c.expiration = json::requiredDate(j, "expiration");
  c.login = json::required<std::string>(j, "login");
  c.email = json::optional<std::string>(j, "email");
}

// Every plain string of `from` becomes a present value here, even when it is empty: an empty login
// is stored as "" and not as none. `email` and `host` are optional on both sides and are carried
// over as they are.
OrvaneOAuthCredential::OrvaneOAuthCredential(const Credential& from)
    : accessToken(from.accessToken),
      refreshToken(from.refreshToken),
      tokenType(from.tokenType),
      expiration(from.expiration),
      login(from.login),
      email(from.email),
      host(from.host) {}

// The way back from the all-optional stored form. It needs a non-empty access token, a refresh
// token and an expiration; without one of them there is no credential. The rest is filled in: a
// record with just those three gives token type "Bearer", login "" and no email or host. Expiry is
// not checked, so an expired credential still converts and the caller has to ask `isExpired`.
std::optional<Credential> OrvaneOAuthCredential::toCredential() const {
  if (!accessToken || accessToken->empty() || !refreshToken || !expiration) return std::nullopt;
  Credential c;
  c.accessToken = *accessToken;
  c.refreshToken = *refreshToken;
  c.tokenType = tokenType.value_or("Bearer");
  c.expiration = *expiration;
  c.login = login.value_or("");
  c.email = email;
  c.host = host;
  return c;
}

// Includes `host`, unlike the coding of `Credential`, so the link between the tokens and their
// issuer survives storage.
void to_json(nlohmann::json& j, const OrvaneOAuthCredential& c) {
  j = nlohmann::json::object();
  json::put(j, "accessToken", c.accessToken);
  json::put(j, "refreshToken", c.refreshToken);
  json::put(j, "tokenType", c.tokenType);
  json::putDate(j, "expiration", c.expiration);
  json::put(j, "login", c.login);
  json::put(j, "email", c.email);
  json::put(j, "host", c.host);
}

// No key is required, so an incomplete stored record still decodes; whether it is usable is
// decided later by `toCredential`. Every field is assigned, so nothing of an earlier value stays
// in `c`.
void from_json(const nlohmann::json& j, OrvaneOAuthCredential& c) {
  c.accessToken = json::optional<std::string>(j, "accessToken");
  c.refreshToken = json::optional<std::string>(j, "refreshToken");
  c.tokenType = json::optional<std::string>(j, "tokenType");
  c.expiration = json::optionalDate(j, "expiration");
  c.login = json::optional<std::string>(j, "login");
  c.email = json::optional<std::string>(j, "email");
  c.host = json::optional<std::string>(j, "host");
}

void to_json(nlohmann::json& j, const DeviceIdentifier& d) {
  j = nlohmann::json::object();
  json::put(j, "digest", d.digest);
  json::put(j, "uuid", d.uuid);
}

// Both parts are independent: an empty object decodes to an identifier with neither digest nor
// UUID.
void from_json(const nlohmann::json& j, DeviceIdentifier& d) {
  d.digest = json::optional<std::string>(j, "digest");
  d.uuid = json::optional<std::string>(j, "uuid");
}

void to_json(nlohmann::json& j, const OrvaneDeviceRegistration& r) {
  j = nlohmann::json::object();
  json::put(j, "digest", r.digest);
  json::put(j, "email", r.email);
  json::put(j, "host", r.host);
  json::put(j, "login", r.login);
}

// All four values may be absent, and an absent one becomes none and not an empty string.
void from_json(const nlohmann::json& j, OrvaneDeviceRegistration& r) {
  r.digest = json::optional<std::string>(j, "digest");
  r.email = json::optional<std::string>(j, "email");
  r.host = json::optional<std::string>(j, "host");
  r.login = json::optional<std::string>(j, "login");
}

}  // namespace orvane
