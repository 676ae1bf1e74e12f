// The collaborators of the delegate: the shared authenticator, the shared
// device-restriction manager, the authentication flow and the migrator.
#include "Common/AppLog.h"
#include "Common/OAuthRefresher.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebService/AccountParameters.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/AppDelegate/AuthenticationFlow.h"
#include "Orvane/Sources/DeviceRestriction/DeviceRestrictionManager.h"
#include "Orvane/Sources/Migrator.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

// The delegate's face of the shared authenticator.
class SharedAuthenticator final : public AuthenticatorInterface {
 public:
  bool isAuthenticated() override { return Authenticator::shared().isAuthenticated(); }
  void clearContext() override { Authenticator::shared().setContext(std::nullopt); }
  void updateState(AuthenticationState state) override { Authenticator::shared().updateState(std::move(state)); }
};

// The delegate's face of the shared device-restriction manager: its checks
// and reset (the authentication flow reacts to its published state).
class SharedDeviceRestrictionManager final : public DeviceRestrictionManagerInterface {
 public:
  void checkDevicePermission(const DevicePermissionContext& context) override {
    DeviceRestrictionManager::shared().checkDevicePermission(
        DeviceRestrictionManager::Context{context.launchMode, context.email, context.host, context.login});
  }
  void reset(bool preservingDeviceRegistration) override {
    DeviceRestrictionManager::shared().reset(preservingDeviceRegistration);
  }
};

}  // namespace

AppDelegate::Collaborators AppDelegate::notBuiltYet() {
  auto flow = std::make_shared<AuthenticationFlow>();
  return Collaborators{
      std::make_shared<SharedAuthenticator>(),
      std::make_shared<SharedDeviceRestrictionManager>(),
      std::make_shared<orvane::Migrator>(),
      flow,
      [](const OrvaneBackend& backend) { OAuthRefresher::shared().refreshCredential(backend); },
  };
}

}  // namespace orvane
