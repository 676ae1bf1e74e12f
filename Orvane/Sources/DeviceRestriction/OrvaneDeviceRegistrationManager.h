#pragma once
// The device registrations this computer made, one per service host and
// account: above all the device digest the service handed out when approval
// was asked for. Kept in the keychain (KeychainManager's
// "OrvaneDeviceRegistrations" item), read once when the store is made.
//
// `registration(host, key)`: the first registration of the host whose login,
// or else whose e-mail address, equals the key (whole strings under Unicode
// canonical equivalence, case-sensitively); none for an entry without host.
// `update(registration)`: a registration without host or login is not
// recorded; otherwise one that the look-up finds for its host and login is
// replaced, the new one goes to the end, and the whole list is saved. A
// failed save changes nothing and is thrown. Logs never carry a digest.
//
// THREAD-SAFETY: every member may be called from any thread (one lock).

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/AppLog.h"
#include "Common/Records/OrvaneDeviceRegistration.h"

namespace orvane {

class OrvaneDeviceRegistrationManager {
 public:
  static OrvaneDeviceRegistrationManager& shared();
  /// Loads the keychain's list (an unreadable or missing one is empty).
  OrvaneDeviceRegistrationManager();

  std::vector<OrvaneDeviceRegistration> registrations() const;
  std::optional<OrvaneDeviceRegistration> registration(const std::string& host, const std::string& login) const;
  void update(const OrvaneDeviceRegistration& registration);

 private:
  std::optional<OrvaneDeviceRegistration> findLocked(const std::string& host, const std::string& key) const;

  mutable std::mutex mutex_;
  std::vector<OrvaneDeviceRegistration> registrations_;  // guarded by mutex_
  AppLog logger_{"OrvaneDeviceRegistrationManager"};
};

}  // namespace orvane
