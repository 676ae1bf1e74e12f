#pragma once
// The identity of the running deliverable.
//
// Each program (and the extension plug-in when it is loaded) names itself
// once at start with `setIdentifier`; until then the identifier is the one
// in ORVANE_BUNDLE_IDENTIFIER, or the host application's. It decides the
// log file the process writes and the prefix of the item decorations.
//
// THREAD-SAFETY: all members may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class Bundle {
 public:
  static constexpr const char* hostIdentifier = "com.halvendor.orvane.macos";
  static constexpr const char* fileProviderIdentifier = "com.halvendor.orvane.macos.fileprovider";
  static constexpr const char* unarchiverIdentifier = "com.halvendor.orvane.macos.unarchiver";
  static constexpr const char* fileProviderActionIdentifier = "com.halvendor.orvane.macos.fileprovideraction";

  /// The main bundle's identifier.
  static std::string identifier();
  static void setIdentifier(std::string identifier);

  /// A value of the main bundle's information: "CFBundleShortVersionString"
  /// (the release, "0.1.0") and "CFBundleVersion" (the build number), as
  /// the build wrote them; none for any other key or an empty value.
  static std::optional<std::string> infoValue(std::string_view key);
  /// The short version, "unknown" without one.
  static std::string version();
  /// The build number, "0" without one.
  static std::string build();
};

}  // namespace orvane
