#include "Common/OAuthManager.h"

#include <chrono>

#include "Common/AppLog.h"
#include "Common/KeychainManager.h"

namespace orvane {

OAuthManager& OAuthManager::shared() {
  static OAuthManager* manager = new OAuthManager;
  return *manager;
}

std::optional<Credential> OAuthManager::credential() {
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
  std::optional<Credential> loaded;
  try {
    if (auto secrets = KeychainManager::shared().loadSecrets(); secrets && secrets->credential)
      loaded = secrets->credential->toCredential();
  } catch (const std::exception& e) {
    AppLog("OAuthManager").error(std::string("Failed to load the credential: ") + e.what());
  }
  std::lock_guard lock(mutex_);
  credential_ = std::move(loaded);
  loaded_ = true;
}

void OAuthManager::setCredential(std::optional<Credential> credential) {
  std::lock_guard lock(mutex_);
  credential_ = std::move(credential);
  loaded_ = true;
}

}  // namespace orvane
