#pragma once
// The shared keychain items: the account's secrets (credential and
// password), the device registrations, and the removal of the items the
// classic application left.
//
// Items live in the Secret Service under the keychain access group
// `keychainAccessGroup`, service "com.halvendor.orvane.macos":
//   "OrvaneSecrets"             OrvaneSecrets as JSON
//   "OrvaneDeviceRegistrations" array of OrvaneDeviceRegistration as JSON
// The classic application's items were "credential", "password" and
// "deviceSecrets" under the service "com.halvendor.orvane".
//
// An item that exists but cannot be decoded reads as none and is logged;
// it is replaced by the next save.
//
// THREAD-SAFETY: all members may be called from any thread.

#include <memory>
#include <optional>
#include <vector>

#include "Common/AppLog.h"
#include "Common/OrvaneSecrets.h"
#include "Common/Records/OrvaneDeviceRegistration.h"
#include "Common/SecretStore.h"

namespace orvane {

inline constexpr const char* keychainAccessGroup = "com.halvendor.orvane.macos.keychain.shared";

class KeychainManager {
 public:
  static constexpr const char* service = "com.halvendor.orvane.macos";
  static constexpr const char* legacyService = "com.halvendor.orvane";
  static constexpr const char* secretsAccount = "OrvaneSecrets";
  static constexpr const char* deviceRegistrationsAccount = "OrvaneDeviceRegistrations";

  static KeychainManager& shared();

  /// Replaces the store (tests: an InMemorySecretStore); none restores the
  /// Secret Service.
  void setStore(std::shared_ptr<SecretStore> store);

  std::optional<OrvaneSecrets> loadSecrets();
  void saveSecrets(const OrvaneSecrets& secrets);
  void deleteSecrets();

  std::optional<std::vector<OrvaneDeviceRegistration>> loadDeviceRegistrations();
  void saveDeviceRegistrations(const std::vector<OrvaneDeviceRegistration>& registrations);

  /// The classic application's items; each throws only when the store fails.
  void removeLegacyCredential();
  void removeLegacyPassword();
  void removeLegacyDeviceSecrets();

 private:
  KeychainManager();
  std::shared_ptr<SecretStore> store();

  std::mutex mutex_;
  std::shared_ptr<SecretStore> store_;
  AppLog logger_{"KeychainManager"};
};

}  // namespace orvane
