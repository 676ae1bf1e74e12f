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
// and reset, and the flow's reactions to the published device state (the
// approval goes on to the end of the sign-in, a failure to the failure
// handler, the request and waiting screens with the polling while an
// approval is pending).
class SharedDeviceRestrictionManager final : public DeviceRestrictionManagerInterface {
 public:
  explicit SharedDeviceRestrictionManager(std::weak_ptr<AuthenticationFlow> flow) : flow_(std::move(flow)) {
    subscription_ = DeviceRestrictionManager::shared().statePublisher().subscribe(
        [this](const DevicePermissionState& state) { react(state); });
  }
  void checkDevicePermission(const DevicePermissionContext& context) override {
    const DeviceRestrictionManager::Context managerContext{context.launchMode, context.email, context.host,
                                                          context.login};
    {
      std::lock_guard lock(mutex_);
      last_ = managerContext;
    }
    DeviceRestrictionManager::shared().checkDevicePermission(managerContext);
  }
  void reset(bool preservingDeviceRegistration) override {
    DeviceRestrictionManager::shared().reset(preservingDeviceRegistration);
  }

 private:
  void react(const DevicePermissionState& state) {
    auto flow = flow_.lock();
    if (!flow) return;
    auto& manager = DeviceRestrictionManager::shared();
    using C = DevicePermissionState::Case;
    switch (state.value) {
      case C::approved:
        manager.stopPolling();
        if (state.enterprise) flow->deviceApproved(*state.enterprise);
        break;
      case C::approvedForWeb:
        manager.stopPolling();
        flow->showAllowAccessVC(state.authentication ? foundation::URL::parse(state.authentication->url)
                                                     : std::nullopt);
        break;
      case C::failed:
        manager.stopPolling();
        flow->handleAuthenticationFailure(state.error);
        break;
      case C::notRegistered:
      case C::digestWrong:
        manager.stopPolling();
        flow->showDeviceRestrictionRequestVC();
        break;
      case C::awaitingApproval: {
        flow->showDeviceRestrictionAwaitVC();
        std::lock_guard lock(mutex_);
        if (last_) manager.startPolling(*last_);
        break;
      }
      case C::inactive:
      case C::idle:
      case C::checking: break;
    }
  }

  std::weak_ptr<AuthenticationFlow> flow_;
  std::mutex mutex_;
  std::optional<DeviceRestrictionManager::Context> last_;  // guarded by mutex_
  foundation::Subscription subscription_;
};

}  // namespace

AppDelegate::Collaborators AppDelegate::notBuiltYet() {
  auto flow = std::make_shared<AuthenticationFlow>();
  return Collaborators{
      std::make_shared<SharedAuthenticator>(),
      std::make_shared<SharedDeviceRestrictionManager>(flow),
      std::make_shared<orvane::Migrator>(),
      flow,
      [](const OrvaneBackend& backend) { OAuthRefresher::shared().refreshCredential(backend); },
  };
}

}  // namespace orvane
