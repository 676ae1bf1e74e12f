/*
 * Credential and password share one keychain item, so each save loads it first and carries the
 * other half over; with nothing stored it starts from an empty record. The mutex orders callers
 * within this process only.
 */
#include "Common/OrvaneSecretsStorage.h"

#include "Common/KeychainManager.h"

namespace orvane {

OrvaneSecretsStorage& OrvaneSecretsStorage::shared() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static OrvaneSecretsStorage* storage = new OrvaneSecretsStorage;
  return *storage;
}

void OrvaneSecretsStorage::saveCredential(const OrvaneOAuthCredential& credential) {
  std::lock_guard lock(mutex_);
  auto secrets = KeychainManager::shared().loadSecrets().value_or(OrvaneSecrets{});
  secrets.credential = credential;
  KeychainManager::shared().saveSecrets(secrets);
}

void OrvaneSecretsStorage::savePassword(const std::string& password) {
  std::lock_guard lock(mutex_);
  auto secrets = KeychainManager::shared().loadSecrets().value_or(OrvaneSecrets{});
  secrets.password = password;
  KeychainManager::shared().saveSecrets(secrets);
}

void OrvaneSecretsStorage::removeAuthenticationData() {
  std::lock_guard lock(mutex_);
  KeychainManager::shared().deleteSecrets();
}

void OrvaneSecretsStorage::perform(const std::function<void(OrvaneSecretsStorage&)>& body) {
  // The mutex is recursive, so `body` can call the save methods, which lock it again on this
  // thread.
  std::lock_guard lock(mutex_);
  body(*this);
}

}  // namespace orvane
