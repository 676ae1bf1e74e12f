/*
 * Keeps secrets and device registrations as JSON text in a replaceable SecretStore. Loads, saves
 * and removals fetch the store through one locked accessor and then use it with the mutex
 * released, so a slow store does not hold up other threads here. JSON that cannot be decoded
 * becomes none, while an exception from the store itself passes to the caller.
 */
#include "Common/KeychainManager.h"

#include <nlohmann/json.hpp>

#include "Common/CommonError.h"
#include "Common/Records/JSONCoding.h"

namespace orvane {

void to_json(nlohmann::json& j, const OrvaneSecrets& s) {
  j = nlohmann::json::object();
  json::put(j, "credential", s.credential);
  json::put(j, "password", s.password);
}

void from_json(const nlohmann::json& j, OrvaneSecrets& s) {
  s.credential = json::optional<OrvaneOAuthCredential>(j, "credential");
  s.password = json::optional<std::string>(j, "password");
}

KeychainManager& KeychainManager::shared() {
  // Allocated once and never deleted, so it stays usable by code that runs during static
  // destruction.
  static KeychainManager* manager = new KeychainManager;
  return *manager;
}

KeychainManager::KeychainManager() = default;

void KeychainManager::setStore(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
}

// Hands out a shared pointer, so a call in progress finishes on the store it fetched even if
// `setStore` swaps it meanwhile.
std::shared_ptr<SecretStore> KeychainManager::store() {
  std::lock_guard lock(mutex_);
  if (!store_) store_ = std::make_shared<SecretServiceStore>(keychainAccessGroup);
  return store_;
}

std::optional<OrvaneSecrets> KeychainManager::loadSecrets() {
  auto data = store()->load(service, secretsAccount);
  if (!data) return std::nullopt;
  // The load stands outside the `try`: a store that fails is not mistaken for an absent item. The
  // `catch` covers malformed text as well as values of the wrong type.
  try {
    return nlohmann::json::parse(*data).get<OrvaneSecrets>();
  } catch (const nlohmann::json::exception&) {
    logger_.error("Stored OrvaneSecrets could not be decoded; treated as none");
    return std::nullopt;
  }
}

void KeychainManager::saveSecrets(const OrvaneSecrets& secrets) {
  // `dump()` throws on a string that is not valid UTF-8. That happens before `save` is entered, so
  // the stored item is left as it was.
  store()->save(service, secretsAccount, nlohmann::json(secrets).dump());
}

void KeychainManager::deleteSecrets() { store()->remove(service, secretsAccount); }

std::optional<std::vector<OrvaneDeviceRegistration>> KeychainManager::loadDeviceRegistrations() {
  auto data = store()->load(service, deviceRegistrationsAccount);
  if (!data) return std::nullopt;
  try {
    // One element that fails to decode voids the whole list, not just itself.
    return nlohmann::json::parse(*data).get<std::vector<OrvaneDeviceRegistration>>();
  } catch (const nlohmann::json::exception&) {
    logger_.error("Stored device registrations could not be decoded; treated as none");
    return std::nullopt;
  }
}

void KeychainManager::saveDeviceRegistrations(const std::vector<OrvaneDeviceRegistration>& registrations) {
  store()->save(service, deviceRegistrationsAccount, nlohmann::json(registrations).dump());
}

void KeychainManager::removeLegacyCredential() { store()->remove(legacyService, "credential"); }
void KeychainManager::removeLegacyPassword() { store()->remove(legacyService, "password"); }
void KeychainManager::removeLegacyDeviceSecrets() { store()->remove(legacyService, "deviceSecrets"); }

}  // namespace orvane
