#pragma once
// Refreshes the stored credential with its refresh token.
//
// One refresh at a time per process: a call that arrives while a refresh
// runs waits for it and shares its outcome. The refresh runs to its end on a
// task of its own, whatever happens to the calls waiting for it: a call
// whose task is cancelled stops waiting (NSURLErrorCancelled), the refresh
// goes on and stores what the service answered. A successful refresh hands
// the new credential to OAuthManager, which holds it and stores it in the
// keychain, and posts `OrvaneOAuthCredentialDidUpdate` on the distributed
// notification centre once it is stored. A credential is refreshed only
// with the host that issued it; for another backend the refresh fails with
// notSignedIn and sends nothing.
//
// THREAD-SAFETY: may be called from any thread; blocking.

#include <exception>
#include <memory>
#include <condition_variable>
#include <mutex>

#include "Common/OrvaneBackend.h"
#include "Common/Records/Credential.h"

namespace orvane {

/// Posted (no object, no user info) after a refresh stored a new credential.
inline constexpr const char* OrvaneOAuthCredentialDidUpdate = "OrvaneOAuthCredentialDidUpdate";

class OAuthRefresher {
 public:
  static OAuthRefresher& shared();

  /// Sends the refresh request for the stored credential and returns the
  /// new credential. Throws `WebConnectionError` (notSignedIn) without a
  /// stored credential, and the request's error when the service refuses.
  Credential refreshCredential(const OrvaneBackend& backend);

  /// Returns once no refresh runs: a process that ends waits here, so a
  /// refresh whose request may already have replaced the tokens on the
  /// service is answered (or times out) and stored before it goes.
  void waitForRefreshInFlight();

 private:
  OAuthRefresher() = default;
  struct Flight;
  std::mutex mutex_;
  std::shared_ptr<Flight> inFlight_;
  std::condition_variable idle_;
};

}  // namespace orvane
