#include "Common/OAuthManager.h"

#include <chrono>

#include "Common/AppLog.h"
#include "Common/KeychainManager.h"
#include "Common/OrvaneSecretsStorage.h"
#include "Common/SharedContainerDefaults.h"

namespace orvane {
namespace {

// The host of a credential stored without one: the signed-in host.
void fillLegacyHost(Credential& credential) {
  if (credential.host) return;
  try {
    credential.host = sharedContainerDefaults().domain();
  } catch (const std::exception&) {
    // No defaults to ask: the credential keeps no host.
  }
}

}  // namespace

OAuthManager& OAuthManager::shared() {
  static OAuthManager* manager = new OAuthManager;
  return *manager;
}

std::optional<Credential> OAuthManager::credential() {
  savePending();
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return credential_;
  }
  reloadCredential();
  std::lock_guard lock(mutex_);
  return credential_;
}

bool OAuthManager::isExpired() {
  const auto current = credential();
  return !current || current->isExpired(std::chrono::system_clock::now());
}

void OAuthManager::reloadCredential() {
  // A credential not yet saved is newer than the keychain's.
  if (!savePending()) return;
  std::optional<Credential> loaded;
  try {
    if (auto secrets = KeychainManager::shared().loadSecrets(); secrets && secrets->credential)
      loaded = secrets->credential->toCredential();
  } catch (const std::exception& e) {
    AppLog("OAuthManager").error(std::string("Failed to load the credential: ") + e.what());
    std::lock_guard lock(mutex_);
    loaded_ = false;  // read again at the next access
    return;
  }
  if (loaded) fillLegacyHost(*loaded);
  std::lock_guard lock(mutex_);
  if (savePending_) return;  // taken while the keychain was read
  credential_ = std::move(loaded);
  loaded_ = true;
}

void OAuthManager::setCredential(std::optional<Credential> credential) {
  std::lock_guard lock(mutex_);
  credential_ = std::move(credential);
  loaded_ = true;
  savePending_ = false;
}

bool OAuthManager::takeCredential(const Credential& credential) {
  {
    std::lock_guard lock(mutex_);
    credential_ = credential;
    loaded_ = true;
    savePending_ = true;
  }
  return savePending();
}

void OAuthManager::forget() {
  std::lock_guard lock(mutex_);
  credential_.reset();
  loaded_ = false;
  savePending_ = false;
}

bool OAuthManager::savePending() {
  std::optional<Credential> unsaved;
  {
    std::lock_guard lock(mutex_);
    if (!savePending_) return true;
    unsaved = credential_;
  }
  // The keychain is written without this object's lock held.
  try {
    if (unsaved) OrvaneSecretsStorage::shared().saveCredential(OrvaneOAuthCredential(*unsaved));
  } catch (const std::exception& e) {
    AppLog("OAuthManager").error(std::string("Failed to save the credential; will try again: ") + e.what());
    return false;
  }
  std::lock_guard lock(mutex_);
  // Only the save of what is still held counts.
  if (savePending_ && credential_ == unsaved) savePending_ = false;
  return !savePending_;
}

}  // namespace orvane
