#pragma once
// The app group's shared defaults and the keys the deliverables share.
//
// `sharedContainerDefaults()` is the suite `appGroupIdentifier` (a SQLite
// database in $XDG_DATA_HOME/Orvane/<group>/, see foundation::UserDefaults):
// every read goes to the database, so a value another process wrote is seen
// at once. The typed accessors store:
//   domain, account            strings
//   currentUser                VQMUser as a dictionary (its JSON)
//   deviceIdentifier           DeviceIdentifier as a dictionary
//   syncAnchor                 a date (seconds since 1970 as a double)
//   volumeCacheData            data (the volume cache's JSON bytes)
// Setting none removes the key. A stored value that does not decode reads
// as none.
//
// THREAD-SAFETY: may be used from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Date.h"
#include "Common/Records/DeviceIdentifier.h"
#include "Common/Records/VQMUser.h"
#include "Platform/Foundation/UserDefaults.h"

namespace orvane {

inline constexpr const char* appGroupIdentifier = "group.com.halvendor.orvane.macos.mygroup";

inline constexpr const char* defaultsDomainKey = "domain";
inline constexpr const char* defaultsAccountKey = "account";
inline constexpr const char* defaultsCurrentUserKey = "currentUser";
inline constexpr const char* defaultsDeviceIdentifierKey = "deviceIdentifier";
inline constexpr const char* defaultsSyncAnchorKey = "syncAnchor";
inline constexpr const char* defaultsVolumeCacheDataKey = "volumeCacheData";
inline constexpr const char* defaultsInitialDomainKey = "initialDomain";
inline constexpr const char* defaultsPasswordKey = "password";
inline constexpr const char* defaultsShouldClearAuthenticationOnNextNormalLaunchKey =
    "shouldClearAuthenticationOnNextNormalLaunch";
inline constexpr const char* defaultsShouldNotShowAgainServicesDescrption = "shouldNotShowAgainServicesDescrption";

class SharedContainerDefaults {
 public:
  explicit SharedContainerDefaults(std::shared_ptr<foundation::UserDefaults> defaults);

  /// The underlying defaults, for the keys without an accessor here.
  foundation::UserDefaults& defaults() const { return *defaults_; }

  std::optional<std::string> domain() const;
  void setDomain(const std::optional<std::string>& domain);
  std::optional<std::string> account() const;
  void setAccount(const std::optional<std::string>& account);
  std::optional<VQMUser> currentUser() const;
  void setCurrentUser(const std::optional<VQMUser>& user);
  std::optional<DeviceIdentifier> deviceIdentifier() const;
  void setDeviceIdentifier(const std::optional<DeviceIdentifier>& identifier);
  std::optional<Date> syncAnchor() const;
  void setSyncAnchor(const std::optional<Date>& anchor);
  std::optional<std::vector<uint8_t>> volumeCacheData() const;
  void setVolumeCacheData(const std::optional<std::vector<uint8_t>>& data);

 private:
  std::shared_ptr<foundation::UserDefaults> defaults_;
};

/// The process's own defaults (the standard defaults: the suite of the main
/// bundle's identifier, opened on first use), which hold
/// `defaultsInitialDomainKey` and `defaultsShouldNotShowAgainServicesDescrption`.
/// Throws like `sharedContainerDefaults()`.
foundation::UserDefaults& standardUserDefaults();

/// The app group's defaults (opened on first use). Throws the defaults'
/// error when the database cannot be opened; a later call tries again.
SharedContainerDefaults& sharedContainerDefaults();

}  // namespace orvane
