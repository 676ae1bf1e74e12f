#pragma once
// The current credential of the process, as the keychain holds it.
//
// Read from the keychain on first use and by `reloadCredential()` (after a
// sign-in, after a refresh, and when another process announces a new
// credential with OrvaneOAuthCredentialDidUpdate). A read that fails (a
// locked keyring, a session bus not up yet) is logged and not remembered:
// the next access reads again, and a credential held already is kept.
//
// `takeCredential` holds a new credential (the service has just issued it
// and may already have given up the old one) before it saves it: a save
// that fails is logged, and tried again at the next access or change,
// while the process goes on with the new credential.
//
// A credential read from the keychain without the host that issued it
// (stored by an earlier version) is taken as issued by the host the shared
// defaults' `domain` names.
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
  /// Reads the credential from the keychain again; a keychain failure is
  /// logged, keeps what is held and does not throw.
  void reloadCredential();
  /// Replaces the credential held in memory (none at logout), dropping a
  /// save still due.
  void setCredential(std::optional<Credential> credential);
  /// Holds `credential` at once, then stores it in the keychain; a failed
  /// save is logged and retried later. True when it was stored.
  bool takeCredential(const Credential& credential);
  /// Forgets what is held, so that the next access reads the keychain.
  void forget();

 private:
  OAuthManager() = default;
  // Saves the credential whose save is due, if any; true when none is left due.
  bool savePending();

  std::mutex mutex_;
  bool loaded_ = false;
  bool savePending_ = false;
  std::optional<Credential> credential_;
};

}  // namespace orvane
