// The collaborators of the delegate: the shared authenticator, the
// authentication flow and the migrator, and a stand-in for the device
// check, which is built later.
#include "Common/AppLog.h"
#include "Common/OAuthRefresher.h"
#include "Common/SharedContainerDefaults.h"
#include "Common/WebConnection.h"
#include "Common/WebService/AccountParameters.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/AppDelegate/AuthenticationFlow.h"
#include "Orvane/Sources/Migrator.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"

namespace orvane {
namespace {

void notBuilt(const std::string& what) { AppLog("NotBuiltYet").info(what + ": not built yet"); }

// The delegate's face of the shared authenticator.
class SharedAuthenticator final : public AuthenticatorInterface {
 public:
  bool isAuthenticated() override { return Authenticator::shared().isAuthenticated(); }
  void clearContext() override { Authenticator::shared().setContext(std::nullopt); }
  void updateState(AuthenticationState state) override { Authenticator::shared().updateState(std::move(state)); }
};

// Until the device-restriction manager exists, the device check takes the
// signed-in team account as approved: it fetches it and hands it to the
// authentication flow (a failure goes to the flow's failure handler).
class DeviceRestrictionManager final : public DeviceRestrictionManagerInterface {
 public:
  explicit DeviceRestrictionManager(std::weak_ptr<AuthenticationFlow> flow) : flow_(std::move(flow)) {}
  void checkDevicePermission(const DevicePermissionContext&) override {
    notBuilt("DeviceRestrictionManager.checkDevicePermission (the team account is taken as approved)");
    try {
      const WebConnection connection(Authenticator::backendForSharedDomain(), true);
      const VQMEnterprise enterprise =
          connection.makeAPICall(WebService::CurrentEnterpriseParameter(), std::nullopt, true);
      foundation::MainQueue::post([flow = flow_, enterprise] {
        if (auto alive = flow.lock()) alive->deviceApproved(enterprise);
      });
    } catch (...) {
      foundation::MainQueue::post([flow = flow_, error = std::current_exception()] {
        if (auto alive = flow.lock()) alive->handleAuthenticationFailure(error);
      });
    }
  }
  void reset(bool) override { notBuilt("DeviceRestrictionManager.reset"); }

 private:
  std::weak_ptr<AuthenticationFlow> flow_;
};

}  // namespace

AppDelegate::Collaborators AppDelegate::notBuiltYet() {
  auto flow = std::make_shared<AuthenticationFlow>();
  return Collaborators{
      std::make_shared<SharedAuthenticator>(),
      std::make_shared<DeviceRestrictionManager>(flow),
      std::make_shared<orvane::Migrator>(),
      flow,
      [](const OrvaneBackend& backend) { OAuthRefresher::shared().refreshCredential(backend); },
  };
}

}  // namespace orvane
