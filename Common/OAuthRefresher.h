#pragma once
// Refreshes the stored credential with its refresh token.
//
// One refresh at a time per process: a call that arrives while a refresh
// runs waits for it and shares its outcome. The refresh runs to its end on a
// task of its own, whatever happens to the calls waiting for it: a call
// whose task is cancelled stops waiting (NSURLErrorCancelled), the refresh
// goes on and stores what the service answered. A successful refresh stores the
// new credential through OrvaneSecretsStorage, reloads OAuthManager and
// posts `OrvaneOAuthCredentialDidUpdate` on the distributed notification
// centre.
//
// THREAD-SAFETY: may be called from any thread; blocking.

#include <exception>
#include <memory>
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

 private:
  OAuthRefresher() = default;
  struct Flight;
  std::mutex mutex_;
  std::shared_ptr<Flight> inFlight_;
};

}  // namespace orvane
