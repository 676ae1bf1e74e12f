#pragma once
// The current credential of the process, as the keychain holds it.
//
// Read from the keychain on first use and by `reloadCredential()` (after a
// sign-in, after a refresh, and when another process announces a new
// credential with OrvaneOAuthCredentialDidUpdate).
//
// THREAD-SAFETY: all members may be called from any thread.

#include <mutex>
#include <optional>

#include "Common/Records/Credential.h"

namespace orvane {

class OAuthManager {
 public:
  static OAuthManager& shared();

  std::optional<Credential> credential();
  /// True when there is no credential or its expiration has passed.
  bool isExpired();
  /// Reads the credential from the keychain again; a keychain failure
  /// leaves no credential (and is logged), it does not throw.
  void reloadCredential();
  /// Replaces the credential held in memory (none at logout).
  void setCredential(std::optional<Credential> credential);

 private:
  OAuthManager() = default;
  std::mutex mutex_;
  bool loaded_ = false;
  std::optional<Credential> credential_;
};

}  // namespace orvane
