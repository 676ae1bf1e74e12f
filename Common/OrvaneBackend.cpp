#include "Common/OrvaneBackend.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Common/OrvaneBackendError.h"

namespace orvane {
namespace {

using nlohmann::json;

// The key names the section in the settings file and also prefixes the setting in error messages,
// as in "staging.domain".
const char* keyOf(OrvaneBackend::Environment e) {
  switch (e) {
    case OrvaneBackend::Environment::local: return "local";
    case OrvaneBackend::Environment::staging: return "staging";
    case OrvaneBackend::Environment::production: return "production";
  }
  return "production";
}

json readSettings() {
  const auto path = OrvaneBackend::settingsFilePath();
  if (path.empty())
    throw OrvaneBackendError(OrvaneBackendError::Kind::settingsUnreadable,
                             "neither ORVANE_BACKENDS_FILE, XDG_CONFIG_HOME nor HOME is set");
  std::ifstream in(path);
  if (!in)
    throw OrvaneBackendError(OrvaneBackendError::Kind::settingsUnreadable, path + " cannot be opened");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed or empty text comes back as a discarded value, so it ends in
  // the same error as valid JSON that is not an object.
  json settings = json::parse(text.str(), nullptr, false);
  if (settings.is_discarded() || !settings.is_object())
    throw OrvaneBackendError(OrvaneBackendError::Kind::settingsUnreadable, path + " is not a JSON object");
  return settings;
}

// Absent, empty and non-string values all read as none, so `"domain": ""` counts as missing. A
// section that is not an object has no settings.
std::optional<std::string> stringSetting(const json& section, const char* key) {
  if (!section.is_object()) return std::nullopt;
  auto it = section.find(key);
  if (it == section.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// A relative XDG_CONFIG_HOME or HOME is passed over for the next choice, but ORVANE_BACKENDS_FILE
// is taken as written. An empty result means no location was found, which `readSettings` turns
// into an error.
std::string OrvaneBackend::settingsFilePath() {
  if (const char* file = std::getenv("ORVANE_BACKENDS_FILE"); file && *file) return file;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
    return std::string(xdg) + "/Orvane/backends.json";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::string(home) + "/.config/Orvane/backends.json";
  return {};
}

OrvaneBackend OrvaneBackend::named(Environment environment) {
  const json settings = readSettings();
  // `value()` throws on anything but an object, which `readSettings` has ruled out. A missing
  // section becomes null and fails below as a missing domain.
  const auto section = settings.value(keyOf(environment), json());
  OrvaneBackend backend;
  backend.environment_ = environment;
  auto domain = stringSetting(section, "domain");
  if (!domain)
    throw OrvaneBackendError(OrvaneBackendError::Kind::settingMissing, std::string(keyOf(environment)) + ".domain");
  backend.domain_ = *domain;
  // Absence is kept rather than reported here, so a backend without client settings can still
  // build addresses.
  backend.clientID_ = stringSetting(section, "clientID");
  backend.clientSecret_ = stringSetting(section, "clientSecret");
  return backend;
}

// The match is exact, port included: "localhost:8080" does not find a section whose domain is
// "localhost". If two sections share a domain, the first in the loop's order wins. Sections
// without a domain are skipped.
OrvaneBackend OrvaneBackend::forDomain(const std::string& host) {
  const json settings = readSettings();
  for (auto environment : {Environment::local, Environment::staging, Environment::production}) {
    const auto section = settings.value(keyOf(environment), json());
    const auto domain = stringSetting(section, "domain");
    if (domain && *domain == host) {
      OrvaneBackend backend;
      backend.environment_ = environment;
      backend.domain_ = *domain;
      backend.clientID_ = stringSetting(section, "clientID");
      backend.clientSecret_ = stringSetting(section, "clientSecret");
      return backend;
    }
  }
  throw OrvaneBackendError(OrvaneBackendError::Kind::noMatchingBackend, host);
}

std::string OrvaneBackend::mainWebHost() {
  if (auto host = stringSetting(readSettings(), "mainWebHost")) return *host;
  return named(Environment::production).domain();
}

const char* OrvaneBackend::settingsKey() const { return keyOf(environment_); }

std::string OrvaneBackend::clientID() const {
  if (!clientID_)
    throw OrvaneBackendError(OrvaneBackendError::Kind::settingMissing, std::string(settingsKey()) + ".clientID");
  return *clientID_;
}

std::string OrvaneBackend::clientSecret() const {
  if (!clientSecret_)
    throw OrvaneBackendError(OrvaneBackendError::Kind::settingMissing,
                             std::string(settingsKey()) + ".clientSecret");
  return *clientSecret_;
}

std::string OrvaneBackend::scheme() const {
  // Both conditions must hold for http: staging on "localhost" gets https, and so does local on a
  // network host.
  return environment_ == Environment::local && isLoopbackDomain(domain_) ? "http" : "https";
}

std::string OrvaneBackend::baseURL() const { return scheme() + "://" + domain_; }

std::string OrvaneBackend::pageURL(const std::string& path) const {
  // "a/b" and "/a/b" give the same address, and an empty path gives the root "/".
  return baseURL() + (path.empty() || path.front() != '/' ? "/" : "") + path;
}

std::string OrvaneBackend::sharedLinkURL(const std::string& accessKey) const {
  return baseURL() + "/s/" + accessKey;
}

bool isLoopbackDomain(const std::string& domain) {
  std::string host = domain;
  // A bracketed address contains colons itself, so it must be handled before the split at the
  // first colon. Only the spelling "::1" is accepted.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return host.substr(1, close - 1) == "::1";
  }
  if (const auto colon = host.find(':'); colon != std::string::npos) {
    const auto port = host.substr(colon + 1);
    // This also turns away an unbracketed "::1", whose text after the first colon is ":1", and
    // "localhost:" with no port.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    host = host.substr(0, colon);
  }
  if (host == "localhost") return true;
  // 127.0.0.0/8, written as four decimal parts.
  int parts = 0;
  size_t pos = 0;
  // `<=` lets an empty last part be seen: "127.0.0.1." leaves `pos` at the end and is refused, as
  // is an empty host.
  while (pos <= host.size()) {
    const auto dot = host.find('.', pos);
    const auto part = host.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // Three digits at most, checked first, so `std::stoi` can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(part) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace orvane
