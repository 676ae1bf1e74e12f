#include "Orvane/Authentication/Authenticator.h"

#include <future>
#include <thread>

#include "Common/Date.h"
#include "Common/OAuthManager.h"
#include "Common/KeychainManager.h"
#include "Common/OrvaneBackendError.h"
#include "Common/OrvaneError.h"
#include "Common/OrvaneSecretsStorage.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebService/AccountParameters.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/URLError.h"

namespace orvane {
namespace {

// Static initialisation runs on the thread that goes on to run main().
const std::thread::id mainThread = std::this_thread::get_id();

const char* flag(const std::optional<std::string>& value) { return value && !value->empty() ? "true" : "false"; }

std::string sharedDomain() { return sharedContainerDefaults().domain().value_or(""); }

std::optional<OrvaneError::Case> orvaneCase(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const OrvaneError& e) {
    return e.errorCase();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

AuthenticationState AuthenticationState::failed(std::exception_ptr error) {
  AuthenticationState state(Case::failed);
  state.error = std::move(error);
  return state;
}

std::string_view caseName(AuthenticationState::Case value) {
  using C = AuthenticationState::Case;
  switch (value) {
    case C::failed: return "failed";
    case C::idle: return "idle";
    case C::authenticating: return "authenticating";
    case C::authenticated: return "authenticated";
    case C::needsTwoFactor: return "needsTwoFactor";
    case C::needsTwoFactorSetup: return "needsTwoFactorSetup";
    case C::needsTeamAccount: return "needsTeamAccount";
  }
  return "unknown";
}

std::string AuthenticationState::description() const {
  std::string text(caseName(value));
  if (value == Case::failed) text += "(" + errorCaseName(error) + ")";
  return text;
}

std::string errorCaseName(const std::exception_ptr& error) {
  if (!error) return "none";
  try {
    std::rethrow_exception(error);
  } catch (const OrvaneError& e) {
    std::string name(OrvaneError::wireCode(e.errorCase()));
    if (e.status()) name += " " + std::to_string(static_cast<int>(*e.status()));
    return name;
  } catch (const OrvaneBackendError& e) {
    switch (e.kind()) {
      case OrvaneBackendError::Kind::noMatchingBackend: return "noMatchingBackend";
      case OrvaneBackendError::Kind::settingsUnreadable: return "settingsUnreadable";
      case OrvaneBackendError::Kind::settingMissing: return "settingMissing";
    }
    return "OrvaneBackendError";
  } catch (const foundation::CancellationError&) {
    return "cancelled";
  } catch (...) {
    const foundation::Error e = foundation::toError(std::current_exception());
    if (e.domain() == foundation::NSURLErrorDomain && e.code() == foundation::NSURLErrorCancelled) return "cancelled";
    return e.domain() + " " + std::to_string(e.code());
  }
}

AuthenticationState stateForFailure(const std::exception_ptr& error) {
  using C = OrvaneError::Case;
  if (const auto c = orvaneCase(error)) {
    switch (*c) {
      case C::teamAccountRequired: return AuthenticationState::Case::needsTeamAccount;
      case C::requireOnetimeTokenByHOTP:
      case C::requireOnetimeToken: return AuthenticationState::Case::needsTwoFactor;
      case C::twoFactorSetupRequired: return AuthenticationState::Case::needsTwoFactorSetup;
      default: break;
    }
  }
  return AuthenticationState::failed(error);
}

AuthenticationContextError::AuthenticationContextError(Kind kind)
    : foundation::LocalizedError("The operation couldn't be completed. (Orvane.AuthenticationContextError error " +
                                 std::to_string(static_cast<int64_t>(kind)) + ".)"),
      kind_(kind) {}

AuthenticatorError::AuthenticatorError(Kind kind) : foundation::LocalizedError("Unsupported storage type."), kind_(kind) {}

Authenticator& Authenticator::shared() {
  static Authenticator* const instance = new Authenticator();  // never destroyed: tasks may outlive main()
  return *instance;
}

Authenticator::Authenticator() = default;

std::optional<AuthenticationContext> Authenticator::context() const {
  std::lock_guard lock(mutex_);
  return context_;
}

void Authenticator::setContext(std::optional<AuthenticationContext> context) {
  std::lock_guard lock(mutex_);
  context_ = std::move(context);
}

void Authenticator::updateState(AuthenticationState state) {
  logger_.info("state -> " + state.description());
  if (std::this_thread::get_id() == mainThread) {
    state_.set(std::move(state));
    return;
  }
  auto assigned = std::make_shared<std::promise<void>>();
  auto done = assigned->get_future();
  foundation::MainQueue::post([this, state = std::move(state), assigned]() mutable {
    state_.set(std::move(state));
    assigned->set_value();
  });
  done.wait();
}

bool Authenticator::isAuthenticated() {
  auto& defaults = sharedContainerDefaults();
  const auto account = defaults.account();
  if (!account) return false;
  if (auto current = context(); current && current->credential) return true;
  const auto secrets = KeychainManager::shared().loadSecrets();
  if (!secrets || !secrets->credential) return false;
  const auto credential = secrets->credential->toCredential();
  if (!credential || !secrets->password) return false;
  setContext(AuthenticationContext{defaults.domain().value_or(""), *account, *secrets->password, std::nullopt,
                                   credential});
  return true;
}

OrvaneBackend Authenticator::backendForSharedDomain() { return OrvaneBackend::forDomain(sharedDomain()); }

Credential Authenticator::requestCredential(const OrvaneBackend& backend, const std::string& account,
                                            const std::string& password, const std::optional<std::string>& enterprise,
                                            const std::optional<std::string>& onetimeToken, const AppLog& logger) {
  logger.info(std::string("Requesting credential (hasEnterprise: ") + flag(enterprise) +
              ", hasOnetimeToken: " + flag(onetimeToken) + ")");
  const WebConnection connection(backend, true);
  const Body body = WebService::CredentialParameter::dataForCreate(
      backend.clientID(), backend.clientSecret(), WebService::CredentialSecret{account, password}, enterprise,
      onetimeToken);
  Credential credential = connection.makeAPICall(WebService::CredentialParameter(), body, false);
  logger.info("Received credential (expiration: " + ISO8601String(credential.expiration) + ")");
  return credential;
}

void Authenticator::storeSignIn(const Credential& credential, const std::string& password) {
  OrvaneSecretsStorage::shared().perform([&](OrvaneSecretsStorage& storage) {
    storage.saveCredential(OrvaneOAuthCredential(credential));
    storage.savePassword(password);
  });
}

Credential Authenticator::credential(const std::string& account, const std::string& password,
                                     const std::optional<std::string>& enterprise,
                                     const std::optional<std::string>& onetimeToken) {
  std::optional<OrvaneBackend> backend;
  try {
    backend = backendForSharedDomain();
  } catch (const OrvaneBackendError& e) {
    logger_.error(e.localizedDescription());
    throw;
  }
  return requestCredential(*backend, account, password, enterprise, onetimeToken, logger_);
}

void Authenticator::attempt(const std::string& account, const std::string& password,
                            const std::optional<std::string>& enterprise,
                            const std::optional<std::string>& onetimeToken) {
  logger_.info(std::string("hasEnterprise: ") + flag(enterprise) + ", hasOnetimeToken: " + flag(onetimeToken));
  updateState(AuthenticationState::Case::authenticating);
  try {
    setContext(AuthenticationContext{sharedDomain(), account, password, enterprise, std::nullopt});
    const Credential received = credential(account, password, enterprise, onetimeToken);
    // A sign-in cancelled while its answer was on the way stores nothing.
    foundation::Task::checkCancellation();
    storeSignIn(received, password);
    OAuthManager::shared().reloadCredential();
    sharedContainerDefaults().setAccount(account);
    setContext(AuthenticationContext{sharedDomain(), account, password, enterprise, received});
    logger_.info("Authentication succeeded");
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    const AuthenticationState state = stateForFailure(error);
    if (orvaneCase(error)) {
      logger_.info("OrvaneError: " + errorCaseName(error));
    } else {
      logger_.error("Failed: " + foundation::toError(error).localizedDescription());
    }
    updateState(state);
    throw;
  }
  updateState(AuthenticationState::Case::authenticated);
}

}  // namespace orvane
