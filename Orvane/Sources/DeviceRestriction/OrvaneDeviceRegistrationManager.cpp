/*
 * Keeps the list in memory behind one mutex and writes it through to the keychain on each accepted
 * update. Look-ups and updates share findLocked, which expects its caller to hold the lock, since
 * the mutex is not recursive. Readers receive copies, so what they hold does not change when a
 * later update replaces the list.
 */
#include "Orvane/Sources/DeviceRestriction/OrvaneDeviceRegistrationManager.h"

#include "Common/KeychainManager.h"
#include "Platform/Foundation/Unicode.h"

namespace orvane {
namespace {

// An absent value matches nothing, not even an empty string. Normalising both sides makes a
// composed and a decomposed "é" compare equal.
bool sameText(const std::optional<std::string>& a, const std::string& b) {
  return a && foundation::normalizedNFC(*a) == foundation::normalizedNFC(b);
}

}  // namespace

OrvaneDeviceRegistrationManager& OrvaneDeviceRegistrationManager::shared() {
  // The instance is never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* instance = new OrvaneDeviceRegistrationManager();
  return *instance;
}

OrvaneDeviceRegistrationManager::OrvaneDeviceRegistrationManager() {
  try {
    registrations_ = KeychainManager::shared().loadDeviceRegistrations().value_or(std::vector<OrvaneDeviceRegistration>{});
  } catch (const std::exception& error) {
    logger_.error(std::string("Device registrations could not be read: ") + error.what());
  }
}

std::vector<OrvaneDeviceRegistration> OrvaneDeviceRegistrationManager::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::optional<OrvaneDeviceRegistration> OrvaneDeviceRegistrationManager::findLocked(const std::string& host,
                                                                                    const std::string& key) const {
  for (const auto& r : registrations_) {
    if (!sameText(r.host, host)) continue;
    // Both fields of one entry are tested before the next entry, so an earlier e-mail match wins
    // over a later login match.
    if (sameText(r.login, key) || sameText(r.email, key)) return r;
  }
  return std::nullopt;
}

std::optional<OrvaneDeviceRegistration> OrvaneDeviceRegistrationManager::registration(const std::string& host,
                                                                                      const std::string& login) const {
  std::lock_guard lock(mutex_);
  return findLocked(host, login);
}

void OrvaneDeviceRegistrationManager::update(const OrvaneDeviceRegistration& registration) {
  if (!registration.host || !registration.login) return;
  std::lock_guard lock(mutex_);
  // The edits go into a copy that is moved in only after the save returns, which leaves the list
  // in memory untouched when the save throws.
  auto copy = registrations_;
  if (const auto existing = findLocked(*registration.host, *registration.login)) {
    for (auto it = copy.begin(); it != copy.end(); ++it) {
      if (*it == *existing) {
        copy.erase(it);
        break;
      }
    }
  }
  copy.push_back(registration);
  KeychainManager::shared().saveDeviceRegistrations(copy);
  registrations_ = std::move(copy);
  std::string names;
  for (const auto& r : registrations_) {
    names += (names.empty() ? "" : ", ") + r.host.value_or("-") + " " + r.login.value_or("-") + " " + r.email.value_or("-");
  }
  logger_.debug("👺 registrations: " + names);
}

}  // namespace orvane
