#pragma once
// Writes the account's secrets into the keychain, one change at a time.
//
// Each operation reads the stored secrets, changes one part and writes them
// back under this object's lock; `perform` runs several operations in one
// turn, so nothing else changes the secrets in between.
//
// THREAD-SAFETY: all members may be called from any thread.

#include <functional>
#include <mutex>
#include <string>

#include "Common/Records/OrvaneOAuthCredential.h"

namespace orvane {

class OrvaneSecretsStorage {
 public:
  static OrvaneSecretsStorage& shared();

  void saveCredential(const OrvaneOAuthCredential& credential);
  void savePassword(const std::string& password);
  /// Removes the credential and the password.
  void removeAuthenticationData();

  /// Runs `body` with this storage locked (calls from inside are allowed).
  void perform(const std::function<void(OrvaneSecretsStorage&)>& body);

 private:
  OrvaneSecretsStorage() = default;
  std::recursive_mutex mutex_;
};

}  // namespace orvane
