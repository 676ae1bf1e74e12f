#pragma once
// The host's one owner of the sign-in: the authentication context of the
// signed-in user, the published authentication state, the credential
// request and the storage of the received credential and password.
//
// `attempt` is the whole sign-in:
//   1. state `authenticating`; the context becomes (the shared defaults'
//      `domain`, account, password, team account, no credential);
//   2. the credential request to the backend that `domain` names (no
//      retry);
//   3. the credential and then the password go to the keychain, back to
//      back in one turn of the secrets storage (`storeSignIn`);
//   4. `Common`'s current credential is reloaded, the account written to
//      the shared defaults under `defaultsAccountKey`;
//   5. the context gains the credential, then the state is `authenticated`.
// A failure of any step becomes the state `stateForFailure` gives and is
// thrown again to the caller; nothing is retried. A failure to store leaves
// the context without a credential, so a half-stored sign-in never counts
// as signed in. A sign-in whose task is cancelled once the credential has
// arrived stores nothing and fails with the cancellation.
//
// The password reaches only the keychain (the Secret Service); logs carry
// whether a team account and a one-time token were given and the
// credential's expiration, never the password, the token or the
// credential's tokens.
//
// `requestCredential` and `storeSignIn` are the two steps that every
// sign-in of this project goes through, the host's and fileproviderctl's.
//
// THREAD-SAFETY:
//  1. `state` is assigned only on the main thread (by `updateState`);
//     subscribers of `statePublisher()` receive every assignment on the
//     main queue, equal values included.
//  2. `context` is guarded by a lock and always written before the state
//     that announces the outcome, so a reader reacting to the state sees
//     the matching context.
//  3. `attempt` and `credential` block; call them off the main thread (a
//     call on the main thread assigns the state directly). `updateState`
//     from another thread waits for the main queue to run the assignment.
//
// EXAMPLE USAGE:
//   foundation::Task task([] { Authenticator::shared().attempt("alice", password, "", std::nullopt); });
//   auto subscription = Authenticator::shared().statePublisher().subscribe(react);

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Common/AppLog.h"
#include "Common/OrvaneBackend.h"
#include "Common/Records/Credential.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Published.h"

namespace orvane {

/// Where a sign-in stands. `failed` carries the error it failed with.
struct AuthenticationState {
  enum class Case { failed, idle, authenticating, authenticated, needsTwoFactor, needsTwoFactorSetup, needsTeamAccount };

  Case value = Case::idle;
  std::exception_ptr error;  // `failed` only

  AuthenticationState(Case value = Case::idle) : value(value) {}  // NOLINT: a case is a state
  static AuthenticationState failed(std::exception_ptr error);

  /// The printed form: the case name ("needsTwoFactor"), and for `failed`
  /// the error's case only ("failed(credentialsIncorrect)"): never its texts.
  std::string description() const;
  bool operator==(Case other) const { return value == other; }
};

/// "failed", "idle", "authenticating", ...
std::string_view caseName(AuthenticationState::Case value);

/// The case of an error, for logs and the printed state: the wire code of
/// an `OrvaneError` ("teamAccountRequired", "httpStatus 500"), the kind of
/// an `OrvaneBackendError` ("noMatchingBackend"), "cancelled" for a
/// cancellation, else the error's domain and code.
std::string errorCaseName(const std::exception_ptr& error);

/// The state a sign-in that failed with `error` ends in:
/// `teamAccountRequired` gives `needsTeamAccount`, `requireOnetimeTokenByHOTP`
/// and `requireOnetimeToken` give `needsTwoFactor`, `twoFactorSetupRequired`
/// gives `needsTwoFactorSetup`, anything else `failed` with the error.
AuthenticationState stateForFailure(const std::exception_ptr& error);

/// What the sign-in knows of the signed-in user; a changed context is a new
/// value. Lives in memory only.
struct AuthenticationContext {
  std::string domain;                     // the shared defaults' `domain` when made ("" when missing)
  std::string account;                    // as typed
  std::string password;                   // as typed
  std::optional<std::string> enterprise;  // as typed (may be ""); none when rebuilt from storage
  std::optional<Credential> credential;   // none until the credential request succeeded
};

/// A missing sign-in context (`empty`) or one without credential
/// (`credentialEmpty`). Domain "Orvane.AuthenticationContextError".
class AuthenticationContextError final : public foundation::LocalizedError {
 public:
  enum class Kind : int64_t { empty = 1, credentialEmpty = 2 };
  explicit AuthenticationContextError(Kind kind);
  Kind kind() const { return kind_; }
  std::string domain() const override { return "Orvane.AuthenticationContextError"; }
  int64_t code() const override { return static_cast<int64_t>(kind_); }

 private:
  Kind kind_;
};

/// Domain "Orvane.AuthenticatorError"; codes are append-only.
class AuthenticatorError final : public foundation::LocalizedError {
 public:
  enum class Kind : int64_t {
    storageTypeUnsupported = 1,  // "Unsupported storage type."
  };
  explicit AuthenticatorError(Kind kind);
  Kind kind() const { return kind_; }
  std::string domain() const override { return "Orvane.AuthenticatorError"; }
  int64_t code() const override { return static_cast<int64_t>(kind_); }

 private:
  Kind kind_;
};

class Authenticator {
 public:
  /// The one instance, made on first use.
  static Authenticator& shared();
  /// A separate instance (tests).
  Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  std::optional<AuthenticationContext> context() const;
  /// The shell clears it (none) at logout and before an authenticator launch.
  void setContext(std::optional<AuthenticationContext> context);

  AuthenticationState state() const { return state_.value(); }
  foundation::Published<AuthenticationState>& statePublisher() { return state_; }
  /// Logs "state -> <printed form>", assigns the state on the main thread
  /// and returns once it is assigned.
  void updateState(AuthenticationState state);

  /// Whether a usable sign-in exists: an account in the shared defaults,
  /// and a credential in the context or a convertible credential with a
  /// password in the keychain (the context is then rebuilt from them).
  /// Sends nothing; an expired credential still counts. Main thread.
  bool isAuthenticated();

  /// The whole sign-in (above). Throws what failed, after publishing the
  /// state it gives.
  void attempt(const std::string& account, const std::string& password, const std::optional<std::string>& enterprise,
               const std::optional<std::string>& onetimeToken);

  /// The credential request alone, to the backend the shared defaults'
  /// `domain` names: throws `OrvaneBackendError` without sending anything
  /// when it names none.
  Credential credential(const std::string& account, const std::string& password,
                        const std::optional<std::string>& enterprise, const std::optional<std::string>& onetimeToken);

  /// The backend of the signed-in host: the shared defaults' `domain`
  /// compared exactly with the local, staging and production hosts, in that
  /// order. Throws `OrvaneBackendError` when it names none of them.
  static OrvaneBackend backendForSharedDomain();

  /// The credential request to `backend`: the account and password, the
  /// team account and the one-time token as given (an empty team account
  /// is sent as it stands), retry off. Logs "Requesting credential
  /// (hasEnterprise: .., hasOnetimeToken: ..)" and "Received credential
  /// (expiration: ..)" to `logger`.
  static Credential requestCredential(const OrvaneBackend& backend, const std::string& account,
                                      const std::string& password, const std::optional<std::string>& enterprise,
                                      const std::optional<std::string>& onetimeToken, const AppLog& logger);
  /// Stores the credential and then the password in the keychain, back to
  /// back in one turn of the secrets storage. Throws the keychain's error.
  static void storeSignIn(const Credential& credential, const std::string& password);

 private:
  mutable std::mutex mutex_;
  std::optional<AuthenticationContext> context_;  // guarded by mutex_
  foundation::Published<AuthenticationState> state_{AuthenticationState::Case::idle};
  AppLog logger_{"Authenticator"};
};

}  // namespace orvane
