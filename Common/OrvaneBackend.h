#pragma once
// The three service environments and their settings.
//
// Hosts and client values are settings, never source: they are read from
// the JSON file that ORVANE_BACKENDS_FILE names, or else from
// $XDG_CONFIG_HOME/Orvane/backends.json (~/.config/Orvane/backends.json):
//
//   {"local":      {"domain": "127.0.0.1:8080", "clientID": "...", "clientSecret": "..."},
//    "staging":    {"domain": "...", "clientID": "...", "clientSecret": "..."},
//    "production": {"domain": "...", "clientID": "...", "clientSecret": "..."},
//    "machineIDKey": "...", "mainWebHost": "..."}
//
// (`machineIDKey` is read by SystemInfo, not here.)
//
// `domain` is the host string a file provider domain identifier (and the
// shared defaults' `domain`) must equal, port included where there is one.
// Only the local development backend may be spoken to over plain http, and
// only when its domain is a loopback address; everything else is https.
//
// The file is read afresh by every lookup, so a changed file takes effect
// at once. A missing or unreadable file, and a missing setting, are
// `OrvaneBackendError`s that name the file or the setting.
//
// THREAD-SAFETY: values are immutable; lookups may run on any thread.

#include <optional>
#include <string>

namespace orvane {

class OrvaneBackend {
 public:
  /// Raw values 0, 1, 2, in the order lookups try them.
  enum class Environment : int { local = 0, staging = 1, production = 2 };

  /// The backend of an environment, with its settings read now. Throws
  /// `OrvaneBackendError` when the settings file cannot be read, or has no
  /// domain for this environment.
  static OrvaneBackend named(Environment environment);
  /// The backend whose domain equals `host` exactly (case-sensitively),
  /// trying local, staging, production in that order. Throws
  /// `OrvaneBackendError` (noMatchingBackend) when none matches.
  static OrvaneBackend forDomain(const std::string& host);

  Environment environment() const { return environment_; }
  int rawValue() const { return static_cast<int>(environment_); }
  /// "local", "staging" or "production": the settings file's key.
  const char* settingsKey() const;

  const std::string& domain() const { return domain_; }
  /// The client values; throw `OrvaneBackendError` (settingMissing) naming
  /// "<environment>.clientID" / ".clientSecret" when the file lacks them.
  std::string clientID() const;
  std::string clientSecret() const;

  /// "http" for a local backend on a loopback address, else "https".
  std::string scheme() const;
  /// scheme + "://" + domain.
  std::string baseURL() const;
  /// The web page at `path` ("/users/sign_in"); a missing leading "/" is added.
  std::string pageURL(const std::string& path) const;
  /// The public address of a shared link: baseURL + "/s/" + the access key.
  std::string sharedLinkURL(const std::string& accessKey) const;

  /// The service's main web host (the sign-in window's links when no host
  /// is typed): the settings file's "mainWebHost", else the production
  /// backend's domain. Throws `OrvaneBackendError` like `named`.
  static std::string mainWebHost();

  /// The settings file in use (ORVANE_BACKENDS_FILE or the XDG location).
  static std::string settingsFilePath();

  bool operator==(const OrvaneBackend& other) const {
    return environment_ == other.environment_ && domain_ == other.domain_;
  }

 private:
  OrvaneBackend() = default;
  Environment environment_ = Environment::production;
  std::string domain_;
  std::optional<std::string> clientID_;
  std::optional<std::string> clientSecret_;
};

/// True for "127.x.x.x", "localhost" and "[::1]" hosts, with or without a port.
bool isLoopbackDomain(const std::string& domain);

}  // namespace orvane
