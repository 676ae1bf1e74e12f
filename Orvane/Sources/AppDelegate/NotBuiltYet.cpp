// The collaborators of the delegate: the shared authenticator and the
// migrator, and stand-ins for the parts of the host that are built later:
// each of those logs that it is not built yet and does nothing.
#include "Common/AppLog.h"
#include "Common/OAuthRefresher.h"
#include "Common/SharedContainerDefaults.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/Migrator.h"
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

class DeviceRestrictionManager final : public DeviceRestrictionManagerInterface {
 public:
  void checkDevicePermission(const DevicePermissionContext&) override {
    notBuilt("DeviceRestrictionManager.checkDevicePermission");
  }
  void reset(bool) override { notBuilt("DeviceRestrictionManager.reset"); }
};

class AuthenticationFlow final : public AuthenticationFlowInterface {
 public:
  void setupAuthenticationSubscriptions() override { notBuilt("setupAuthenticationSubscriptions"); }
  void presentAuthenticationWindow() override { notBuilt("presentAuthenticationWindow"); }
  bool hasAuthenticationWindow() override { return false; }
  std::optional<DevicePermissionContext> currentDevicePermissionContext(LaunchMode) override {
    notBuilt("currentDevicePermissionContext");
    return std::nullopt;
  }
  void showAuthenticationVC() override { notBuilt("showAuthenticationVC"); }
  // Without the plan check and the signed-in user, the stored sign-in's
  // domain is launched as it stands.
  void didFinishAuthentication(const VQMEnterprise&) override {
    notBuilt("didFinishAuthentication's plan check");
    auto* delegate = AppDelegate::shared();
    if (!delegate) return;
    foundation::Task([handle = delegate->handle()] {
      const AppLog logger("AppDelegate");
      try {
        const std::string host = sharedContainerDefaults().domain().value_or("");
        logger.info("Launching file provider extension");
        handle.launchFileProviderExtension(host);
        logger.info("File provider extension launched");
      } catch (const std::exception& error) {
        auto* described = dynamic_cast<const foundation::LocalizedError*>(&error);
        logger.error(described ? described->localizedDescription() : std::string(error.what()));
      }
    });
  }
};

}  // namespace

AppDelegate::Collaborators AppDelegate::notBuiltYet() {
  return Collaborators{
      std::make_shared<SharedAuthenticator>(),
      std::make_shared<DeviceRestrictionManager>(),
      std::make_shared<orvane::Migrator>(),
      std::make_shared<AuthenticationFlow>(),
      [](const OrvaneBackend& backend) { OAuthRefresher::shared().refreshCredential(backend); },
  };
}

}  // namespace orvane
